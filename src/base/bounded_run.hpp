// A command that nothing it reads or starts can hold up: run in a process tree
// of its own (a cgroup when the host has one), killed with everything it
// started when it ends, when it outlives its time bound, when its output
// outgrows its bound, or when the work it serves is cut off; its processes'
// memory bounded when asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cut_off.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace retort {

struct OutputBounds {
  std::chrono::milliseconds time{std::chrono::seconds(60)};
  // Bytes of standard output read before the command is killed.
  size_t max_output = size_t{64} << 20;
  // Ends the command when cut; a command is not started once it is.
  std::shared_ptr<CutOff> cut_off = {};
  // Memory the command's processes may hold together, in a cgroup's memory
  // controller where the host has one (the kernel kills the command when it
  // would pass it); elsewhere the address space each of them may map
  // (RLIMIT_AS, which its children inherit: a process that needs more fails
  // its allocation and, as a rule, exits). None when unset.
  std::optional<size_t> max_memory = {};
};

// Standard error is kept to this many bytes; the rest is read and dropped.
inline constexpr size_t kMaxKeptStderr = size_t{64} << 10;

struct BoundedOutput {
  ExitStatus status;
  std::string out;  // empty when a sink took standard output
  std::string err;
  bool timed_out = false;
  bool cut = false;      // the output outgrew its bound
  bool stopped = false;  // the cut-off ended it, or came before it started
  bool out_of_memory = false;  // the kernel killed a process of it at its memory bound

  bool success() const { return status.success() && !timed_out && !cut && !stopped && !out_of_memory; }
  // Why it failed, beside its status: "" when none of the bounds ended it.
  std::string_view bound_text() const {
    return stopped              ? " (stopped)"
           : timed_out          ? " (timed out)"
           : cut                ? " (output too large)"
           : out_of_memory      ? " (out of memory)"
                                : "";
  }
};

// Takes each piece of standard output as it is read.
using OutputSink = std::function<void(std::string_view)>;

// Runs `cmd` in a process tree named `tree_name` under `bounds`, and kills
// whatever is left of the tree once the command has ended.
awaitable<Result<BoundedOutput>> run_bounded(Command cmd, std::string tree_name, OutputBounds bounds,
                                             OutputSink sink = {});

}  // namespace retort
