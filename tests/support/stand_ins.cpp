#include "stand_ins.hpp"

#include <cstdlib>

namespace retort::testing {

namespace {
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

StandInPath::StandInPath(bool hide_system) {
  const char* old = std::getenv("PATH");
  had_path_ = old != nullptr;
  saved_path_ = old ? old : "";
  std::string path = dir_.path().string();
  // When PATH was unset, kSystemPath follows the directory instead, so system programs stay
  // reachable.
  if (!hide_system) path += ":" + (had_path_ ? saved_path_ : std::string(kSystemPath));
  ::setenv("PATH", path.c_str(), 1);
}

StandInPath::~StandInPath() {
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void StandInPath::add(const std::string& name, const std::string& script) const {
  write_file(dir_.path() / name, std::string("#!/bin/sh\nPATH=") + kSystemPath + "\n" + script + "\n", 0755);
}

}  // namespace retort::testing
