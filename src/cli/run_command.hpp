// The `run` command: runs one agent under supervision and records its transcript.
//
// Without `--session` it drives the run itself: the host supervisor, or the
// sandbox when a kernel, a root filesystem or an "oci-image" asks for one. With
// `--session` the whole run belongs to the session run.
#pragma once

#include "base/runtime.hpp"
#include "cli/outcome.hpp"
#include "cli/run_args.hpp"

namespace retort {

// Runs the command. Every failure it reports is one line for standard error
// with exit code 1; a run in a session ends with its result line.
awaitable<Outcome> run_cmd(RunArgs args);

}  // namespace retort
