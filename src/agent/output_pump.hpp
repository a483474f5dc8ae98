// Output pumps: a child's (or a guest's) output streams read line by line onto
// a bounded queue (a `BellQueue`, so one receiver can wait on it and others).
//
// A pump runs as a task of its own on any runtime thread; the queue is safe to
// use from every thread. Pumps never stop at odd input: bytes that are not valid
// UTF-8 are replaced, and lines have no length limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channels.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"

namespace retort {

// Splits a byte stream into lines. A line ends at "\n"; the "\n" and one "\r"
// right before it are removed. What is left after the last "\n" is a line of its
// own at the end of the stream, kept as it is. Each line is handed on with one
// "\n" appended, its bytes that are not valid UTF-8 replaced by U+FFFD, so no
// input can end a reader. Lines have no length limit unless one is given.
class LineSplitter {
 public:
  LineSplitter() = default;
  // A line longer than `max_line` bytes before its "\n" is skipped whole, so
  // the splitter never holds more than that of one line.
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  // Appends the lines completed by `chunk` to `lines`.
  void feed(std::string_view chunk, std::vector<std::string>& lines);
  // The unterminated rest, if any, as a last line.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  size_t max_line_ = SIZE_MAX;
  bool skipping_ = false;  // inside a line already longer than `max_line_`
};

// Lines of the agent's output, in the order written: the stream name ("stdout"
// or "stderr") and the lines completed by one read, each with exactly one "\n"
// at its end. One message per read rather than per line keeps the hand-over
// between threads off the path of every line; a read is at most 8192 bytes,
// plus the rest of a line that began before it.
struct PumpLines {
  std::string_view stream;
  std::vector<std::string> lines;
};
// Each pump's last message.
struct PumpEof {};
using PumpMessage = std::variant<PumpLines, PumpEof>;

using OutputQueue = std::shared_ptr<BellQueue<PumpMessage>>;
// Messages, not lines: with at most 8192 bytes of new output each, a full
// queue holds about 2 MiB before the pumps stop reading.
inline constexpr size_t kOutputQueueCapacity = 256;
// Output pumps and the control reader read through a buffer of this size.
inline constexpr size_t kReadBufferSize = 8192;

// Reads `fd` (a pipe or a stream socket) line by line onto `out` until its end
// or a read error, then sends `PumpEof` and closes `fd`. It also ends when the
// queue is closed, so the writer's next writes fail instead of blocking forever.
// A line longer than `max_line` bytes is skipped whole.
awaitable<void> pump_output_lines(std::string_view stream, UniqueFd fd, OutputQueue out, size_t max_line = SIZE_MAX);

}  // namespace retort
