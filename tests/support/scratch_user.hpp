// A user and a group made for one test with useradd and groupadd, removed
// again; needs root. The names hold the test's tag and process id, so tests
// running side by side never share one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace retort::testing {

class ScratchUser {
 public:
  // `tag` starts the names (a few lower-case letters); `home` is created and
  // left world-writable so the user can write below it.
  ScratchUser(const std::string& tag, const std::filesystem::path& home);
  ~ScratchUser();
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const;
  // The primary group's id.
  gid_t gid() const;
  // The id of the extra group the user is a member of.
  gid_t group_gid() const;

 private:
  std::string name_;
  std::string group_;
  bool ok_ = false;
};

}  // namespace retort::testing
