// The host agent supervisor: runs a run's agent command as a child process in a
// process group of its own and supervises it to its end.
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
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/adapter.hpp"
#include "agent/output_pump.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "core/encoder.hpp"
#include "core/run_spec.hpp"

namespace retort {

using ControlQueue = std::shared_ptr<BellQueue<ControlOp>>;

inline constexpr size_t kControlQueueCapacity = 16;
// A control line longer than this is thrown away up to its line feed.
inline constexpr size_t kMaxControlLine = size_t{64} << 10;

// Reads control lines from `fd` (the program's standard input) with blocking
// reads on a blocking thread, and sends each operation they name. Ends at the
// end of input, a read error, or a closed queue.
awaitable<void> read_control_lines(ControlQueue control, int fd = 0);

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

// SIGTERM, SIGINT and SIGHUP to the program while a run goes on: the first acts
// as a stop from standard input, every later one as a kill, so that the run still
// ends with its record whole and what it set up torn down. A signal the program
// was started with ignored stays ignored; once released, each has its default
// effect again. Its tasks run on a strand of their own; any task may call it.
class StopSignals : public std::enable_shared_from_this<StopSignals> {
 public:
  // Catches the signals from now on; those caught before `forward_to` wait for it.
  static std::shared_ptr<StopSignals> watch(const Executor& ex);
  static std::shared_ptr<StopSignals> watch(const Executor& ex, ControlQueue control);

  explicit StopSignals(const Executor& ex) : strand_(asio::make_strand(ex)), set_(strand_) {}

  // Sends the operations of the signals caught so far, and of every later one, to
  // `control`. Once only.
  void forward_to(ControlQueue control);
  // Gives the signals their default effect back.
  awaitable<void> release();
  // The same, without waiting for it (from a destructor).
  void release_soon();

 private:
  static ControlOp op(int nth);
  // On the strand.
  void stop_catching();
  static awaitable<void> catch_signals(std::shared_ptr<StopSignals> self);
  static awaitable<void> forward(std::shared_ptr<StopSignals> self, ControlQueue control);

  asio::strand<Executor> strand_;
  asio::signal_set set_;
  int caught_ = 0;        // on the strand
  ControlQueue control_;  // on the strand; set once the caught ones are sent
};

// The signal a control operation sends to the agent's process group.
int control_signal(ControlOp op);

// Runs the agent of `spec` on the host with `workdir` as its working directory
// and writes every event after "run_started", "run_ended" included, through
// `encoder`, which it uses alone until it returns. With `history_dir`, the
// agent's history files are copied there after it has ended. When the program
// acts for a user (`acting_user`), the agent runs with that user's ids and
// groups, and the history copy too.
//
// Once the agent has started, no return leaves it behind: on an error its
// process group is killed and the agent reaped first, and at the end of a run
// whatever is left of its process group gets SIGKILL. The stop signals act on
// the run from the agent's start (those caught earlier stop it as it starts);
// the caller keeps them caught for as long as it has records to finish.
awaitable<Result<void>> run_host_agent(const RunSpec& spec, Encoder& encoder, const std::filesystem::path& workdir,
                                       std::optional<std::filesystem::path> history_dir, StopSignals& signals);

}  // namespace retort
