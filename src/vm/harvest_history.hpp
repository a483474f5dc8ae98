// The agent's history files out of a workspace disk image into the run's
// agent-history directory, through a private copy that is made harmless first.
//
// Threading: any task; the blocking work runs on blocking threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/user_ids.hpp"
#include "core/redactor.hpp"
#include "vm/harvest_budget.hpp"
#include "vm/harvest_child.hpp"

namespace retort {

// Copies the adapter's history paths out of `image` into `history_dir`; every
// step on the copy and the run directory with `owner`'s ids, as the host road
// copies its agent's history. What it writes is charged to `budget`; with
// `redactor` (the run's), every file goes through it as the transcript does.
// The error's message is the text to show.
awaitable<Result<void>> harvest_history(const std::filesystem::path& image, const std::string& adapter,
                                        const std::filesystem::path& history_dir, std::optional<UserIds> owner,
                                        ResultBudget& budget, std::shared_ptr<const Redactor> redactor,
                                        HarvestContext ctx);

}  // namespace retort
