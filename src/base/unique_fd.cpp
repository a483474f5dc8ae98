/*
 * Owns one descriptor, closed on reset or destruction, writes buffers in a loop until every byte
 * is out, and opens close-on-exec pipes.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace retort {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> write_all(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  Result<void> result;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(last_os_error());
      break;
    }
    // A write that takes nothing would otherwise be retried forever.
    if (n == 0) {
      result = fail("failed to write whole buffer");
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Reported on failure too.
  if (written != nullptr) *written = done;
  return result;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec at creation, so no exec in between can inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error("create pipe"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace retort
