// Logs a guest can write to without bound (the serial console, the monitor's
// own log) kept to their last bytes on the host's disk.
//
// The monitor writes into a pipe; a thread of this module copies the pipe into
// the log file, and once the file reaches twice the kept size its last kept
// bytes move to its start. So the file always holds at least the last `keep`
// bytes written (all of them while fewer were written) and never more than
// twice that. The thread ends by itself at the pipe's end of stream, that is
// once every process holding the write end has gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <future>
#include <string>

#include "base/unique_fd.hpp"

namespace retort {

inline constexpr std::size_t kKeptLogBytes = 4 << 20;

// Starts copying `source` into `file` (opened for reading and writing, empty); the
// future is ready once the copy has reached the end of `source`.
std::shared_future<void> keep_log_tail(UniqueFd source, UniqueFd file, std::size_t keep = kKeptLogBytes);

// The last `max_lines` lines of the file at `path`, from at most its last
// `max_bytes` bytes, each made safe to print: invalid UTF-8 replaced and
// control characters other than the tab escaped, so a guest's console cannot
// drive the user's terminal. Empty when the file cannot be read.
std::string log_tail_lines(const std::filesystem::path& path, std::size_t max_lines = 10,
                           std::size_t max_bytes = 4096);

}  // namespace retort
