// The program's stop signals while a run goes on, as control operations on the
// run's control queue.
#pragma once

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <memory>

#include "agent/adapter.hpp"
#include "base/channels.hpp"
#include "base/cut_off.hpp"
#include "base/runtime.hpp"

namespace retort {

using ControlQueue = std::shared_ptr<BellQueue<ControlOp>>;

// SIGTERM, SIGINT and SIGHUP to the program while a run goes on: while its
// agent runs, the first acts as a stop from standard input, every later one as
// a kill, so that the run still ends with its record whole and what it set up
// torn down. Before the agent starts and after it has ended, a signal reaches
// the program's own work instead (`own_work()`): the first gives it the grace
// (`own_work_grace()`) to finish, then cuts it off; a later one cuts it off at
// once. A stop that comes after the agent has ended (a signal, or a control
// line the agent's closed queue no longer takes, see `stop_after_agent`) also
// cuts `spare_work()` at once: the work the run can do without gives the grace
// to what keeps the agent's commits. A signal that came before the agent
// started stops the agent as it starts (its grace for the work before is over
// then), and one that came before it ended starts the grace of the work after
// it as it ends. A signal the program was started with ignored stays ignored;
// once released, each has its default effect again. Its tasks run on a strand
// of their own; any task may call it.
class StopSignals : public std::enable_shared_from_this<StopSignals> {
 public:
  // Catches the signals from now on; those caught before `forward_to` wait for it.
  static std::shared_ptr<StopSignals> watch(const Executor& ex);
  static std::shared_ptr<StopSignals> watch(const Executor& ex, ControlQueue control);

  explicit StopSignals(const Executor& ex) : strand_(asio::make_strand(ex)), set_(strand_), grace_(strand_) {}

  // How long the program's own work may go on after a stop signal.
  static constexpr std::chrono::seconds kOwnWorkGrace{5};
  // `kOwnWorkGrace`, lowered (never raised) by RETORT_OWN_WORK_GRACE_MS in the
  // program's environment, so that tests can outlast it with small trees.
  static std::chrono::milliseconds own_work_grace();

  // Cut off by stop signals outside the agent's run, as described above.
  const std::shared_ptr<CutOff>& own_work() const { return own_work_; }
  // Cut off at once by a stop after the agent has ended, and with `own_work`.
  const std::shared_ptr<CutOff>& spare_work() const { return spare_work_; }
  // Cut by the first signal caught, whenever it comes: for work that ends at a
  // stop at once rather than after a grace (a launch that may hang).
  const std::shared_ptr<CutOff>& asked() const { return asked_; }

  // The agent has started: sends the operations of the signals caught so far,
  // and of every later one, to `control`. Once only.
  void forward_to(ControlQueue control);
  // The agent has ended (its control queue is closed or about to be): later
  // signals reach the program's own work. Once is enough; more do nothing.
  void agent_ended();
  // A control operation that came after the agent's control queue closed:
  // "stop" acts as a stop signal after the agent, "kill" and "timeout" cut the
  // program's own work off at once, the others do nothing.
  void stop_after_agent(ControlOp op);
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
  // On the strand: a signal for the program's own work.
  void own_work_signal();
  // On the strand: the agent's run is over, its queue no longer takes anything.
  void after_agent();
  // On the strand.
  void cut_all();

  enum class Phase { BeforeAgent, Agent, AfterAgent };

  asio::strand<Executor> strand_;
  asio::signal_set set_;
  int caught_ = 0;        // on the strand
  ControlQueue control_;  // on the strand; set once the caught ones are sent
  Phase phase_ = Phase::BeforeAgent;  // on the strand
  asio::steady_timer grace_;          // on the strand
  bool grace_started_ = false;        // on the strand
  std::shared_ptr<CutOff> own_work_ = std::make_shared<CutOff>();
  std::shared_ptr<CutOff> spare_work_ = std::make_shared<CutOff>();
  std::shared_ptr<CutOff> asked_ = std::make_shared<CutOff>();
};

}  // namespace retort
