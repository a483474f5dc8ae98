// The host agent supervisor: runs a run's agent command as a child process in a
// session of its own and supervises it to its end. The agent's exit ends the
// run: what it left running is ended then.
//
// Tasks around one supervising loop:
// - one output pump per stream turns the agent's output into lines on the
//   output queue (256 messages; a full queue stops the pump reading, so a fast
//   agent blocks on its full pipe instead of being buffered without limit);
// - the control reader turns control lines on the program's standard input into
//   operations on the control queue (16 operations), as do the wall-clock timer
//   and one grace timer per stop.
// The loop alone touches the adapter and the encoder. The pieces here (line rule,
// queues, pumps, control reader, timers) are shared with the sandbox supervision,
// which reads a guest's channels instead of pipes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/adapter.hpp"
#include "agent/output_pump.hpp"
#include "agent/stop_signals.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "core/encoder.hpp"
#include "core/run_spec.hpp"

namespace retort {

inline constexpr size_t kControlQueueCapacity = 16;
// A control line longer than this is thrown away up to its line feed.
inline constexpr size_t kMaxControlLine = size_t{64} << 10;

// Reads control lines from `fd` (the program's standard input) with blocking
// reads on a blocking thread, and sends each operation they name. Ends at the
// end of input, a read error, or a closed queue; with `after_close`, the
// operations that come once the queue is closed go to it instead, until the
// end of input.
awaitable<void> read_control_lines(ControlQueue control, int fd = 0,
                                   std::function<void(ControlOp)> after_close = {});

// Sleeps `seconds`, then sends `Timeout`. A time too far ahead to represent is
// taken as 30 years.
awaitable<void> wall_clock_timer(std::uint64_t seconds, ControlQueue control);
// Sleeps `seconds`, then sends `Kill`.
awaitable<void> stop_grace_timer(std::uint64_t seconds, ControlQueue control);

// What the supervising loop takes in one pass.
using SupervisorMessage = std::variant<PumpMessage, ControlOp>;

// One message from either queue, looking first at a randomly chosen one, and
// waiting on `bell` when both are empty.
awaitable<SupervisorMessage> supervisor_select(BellQueue<PumpMessage>& output, BellQueue<ControlOp>& control,
                                               Bell& bell, std::minstd_rand& rng);

// The events of one read of output: standard-output lines through the adapter,
// every other stream's lines as "output" events.
std::vector<AgentEvent> events_of_lines(Adapter& adapter, PumpLines& batch);

// The "run_warning" payload for `count` processes that the agent left running
// and the run then ended: "reason" "agent_left_processes", "count", "detail".
Json left_processes_warning(std::uint64_t count);

// The signal a control operation sends to the agent's process group.
int control_signal(ControlOp op);

// Runs the agent of `spec` on the host with `workdir` as its working directory
// and writes every event after "run_started", "run_ended" included, through
// `encoder`, which it uses alone until it returns. With `history_dir`, the
// agent's history files are copied there after it has ended. When the program
// acts for a user (`acting_user`), the agent runs with that user's ids and
// groups, and the history copy too.
//
// The run ends once the agent itself has exited: its output gets two seconds
// more to end, then every process it left running gets SIGTERM, and SIGKILL
// after the stop grace ("run_warning" says how many there were). A start
// that fails writes "run_ended" with "reason" "supervisor_error" and returns
// the error. Once the agent has started, no return leaves it behind: on an
// error every process it started is killed and the agent reaped first. The
// stop signals act on the run from the agent's start (those caught earlier
// stop it as it starts); the caller keeps them caught for as long as it has
// records to finish.
awaitable<Result<void>> run_host_agent(const RunSpec& spec, Encoder& encoder, const std::filesystem::path& workdir,
                                       std::optional<std::filesystem::path> history_dir, StopSignals& signals);

}  // namespace retort
