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
#include "sandbox/privileged_net.hpp"
#include "vm/sandbox_fetch.hpp"

namespace retort {


// Runs the agent of `spec` in a microVM and writes every event after
// "run_started", "run_ended" included, through `encoder`. `firecracker` absent
// means the program "firecracker" on PATH; the TAP device is made for
// `tap_owner`. With a `harvest` that names a pool, the guest's commits and the
// agent's history are read back out of the workspace disk after "run_ended";
// runs without a session pass none. The error's text is its whole chain.
awaitable<Result<void>> run_sandboxed_agent(const std::filesystem::path& kernel, const std::filesystem::path& rootfs,
                                            std::optional<std::filesystem::path> firecracker, const RunSpec& spec,
                                            const std::string& run_id, Encoder& encoder,
                                            const std::filesystem::path& workspace, const PrivNetHandle& privnet,
                                            const std::string& tap_owner, const HarvestTarget* harvest,
                                            bool manage_firewall);

}  // namespace retort
