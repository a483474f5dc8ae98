// The sandbox run: an agent inside a Firecracker microVM, from network set-up to
// teardown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/encoder.hpp"
#include "core/run_spec.hpp"
#include "agent/supervisor.hpp"
#include "sandbox/privileged_net.hpp"
#include "vm/harvest.hpp"

namespace retort {

// What a sandboxed run needs beside its `RunSpec`, encoder, network
// worker and stop signals.
struct SandboxRunInputs {
  std::filesystem::path kernel;
  std::filesystem::path rootfs;
  // Absent means the program "firecracker" on PATH.
  std::optional<std::filesystem::path> firecracker;
  std::string run_id;
  // The seed of the guest's workspace disk.
  std::filesystem::path workspace;
  // The user the TAP device is made for.
  std::string tap_owner;
  // Where the guest's commits and the agent's history are read back to out of
  // the workspace disk after "run_ended"; runs without a session have none.
  std::optional<HarvestTarget> harvest;
  bool manage_firewall = false;
  // The run's directory, the user's: where the monitor's log is kept when the
  // monitor's end failed the run (its VM directory goes at the teardown).
  std::optional<std::filesystem::path> run_dir;
};

// Runs the agent of `spec` in a microVM and writes every event after
// "run_started", "run_ended" included, through `encoder`. From the guest's
// start the stop signals act on the run (one caught earlier stops it as it
// starts). The error's text is its whole chain.
awaitable<Result<void>> run_sandboxed_agent(const SandboxRunInputs& in, const RunSpec& spec, Encoder& encoder,
                                            const PrivNetHandle& privnet, StopSignals& signals);

}  // namespace retort
