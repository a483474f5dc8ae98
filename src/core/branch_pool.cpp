#include "core/branch_pool.hpp"

namespace retort {

std::string BranchPoolError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Git& e) const { return fmt::format("git error in {}: {}", e.context, e.message); }
    std::string operator()(const ReservedNamespace& e) const {
      return fmt::format("ref name {} falls in reserved namespace {}", e.name, e.ns);
    }
    std::string operator()(const RefExists& e) const {
      return fmt::format("ref {} already exists in pool; refusing to overwrite", e.name);
    }
    std::string operator()(const NonFastForward& e) const {
      return fmt::format("non-fast-forward push {} -> {} requires force: true", e.pool, e.host);
    }
  };
  return std::visit(Text{}, value);
}

}  // namespace retort
