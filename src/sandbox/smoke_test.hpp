// The `sandbox-smoke-test` command: boots a microVM from a given kernel and root
// image and checks the guest channels end to end (guest specification, standard
// output, pause, resume and stop), with a TAP device it makes itself.
//
// It lives beside the sandbox run rather than with the microVM driver because
// it uses the sandbox's network plan and TAP guard. Runs in the main task.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "vm/firecracker.hpp"

namespace retort {

struct SmokeFlags {
  std::filesystem::path kernel;
  std::filesystem::path rootfs;
  std::filesystem::path firecracker = "firecracker";
};

// The waits of the test; tests of the test shorten them.
struct SmokeLimits {
  std::chrono::steady_clock::duration launch = std::chrono::seconds(60);
  std::chrono::steady_clock::duration stdout_read = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration exit_after_stop = std::chrono::seconds(15);
  LaunchLimits vm;
};

Result<SmokeFlags> parse_smoke_flags(const std::vector<std::string>& args);

// Runs the smoke test; `args` are the words that followed the subcommand.
// Writes its banner, progress and "PASS" on standard output; never ends the
// process itself.
awaitable<Result<void>> run_smoke_test(std::vector<std::string> args, SmokeLimits limits = {});

// Writes the control line of `word` on the handle's control channel.
awaitable<Result<void>> smoke_send_control(VmHandle& handle, std::string_view word);

}  // namespace retort
