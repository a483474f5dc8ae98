// Ownership of one file descriptor, and whole-buffer writes to one.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace retort {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte of `data`, retrying on EINTR and short writes. With
// `written`, it counts the bytes that got out, also when the write fails; a
// failure's error holds the errno (`Error::os_code`).
Result<void> write_all(int fd, std::string_view data, size_t* written = nullptr);

// A pipe whose both ends are close-on-exec: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

}  // namespace retort
