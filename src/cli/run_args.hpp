// The decoded arguments of `run`, apart from the parser that fills them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace retort {

struct RunArgs {
  std::string spec;  // valid UTF-8
  std::optional<std::filesystem::path> kernel;
  std::optional<std::filesystem::path> rootfs;
  std::optional<std::filesystem::path> firecracker;
  std::optional<std::string> session;
  bool manage_firewall = false;
  std::optional<std::string> as_user;

  bool operator==(const RunArgs&) const = default;
};

}  // namespace retort
