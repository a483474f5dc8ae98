#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dirs.hpp"
#include "base/unique_fd.hpp"

namespace retort {

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto pending = PendingFile::write_beside(path, bytes, mode);
  if (!pending) return fail(std::move(pending).error());
  auto written = pending->flush();
  if (written) written = pending->put_in_place();
  if (!written) pending->discard();
  return written;
}

Result<PendingFile> PendingFile::write_beside(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path temp;
  UniqueFd fd;
  for (;;) {
    temp = temp_path_beside(path);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) break;
    if (errno != EEXIST) return fail(last_os_error());
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(temp.c_str());
    return fail(std::move(written).error());
  }
  return PendingFile(path, std::move(temp), std::move(fd));
}

Result<void> PendingFile::flush() {
  if (::fsync(fd_.get()) != 0) return fail(last_os_error());
  if (::close(fd_.release()) != 0) return fail(last_os_error());
  return {};
}

Result<void> PendingFile::put_in_place() {
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(last_os_error());
  return {};
}

void PendingFile::discard() { ::unlink(temp_.c_str()); }

Result<std::string, int> read_file(const std::filesystem::path& path, size_t max_size) {
  return read_file_at(AT_FDCWD, path.c_str(), max_size);
}

Result<std::string, int> read_file_at(int dir_fd, const char* name, size_t max_size) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  std::string text;
  // Session records and run specifications are small: one read usually takes all.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return text;
    if (static_cast<size_t>(n) > max_size - text.size()) return fail(EFBIG);
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace retort
