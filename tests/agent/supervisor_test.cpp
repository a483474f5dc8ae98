// The host supervisor end to end: `retort-core run` with sh scripts as agents.
#include "agent/supervisor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "host_run.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::BinaryOptions;
using testing::HostRun;
using testing::HostRunFixture;
using Lines = std::vector<std::string>;

// What every run must satisfy, whatever its agent did.
void expect_sound(const HostRun& run, const std::string& name) {
  EXPECT_EQ(run.bin.code, 0) << name << "\n" << run.bin.err;
  ASSERT_FALSE(run.events.empty()) << name << "\n" << run.bin.err;
  EXPECT_EQ(run.events.front().value("type", ""), "run_started") << name;
  EXPECT_EQ(run.events.back().value("type", ""), "run_ended") << name;
  // Compared whole, not as a diff: a flood's record is tens of megabytes.
  EXPECT_TRUE(run.stdout_matches_transcript())
      << name << ": the file (" << run.transcript.size() << " bytes) and standard output (" << run.bin.out.size()
      << " bytes" << (run.stdout_cut ? ", cut" : "") << ") differ";
  for (size_t i = 0; i < run.events.size(); ++i) EXPECT_EQ(run.events[i].value("seq", -1), static_cast<int>(i)) << name;
  EXPECT_NE(testing::read_file(run.run_dir / "meta.json").find("\"exit_reason\": \"agent_exit\""), std::string::npos)
      << name;
}

struct Scenario {
  const char* name;
  const char* script;
  const char* spec;  // members over the fixture's defaults
  std::vector<BinaryOptions::Reply> replies;
  const char* run_ended;
  Lines out;  // "output" texts of standard output, in order
  Lines err;  // and of standard error
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const BinaryOptions::Reply kStopAfterReady{"ready", "{\"op\":\"stop\"}\n"};

class HostAgent : public ::testing::TestWithParam<Scenario> {};

TEST_P(HostAgent, EndsAsExpected) {
  const Scenario& s = GetParam();
  HostRunFixture fx;
  HostRun run = fx.run(s.script, s.spec, s.replies);
  expect_sound(run, s.name);
  EXPECT_EQ(run.run_ended(), s.run_ended) << s.name;
  EXPECT_EQ(run.output("stdout"), s.out) << s.name;
  EXPECT_EQ(run.output("stderr"), s.err) << s.name;
}

const Scenario kScenarios[] = {
    {"exit code", "echo hi; echo oops >&2; exit 3", "{}", {}, R"({"exit_code":3,"reason":"agent_exit"})", {"hi\n"},
     {"oops\n"}},
    {"killed by a signal nobody sent", "kill -KILL $$", "{}", {}, R"({"reason":"killed"})", {}, {}},
    {"stop honoured", "trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done 2>/dev/null", "{}",
     {kStopAfterReady}, R"({"exit_code":0,"reason":"stopped"})", {"ready\n", "bye\n"}, {}},
    {"stop ends it by SIGTERM", "echo ready; while :; do sleep 0.05; done 2>/dev/null", "{}", {kStopAfterReady},
     R"({"reason":"stopped"})", {"ready\n"}, {}},
    {"stop ignored, killed after the grace period", "trap '' TERM; echo ready; sleep 30", "{}", {kStopAfterReady},
     R"({"reason":"killed"})", {"ready\n"}, {}},
    {"two stops, two SIGTERMs",
     "n=0; trap 'n=$((n+1)); echo term $n' TERM; echo ready; while :; do sleep 0.05; done 2>/dev/null",
     R"({"stop-grace-seconds":3})",
     {kStopAfterReady, {"term 1", "{\"op\": \"stop\"}\n"}},
     R"({"reason":"killed"})",
     {"ready\n", "term 1\n", "term 2\n"},
     {}},
    {"kill", "echo ready; sleep 30", "{}", {{"ready", "  {\"op\":\"kill\"}\t\n"}}, R"({"reason":"killed"})",
     {"ready\n"}, {}},
    {"control lines that are not, and bad bytes, are skipped", "echo ready; sleep 30", "{}",
     {{"ready", "{\"op\":\"Kill\"}\n\xff\xfe\nnot json\n{\"op\":\"kill\"}\n"}}, R"({"reason":"killed"})",
     {"ready\n"}, {}},
    {"wall-clock limit, standard input at its end", "sleep 30", R"({"wall-clock-seconds":1})", {},
     R"({"reason":"timeout"})", {}, {}},
    {"wall-clock limit 0", "sleep 30", R"({"wall-clock-seconds":0})", {}, R"({"reason":"timeout"})", {}, {}},
    {"stop, then the wall-clock limit before the grace period", "trap '' TERM; echo ready; sleep 30",
     R"({"wall-clock-seconds":2,"stop-grace-seconds":20})", {kStopAfterReady}, R"({"reason":"timeout"})",
     {"ready\n"}, {}},
    {"paused agent still meets the wall-clock limit", "echo ready; sleep 30", R"({"wall-clock-seconds":2})",
     {{"ready", "{\"op\":\"pause\"}\n"}}, R"({"reason":"timeout"})", {"ready\n"}, {}},
    {"both streams closed, still held to the wall-clock limit", "exec >/dev/null 2>&1; sleep 30",
     R"({"wall-clock-seconds":1})", {}, R"({"reason":"timeout"})", {}, {}},
    {"both streams closed, still stopped",
     "trap 'exit 5' TERM; echo ready; exec >&- 2>&-; while :; do sleep 0.05; done 2>/dev/null", "{}", {kStopAfterReady},
     R"({"exit_code":5,"reason":"stopped"})", {"ready\n"}, {}},
    {"line ends", "printf 'crlf\\r\\n\\r\\nlone cr\\r\\r\\nlast\\r'", "{}", {}, R"({"exit_code":0,"reason":"agent_exit"})",
     {"crlf\n", "\n", "lone cr\r\n", "last\r\n"}, {}},
    {"final line without newline on both streams", "printf 'a\\nlast'; printf 'e' >&2", "{}", {},
     R"({"exit_code":0,"reason":"agent_exit"})", {"a\n", "last\n"}, {"e\n"}},
    {"invalid UTF-8 ends no stream and fails no write",
     "printf 'bad \\377\\n' && printf 'e \\376\\n' >&2 && echo after && echo after-err >&2", "{}", {},
     R"({"exit_code":0,"reason":"agent_exit"})", {"bad \xEF\xBF\xBD\n", "after\n"},
     {"e \xEF\xBF\xBD\n", "after-err\n"}},
    {"pi working directory", "echo \"dir=${PI_CODING_AGENT_DIR#$PWD}\" >&2", R"({"adapter":"pi"})", {},
     R"({"exit_code":0,"reason":"agent_exit"})", {}, {"dir=/.pi\n"}},
    {"pi working directory given", "echo \"dir=$PI_CODING_AGENT_DIR $OTHER\" >&2",
     R"({"adapter":"pi","env":{"PI_CODING_AGENT_DIR":"/given","OTHER":"x y"}})", {},
     R"({"exit_code":0,"reason":"agent_exit"})", {}, {"dir=/given x y\n"}},
};

INSTANTIATE_TEST_SUITE_P(Table, HostAgent, ::testing::ValuesIn(kScenarios));

TEST(HostAgentRun, StandardInputOpenAndSilentDoesNotHoldTheProcess) {
  HostRunFixture fx;
  BinaryOptions opts = fx.options();
  opts.keep_stdin_open = true;
  opts.timeout_seconds = 20;
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({fx.agent("echo hi")})}};
  HostRun run = fx.run_spec(spec, opts);
  expect_sound(run, "stdin open");
  EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})");
}

// The state letter of process `pid` ("S", "T", "Z"...); empty once it is gone.
std::string process_state(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return "";
  return state;
}

bool process_gone(const std::string& pid) {
  std::string state = process_state(pid);
  return state.empty() || state == "Z";
}

// Process `pid` is stopped, or waits in vfork for children that are (dash
// starts its commands with vfork).
bool process_stopped(const std::string& pid) {
  std::string state = process_state(pid);
  if (state == "T") return true;
  if (state != "D") return false;
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  bool any = false;
  for (std::string child; children >> child; any = true) {
    if (process_state(child) != "T") return false;
  }
  return any;
}

TEST(HostAgentRun, PauseStopsEveryProcessOfTheAgentUntilResume) {
  // A ticker in a session of its own, out of the agent's process group, stops
  // ticking while the run is paused and ticks again once it is resumed.
  HostRunFixture fx;
  fs::path ticks = fx.dir() / "ticks";
  fs::path ticker = fx.dir() / "ticker";
  fs::path finish = fx.dir() / "finish";
  std::string script = "setsid sh -c 'echo $$ > " + ticker.string() + "; while :; do echo t >> " + ticks.string() +
                       "; sleep 0.01; done' >/dev/null 2>&1 &\n"
                       "while [ ! -e " + finish.string() + " ]; do sleep 0.05; done; echo done";
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({fx.agent(script)})}, {"wall-clock-seconds", 60}};
  auto child = spawn_process(testing::binary_command({"run", "--spec", spec.dump()}, fx.options()));
  ASSERT_TRUE(child.ok());
  auto count = [&] { return testing::read_file(ticks).size(); };
  std::string pid;
  ASSERT_TRUE(testing::wait_until([&] {
    pid = fs::exists(ticker) ? testing::read_file(ticker) : "";
    return pid.ends_with("\n") && count() > 0;
  })) << "the ticker never started";
  pid.pop_back();
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "{\"op\":\"pause\"}\n").ok());
  EXPECT_TRUE(testing::wait_until([&] { return process_stopped(pid); })) << "the ticker was not stopped";
  size_t paused = count();
  EXPECT_TRUE(process_stopped(pid));
  EXPECT_EQ(count(), paused);
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "{\"op\":\"resume\"}\n").ok());
  EXPECT_TRUE(testing::wait_until([&] { return count() > paused; })) << "the ticker did not tick again";
  testing::write_file(finish, "");
  child->stdin_pipe().reset();
  auto output = collect_output_blocking(*child);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->status.code, 0) << output->err;
  EXPECT_NE(output->out.find(R"("exit_code":0,"reason":"agent_exit")"), std::string::npos) << output->out;
  EXPECT_TRUE(testing::wait_until([&] { return process_gone(pid); })) << "the ticker outlived the run";
}


TEST(HostAgentRun, SignalsAndTheEndReachTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<BinaryOptions::Reply> replies;
    const char* run_ended;
  } cases[] = {
      {"stop reaches a grandchild", "sleep 30 & echo \"gc $!\"; echo ready; wait", {kStopAfterReady},
       R"({"reason":"stopped"})"},
      {"what the agent leaves behind is killed at the end",
       "(trap '' TERM HUP; exec sleep 30) >/dev/null 2>&1 & echo \"gc $!\"", {},
       R"({"exit_code":0,"reason":"agent_exit"})"},
  };
  for (const auto& c : cases) {
    HostRunFixture fx;
    HostRun run = fx.run(c.script, "{}", c.replies);
    expect_sound(run, c.name);
    EXPECT_EQ(run.run_ended(), c.run_ended) << c.name;
    auto out = run.output("stdout");
    ASSERT_FALSE(out.empty()) << c.name;
    ASSERT_EQ(out[0].rfind("gc ", 0), 0u) << c.name;
    std::string pid = out[0].substr(3, out[0].size() - 4);
    EXPECT_TRUE(process_gone(pid)) << c.name << ": grandchild " << pid << " still runs";
  }
}

// The agent's exit ends the run, whatever it left running, holding its
// streams or not: its output still comes, what it left is ended, a warning
// says how much, and the run ends at once with the agent's own exit code. As
// the program's own user, and as root acting for a user.
TEST(HostAgentRun, TheAgentsExitEndsTheRun) {
  struct Case {
    const char* name;
    const char* script;
    const char* run_ended;
    Lines out;
  } cases[] = {
      {"a background process holding the streams", "sleep 30 & echo \"started $!\"",
       R"({"exit_code":0,"reason":"agent_exit"})", {"started"}},
      {"a background process without the streams, exit 3",
       "sleep 30 >/dev/null 2>&1 & echo \"started $!\"; exit 3", R"({"exit_code":3,"reason":"agent_exit"})",
       {"started"}},
      {"one that ignores SIGTERM, and output after the agent's exit",
       "(trap '' TERM; sleep 0.2; echo later; exec sleep 30) & echo \"started $!\"",
       R"({"exit_code":0,"reason":"agent_exit"})", {"started", "later\n"}},
  };
  for (bool as_root : {false, true}) {
    if (as_root && ::geteuid() != 0) continue;
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (as_root ? ", as root for a user" : "");
      HostRunFixture fx;
      BinaryOptions opts = fx.options();
      std::vector<std::string> extra;
      std::unique_ptr<testing::ScratchUser> user;
      if (as_root) {
        ::chmod(fx.dir().c_str(), 0755);
        user = std::make_unique<testing::ScratchUser>("ae", fx.dir() / "home");
        ASSERT_TRUE(user->ok()) << user->error();
        opts.uid.reset();
        opts.gid.reset();
        extra = {"--as-user", user->name()};
      }
      Json spec = {{"adapter", "plain"},
                   {"cmd", Json::array({fx.agent(c.script)})},
                   {"stop-grace-seconds", 1},
                   {"wall-clock-seconds", 60}};
      auto start = std::chrono::steady_clock::now();
      HostRun run = fx.run_spec(spec, opts, extra);
      // Far less than the 30 s the processes left would run: a busy machine
      // and a sanitized build may take several seconds.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << name;
      EXPECT_EQ(run.bin.code, 0) << name << "\n" << run.bin.err;
      ASSERT_GE(run.events.size(), 3u) << name << "\n" << run.bin.err;
      EXPECT_EQ(run.run_ended(), c.run_ended) << name;
      const Json& warning = run.events[run.events.size() - 2];
      EXPECT_EQ(warning.value("type", ""), "run_warning") << name;
      EXPECT_EQ(warning.value("reason", ""), "agent_left_processes") << name;
      EXPECT_EQ(warning.value("count", 0), 1) << name;
      auto out = run.output("stdout");
      ASSERT_EQ(out.size(), c.out.size()) << name;
      ASSERT_EQ(out[0].rfind("started ", 0), 0u) << name;
      for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << name;
      std::string pid = out[0].substr(8, out[0].size() - 9);
      EXPECT_TRUE(process_gone(pid)) << name << ": " << pid << " outlived the run";
    }
  }
}

// What the agent wrote before it exited is all in the record, however far
// behind the record is when the agent exits: here the agent leaves two pipes
// of a megabyte each full and exits at once, and the while its output gets
// after the exit is made as short as can be.
TEST(HostAgentRun, OutputWrittenBeforeTheExitIsAllKeptBehindASlowRecord) {
  HostRunFixture fx;
  const std::string agent = fx.agent(
      "exec python3 -c '\n"
      "import fcntl, os\n"
      "for fd in (1, 2): fcntl.fcntl(fd, 1031, 1 << 20)\n"
      "for fd in (1, 2):\n"
      "    for i in range(100): os.write(fd, (b\"x\" * 99 + b\"\\n\") * 100)\n"
      "'");
  BinaryOptions opts = fx.options();
  opts.env.emplace_back("RETORT_OUTPUT_DRAIN_MS", "1");
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({agent})}, {"wall-clock-seconds", 120}};
  HostRun run = fx.run_spec(spec, opts);
  expect_sound(run, "pipes full at the exit");
  for (const char* stream : {"stdout", "stderr"}) EXPECT_EQ(run.output(stream).size(), 100u * 100u) << stream;
}

// An agent that cannot be started still leaves a record that ends.
TEST(HostAgentRun, AStartThatFailsEndsTheRecord) {
  HostRunFixture fx;
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({(fx.dir() / "no-such-agent").string()})}};
  HostRun run = fx.run_spec(spec, fx.options());
  EXPECT_EQ(run.bin.code, 1) << run.bin.err;
  ASSERT_EQ(run.events.size(), 2u) << run.bin.out;
  EXPECT_EQ(run.events.front().value("type", ""), "run_started");
  Json ended = Json::parse(run.run_ended());
  EXPECT_EQ(ended.value("reason", ""), "supervisor_error");
  EXPECT_NE(ended.value("detail", "").find("no-such-agent"), std::string::npos) << run.run_ended();
  EXPECT_TRUE(run.stdout_matches_transcript());
}

// The thread sanitizer's build takes some 75 CPU-seconds over the full flood,
// most of it in the test's own reading of the record, more than a busy machine
// gives one test inside its 300 s; a fifth of it is still more than both pipes
// hold, written faster than the sanitized program reads.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kFloodLines = 20000;
#else
constexpr size_t kFloodLines = 100000;
#endif

TEST(HostAgentRun, FloodOnBothStreamsLosesNothing) {
  HostRunFixture fx;
  const std::string seq = "seq 1 " + std::to_string(kFloodLines);
  // The limit only ends a run that stopped moving: a sanitized build on a busy
  // machine needs minutes where a plain one needs seconds.
  HostRun run = fx.run(seq + " >&2 & " + seq + "; wait", R"({"wall-clock-seconds":240})");
  expect_sound(run, "flood");
  for (const char* stream : {"stdout", "stderr"}) {
    auto lines = run.output(stream);
    ASSERT_EQ(lines.size(), kFloodLines) << stream;
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], std::to_string(i + 1) + "\n") << stream;
  }
}

TEST(HostAgentRun, LineLongerThanEightMegabytesComesInPiecesAndNothingIsLost) {
  // A Claude Code run, so that the pieces are seen to bypass the adapter: the
  // line is JSON, but no piece of it is.
  HostRunFixture fx;
  HostRun run = fx.run(
      "printf '{\"type\":\"system\",\"x\":\"'; head -c 10485760 /dev/zero | tr '\\0' x; echo '\"}'; echo next",
      R"({"adapter":"claude-code"})");
  expect_sound(run, "10 MB line");
  auto lines = run.output("stdout");
  ASSERT_EQ(lines.size(), 3u);
  const size_t limit = size_t{8} << 20;
  const std::string line = "{\"type\":\"system\",\"x\":\"" + std::string(10485760, 'x') + "\"}\n";
  EXPECT_EQ(lines[0].size(), limit);
  EXPECT_TRUE(lines[0] + lines[1] == line);
  EXPECT_EQ(lines[2], "next\n");
}

TEST(HostAgentRun, SecretsNeverReachTheRecord) {
  HostRunFixture fx;
  HostRun run = fx.run("echo \"key tok-123456 here\"; echo tok-123456 >&2",
                       R"({"secrets":{"API_TOKEN":"tok-123456"}})");
  expect_sound(run, "secrets");
  EXPECT_EQ(run.output("stdout"), (Lines{"key <redacted:API_TOKEN> here\n"}));
  EXPECT_EQ(run.output("stderr"), (Lines{"<redacted:API_TOKEN>\n"}));
  EXPECT_EQ(run.bin.out.find("tok-123456"), std::string::npos);
  EXPECT_EQ(testing::read_file(run.run_dir / "spec.json").find("tok-123456"), std::string::npos);
}

TEST(HostAgentRun, AiderStreamIsClosedBeforeRunEnded) {
  HostRunFixture fx;
  HostRun run = fx.run("echo 'Tokens: 2.4k sent, 1.1k received.'", R"({"adapter":"aider"})");
  expect_sound(run, "aider");
  ASSERT_GE(run.events.size(), 3u);
  const Json& closing = run.events[run.events.size() - 2];
  EXPECT_EQ(closing.value("input_tokens", 0), 2400) << closing.dump();
  EXPECT_EQ(closing.value("output_tokens", 0), 1100) << closing.dump();
}

TEST(HostAgentRun, HistoryIsCopiedAndACopyFailureOnlyWarns) {
  struct Case {
    const char* name;
    const char* script;
    const char* warning;  // on standard error, or empty
    const char* copied;   // a file expected below agent-history, or empty
  } cases[] = {
      {"copied", "mkdir -p .claude/projects && echo note > .claude/projects/n.jsonl", "", "projects/n.jsonl"},
      {"copy fails", "mkdir .claude && mkfifo .claude/fifo",
       "[supervisor] agent history copy warning: the source path is not a regular file", ""},
  };
  for (const auto& c : cases) {
    HostRunFixture fx;
    HostRun run = fx.run(c.script, R"({"adapter":"claude-code"})");
    expect_sound(run, c.name);
    EXPECT_EQ(run.run_ended(), R"({"exit_code":0,"reason":"agent_exit"})") << c.name;
    if (*c.warning) {
      EXPECT_NE(run.bin.err.find(std::string(c.warning) + "\n"), std::string::npos) << c.name << run.bin.err;
    } else {
      EXPECT_EQ(run.bin.err.find("warning"), std::string::npos) << c.name << run.bin.err;
    }
    if (*c.copied) {
      EXPECT_EQ(testing::read_file(run.run_dir / "agent-history" / c.copied), "note\n") << c.name;
    }
  }
}


TEST(HostAgentRun, SampleAgentGivesTypedEvents) {
  // The agent the quick start runs: its transcript must stay a real one.
  HostRunFixture fx;
  std::string agent = fx.agent(testing::read_file(testing::source_dir() / "examples/sample-agent.sh"), "sample.sh");
  Json spec = {{"adapter", "claude-code"},
               {"cmd", Json::array({agent, "write a greeting"})},
               {"env", {{"DEMO_TOKEN", "demo-secret-123"}}},
               {"secrets", {{"DEMO_TOKEN", "demo-secret-123"}}}};
  HostRun run = fx.run_spec(spec, fx.options());
  expect_sound(run, "sample agent");
  std::vector<std::string> types;
  for (const auto& ev : run.events) types.push_back(ev.value("type", ""));
  EXPECT_EQ(types, (Lines{"run_started", "output", "turn_start", "output", "tool_call", "turn_end", "tool_result",
                          "turn_start", "tool_call", "turn_end", "tool_result", "turn_start", "output", "turn_end",
                          "model_usage", "run_ended"}));
  EXPECT_EQ(run.bin.out.find("demo-secret-123"), std::string::npos);
  EXPECT_NE(run.bin.out.find("<redacted:DEMO_TOKEN>"), std::string::npos);
  EXPECT_EQ(testing::read_file(run.run_dir / "workspace/hello.txt"), "Hello, world!\n");
  EXPECT_TRUE(fs::exists(run.run_dir / "agent-history/projects/sample"));
}


TEST(HostAgentRun, ClosedStandardOutputLetsTheRunGoOnToItsEnd) {
  // Standard output goes away after "run_started": the agent still runs to its
  // own end, and the transcript file still ends with "run_ended".
  HostRunFixture fx;
  std::string done_file = (fx.dir() / "agent.done").string();
  // The agent writes its next line only once the test has closed the program's
  // standard output and says so through this FIFO.
  std::string go = (fx.dir() / "go").string();
  // The agent may run as another user.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(go.c_str(), 0666), 0);
  Json spec = {{"adapter", "plain"},
               {"cmd", Json::array({fx.agent("read _ < " + go + "; echo more; echo done > " + done_file)})}};
  BinaryOptions options = fx.options();
  options.timeout_seconds = 60;
  Command cmd = testing::binary_command({"run", "--spec", spec.dump()}, options);
  cmd.in = Stdio::Null;
  auto child = spawn_process(cmd);
  ASSERT_TRUE(child.ok()) << child.error().chain_text();
  char c;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') {
  }
  child->stdout_pipe().reset();
  // Waits, with a bound, for the agent to open the FIFO, then lets it go on.
  UniqueFd signal_fd;
  for (int i = 0; i < 3000 && !signal_fd; ++i) {
    signal_fd.reset(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!signal_fd) ::usleep(10000);
  }
  ASSERT_TRUE(signal_fd.valid()) << "the agent never waited on " << go;
  ASSERT_TRUE(write_all(signal_fd.get(), "go\n").ok());
  signal_fd.reset();
  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto read = read_pipes_to_end(-1, child->stderr_pipe().get(), out, err, deadline);
  ASSERT_TRUE(read.ok() && *read) << "the run did not end: " << err;
  auto status = child->wait_blocking();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0) << err;
  EXPECT_EQ(testing::read_file(done_file), "done\n");
  const std::string run_id = err.substr(0, err.find('\n'));
  ASSERT_EQ(run_id.size(), 26u) << err;
  std::string transcript =
      testing::read_file(fx.dir() / "data/retort/sessions/__cli__/runs" / run_id / "transcript.ndjson");
  EXPECT_NE(transcript.find(R"("text":"more\n")"), std::string::npos) << transcript;
  std::string last = transcript.substr(transcript.rfind('\n', transcript.size() - 2) + 1);
  EXPECT_NE(last.find(R"("type":"run_ended")"), std::string::npos) << transcript;
  EXPECT_NE(last.find(R"("reason":"agent_exit")"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace retort
