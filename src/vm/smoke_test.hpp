// The `sandbox-smoke-test` command: boots a microVM and checks the guest channels.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace retort {

// Runs the smoke test; `args` are the words that followed the subcommand, from
// which it reads its own flags. Writes its banner, progress and "PASS" on
// standard output; never ends the process itself.
awaitable<Result<void>> run_smoke_test(std::vector<std::string> args);

}  // namespace retort
