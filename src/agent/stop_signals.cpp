#include "agent/stop_signals.hpp"

#include <signal.h>

#include <algorithm>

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

void StopSignals::after_agent_signal() {
  if (grace_started_) {
    after_agent_->cut();
    return;
  }
  grace_started_ = true;
  grace_.expires_after(kAfterAgentGrace);
  grace_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->after_agent_->cut();
  });
}

ControlOp StopSignals::op(int nth) { return nth == 0 ? ControlOp::Stop : ControlOp::Kill; }

awaitable<void> StopSignals::catch_signals(std::shared_ptr<StopSignals> self) {
  for (;;) {
    auto [ec, sig] = co_await self->set_.async_wait(use_tuple);
    if (ec) co_return;
    int nth = self->caught_++;
    // Before the run's queue is known, the count keeps them.
    if (self->control_ && !co_await self->control_->send(op(nth))) {
      self->control_.reset();
      self->control_closed_ = true;
    }
    if (self->control_closed_) self->after_agent_signal();
  }
}

awaitable<void> StopSignals::forward(std::shared_ptr<StopSignals> self, ControlQueue control) {
  // Those caught so far (only the first two differ), then the later ones as they come.
  for (int sent = 0; sent < std::min(self->caught_, 2); ++sent) {
    if (!co_await control->send(op(sent))) {
      self->control_closed_ = true;
      co_return;
    }
  }
  self->control_ = std::move(control);
}

}  // namespace retort
