/*
 * Redirects a standard descriptor by keeping a dup of it, pointing the descriptor at another
 * descriptor or an appended file, and putting the dup back on destruction. FileSizeLimit changes
 * only the soft RLIMIT_FSIZE value and restores that value alone.
 */
#include "stream_redirect.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace retort::testing {

StreamRedirect::StreamRedirect(int stream, int target) : stream_(stream), saved_(::dup(stream)) {
  if (saved_ < 0) throw std::runtime_error("dup standard stream");
  // Flushing every stdio stream first sends text already buffered to the old destination, not the
  // new one.
  std::fflush(nullptr);
  if (target < 0) {
    ::close(stream_);
  } else if (::dup2(target, stream_) < 0) {
    throw std::runtime_error("dup2 standard stream");
  }
}

StreamRedirect::StreamRedirect(int stream, const std::filesystem::path& path)
    : stream_(stream), saved_(::dup(stream)) {
  if (saved_ < 0) throw std::runtime_error("dup standard stream");
  std::fflush(nullptr);
  // O_CLOEXEC keeps this temporary descriptor out of children; dup2 gives the copy on stream_ no
  // such flag.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, stream_) < 0) throw std::runtime_error("redirect standard stream");
  ::close(fd);
}

StreamRedirect::~StreamRedirect() {
  std::fflush(nullptr);
  ::dup2(saved_, stream_);
  ::close(saved_);
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  ::signal(SIGXFSZ, SIG_IGN);  // fail the write instead of ending the process
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  saved_cur_ = lim.rlim_cur;
  lim.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) throw std::runtime_error("setrlimit RLIMIT_FSIZE");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = saved_cur_;
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

}  // namespace retort::testing
