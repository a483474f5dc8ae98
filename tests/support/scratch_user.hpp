// A throwaway user for tests that need real ids: made with groupadd and
// useradd (with a primary group of its own and one extra group), removed again
// when the object goes. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace retort::testing {

class ScratchUser {
 public:
  // The user is named `prefix` followed by the process id, so test binaries
  // running side by side never share one; its home is `home`, made world-writable.
  ScratchUser(const std::filesystem::path& home, const std::string& prefix);
  ~ScratchUser();
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // The extra group's id.
  gid_t group_gid() const;

 private:
  std::string name_;
  std::string group_;
  bool ok_ = false;
};

}  // namespace retort::testing
