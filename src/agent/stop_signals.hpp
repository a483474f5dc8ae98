// The program's stop signals while a run goes on, as control operations on the
// run's control queue.
#pragma once

#include <asio/signal_set.hpp>
#include <asio/strand.hpp>

#include <memory>

#include "agent/adapter.hpp"
#include "base/channels.hpp"
#include "base/runtime.hpp"

namespace retort {

using ControlQueue = std::shared_ptr<BellQueue<ControlOp>>;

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

}  // namespace retort
