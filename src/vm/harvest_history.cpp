/*
 * Copies an agent's history out of a disk image in two stages, both with the owner's ids. First,
 * debugfs dumps each history path into a fresh scratch directory. Then the scratch tree is
 * stripped of links and special files and narrowed into the history directory. harvest_history
 * owns the scratch directory and removes it whatever the copy's outcome.
 */
#include "vm/harvest_history.hpp"

#include <fmt/format.h>

#include <system_error>

#include "agent/agent_history.hpp"
#include "vm/harvest_jail.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// The history paths out of the image into the scratch directory `scratch`,
// made harmless, then copied into `history_dir`.
awaitable<Result<void>> copy_history(const fs::path& scratch, const fs::path& image, const std::string& adapter,
                                     const fs::path& history_dir, const std::optional<UserIds>& owner,
                                     ResultBudget& budget, const Redactor* redactor, const HarvestContext& ctx) {
  // Each path's parent is created under the scratch first, because debugfs_rdump copies into an
  // existing directory under the path's last component. For example, ".pi/agent/sessions" lands as
  // scratch/.pi/agent/sessions.
  for (const auto& rel : agent_history_paths(adapter)) {
    const fs::path dest = scratch / fs::path(rel).parent_path();
    auto make_dest = [&dest]() -> Result<void> {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return fail(os_error(ec.value()).message());
      return {};
    };
    auto making = as_owner(owner, make_dest);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error().message());
    const std::string src = "/" + rel;
    // The same budget is passed for every path, so the dumps are charged against one shared budget
    // rather than each alone.
    auto dumped = co_await debugfs_rdump(image, src, dest, owner, &budget, ctx);
    if (!dumped) co_return fail(fmt::format("debugfs rdump {}: {}", rel, dumped.error()));
  }
  auto copy = [&]() -> Result<void> {
    // Sanitizing comes before the narrow copy reads the scratch, so no link, pipe or device dumped
    // from the guest's disk is read through.
    if (auto r = sanitize_extracted_tree(scratch); !r) return fail(r.error().message());
    HistoryCopyOptions options;
    options.redactor = redactor;
    if (auto r = capture_agent_history(adapter, scratch, history_dir, options); !r) {
      return fail(fmt::format("agent-history narrow copy failed: {}", r.error().message()));
    }
    return {};
  };
  auto copying = as_owner(owner, copy);
  co_return co_await std::move(copying);
}

}  // namespace

awaitable<Result<void>> harvest_history(const fs::path& image, const std::string& adapter, const fs::path& history_dir,
                                        std::optional<UserIds> owner, ResultBudget& budget,
                                        std::shared_ptr<const Redactor> redactor, HarvestContext ctx) {
  auto scratch = co_await HarvestScratch::create(owner);
  if (!scratch) co_return fail(scratch.error().message());
  auto copied =
      co_await copy_history(scratch->path(), image, adapter, history_dir, owner, budget, redactor.get(), ctx);
  // The scratch is removed before the copy's result is returned, whether the copy succeeded or
  // failed.
  co_await HarvestScratch::remove(std::move(*scratch));
  co_return copied;
}

}  // namespace retort
