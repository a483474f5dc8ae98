#include "session/workspace_materializer.hpp"

namespace retort {

std::string MaterializeError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Git& e) const { return fmt::format("git error in {}: {}", e.context, e.message); }
    std::string operator()(const PoolRefNotFound& e) const {
      return fmt::format("pool ref {} not found in pool; was it mirrored at session open?", e.name);
    }
  };
  return std::visit(Text{}, value);
}

}  // namespace retort
