#include "base/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
  std::lock_guard lock(stdout_lock());
  return write_all(STDOUT_FILENO, buf);
}

void print_stderr_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  (void)write_all(STDERR_FILENO, buf);
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void reopen_closed_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace retort
