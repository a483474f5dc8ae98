// Output pumps: a child's (or a guest's) output streams read line by line onto
// a bounded queue (a `BellQueue`, so one receiver can wait on it and others).
//
// A pump runs as a task of its own on any runtime thread; the queue is safe to
// use from every thread. Pumps never stop at odd input: bytes that are not valid
// UTF-8 are replaced, and a line too long to hold comes in pieces.
//
// What a pump holds is bounded whatever the writer does: the line it is reading
// (at most 8 MiB) and the messages it has queued that the receiver has not yet
// finished with, counted both in bytes (a little over 2 MiB, or one piece of a
// long line) and in lines, since each line costs its bookkeeping however short
// it is (a little over 16,384 lines); past either it stops reading, and the
// writer blocks on its full pipe.
#pragma once

#include <atomic>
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
#include "core/redactor.hpp"

namespace retort {

// One line as a splitter hands it on. A line longer than the splitter's limit
// comes as pieces marked `cut`: every piece but the last holds exactly what was
// written, without a "\n"; the last holds the rest of the line and the "\n".
// Joined, the pieces give back the line.
struct SplitLine {
  std::string text;
  bool cut = false;
  bool operator==(const SplitLine&) const = default;
};

// Splits a byte stream into lines. A line ends at "\n"; the "\n" and one "\r"
// right before it are removed. What is left after the last "\n" is a line of its
// own at the end of the stream, kept as it is. Each line is handed on with one
// "\n" appended, its bytes that are not valid UTF-8 replaced by U+FFFD, so no
// input can end a reader.
//
// No line is held longer than `max_line` bytes, so no writer can make a reader
// hold more: with `Overflow::Cut` a longer line is handed on in pieces of at
// most `max_line` bytes, cut between characters; with `Overflow::Drop` it is
// thrown away up to and with its "\n".
//
// Each piece is redacted on its own downstream, so with `secrets` a cut is never
// made inside a secret's occurrence, nor where one may begin before it and go on
// after it: the bytes from there on stay for the next piece (a few times the
// longest secret form's length at most), and the pieces redacted one by one
// join to the line redacted whole.
class LineSplitter {
 public:
  enum class Overflow { Cut, Drop };

  explicit LineSplitter(size_t max_line = kMaxOutputLine, Overflow overflow = Overflow::Cut,
                        std::shared_ptr<const Redactor> secrets = nullptr)
      : max_line_(max_line), overflow_(overflow), secrets_(std::move(secrets)) {}

  // Appends the lines (and pieces) completed by `chunk` to `lines`.
  void feed(std::string_view chunk, std::vector<SplitLine>& lines);
  // The unterminated rest, if any, as a last line.
  std::optional<SplitLine> finish();

  // Longest line the agent's output is handed on in one piece.
  static constexpr size_t kMaxOutputLine = size_t{8} << 20;

 private:
  // Adds `bytes` of the current line, handing on pieces as the limit is reached.
  void take(std::string_view bytes, std::vector<SplitLine>& lines);
  // The current line ends: at its "\n", or at the end of the stream.
  SplitLine end_line(bool at_line_feed);

  // Where to end the piece that `pending_`, now full, starts, `next` the byte that follows.
  size_t piece_end(char next) const;

  size_t max_line_;
  Overflow overflow_;
  std::shared_ptr<const Redactor> secrets_;
  std::string pending_;
  bool cutting_ = false;   // pieces of the current line have been handed on
  bool dropping_ = false;  // the current line is being thrown away
};

// What one pump may have queued that its receiver has not yet finished with.
struct PumpBounds {
  size_t bytes = size_t{2} << 20;
  // An empty line's bookkeeping is some 40 bytes, forty times its text.
  size_t lines = 16384;
};

// The bytes and lines one pump has queued and its receiver not yet finished
// with. The pump waits for both to fall within its bounds before it reads on.
class PumpCredit {
 public:
  explicit PumpCredit(const Executor& ex) : bell_(ex) {}
  void take(size_t bytes, size_t lines) {
    bytes_ += bytes;
    lines_ += lines;
  }
  void give_back(size_t bytes, size_t lines) {
    bytes_ -= bytes;
    lines_ -= lines;
    bell_.ring();
  }
  // Waits until at most `bounds` are in flight. One waiter at a time.
  awaitable<void> wait_within(PumpBounds bounds);

 private:
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> lines_{0};
  Bell bell_;
};

// Gives a message's bytes and lines back to its pump's credit when the message
// is dropped, that is once the receiver has finished with it.
class PumpTicket {
 public:
  PumpTicket() = default;
  PumpTicket(std::shared_ptr<PumpCredit> credit, size_t bytes, size_t lines)
      : credit_(std::move(credit)), bytes_(bytes), lines_(lines) {
    credit_->take(bytes_, lines_);
  }
  PumpTicket(PumpTicket&& o) noexcept
      : credit_(std::move(o.credit_)), bytes_(std::exchange(o.bytes_, 0)), lines_(std::exchange(o.lines_, 0)) {}
  PumpTicket& operator=(PumpTicket&& o) noexcept {
    if (this != &o) {
      release();
      credit_ = std::move(o.credit_);
      bytes_ = std::exchange(o.bytes_, 0);
      lines_ = std::exchange(o.lines_, 0);
    }
    return *this;
  }
  ~PumpTicket() { release(); }

 private:
  void release() {
    if (credit_) std::exchange(credit_, nullptr)->give_back(std::exchange(bytes_, 0), std::exchange(lines_, 0));
  }
  std::shared_ptr<PumpCredit> credit_;
  size_t bytes_ = 0;
  size_t lines_ = 0;
};

// Lines of the agent's output, in the order written: the stream name ("stdout"
// or "stderr") and the lines completed by one read, each with exactly one "\n"
// at its end (or pieces of a cut line). One message per read rather than per
// line keeps the hand-over between threads off the path of every line; a read
// is at most 8192 bytes, plus the rest of a line that began before it.
struct PumpLines {
  std::string_view stream;
  std::vector<SplitLine> lines;
  PumpTicket ticket;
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

// How many bytes a pump has read so far, for a receiver told elsewhere how
// many to expect; `bell` rings after every read.
struct PumpProgress {
  explicit PumpProgress(std::shared_ptr<Bell> b) : bell(std::move(b)) {}
  std::atomic<std::uint64_t> bytes{0};
  std::shared_ptr<Bell> bell;
};

// Reads `fd` (a pipe or a stream socket) line by line onto `out` until its end
// or a read error, then sends `PumpEof` and closes `fd`. It also ends when the
// queue is closed, so the writer's next writes fail instead of blocking forever.
// `splitter` says what becomes of a line too long to hold; `progress`, when
// given, counts what is read.
awaitable<void> pump_output_lines(std::string_view stream, UniqueFd fd, OutputQueue out,
                                  LineSplitter splitter = LineSplitter(), PumpBounds bounds = PumpBounds(),
                                  std::shared_ptr<PumpProgress> progress = nullptr);

}  // namespace retort
