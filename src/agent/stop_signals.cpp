#include "agent/stop_signals.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "base/dirs.hpp"
#include "base/text.hpp"

namespace retort {

std::shared_ptr<StopSignals> StopSignals::watch(const Executor& ex) {
  auto watcher = std::make_shared<StopSignals>(ex);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    asio::error_code ignored;
    watcher->set_.add(sig, ignored);
  }
  spawn(watcher->strand_, catch_signals(watcher), "stop signals");
  return watcher;
}

std::shared_ptr<StopSignals> StopSignals::watch(const Executor& ex, ControlQueue control) {
  auto watcher = watch(ex);
  watcher->forward_to(std::move(control));
  return watcher;
}

void StopSignals::forward_to(ControlQueue control) {
  spawn(strand_, forward(shared_from_this(), std::move(control)), "stop signals forward");
}

awaitable<void> StopSignals::release() {
  co_await asio::post(strand_, asio::use_awaitable);
  stop_catching();
}

void StopSignals::release_soon() {
  asio::post(strand_, [self = shared_from_this()] { self->stop_catching(); });
}

void StopSignals::stop_catching() {
  asio::error_code ignored;
  set_.clear(ignored);
  set_.cancel(ignored);
  grace_.cancel();
}

std::chrono::milliseconds StopSignals::own_work_grace() {
  static const std::chrono::milliseconds grace(env_lowered(
      "RETORT_OWN_WORK_GRACE_MS", static_cast<std::uint64_t>(std::chrono::milliseconds(kOwnWorkGrace).count())));
  return grace;
}

void StopSignals::after_agent() {
  phase_ = Phase::AfterAgent;
  control_.reset();
}

void StopSignals::agent_ended() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->phase_ == Phase::AfterAgent) return;
    self->after_agent();
    // A stop that reached the agent reaches the work after it too.
    if (self->caught_ > 0) self->own_work_signal();
  });
}

void StopSignals::stop_after_agent(ControlOp op) {
  if (op != ControlOp::Stop && op != ControlOp::Kill && op != ControlOp::Timeout) return;
  asio::post(strand_, [self = shared_from_this(), op] {
    // Only a closed queue sends operations here: the agent's run is over.
    if (self->phase_ != Phase::AfterAgent) self->after_agent();
    ++self->caught_;
    if (op != ControlOp::Stop) {
      self->cut_all();
      return;
    }
    self->spare_work_->cut();
    self->own_work_signal();
  });
}

void StopSignals::cut_all() {
  spare_work_->cut();
  own_work_->cut();
}

void StopSignals::own_work_signal() {
  if (grace_started_) {
    cut_all();
    return;
  }
  grace_started_ = true;
  grace_.expires_after(own_work_grace());
  grace_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->cut_all();
  });
}

ControlOp StopSignals::op(int nth) { return nth == 0 ? ControlOp::Stop : ControlOp::Kill; }

awaitable<void> StopSignals::catch_signals(std::shared_ptr<StopSignals> self) {
  for (;;) {
    auto [ec, sig] = co_await self->set_.async_wait(use_tuple);
    if (ec) co_return;
    self->asked_->cut();
    int nth = self->caught_++;
    // While the agent is being started, the count keeps them for it.
    if (self->phase_ == Phase::Agent && self->control_ && !co_await self->control_->send(op(nth))) {
      self->after_agent();
    }
    // After the agent, a stop asks for its commits first.
    if (self->phase_ == Phase::AfterAgent) self->spare_work_->cut();
    if (self->phase_ != Phase::Agent) self->own_work_signal();
  }
}

awaitable<void> StopSignals::forward(std::shared_ptr<StopSignals> self, ControlQueue control) {
  if (self->phase_ != Phase::BeforeAgent) co_return;
  self->phase_ = Phase::Agent;
  // The work before the agent is over: a stop now goes to the agent, and the
  // work after it gets a grace of its own.
  if (self->grace_started_) {
    self->grace_started_ = false;
    self->grace_.cancel();
  }
  // Those caught so far (only the first two differ), then the later ones as they come.
  for (int sent = 0; sent < std::min(self->caught_, 2); ++sent) {
    if (!co_await control->send(op(sent))) {
      self->phase_ = Phase::AfterAgent;
      co_return;
    }
  }
  if (self->phase_ == Phase::Agent) self->control_ = std::move(control);
}

}  // namespace retort
