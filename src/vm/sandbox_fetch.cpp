#include "vm/sandbox_fetch.hpp"

namespace retort {

std::string FetchError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Pool& e) const { return fmt::format("pool error: {}", e.error); }
    std::string operator()(const GitFetch& e) const { return fmt::format("hardened git fetch failed: {}", e.output); }
    std::string operator()(const Debugfs& e) const { return fmt::format("debugfs error in {}: {}", e.what, e.detail); }
  };
  return std::visit(Text{}, value);
}

}  // namespace retort
