// The `run` command: runs one agent under supervision and records its transcript.
//
// Without `--session` it drives the run itself: the host supervisor, or the
// sandbox when a kernel, a root filesystem or an "oci-image" asks for one. With
// `--session` the whole run belongs to the session run.
#pragma once

#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "cli/outcome.hpp"
#include "cli/run_args.hpp"
#include "core/run_spec.hpp"

namespace retort {

// Runs the command. Every failure it reports is one line for standard error
// with exit code 1; a run in a session ends with its result line.
awaitable<Outcome> run_cmd(RunArgs args);

// The image whose root filesystem a sandboxed run uses when no `--rootfs` is
// given: the run specification's "oci-image", else the pi or Codex image for those
// adapters, else the base image.
std::string_view default_rootfs_image(const RunSpec& spec);

}  // namespace retort
