// One agent run from its sandbox inputs to its end record: the road that the
// run command and the run in a session share.
//
// `run_agent` checks what the user named for the sandbox (files, image
// reference, the monitor program), settles the kernel, starts the privileged-network worker, probes
// the host firewall, makes the run id (printed on standard error), the run
// directory, the redacted `spec.json`, `meta.json`, the redactor, the encoder and
// "run_started", chooses the backend, and writes the end record. What differs
// between the roads (where the run directory lives, how the workspace is made,
// what happens after the backend) is a `RunRoad`.
//
// The stop signals are caught from before the run id exists for as long as the
// road lives: a signal before the agent starts gives the road's work before it
// a few seconds, then cuts it off, and stops the agent as it starts (the run
// still ends with "run_ended" and `ended_at`); one that reached the agent, or
// came after it, gives the road's own work after it a few seconds before it is
// cut off (a second one cuts it off at once), and one that came after it ends
// at once the road's work that keeps nothing of the agent's (a stop on
// standard input after the agent acts the same); the road's records are
// finished either way. The caller keeps the road until its last line
// is written. Runs on the calling task; awaits each step in turn.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/supervisor.hpp"
#include "base/error.hpp"
#include "base/json_out.hpp"
#include "base/runtime.hpp"
#include "core/encoder.hpp"
#include "core/run_dir.hpp"
#include "core/run_spec.hpp"
#include "vm/harvest.hpp"

namespace retort {

// The step a run failed at; each road words its own lines.
enum class RunStep {
  // The sandbox's inputs cannot be used as given: a default image that is only a
  // placeholder, a `--kernel` or `--rootfs` that is no file, an "oci-image"
  // that is not digest-pinned, no monitor program (the message is the error).
  NoImage,
  Kernel,      // `ensure_kernel` failed
  Rootfs,      // the root filesystem could not be resolved before the run
  Firewall,    // the host firewall probe refused the run (the message is the error)
  RunDir,      // the run directory could not be made
  Redactor,    // a secret cannot be redacted
  Transcript,  // the transcript could not be opened
  RunStarted,  // "run_started" could not be written
  Backend,     // the backend failed (the end record is written)
  Road,        // a step of the road failed; the road holds why
};

struct RunFailure {
  RunStep step;
  Error error;
};

// The sandbox's inputs as the user gave them.
struct SandboxChoice {
  std::optional<std::filesystem::path> kernel;  // --kernel
  std::optional<std::filesystem::path> rootfs;  // --rootfs
  std::optional<std::filesystem::path> firecracker;
  bool manage_firewall = false;

  // A kernel or a root filesystem, or the spec's "oci-image", asks for the sandbox.
  bool sandboxed(const RunSpec& spec) const { return kernel || rootfs || spec.oci_image; }
};

// The image whose root filesystem a sandboxed run uses when no `--rootfs` is
// given: the run spec's "oci-image", else the pi or Codex image for those
// adapters, else the base image.
std::string_view default_rootfs_image(const RunSpec& spec);

// What one road does around the shared steps. Hooks that fail keep their own
// error and return `RunStep::Road`.
class RunRoad {
 public:
  virtual ~RunRoad();

  // Before the run id: false refuses the run.
  virtual Result<void, RunFailure> accept() { return {}; }
  // The directory under which `runs/<run id>` is made (made here if need be).
  virtual Result<std::filesystem::path, RunFailure> runs_base() = 0;
  // The run's spec as `spec.json` records it, before redaction.
  virtual std::string recorded_spec() const = 0;
  // The agent's working directory on the host, the seed of the guest's disk.
  virtual awaitable<Result<std::filesystem::path, RunFailure>> make_workspace(const RunDir& dir,
                                                                            const std::string& run_id) = 0;
  // The road's members of "run_started" beside "adapter" and "transcript_path".
  virtual void add_started_members(Json& payload, const std::filesystem::path& workspace) const = 0;
  // Just before the backend starts.
  virtual awaitable<void> before_backend(const std::filesystem::path&) { co_return; }
  // Where the host backend copies the agent's history.
  virtual std::optional<std::filesystem::path> host_history_dir(const RunDir& dir) const = 0;
  // What a sandboxed run brings back out of its workspace disk.
  virtual std::optional<HarvestTarget> harvest_target(const RunDir& dir) const = 0;
  // After the backend (`backend_ok` says how it ended), before the end record;
  // false fails the run's extraction.
  virtual awaitable<bool> after_backend(bool backend_ok, Encoder& encoder, const RunDir& dir,
                                        const std::filesystem::path& workspace) = 0;
  // After the end record.
  virtual void after_end(const std::filesystem::path&) {}
  // Whether the root filesystem is resolved before the run starts (a failure
  // then leaves nothing) or by the backend, inside the run.
  virtual bool rootfs_before_run() const = 0;

  // The run's id once it is made.
  const std::string& run_id() const { return run_id_; }

 protected:
  // Cut off by stop signals before the agent starts or after it has ended
  // (`StopSignals::own_work`): the road's walks and gits end with it. Null
  // before the run id.
  std::shared_ptr<CutOff> own_work_cut_off() const;
  // Cut off at once by a stop after the agent has ended, and with
  // `own_work_cut_off` (`StopSignals::spare_work`): the work after the agent
  // that the run can do without. Null before the run id.
  std::shared_ptr<CutOff> spare_work_cut_off() const;

 private:
  friend awaitable<Result<void, RunFailure>> run_agent(const RunSpec&, const SandboxChoice&, RunRoad&);
  std::string run_id_;
  std::shared_ptr<StopSignals> signals_;
};

// The whole run along `road`. On success the backend succeeded and so did the
// road's steps after it. A transcript that has "run_started" always ends with
// "run_ended": a backend that failed before writing it gets one with "reason"
// "supervisor_error" and the failure as "detail".
awaitable<Result<void, RunFailure>> run_agent(const RunSpec& spec, const SandboxChoice& choice, RunRoad& road);

}  // namespace retort
