#include "agent/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "agent/agent_history.hpp"
#include "base/json_out.hpp"
#include "base/process.hpp"
#include "base/std_streams.hpp"
#include "core/agent_event.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// One blocking read of up to 8192 bytes; empty at the end of input, nullopt on a
// read error. A descriptor left non-blocking by whoever shares it is waited on
// rather than taken for an error.
std::optional<std::string> read_chunk_blocking(int fd) {
  std::string buf(kReadBufferSize, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::nullopt;
  }
}

std::chrono::steady_clock::duration timer_delay(std::uint64_t seconds) {
  using namespace std::chrono;
  auto room = duration_cast<std::chrono::seconds>(steady_clock::duration::max() -
                                                  steady_clock::now().time_since_epoch())
                  .count() -
              1;
  if (room < 0 || seconds > static_cast<std::uint64_t>(room)) return hours(24 * 365 * 30);
  return std::chrono::seconds(seconds);
}

awaitable<void> send_after(std::uint64_t seconds, ControlOp op, ControlQueue control) {
  co_await sleep_for(timer_delay(seconds));
  co_await control->send(op);
}

Command agent_command(const RunSpec& spec, const fs::path& workdir) {
  Command cmd(spec.cmd.front(), std::vector<std::string>(spec.cmd.begin() + 1, spec.cmd.end()));
  for (const auto& [key, value] : spec.env) cmd.set_env(key, value);
  if (spec.adapter == "pi" && !spec.env.contains("PI_CODING_AGENT_DIR")) {
    cmd.set_env("PI_CODING_AGENT_DIR", (workdir / ".pi").string());
  }
  cmd.cwd = workdir.string();
  cmd.in = Stdio::Null;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  // setpgid(0, 0) in the child before exec; a failure fails the spawn.
  cmd.new_process_group = true;
  return cmd;
}

// The supervising loop's state for one agent.
class Supervision {
 public:
  Supervision(const Executor& ex, const RunSpec& spec, Encoder& encoder, Child& agent, ControlQueue control)
      : ex_(ex),
        adapter_(select_adapter(spec.adapter)),
        encoder_(encoder),
        agent_(agent),
        grace_seconds_(spec.stop_grace_seconds),
        control_(std::move(control)) {}

  Adapter& adapter() { return adapter_; }
  const std::optional<std::string>& end_reason() const { return end_reason_; }

  void apply(ControlOp op) {
    switch (op) {
      case ControlOp::Stop: end_reason_ = "stopped"; break;
      case ControlOp::Kill: end_reason_ = "killed"; break;
      case ControlOp::Timeout: end_reason_ = "timeout"; break;
      case ControlOp::Pause:
      case ControlOp::Resume: break;
    }
    // The group's leader is not reaped before the loop ends, so its id still names
    // this agent's group. A failure (the group is gone) changes nothing.
    (void)agent_.kill_group(control_signal(op));
    // The first stop's grace is the one that counts: later stops cannot put the
    // kill off, and a flood of them costs one timer.
    if (op == ControlOp::Stop && !grace_started_) {
      grace_started_ = true;
      spawn(ex_, stop_grace_timer(grace_seconds_, control_), "stop grace timer");
    }
  }

  // All the events of one read of output go out together. A piece of a line too
  // long to hold whole is raw output whatever the adapter: no adapter can read
  // part of a line.
  Result<void> handle_lines(PumpLines& batch) {
    std::vector<AgentEvent> events;
    for (auto& line : batch.lines) {
      if (line.cut) {
        Json payload = Json::object();
        payload["stream"] = std::string(batch.stream);
        payload["text"] = std::move(line.text);
        events.push_back({"output", std::move(payload)});
      } else if (batch.stream == "stdout") {
        auto parsed = parse_agent_line(adapter_, line.text);
        std::move(parsed.begin(), parsed.end(), std::back_inserter(events));
      } else {
        events.push_back({"output", output_payload(batch.stream, line.text)});
      }
    }
    return emit_events(encoder_, events);
  }

 private:
  Executor ex_;
  Adapter adapter_;
  Encoder& encoder_;
  Child& agent_;
  std::uint64_t grace_seconds_;
  ControlQueue control_;
  std::optional<std::string> end_reason_;
  bool grace_started_ = false;
};

// Until both pumps have ended: each line becomes events, each operation a signal.
awaitable<Result<void>> supervise_output(Supervision& sup, BellQueue<PumpMessage>& output,
                                         BellQueue<ControlOp>& control, Bell& bell) {
  std::minstd_rand rng(std::random_device{}());
  int end_markers = 0;
  while (end_markers < 2) {
    auto msg = co_await supervisor_select(output, control, bell, rng);
    if (auto* op = std::get_if<ControlOp>(&msg)) {
      sup.apply(*op);
      continue;
    }
    auto& pumped = std::get<PumpMessage>(msg);
    if (std::holds_alternative<PumpEof>(pumped)) {
      ++end_markers;
      continue;
    }
    if (auto r = sup.handle_lines(std::get<PumpLines>(pumped)); !r) co_return r;
  }
  co_return Result<void>{};
}

// After both streams have ended, the agent may still run (it closed them, or a
// child of its own holds them no longer): the time limit and the control lines
// keep applying until it exits.
awaitable<Result<void>> await_agent_exit(Supervision& sup, Child& child, BellQueue<ControlOp>& control,
                                         const std::shared_ptr<Bell>& bell) {
  auto ex = co_await asio::this_coro::executor;
  auto exited = std::make_shared<BellQueue<Result<void>>>(ex, 1, bell);
  spawn(
      ex,
      [](Child& c, std::shared_ptr<BellQueue<Result<void>>> q) -> awaitable<void> {
        auto r = co_await c.wait_exited();
        co_await q->send(std::move(r));
      }(child, exited),
      "agent exit watch");
  for (;;) {
    if (auto r = exited->try_receive()) co_return std::move(*r);
    if (auto op = control.try_receive()) {
      sup.apply(*op);
      continue;
    }
    co_await bell->wait();
  }
}

}  // namespace

awaitable<void> read_control_lines(ControlQueue control, int fd) {
  // No control line is anywhere near this long: a longer one is no operation,
  // and holding it would let the caller grow the program without end.
  LineSplitter splitter(kMaxControlLine, LineSplitter::Overflow::Drop);
  std::vector<SplitLine> lines;
  for (;;) {
    auto chunk = co_await spawn_blocking([fd] { return read_chunk_blocking(fd); });
    bool end = !chunk || chunk->empty();
    if (end) {
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    } else {
      splitter.feed(*chunk, lines);
    }
    for (const auto& line : lines) {
      if (auto op = parse_control_op(line.text)) {
        if (!co_await control->send(*op)) co_return;
      }
    }
    lines.clear();
    if (end) co_return;
  }
}

awaitable<void> wall_clock_timer(std::uint64_t seconds, ControlQueue control) {
  return send_after(seconds, ControlOp::Timeout, std::move(control));
}

awaitable<void> stop_grace_timer(std::uint64_t seconds, ControlQueue control) {
  return send_after(seconds, ControlOp::Kill, std::move(control));
}

awaitable<SupervisorMessage> supervisor_select(BellQueue<PumpMessage>& output, BellQueue<ControlOp>& control,
                                               Bell& bell, std::minstd_rand& rng) {
  for (;;) {
    bool control_first = std::bernoulli_distribution(0.5)(rng);
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == control_first) {
        if (auto op = control.try_receive()) co_return *op;
      } else if (auto msg = output.try_receive()) {
        co_return std::move(*msg);
      }
    }
    co_await bell.wait();
  }
}

int control_signal(ControlOp op) {
  switch (op) {
    case ControlOp::Stop: return SIGTERM;
    case ControlOp::Pause: return SIGSTOP;
    case ControlOp::Resume: return SIGCONT;
    case ControlOp::Kill:
    case ControlOp::Timeout: break;
  }
  return SIGKILL;
}

awaitable<Result<void>> run_host_agent(const RunSpec& spec, Encoder& encoder, const fs::path& workdir,
                                       std::optional<fs::path> history_dir) {
  if (spec.cmd.empty()) co_return fail("the run specification's \"cmd\" is empty: there is no agent program to start");
  auto spawned = spawn_process(agent_command(spec, workdir));
  if (!spawned) co_return fail(std::move(spawned).error());
  Child child = std::move(*spawned);

  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(ex);
  auto output = std::make_shared<BellQueue<PumpMessage>>(ex, kOutputQueueCapacity, bell);
  auto control = std::make_shared<BellQueue<ControlOp>>(ex, kControlQueueCapacity, bell);
  spawn(ex, pump_output_lines("stdout", std::move(child.stdout_pipe()), output), "stdout pump");
  spawn(ex, pump_output_lines("stderr", std::move(child.stderr_pipe()), output), "stderr pump");
  spawn(ex, read_control_lines(control), "control reader");
  spawn(ex, wall_clock_timer(spec.wall_clock_seconds, control), "wall-clock timer");

  Supervision sup(ex, spec, encoder, child, control);
  auto supervised = co_await supervise_output(sup, *output, *control, *bell);
  if (supervised) supervised = co_await await_agent_exit(sup, child, *control, bell);
  // Releasing the queues ends the pumps, the reader and the timers at their next send.
  output->close();
  control->close();
  // When the agent has ended, its leader is not reaped yet, so the group id is
  // still this agent's: whatever it left running in its group ends with it. On
  // an error the agent itself goes too: never leave one running unsupervised.
  (void)child.kill_group(SIGKILL);
  if (!supervised) {
    (void)co_await child.wait();
    co_return supervised;
  }
  auto status = co_await child.wait();
  if (!status) co_return fail(std::move(status).error());

  if (auto r = emit_events(encoder, adapter_finish(sup.adapter())); !r) co_return r;
  if (history_dir) {
    if (auto r = copy_agent_history(spec.adapter, workdir, *history_dir); !r) {
      print_stderr_line(fmt::format("[supervisor] agent history copy warning: {}", r.error()));
    }
  }
  Json payload = Json::object();
  if (status->code) payload["exit_code"] = static_cast<unsigned>(*status->code);
  payload["reason"] = sup.end_reason().value_or(status->code ? "agent_exit" : "killed");
  co_return emit_event(encoder, "run_ended", std::move(payload));
}

}  // namespace retort
