#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/unique_fd.hpp"

namespace retort {

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp;
  UniqueFd fd;
  for (;;) {
    temp = path;
    temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) break;
    if (errno != EEXIST) return fail(last_os_error());
  }
  auto written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = fail(last_os_error());
  if (written && ::close(fd.release()) != 0) written = fail(last_os_error());
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(last_os_error());
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace retort
