// Supervision of a running guest: its output channels become transcript events,
// control commands and the time limits become control lines to the guest, and
// egress refusals become "egress_denied" events.
//
// The guest is not trusted to obey. After a "kill" line (from a kill command or
// the wall-clock limit) the host gives it the grace period to power off, then
// kills Firecracker itself; the wait after the guest's output has ended is
// bounded the same way. So a run never outlives its wall-clock limit by more
// than its grace period, whatever the guest does.
//
// Threading: `supervise_guest` runs in the caller's task (the main task) and is
// the only writer of the run's events; the pumps, the control reader, the
// timers and the egress forwarder are tasks of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/stop_signals.hpp"
#include "agent/supervisor.hpp"
#include "base/channels.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "core/encoder.hpp"
#include "core/run_spec.hpp"
#include "sandbox/egress.hpp"
#include "vm/firecracker.hpp"

namespace retort {


// The egress tasks of a run, each absent when it did not start.
struct EgressTasks {
  std::optional<TaskHandle> proxy;
  std::optional<TaskHandle> drop_log;
  std::optional<TaskHandle> dns;
  // The drops the drop-log reader missed, asked once at the end of the run.
  std::function<awaitable<std::optional<EgressEvent>>()> audit_drops;

  // Stops the proxy, the drop-log reader and the DNS filter, in that order.
  awaitable<void> abort_all();
};

// The run's control operations once its supervision has returned: the stop
// signals and the control lines on standard input go on arriving on `queue`,
// each ringing `bell`, until `close`. Any thread may close it.
struct LateControl {
  ControlQueue queue;
  std::shared_ptr<Bell> bell;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  // Ends the arrivals and wakes the task waiting on the bell.
  void close();
};

// Writes the control line of `word` whole to the guest's control channel.
awaitable<Result<void>> send_control_op(VmHandle& vm, std::string_view word);

// Supervises `vm` until its output has ended and Firecracker has exited, then
// writes the refusals still queued, stops `tasks` and writes "run_ended", with
// the agent's "exit_code" when the guest reported one. The host tells the
// guest it has its output once it has read as many bytes as the guest says it
// wrote (the monitor never passes on a half-close), and reads on until the
// guest closes its channels; output that stops short of that for 10 s, or
// channels that end before it, give a "run_warning" "output_incomplete", output
// that comes past it is kept and gives one "output_past_end", and a
// guest that reported no exit status a "run_warning" "no_exit_status" before
// "run_ended". A Firecracker that exits by itself before the guest's report
// gives "run_ended" "supervisor_error" and an error with its exit status and
// the last lines of its log. On an
// encoder failure ("encoder: {}") the microVM is killed and reaped and `tasks`
// stopped before it returns, so nothing of the run is left unsupervised. With
// `signals`, the program's stop signals act as control operations on the run.
// With `late`, the stop signals and control lines that come after it has
// returned go there (the run's own timers no longer send anything). With
// `uncommitted`, the guest's first report of the files its agent left
// uncommitted goes there (the guest's word, checked only for its bounds).
// With `judge_disk` (a run whose workspace disk no harvest reads), a disk the
// guest left not unmounted, or whose file system recorded errors, gives a
// "run_warning" "workspace_disk_unclean" before "run_ended".
awaitable<Result<void>> supervise_guest(VmHandle& vm, const RunSpec& spec, Encoder& encoder,
                                        std::shared_ptr<EgressQueue> egress, EgressTasks& tasks,
                                        StopSignals* signals = nullptr, LateControl* late = nullptr,
                                        std::optional<UncommittedReport>* uncommitted = nullptr,
                                        bool judge_disk = false);

}  // namespace retort
