#include "sandbox/sandbox_supervisor.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <limits>
#include <random>
#include <system_error>
#include <variant>
#include <vector>

#include "agent/adapter.hpp"
#include "agent/output_pump.hpp"
#include "agent/supervisor.hpp"
#include "base/process.hpp"
#include "base/std_streams.hpp"
#include "base/task.hpp"
#include "core/agent_event.hpp"
#include "vm/fc_api.hpp"

namespace retort {

awaitable<void> EgressTasks::abort_all() {
  std::optional<TaskHandle>* tasks[] = {&proxy, &drop_log, &dns};
  for (auto* task : tasks) {
    if (*task) co_await (*task)->abort();
    task->reset();
  }
}

namespace {

// A failed write of the transcript, told apart from the guest's own failures.
Result<void> in_encoder(Result<void> written) {
  if (!written) return fail(std::move(written), "encoder");
  return {};
}

// The guest got its "kill" and the grace period has passed.
struct GraceExpired {};
// Firecracker has exited: nothing the guest holds can still write.
struct MonitorExited {};
// The guest's channels stayed open past their short grace after the monitor exited.
struct ChannelsOverdue {};

using GuestMessage = std::variant<PumpMessage, EgressEvent, ControlOp, GraceExpired, MonitorExited, ChannelsOverdue>;

// How long the guest's channels may stay open once Firecracker has exited:
// whatever holds them then (a helper of the monitor) is no guest that obeys.
constexpr auto kChannelGrace = std::chrono::seconds(2);

using EgressBellQueue = BellQueue<EgressEvent>;

// Moves refusals from the run's egress queue onto a queue the loop's bell
// watches, one at a time and in order. Stopped by cancellation, which leaves a
// refusal not yet taken in the egress queue.
awaitable<void> forward_egress(std::shared_ptr<EgressQueue> from, std::shared_ptr<EgressBellQueue> to) {
  for (;;) {
    auto [ec, event] = co_await from->async_receive(use_tuple);
    if (ec) co_return;
    if (!co_await to->send(std::move(event))) co_return;
  }
}

template <typename T>
awaitable<void> signal_after(std::chrono::steady_clock::duration delay, std::shared_ptr<BellQueue<T>> to) {
  co_await sleep_for(delay);
  T tag;
  co_await to->send(std::move(tag));
}

std::chrono::seconds grace_period(std::uint64_t seconds) {
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, 86400ull * 365 * 30));
}

// Tells `to` when the process behind `pidfd` has ended. The pidfd was opened
// while the process was an unreaped child, so it names that process alone.
awaitable<void> signal_on_exit(UniqueFd pidfd, std::shared_ptr<BellQueue<MonitorExited>> to) {
  auto ended = wait_process_end(std::move(pidfd));
  auto exited = co_await std::move(ended);
  if (!exited) co_return;
  MonitorExited event;
  co_await to->send(std::move(event));
}

UniqueFd take_stream(std::optional<UnixStream>& stream) {
  if (!stream) return UniqueFd();
  UniqueFd fd(stream->release());
  stream.reset();
  return fd;
}

std::string_view control_word(ControlOp op) {
  switch (op) {
    case ControlOp::Stop: return "stop";
    case ControlOp::Pause: return "pause";
    case ControlOp::Resume: return "resume";
    case ControlOp::Kill:
    case ControlOp::Timeout: break;
  }
  return "kill";
}

// A guest that stops reading its control channel must not stall the loop.
constexpr auto kControlWriteLimit = std::chrono::seconds(2);
// The report is in the channel's buffer by the time the monitor has exited.
constexpr auto kExitReportWait = std::chrono::seconds(1);

class GuestSupervision {
 public:
  GuestSupervision(const Executor& ex, VmHandle& vm, const RunSpec& spec, Encoder& encoder,
                   std::shared_ptr<EgressQueue> egress)
      : ex_(ex),
        vm_(vm),
        encoder_(encoder),
        adapter_(select_adapter(spec.adapter)),
        grace_seconds_(spec.stop_grace_seconds),
        bell_(std::make_shared<Bell>(ex)),
        output_(std::make_shared<BellQueue<PumpMessage>>(ex, kOutputQueueCapacity, bell_)),
        control_(std::make_shared<BellQueue<ControlOp>>(ex, kControlQueueCapacity, bell_)),
        timers_(std::make_shared<BellQueue<ControlOp>>(ex, kControlQueueCapacity, bell_)),
        refusals_(std::make_shared<EgressBellQueue>(ex, kEgressQueueCapacity, bell_)),
        grace_(std::make_shared<BellQueue<GraceExpired>>(ex, 4, bell_)),
        monitor_(std::make_shared<BellQueue<MonitorExited>>(ex, 1, bell_)),
        overdue_(std::make_shared<BellQueue<ChannelsOverdue>>(ex, 1, bell_)),
        egress_(std::move(egress)) {}

  void start(const RunSpec& spec, StopSignals* signals) {
    if (signals) signals->forward_to(control_);
    // As on the host: a guest's endless line costs bounded memory and reaches
    // the record in pieces, each cut clear of the secrets it is redacted for.
    auto splitter = [&] {
      return LineSplitter(LineSplitter::kMaxOutputLine, LineSplitter::Overflow::Cut, encoder_.redactor());
    };
    UniqueFd out = take_stream(vm_.guest_stdout);
    UniqueFd err = take_stream(vm_.guest_stderr);
    for (const UniqueFd* stream : {&out, &err}) {
      if (*stream) channels_.emplace_back(::fcntl(stream->get(), F_DUPFD_CLOEXEC, 0));
    }
    spawn(ex_, pump_output_lines("stdout", std::move(out), output_, splitter()), "stdout pump");
    spawn(ex_, pump_output_lines("stderr", std::move(err), output_, splitter()), "stderr pump");
    if (UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, vm_.child.pid(), 0))); pidfd) {
      spawn(ex_, signal_on_exit(std::move(pidfd), monitor_), "monitor exit watch");
    }
    spawn(ex_, read_control_lines(control_), "control reader");
    spawn(ex_, wall_clock_timer(spec.wall_clock_seconds, timers_), "wall-clock timer");
    forwarder_ = TaskHandle::spawn(ex_, forward_egress(egress_, refusals_), "egress forwarder");
  }

  // Until both output streams have ended, or the microVM had to be killed.
  awaitable<Result<void>> loop() {
    int end_markers = 0;
    while (end_markers < 2) {
      auto msg = co_await select();
      if (std::holds_alternative<GraceExpired>(msg)) {
        if (co_await kill_unless_exited()) co_return co_await emit_queued_output();
        continue;
      }
      if (std::holds_alternative<MonitorExited>(msg)) {
        spawn(ex_, signal_after(kChannelGrace, overdue_), "channel grace timer");
        continue;
      }
      if (std::holds_alternative<ChannelsOverdue>(msg)) {
        close_channels();
        continue;
      }
      if (auto* op = std::get_if<ControlOp>(&msg)) {
        co_await apply(*op);
        continue;
      }
      if (auto* refused = std::get_if<EgressEvent>(&msg)) {
        if (auto r = emit_refusal(*refused); !r) co_return r;
        continue;
      }
      auto& pumped = std::get<PumpMessage>(msg);
      if (std::holds_alternative<PumpEof>(pumped)) {
        ++end_markers;
        continue;
      }
      if (auto r = emit_lines(std::get<PumpLines>(pumped)); !r) co_return r;
    }
    // The guest powers off only once the host has ended its side of the output
    // channels, its proof that every byte arrived.
    end_channels();
    co_return Result<void>{};
  }

  // The guest's output has ended: Firecracker gets the grace period to exit.
  awaitable<void> await_vm_exit() {
    auto wait = wait_vm(vm_);
    auto waited = co_await within(grace_period(grace_seconds_), std::move(wait));
    if (!waited) co_await kill_vm(overdue("its output ended"));
  }

  // How the agent ended, as the guest reported it before powering off.
  awaitable<void> take_exit_report() { agent_exit_ = co_await read_exit_report(vm_.control, kExitReportWait); }

  // The refusals still queued, in order.
  awaitable<Result<void>> drain_refusals() {
    co_await forwarder_->abort();
    while (auto event = refusals_->try_receive()) {
      if (auto r = emit_refusal(*event); !r) co_return r;
    }
    for (;;) {
      std::optional<EgressEvent> event;
      egress_->try_receive([&](asio::error_code ec, EgressEvent&& e) {
        if (!ec) event.emplace(std::move(e));
      });
      if (!event) break;
      if (auto r = emit_refusal(*event); !r) co_return r;
    }
    if (auto summary = egress_->take_unrecorded_summary()) co_return emit_refusal(*summary);
    co_return Result<void>{};
  }

  Result<void> emit_refusal(const EgressEvent& event) {
    auto payload = egress_denied_payload(event.destination, event.protocol, event.reason);
    return in_encoder(emit_event(encoder_, "egress_denied", std::move(payload)));
  }

  Result<void> finish_adapter() {
    if (auto* aider = std::get_if<AiderAdapter>(&adapter_)) {
      auto closing = aider_finish(*aider);
      return in_encoder(emit_events(encoder_, closing));
    }
    return {};
  }

  // As on the host: "exit_code" for an exit, "killed" for a death by a signal
  // nobody asked for. A guest that said nothing leaves only the reason.
  Result<void> emit_run_ended() {
    Json payload = Json::object();
    if (agent_exit_ && agent_exit_->code) payload["exit_code"] = static_cast<unsigned>(*agent_exit_->code);
    const bool died = agent_exit_ && !agent_exit_->code;
    payload["reason"] = reason_.value_or(died ? "killed" : "agent_exit");
    return in_encoder(emit_event(encoder_, "run_ended", std::move(payload)));
  }

  // Kills and reaps the microVM unless it has ended, and stops the forwarder.
  awaitable<void> hard_stop() {
    if (!vm_exited()) co_await kill_vm("supervision failed");
    if (forwarder_) co_await forwarder_->abort();
  }

  LateControl late_control() const { return LateControl{control_, bell_}; }

  // Ends the tasks that still hold the queues at their next send; the control
  // queue stays open when it is handed over.
  void close_queues(bool keep_control) {
    output_->close();
    if (!keep_control) control_->close();
    timers_->close();
    grace_->close();
    monitor_->close();
    overdue_->close();
    refusals_->close();
  }

 private:
  // One message, looking first at a randomly chosen queue so that a busy
  // output stream cannot starve control commands or refusals. An expired grace
  // period goes before everything.
  awaitable<GuestMessage> select() {
    for (;;) {
      if (grace_->try_receive()) co_return GraceExpired{};
      if (overdue_->try_receive()) co_return ChannelsOverdue{};
      if (monitor_->try_receive()) co_return MonitorExited{};
      if (auto op = timers_->try_receive()) co_return *op;
      if (auto msg = try_receive_fair<GuestMessage>(rng_, *output_, *refusals_, *control_)) co_return std::move(*msg);
      co_await bell_->wait();
    }
  }

  awaitable<void> apply(ControlOp op) {
    if (auto reason = run_end_reason(op)) reason_ = std::string(*reason);
    // A failed write changes nothing: the host's own deadline still holds.
    auto send = send_control_op(vm_, control_word(op));
    (void)co_await within(kControlWriteLimit, std::move(send));
    if (op == ControlOp::Stop) spawn(ex_, stop_grace_timer(grace_seconds_, timers_), "stop grace timer");
    if ((op == ControlOp::Kill || op == ControlOp::Timeout) && !kill_deadline_armed_) {
      kill_deadline_armed_ = true;
      spawn(ex_, signal_after(grace_period(grace_seconds_), grace_), "kill grace timer");
    }
  }

  bool vm_exited() {
    auto status = vm_.child.try_wait();
    return !status || status->has_value();
  }

  // True when Firecracker had to be killed (and is now reaped).
  awaitable<bool> kill_unless_exited() {
    if (vm_exited()) co_return false;
    co_await kill_vm(overdue("kill"));
    co_return true;
  }

  // Ends the guest's channels from the host's side: their pumps read the end
  // and say so, and what they had read still reaches the record.
  void close_channels() {
    print_stderr_line(fmt::format("[fc] guest channels still open {}s after the microVM exited; closing them",
                                  kChannelGrace.count()));
    end_channels();
  }

  void end_channels() {
    for (const auto& channel : channels_) ::shutdown(channel.get(), SHUT_RDWR);
  }

  std::string overdue(std::string_view after) const {
    return fmt::format("microVM still running {}s after {}", grace_seconds_, after);
  }

  awaitable<void> kill_vm(std::string_view why) {
    print_stderr_line(fmt::format("[fc] {}; killing Firecracker", why));
    (void)vm_.child.kill(SIGKILL);
    (void)co_await vm_.child.wait();
  }

  // Once the microVM is dead, what its pumps had already read still counts.
  awaitable<Result<void>> emit_queued_output() {
    while (auto msg = output_->try_receive()) {
      if (auto* lines = std::get_if<PumpLines>(&*msg)) {
        if (auto r = emit_lines(*lines); !r) co_return r;
      }
    }
    co_return Result<void>{};
  }

  Result<void> emit_lines(PumpLines& batch) {
    return in_encoder(emit_events(encoder_, events_of_lines(adapter_, batch)));
  }

  Executor ex_;
  VmHandle& vm_;
  Encoder& encoder_;
  Adapter adapter_;
  std::uint64_t grace_seconds_;
  std::shared_ptr<Bell> bell_;
  OutputQueue output_;
  ControlQueue control_;  // the program's stop signals and control lines
  ControlQueue timers_;   // the run's own time limits
  std::shared_ptr<EgressBellQueue> refusals_;
  std::shared_ptr<BellQueue<GraceExpired>> grace_;
  std::shared_ptr<BellQueue<MonitorExited>> monitor_;
  std::shared_ptr<BellQueue<ChannelsOverdue>> overdue_;
  std::vector<UniqueFd> channels_;  // the output channels' sockets, to end them from here
  std::shared_ptr<EgressQueue> egress_;
  std::optional<TaskHandle> forwarder_;
  std::optional<std::string> reason_;
  std::optional<ExitStatus> agent_exit_;
  bool kill_deadline_armed_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

awaitable<Result<void>> supervise_to_end(GuestSupervision& sup, EgressTasks& tasks) {
  if (auto r = co_await sup.loop(); !r) co_return r;
  co_await sup.await_vm_exit();
  co_await sup.take_exit_report();
  // Before the drain: the drop-log reader may still catch up meanwhile.
  std::optional<EgressEvent> missed_drops;
  if (tasks.audit_drops) missed_drops = co_await tasks.audit_drops();
  if (auto r = co_await sup.drain_refusals(); !r) co_return r;
  if (missed_drops) {
    if (auto r = sup.emit_refusal(*missed_drops); !r) co_return r;
  }
  co_await tasks.abort_all();
  if (auto r = sup.finish_adapter(); !r) co_return r;
  co_return sup.emit_run_ended();
}

}  // namespace

void LateControl::close() {
  if (!queue) return;
  closed->store(true);
  queue->close();
  bell->ring();
}

awaitable<Result<void>> send_control_op(VmHandle& vm, std::string_view word) {
  std::string line = control_line(word);
  auto [ec, n] = co_await asio::async_write(vm.control, asio::buffer(line), use_tuple);
  if (ec) co_return fail(os_error(ec));
  co_return Result<void>{};
}

awaitable<Result<void>> supervise_guest(VmHandle& vm, const RunSpec& spec, Encoder& encoder,
                                        std::shared_ptr<EgressQueue> egress, EgressTasks& tasks,
                                        StopSignals* signals, LateControl* late) {
  const Executor ex = co_await asio::this_coro::executor;
  GuestSupervision sup(ex, vm, spec, encoder, std::move(egress));
  sup.start(spec, signals);
  auto result = co_await supervise_to_end(sup, tasks);
  if (!result) {
    co_await sup.hard_stop();
    co_await tasks.abort_all();
  }
  sup.close_queues(late != nullptr);
  if (late) *late = sup.late_control();
  co_return result;
}

}  // namespace retort
