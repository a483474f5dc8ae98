#include "sandbox/sandbox_supervisor.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <array>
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
#include "images/ext4.hpp"
#include "vm/bounded_log.hpp"
#include "vm/fc_api.hpp"
#include "vm/harvest_kept.hpp"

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
// The control channel has ended, or carried the end of the output.
struct ReportsEnd {};
// A report of the guest's, or the end of them.
using GuestNote = std::variant<GuestReport, ReportsEnd>;
// The host has read as many bytes as the guest said it wrote.
struct OutputComplete {};
// Time to look whether the output announced has come any closer.
struct OutputCheck {};
// The guest had its time to close its channels once told the host has its output.
struct ChannelsDue {};

using GuestMessage = std::variant<PumpMessage, EgressEvent, ControlOp, GraceExpired, MonitorExited, ChannelsOverdue,
                                  GuestNote, OutputComplete, OutputCheck, ChannelsDue>;

// How long a guest may take to power off once its output has ended.
constexpr auto kPowerOffLimit = std::chrono::seconds(10);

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

// Reads the guest's reports on its control channel (`fd`, a copy of the
// channel's descriptor) until the end of its output or of the channel.
awaitable<void> read_guest_reports(UniqueFd fd, std::shared_ptr<BellQueue<GuestNote>> to) {
  asio::posix::stream_descriptor control(co_await asio::this_coro::executor, fd.release());
  GuestReportLines lines;
  std::array<char, 4096> buf;
  while (!lines.done()) {
    auto [ec, n] = co_await control.async_read_some(asio::buffer(buf), use_tuple);
    for (auto& report : lines.feed(std::string_view(buf.data(), n))) {
      GuestNote note = std::move(report);
      if (!co_await to->send(std::move(note))) co_return;
    }
    if (ec) break;
  }
  GuestNote end = ReportsEnd{};
  co_await to->send(std::move(end));
}

// Once `bell` rings; a value, so that a time limit can be put on it.
awaitable<bool> rung(std::shared_ptr<Bell> bell) {
  co_await bell->wait();
  co_return true;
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
// The reports are in the channel's buffer by the time the monitor has exited.
constexpr auto kExitReportWait = std::chrono::seconds(1);
// Output announced but not read gives up once this long has passed without a byte of it.
constexpr auto kOutputStallLimit = std::chrono::seconds(10);

class GuestSupervision {
 public:
  GuestSupervision(const Executor& ex, VmHandle& vm, const RunSpec& spec, Encoder& encoder,
                   std::shared_ptr<EgressQueue> egress, bool judge_disk)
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
        reports_(std::make_shared<BellQueue<GuestNote>>(ex, 4, bell_)),
        output_check_(std::make_shared<BellQueue<OutputCheck>>(ex, 1, bell_)),
        channels_due_(std::make_shared<BellQueue<ChannelsDue>>(ex, 1, bell_)),
        egress_(std::move(egress)),
        judge_disk_(judge_disk) {
    for (auto& progress : progress_) progress = std::make_shared<PumpProgress>(bell_);
  }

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
    spawn(ex_, pump_output_lines("stdout", std::move(out), output_, splitter(), PumpBounds(), progress_[0]), "stdout pump");
    spawn(ex_, pump_output_lines("stderr", std::move(err), output_, splitter(), PumpBounds(), progress_[1]), "stderr pump");
    if (UniqueFd control(::fcntl(vm_.control.native_handle(), F_DUPFD_CLOEXEC, 0)); control) {
      spawn(ex_, read_guest_reports(std::move(control), reports_), "guest report reader");
    } else {
      reports_ended_ = true;
    }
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
        if (co_await kill_unless_exited()) {
          if (auto r = co_await emit_queued_output(); !r) co_return r;
          // A time limit or a kill ended a guest whose announced output had not all come.
          if (auto r = warn_if_short("the microVM was killed"); !r) co_return r;
          co_return warn_if_past_end();
        }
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
      if (auto* note = std::get_if<GuestNote>(&msg)) {
        take_note(*note);
        continue;
      }
      if (std::holds_alternative<OutputComplete>(msg)) {
        co_await acknowledge_output(false);
        continue;
      }
      if (std::holds_alternative<ChannelsDue>(msg)) {
        print_stderr_line(fmt::format("[fc] guest channels still open {}s after the host had its output; closing them",
                                      kPowerOffLimit.count()));
        end_channels();
        continue;
      }
      if (std::holds_alternative<OutputCheck>(msg)) {
        if (auto r = co_await check_output_progress(); !r) co_return r;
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
      ++batches_taken_;
      if (auto r = emit_lines(std::get<PumpLines>(pumped)); !r) co_return r;
    }
    end_channels();
    // The channels ended before the bytes the guest announced had come: the
    // monitor dropped them, or the guest closed too soon.
    if (auto r = warn_if_short("its output channels ended"); !r) co_return r;
    co_return warn_if_past_end();
  }

  // The warning that output the guest announced never came, once.
  Result<void> warn_if_short(std::string_view why) {
    if (!output_end_ || output_short_ || !read_short()) return {};
    return warn("output_incomplete", shortfall(why));
  }

  // The warning that output came past the end the guest announced, once: the
  // record keeps it, but the guest's count of its output was not the truth.
  Result<void> warn_if_past_end() {
    if (!output_end_ || past_end_told_) return {};
    const std::uint64_t out = progress_[0]->bytes, err = progress_[1]->bytes;
    if (out <= output_end_->stdout_bytes && err <= output_end_->stderr_bytes) return {};
    past_end_told_ = true;
    return warn("output_past_end",
                fmt::format("{} bytes of standard output and {} of standard error came after the {} and {} the guest "
                            "announced as all of its output; the record has them",
                            out - std::min(out, output_end_->stdout_bytes), err - std::min(err, output_end_->stderr_bytes),
                            output_end_->stdout_bytes, output_end_->stderr_bytes));
  }

  // The guest's output has ended: Firecracker gets its time to exit, which is
  // the guest's to sync and unmount its disk and power off, whatever grace the
  // agent had, counted from when the guest heard the host had its output.
  // Killed sooner, it would leave the disk's last writes in a journal no
  // reader of the disk replays.
  awaitable<void> await_vm_exit() {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = output_read_at_.value_or(now) + kPowerOffLimit;
    auto wait = wait_vm(vm_);
    auto waited = co_await within(std::max(deadline - now, std::chrono::steady_clock::duration::zero()), std::move(wait));
    if (!waited) co_await kill_vm(overdue("its output ended", kPowerOffLimit));
  }

  // What the guest reported before powering off and the loop did not take yet.
  awaitable<void> take_late_reports() {
    const auto deadline = std::chrono::steady_clock::now() + kExitReportWait;
    for (;;) {
      while (auto note = reports_->try_receive()) take_note(*note);
      const auto now = std::chrono::steady_clock::now();
      if (reports_ended_ || now >= deadline) co_return;
      auto ring = rung(bell_);
      (void)co_await within(deadline - now, std::move(ring));
    }
  }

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

  // A run whose disk no harvest reads still hears how its guest left it: a
  // microVM killed before its guest unmounted the disk, or a file system that
  // met errors (a host disk that filled under it), may have cost the agent's
  // last writes, or made them fail under it.
  Result<void> warn_if_disk_unclean() {
    if (!judge_disk_) return {};
    UniqueFd disk(::open(workspace_image_in(vm_.run_dir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!disk) return {};
    const auto counts = read_ext4_counts(disk.get());
    if (!counts) return {};
    if (auto unclean = ext4_left_unclean(*counts)) return warn("workspace_disk_unclean", *unclean);
    return {};
  }

  Result<void> finish_adapter() {
    if (auto* aider = std::get_if<AiderAdapter>(&adapter_)) {
      auto closing = aider_finish(*aider);
      return in_encoder(emit_events(encoder_, closing));
    }
    return {};
  }

  // As on the host: "exit_code" for an exit, "killed" for a death by a signal
  // nobody asked for. A guest that said nothing (a kernel panic, an init
  // killed, a microVM that had to be killed) leaves only the reason, after a
  // warning that tells it apart from an agent that ended.
  Result<void> emit_run_ended() {
    if (monitor_died_) {
      Json payload = {{"reason", "supervisor_error"}};
      return in_encoder(emit_event(encoder_, "run_ended", std::move(payload)));
    }
    if (!agent_exit_) {
      if (auto r = warn("no_exit_status", "the guest reported no exit status"); !r) return r;
    }
    // The guest ended what its agent left running, as the host road does.
    if (left_running_ && left_running_->count > 0) {
      Json payload = left_processes_warning(left_running_->count);
      print_stderr_line(fmt::format("[fc] WARNING: {}", payload["detail"].get<std::string>()));
      if (auto r = in_encoder(emit_event(encoder_, "run_warning", std::move(payload))); !r) return r;
    }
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

  // A monitor that ended by itself before the guest said how its agent ended
  // (a crash, a kill from outside, the OOM killer) fails the run: its exit
  // status and the last lines of its log say why, on standard error and in
  // the error. The microVM this program killed is no such failure.
  Result<void> check_monitor_end() {
    if (agent_exit_ || host_killed_) return {};
    auto status = vm_.child.try_wait();
    if (!status || !*status) return {};
    monitor_died_ = true;
    std::string message =
        fmt::format("Firecracker exited before the guest reported how its agent ended ({})", (*status)->to_string());
    if (auto tail = log_tail_lines(vm_.run_dir / kMonitorLogName); !tail.empty())
      message += fmt::format("; {} ends with:\n{}", kMonitorLogName, tail);
    print_stderr_line(fmt::format("[fc] {}", message));
    return fail(std::move(message));
  }

  LateControl late_control() const { return LateControl{control_, bell_}; }
  std::optional<UncommittedReport> take_uncommitted() { return std::move(uncommitted_); }

  // Ends the tasks that still hold the queues at their next send; the control
  // queue stays open when it is handed over.
  void close_queues(bool keep_control) {
    output_->close();
    if (!keep_control) control_->close();
    timers_->close();
    grace_->close();
    monitor_->close();
    overdue_->close();
    reports_->close();
    output_check_->close();
    channels_due_->close();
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
      if (auto report = reports_->try_receive()) co_return std::move(*report);
      if (output_end_ && !output_read_ && !read_short()) co_return OutputComplete{};
      if (output_check_->try_receive()) co_return OutputCheck{};
      if (channels_due_->try_receive()) co_return ChannelsDue{};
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
    co_await kill_vm(overdue("kill", grace_period(grace_seconds_)));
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

  std::uint64_t bytes_read() const { return progress_[0]->bytes + progress_[1]->bytes; }

  // Whether fewer bytes have come on either channel than the guest announced.
  bool read_short() const {
    return output_end_ &&
           (progress_[0]->bytes < output_end_->stdout_bytes || progress_[1]->bytes < output_end_->stderr_bytes);
  }

  std::string shortfall(std::string_view what) const {
    return fmt::format("{} after {} of the {} bytes of standard output and {} of the {} of standard error the guest "
                       "wrote",
                       what, progress_[0]->bytes.load(), output_end_->stdout_bytes, progress_[1]->bytes.load(),
                       output_end_->stderr_bytes);
  }

  void take_note(const GuestNote& note) {
    const auto* report = std::get_if<GuestReport>(&note);
    if (!report) {
      reports_ended_ = true;
    } else if (const auto* exit = std::get_if<ExitStatus>(report)) {
      agent_exit_ = *exit;
    } else if (const auto* left = std::get_if<LeftRunning>(report)) {
      left_running_ = *left;
    } else if (const auto* uncommitted = std::get_if<UncommittedReport>(report)) {
      if (!uncommitted_) uncommitted_ = *uncommitted;
    } else if (const auto* end = std::get_if<OutputEnd>(report)) {
      if (output_end_) return;
      output_end_ = *end;
      checked_bytes_ = bytes_read();
      checked_batches_ = batches_taken_;
      spawn(ex_, signal_after(kOutputStallLimit, output_check_), "output stall timer");
    }
  }

  // The host has the whole output: the guest may close its channels and power
  // off. The pumps read on until the guest has closed them (the monitor passes
  // a full close on), so that output a guest writes past the end it announced
  // reaches the record rather than being lost unseen; a guest that keeps them
  // open gets the time it has to power off. With `end_now` (the output came
  // short and nothing more is awaited) they end at once.
  awaitable<void> acknowledge_output(bool end_now) {
    output_read_ = true;
    output_read_at_ = std::chrono::steady_clock::now();
    auto send = send_control_op(vm_, kOutputReadWord);
    (void)co_await within(kControlWriteLimit, std::move(send));
    if (end_now)
      end_channels();
    else
      spawn(ex_, signal_after(kPowerOffLimit, channels_due_), "channel end timer");
  }

  // The output announced has not come: while it still comes, a while more;
  // once it stops, the run goes on without the rest, and says so.
  awaitable<Result<void>> check_output_progress() {
    if (output_read_) co_return Result<void>{};
    // Output this side has not yet written out holds the pumps back too.
    if (const auto now = bytes_read(); now != checked_bytes_ || batches_taken_ != checked_batches_) {
      checked_bytes_ = now;
      checked_batches_ = batches_taken_;
      spawn(ex_, signal_after(kOutputStallLimit, output_check_), "output stall timer");
      co_return Result<void>{};
    }
    output_short_ = true;
    auto warned = warn("output_incomplete",
                       shortfall(fmt::format("no output came for {}s", kOutputStallLimit.count())));
    co_await acknowledge_output(true);
    co_return warned;
  }

  // A "run_warning" event, and the same on standard error.
  Result<void> warn(std::string_view reason, const std::string& detail) {
    print_stderr_line(fmt::format("[fc] WARNING: {}", detail));
    Json payload = {{"reason", std::string(reason)}, {"detail", detail}};
    return in_encoder(emit_event(encoder_, "run_warning", std::move(payload)));
  }

  static std::string overdue(std::string_view after, std::chrono::seconds waited) {
    return fmt::format("microVM still running {}s after {}", waited.count(), after);
  }

  awaitable<void> kill_vm(std::string_view why) {
    host_killed_ = true;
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
  std::shared_ptr<BellQueue<GuestNote>> reports_;
  std::shared_ptr<BellQueue<OutputCheck>> output_check_;
  std::shared_ptr<BellQueue<ChannelsDue>> channels_due_;
  std::vector<UniqueFd> channels_;  // the output channels' sockets, to end them from here
  std::shared_ptr<PumpProgress> progress_[2];  // bytes read on stdout and stderr
  std::optional<OutputEnd> output_end_;        // the bytes the guest said it wrote
  std::uint64_t batches_taken_ = 0;            // output messages written out
  std::uint64_t checked_bytes_ = 0;            // bytes read at the last look for progress
  std::uint64_t checked_batches_ = 0;          // and messages written out
  bool output_read_ = false;                   // the guest was told the host has its output
  bool output_short_ = false;                  // and that came short, already told
  bool past_end_told_ = false;                 // output came past the end announced, already told
  std::optional<std::chrono::steady_clock::time_point> output_read_at_;  // when the guest was told
  bool reports_ended_ = false;
  std::shared_ptr<EgressQueue> egress_;
  bool judge_disk_;  // no harvest reads the workspace disk: its state is told here
  std::optional<TaskHandle> forwarder_;
  std::optional<std::string> reason_;
  std::optional<ExitStatus> agent_exit_;
  std::optional<LeftRunning> left_running_;
  std::optional<UncommittedReport> uncommitted_;  // the guest's first list of files left uncommitted
  bool kill_deadline_armed_ = false;
  bool host_killed_ = false;   // this program killed Firecracker
  bool monitor_died_ = false;  // it ended by itself before the guest's report
  std::minstd_rand rng_{std::random_device{}()};
};

awaitable<Result<void>> supervise_to_end(GuestSupervision& sup, EgressTasks& tasks) {
  if (auto r = co_await sup.loop(); !r) co_return r;
  co_await sup.await_vm_exit();
  co_await sup.take_late_reports();
  // Before the drain: the drop-log reader may still catch up meanwhile.
  std::optional<EgressEvent> missed_drops;
  if (tasks.audit_drops) missed_drops = co_await tasks.audit_drops();
  if (auto r = co_await sup.drain_refusals(); !r) co_return r;
  if (missed_drops) {
    if (auto r = sup.emit_refusal(*missed_drops); !r) co_return r;
  }
  co_await tasks.abort_all();
  if (auto r = sup.finish_adapter(); !r) co_return r;
  if (auto r = sup.warn_if_disk_unclean(); !r) co_return r;
  auto monitor_end = sup.check_monitor_end();
  if (auto r = sup.emit_run_ended(); !r) co_return r;
  co_return monitor_end;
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
                                        StopSignals* signals, LateControl* late,
                                        std::optional<UncommittedReport>* uncommitted, bool judge_disk) {
  const Executor ex = co_await asio::this_coro::executor;
  GuestSupervision sup(ex, vm, spec, encoder, std::move(egress), judge_disk);
  sup.start(spec, signals);
  auto result = co_await supervise_to_end(sup, tasks);
  if (!result) {
    co_await sup.hard_stop();
    co_await tasks.abort_all();
  }
  sup.close_queues(late != nullptr);
  if (late) *late = sup.late_control();
  if (uncommitted) *uncommitted = sup.take_uncommitted();
  co_return result;
}

}  // namespace retort
