// Stand-in programs put first on PATH, for the outside programs a test cannot
// or must not run for real. Each is a small /bin/sh script.
#pragma once

#include <string>

#include "test_paths.hpp"

namespace retort::testing {

// While it lives, PATH starts with its own directory; the previous PATH comes
// back when it goes. With `hide_system` PATH holds only that directory, so any
// program without a stand-in is missing (the scripts themselves still find the
// system's tools).
class StandInPath {
 public:
  explicit StandInPath(bool hide_system = false);
  ~StandInPath();
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;

  // Writes the stand-in `name` whose body is the shell text `script`.
  void add(const std::string& name, const std::string& script) const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

}  // namespace retort::testing
