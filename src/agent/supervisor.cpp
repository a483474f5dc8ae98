#include "agent/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>

#include "agent/agent_history.hpp"
#include "base/json_out.hpp"
#include "base/dirs.hpp"
#include "base/process.hpp"
#include "base/process_tree.hpp"
#include "base/std_streams.hpp"
#include "core/agent_event.hpp"
#include "core/target_user.hpp"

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

bool is_dev_null(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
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
  // Every secret is the agent's as a variable of its name, over "env", as in a
  // microVM: one --spec gives the agent its keys on either road.
  for (const auto& [name, value] : spec.secrets) cmd.set_env(name, value);
  cmd.cwd = workdir.string();
  cmd.in = Stdio::Null;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  // A session of its own: the agent gets no controlling terminal, so it can
  // push no input into the shell that started the program, nor suspend or
  // end the program through it. Its process group id is its pid.
  cmd.new_session = true;
  // Acting for a user, the agent is that user: it never gets the program's root.
  if (const auto& user = acting_user()) {
    cmd.user = user->ids;
    cmd.search_child_path = true;
  }
  return cmd;
}

// The supervising loop's state for one agent.
class Supervision {
 public:
  Supervision(const Executor& ex, const RunSpec& spec, Encoder& encoder, const ProcessTree& tree,
              ControlQueue control)
      : ex_(ex),
        adapter_(select_adapter(spec.adapter)),
        encoder_(encoder),
        tree_(tree),
        grace_seconds_(spec.stop_grace_seconds),
        control_(std::move(control)) {}

  Adapter& adapter() { return adapter_; }
  const std::optional<std::string>& end_reason() const { return end_reason_; }

  void apply(ControlOp op) {
    if (auto reason = run_end_reason(op)) end_reason_ = std::string(*reason);
    // Every process the agent started, whatever group or session it is in now.
    // Each sending walks them, so a flood of one operation sends its signal a
    // few times per 50 ms only: the same signal sent again so soon is mostly
    // still pending, and the kernel would not deliver it twice anyway.
    auto now = std::chrono::steady_clock::now();
    if (op != last_signalled_ || now - window_start_ >= std::chrono::milliseconds(50)) {
      last_signalled_ = op;
      window_start_ = now;
      sent_in_window_ = 0;
    }
    bool kills = op == ControlOp::Kill || op == ControlOp::Timeout;
    if (kills || sent_in_window_ < 4) {
      tree_.signal(control_signal(op));
      ++sent_in_window_;
    }
    // The first stop's grace is the one that counts: later stops cannot put the
    // kill off, and a flood of them costs one timer.
    if (op == ControlOp::Stop && !grace_started_) {
      grace_started_ = true;
      spawn(ex_, stop_grace_timer(grace_seconds_, control_), "stop grace timer");
    }
  }

  // All the events of one read of output go out together.
  Result<void> handle_lines(PumpLines& batch) { return emit_events(encoder_, events_of_lines(adapter_, batch)); }

 private:
  Executor ex_;
  Adapter adapter_;
  Encoder& encoder_;
  const ProcessTree& tree_;
  std::uint64_t grace_seconds_;
  ControlQueue control_;
  std::optional<std::string> end_reason_;
  bool grace_started_ = false;
  std::optional<ControlOp> last_signalled_;
  std::chrono::steady_clock::time_point window_start_;
  int sent_in_window_ = 0;
};

// How long what the agent wrote before it exited may still take to come out of
// its pipes, when something it left running holds them open; lowered (never
// raised) by RETORT_OUTPUT_DRAIN_MS, for tests of a record that falls behind.
std::chrono::milliseconds output_drain() {
  static const std::chrono::milliseconds drain(env_lowered("RETORT_OUTPUT_DRAIN_MS", 2000));
  return drain;
}
// Once every process of the run is gone: how long the output may be silent
// before it is taken to be over, and how long it may keep coming in all.
constexpr auto kOutputSilence = std::chrono::seconds(2);
constexpr auto kOutputDrainCap = std::chrono::seconds(30);
// How often the processes being ended are looked for.
constexpr auto kLeftoverPoll = std::chrono::milliseconds(50);

// A time given to the loop is over.
struct TimeUp {};

awaitable<void> time_up_after(std::chrono::steady_clock::duration delay, std::shared_ptr<BellQueue<TimeUp>> to) {
  co_await sleep_for(delay);
  co_await to->send(TimeUp{});
}

awaitable<void> watch_exit(Child& child, std::shared_ptr<BellQueue<Result<void>>> to) {
  auto exited = co_await child.wait_exited();
  co_await to->send(std::move(exited));
}

// The supervising loop over the agent's output, the control operations and
// the agent's exit. The agent's exit ends the run: whatever the agent left
// running may hold its pipes open for ever, so once the agent itself has
// exited its output gets `output_drain()` to end, and then those processes are
// ended, with the stop grace.
class OutputLoop {
 public:
  OutputLoop(const Executor& ex, Supervision& sup, BellQueue<PumpMessage>& output, BellQueue<ControlOp>& control,
             std::shared_ptr<Bell> bell)
      : ex_(ex),
        sup_(sup),
        output_(output),
        control_(control),
        bell_(std::move(bell)),
        exited_(std::make_shared<BellQueue<Result<void>>>(ex, 1, bell_)),
        time_up_(std::make_shared<BellQueue<TimeUp>>(ex, 1, bell_)) {}
  ~OutputLoop() {
    exited_->close();
    time_up_->close();
  }

  // Until the agent has exited and its output has ended or had its while:
  // each line becomes events, each operation a signal.
  awaitable<Result<void>> until_agent_exit(Child& child) {
    spawn(ex_, watch_exit(child, exited_), "agent exit watch");
    bool exited = false;
    for (;;) {
      if (exited && (end_markers_ == 2 || time_up_->try_receive())) co_return Result<void>{};
      if (!exited) {
        if (auto r = exited_->try_receive()) {
          if (!*r) co_return std::move(*r);
          exited = true;
          spawn(ex_, time_up_after(output_drain(), time_up_), "output drain timer");
          continue;
        }
      }
      if (auto msg = try_receive_fair<SupervisorMessage>(rng_, control_, output_)) {
        if (auto* op = std::get_if<ControlOp>(&*msg)) {
          // The agent has exited: a stop or a kill ends what it left at once,
          // and changes nothing of how its run ended.
          if (exited && run_end_reason(*op)) co_return Result<void>{};
          sup_.apply(*op);
          continue;
        }
        if (auto r = take_output(std::get<PumpMessage>(*msg)); !r) co_return r;
        continue;
      }
      co_await bell_->wait();
    }
  }

  // Ends every process of `tree` still running: SIGTERM, then SIGKILL after
  // `grace` or at a kill. How many there were.
  awaitable<std::size_t> end_leftovers(const ProcessTree& tree, std::chrono::seconds grace) {
    tree.reap_orphans();
    const std::size_t left = tree.members().size();
    if (left == 0) co_return 0;
    tree.signal(SIGTERM);
    // Processes of a paused run act on it only once they run again.
    tree.signal(SIGCONT);
    const auto give_up = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < give_up) {
      tree.reap_orphans();
      if (tree.members().empty()) break;
      if (auto op = control_.try_receive(); op && (*op == ControlOp::Kill || *op == ControlOp::Timeout)) break;
      co_await sleep_for(kLeftoverPoll);
    }
    tree.signal(SIGKILL);
    co_return left;
  }

  // What the agent and the processes just ended had still written. With every
  // process of the tree gone the streams end once their buffers are read, so
  // nothing already written is dropped for a slow record: the read ends at
  // both streams' end, after `kOutputSilence` without any output (a process
  // that left the tree may hold them open), or at `kOutputDrainCap` whatever
  // such a process keeps writing.
  awaitable<Result<void>> rest_of_output() {
    while (time_up_->try_receive()) {
    }
    const auto cap = std::chrono::steady_clock::now() + kOutputDrainCap;
    auto last_output = std::chrono::steady_clock::now();
    spawn(ex_, time_up_after(kOutputSilence, time_up_), "output drain timer");
    while (end_markers_ < 2) {
      if (time_up_->try_receive()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= cap || now - last_output >= kOutputSilence) break;
        spawn(ex_, time_up_after(std::min(kOutputSilence - (now - last_output), cap - now), time_up_),
              "output drain timer");
        continue;
      }
      if (auto msg = output_.try_receive()) {
        last_output = std::chrono::steady_clock::now();
        if (auto r = take_output(*msg); !r) co_return r;
        continue;
      }
      co_await bell_->wait();
    }
    co_return Result<void>{};
  }

 private:
  Result<void> take_output(PumpMessage& pumped) {
    if (std::holds_alternative<PumpEof>(pumped)) {
      ++end_markers_;
      return {};
    }
    return sup_.handle_lines(std::get<PumpLines>(pumped));
  }

  Executor ex_;
  Supervision& sup_;
  BellQueue<PumpMessage>& output_;
  BellQueue<ControlOp>& control_;
  std::shared_ptr<Bell> bell_;
  std::shared_ptr<BellQueue<Result<void>>> exited_;
  std::shared_ptr<BellQueue<TimeUp>> time_up_;
  int end_markers_ = 0;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

std::vector<AgentEvent> events_of_lines(Adapter& adapter, PumpLines& batch) {
  std::vector<AgentEvent> events;
  for (auto& line : batch.lines) {
    if (line.cut) {
      // A piece of a line too long to hold whole is raw output whatever the
      // adapter: no adapter can read part of a line. Moved, not copied: it may
      // be megabytes.
      Json payload = Json::object();
      payload["stream"] = std::string(batch.stream);
      payload["text"] = std::move(line.text);
      events.push_back({"output", std::move(payload)});
    } else if (batch.stream == "stdout") {
      auto parsed = parse_agent_line(adapter, line.text);
      std::move(parsed.begin(), parsed.end(), std::back_inserter(events));
    } else {
      events.push_back({"output", output_payload(batch.stream, line.text)});
    }
  }
  return events;
}

awaitable<void> read_control_lines(ControlQueue control, int fd, std::function<void(ControlOp)> after_close) {
  // Nothing ever comes from /dev/null: no thread is spent waiting on it.
  if (is_dev_null(fd)) co_return;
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
        if (control && !co_await control->send(*op)) {
          if (!after_close) co_return;
          control.reset();
        }
        if (!control) after_close(*op);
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
    if (auto msg = try_receive_fair<SupervisorMessage>(rng, control, output)) co_return std::move(*msg);
    co_await bell.wait();
  }
}

Json left_processes_warning(std::uint64_t count) {
  std::string detail = fmt::format("the agent exited and left {} process{} running; {} ended", count,
                                   count == 1 ? "" : "es", count == 1 ? "it was" : "they were");
  return Json{{"reason", "agent_left_processes"}, {"count", count}, {"detail", std::move(detail)}};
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

namespace {

// Orphans of the agent that end are the program's to reap while it is their
// subreaper; the tree's end reaps the rest.
awaitable<void> reap_orphans_while_held(std::weak_ptr<ProcessTree> held) {
  for (;;) {
    co_await sleep_for(std::chrono::milliseconds(500));
    auto tree = held.lock();
    if (!tree) co_return;
    tree->reap_orphans();
  }
}

struct RunQueues {
  std::shared_ptr<Bell> bell;
  OutputQueue output;
  ControlQueue control;
  std::shared_ptr<StopSignals> signals;
};

awaitable<Result<void>> supervise_agent(const RunSpec& spec, Encoder& encoder, const fs::path& workdir,
                                        const std::optional<fs::path>& history_dir, const RunQueues& queues) {
  auto ex = co_await asio::this_coro::executor;
  auto tree = std::make_shared<ProcessTree>(ProcessTree::hold("retort-" + encoder.run_id()));
  Command cmd = agent_command(spec, workdir);
  tree->place(cmd);
  auto spawned = spawn_process(cmd);
  // The run's caller ends the record of a start that failed, with why.
  if (!spawned) co_return fail(std::move(spawned).error());
  Child child = std::move(*spawned);
  tree->set_root(child.pid());
  spawn(ex, reap_orphans_while_held(tree), "orphan reaper");

  auto& [bell, output, control, signals] = queues;
  // A long line's pieces are redacted one by one: they are cut clear of secrets.
  auto splitter = [&] {
    return LineSplitter(LineSplitter::kMaxOutputLine, LineSplitter::Overflow::Cut, encoder.redactor());
  };
  spawn(ex, pump_output_lines("stdout", std::move(child.stdout_pipe()), output, splitter()), "stdout pump");
  spawn(ex, pump_output_lines("stderr", std::move(child.stderr_pipe()), output, splitter()), "stderr pump");
  // A stop on standard input after the agent has ended reaches the program's own work.
  auto late_stop = [held = std::weak_ptr<StopSignals>(signals)](ControlOp op) {
    if (auto watching = held.lock()) watching->stop_after_agent(op);
  };
  spawn(ex, read_control_lines(control, 0, late_stop), "control reader");
  spawn(ex, wall_clock_timer(spec.wall_clock_seconds, control), "wall-clock timer");

  Supervision sup(ex, spec, encoder, *tree, control);
  std::size_t left = 0;
  Result<void> supervised;
  {
    OutputLoop loop(ex, sup, *output, *control, bell);
    supervised = co_await loop.until_agent_exit(child);
    if (supervised) left = co_await loop.end_leftovers(*tree, std::chrono::seconds(std::min<std::uint64_t>(
                                                                   spec.stop_grace_seconds, 86400ull * 365)));
    if (supervised) supervised = co_await loop.rest_of_output();
  }
  // Releasing the queues ends the pumps, the reader and the timers at their next send.
  output->close();
  control->close();
  signals->agent_ended();
  // The agent has ended: reaped first, its orphans are the program's own
  // children, and with none the tree's end has nothing to look for.
  std::optional<Result<ExitStatus>> status;
  if (supervised) status = co_await child.wait();
  // The run is over: nothing the agent started outlives it. On an error the
  // agent itself goes too: never leave one running unsupervised.
  if (!co_await tree->end()) {
    print_stderr_line("[supervisor] some processes of the agent outlived SIGKILL");
  }
  if (!status) status = co_await child.wait();
  if (!supervised) co_return supervised;
  if (!*status) co_return fail(std::move(*status).error());

  if (left > 0) {
    Json warning = left_processes_warning(left);
    print_stderr_line(fmt::format("[supervisor] {}", warning["detail"].get<std::string>()));
    if (auto r = emit_event(encoder, "run_warning", std::move(warning)); !r) co_return r;
  }
  if (auto r = emit_events(encoder, adapter_finish(sup.adapter())); !r) co_return r;
  if (history_dir) {
    // The working directory was the agent's: only its user's ids may read it.
    // Through the transcript's redactor: the agent's own log holds what its tools printed.
    HistoryCopyOptions options{.redactor = encoder.redactor().get(),
                               .cut_off = signals->own_work(),
                               .claude_config_dir = claude_config_dir(spec.env)};
    auto copied = as_acting_user([&] { return copy_agent_history(spec.adapter, workdir, *history_dir, options); });
    if (auto& r = copied; !r) {
      print_stderr_line(fmt::format("[supervisor] agent history copy warning: {}", r.error()));
    }
  }
  Json payload = Json::object();
  const ExitStatus& exit = **status;
  if (exit.code) payload["exit_code"] = static_cast<unsigned>(*exit.code);
  payload["reason"] = sup.end_reason().value_or(exit.code ? "agent_exit" : "killed");
  co_return emit_event(encoder, "run_ended", std::move(payload));
}

}  // namespace

awaitable<Result<void>> run_host_agent(const RunSpec& spec, Encoder& encoder, const fs::path& workdir,
                                       std::optional<fs::path> history_dir, StopSignals& signals) {
  if (spec.cmd.empty()) co_return fail("the run specification's \"cmd\" is empty: there is no agent program to start");
  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(ex);
  RunQueues queues{bell, std::make_shared<BellQueue<PumpMessage>>(ex, kOutputQueueCapacity, bell),
                   std::make_shared<BellQueue<ControlOp>>(ex, kControlQueueCapacity, bell), signals.shared_from_this()};
  signals.forward_to(queues.control);
  co_return co_await supervise_agent(spec, encoder, workdir, history_dir, queues);
}

}  // namespace retort
