// Throwaway accounts for tests that run as root: a user (with a group of its
// own and one more supplementary group) made with useradd and groupadd, and
// removed again with its home when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace retort::testing {

class ScratchUser {
 public:
  // `tag` keeps the names of one process's users apart (a few letters). The
  // home is made, owned by the user and mode 0o700; its parents must let the
  // user through.
  ScratchUser(const std::string& tag, const std::filesystem::path& home);
  ~ScratchUser();
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  bool ok() const { return ok_; }
  // Why the account could not be made, when it could not.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  gid_t extra_gid() const { return extra_gid_; }

 private:
  std::string name_;
  std::string group_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  gid_t extra_gid_ = 0;
  bool ok_ = false;
  std::string error_;
};

}  // namespace retort::testing
