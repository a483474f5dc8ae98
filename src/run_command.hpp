// The `run` command: runs one agent under supervision and records its transcript.
#pragma once

#include "cli.hpp"
#include "runtime.hpp"

namespace retort {

// Returns after a successful run; on every failure it reports, it prints one
// line on standard error and ends the process with exit code 1.
awaitable<void> run_cmd(RunArgs args);

}  // namespace retort
