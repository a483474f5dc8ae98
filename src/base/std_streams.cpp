/*
 * Writes result lines to standard output under one process-wide lock, filters standard-error lines
 * through a function any thread may replace, and repairs closed descriptors 0 to 2 at start.
 */
#include "base/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/unique_fd.hpp"

namespace retort {

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

Result<void> print_stdout_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // Line and newline are joined before locking, so the lock covers only the write.
  std::lock_guard lock(stdout_lock());
  return write_all(STDOUT_FILENO, buf);
}

namespace {

std::mutex& filter_lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const StderrFilter>& stderr_filter() {
  static std::shared_ptr<const StderrFilter> filter;
  return filter;
}

}  // namespace

void set_stderr_filter(StderrFilter filter) {
  auto shared = std::make_shared<const StderrFilter>(std::move(filter));
  std::lock_guard lock(filter_lock());
  stderr_filter() = std::move(shared);
}

std::string filter_stderr_text(std::string_view text) {
  std::shared_ptr<const StderrFilter> filter;
  {
    std::lock_guard lock(filter_lock());
    // Copying the pointer keeps this filter alive after the lock drops, even if another thread
    // sets a new one.
    filter = stderr_filter();
  }
  // An empty std::function counts as no filter.
  if (!filter || !*filter) return std::string(text);
  return (*filter)(text);
}

void print_stderr_line(std::string_view line) {
  std::string buf = filter_stderr_text(line);
  buf.push_back('\n');
  (void)write_all(STDERR_FILENO, buf);
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void reopen_closed_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips open descriptors and any failure other than EBADF.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace retort
