// The sandbox run: an agent inside a Firecracker microVM, from network set-up to
// teardown. Only its interface stands here yet; the backend itself comes later.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/encoder.hpp"
#include "core/run_spec.hpp"
#include "sandbox/privileged_net.hpp"

namespace retort {

// What a sandboxed run in a session brings back out of the workspace disk, and
// where to. Runs without a session pass none.
struct HarvestTarget;

// Runs the agent of `spec` in a microVM and writes every event after
// "run_started", "run_ended" included, through `encoder`. `firecracker` absent
// means the program "firecracker" on PATH; the TAP device is made for
// `tap_owner`. The error's text is its whole chain.
awaitable<Result<void>> run_sandboxed_agent(const std::filesystem::path& kernel, const std::filesystem::path& rootfs,
                                            std::optional<std::filesystem::path> firecracker, const RunSpec& spec,
                                            const std::string& run_id, Encoder& encoder,
                                            const std::filesystem::path& workspace, const PrivNetHandle& privnet,
                                            const std::string& tap_owner, const HarvestTarget* harvest,
                                            bool manage_firewall);

}  // namespace retort
