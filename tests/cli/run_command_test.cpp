// The run command: its roads, its fatal lines and what each leaves on disk.
#include "sandbox/agent_run.hpp"
#include "cli/run_command.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "host_run.hpp"
#include "netns.hpp"
#include "scratch_user.hpp"
#include "images/oci_cache.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::BinaryOptions;
using testing::HostRun;
using testing::HostRunFixture;

TEST(RunCommand, DefaultRootfsImage) {
  struct Case {
    const char* adapter;
    std::optional<std::string> oci_image;
    std::string_view image;
  } cases[] = {
      {"pi", std::nullopt, PI_IMAGE},
      {"Pi", std::nullopt, BASE_IMAGE},
      {"codex", std::nullopt, CODEX_IMAGE},
      {"claude-code", std::nullopt, BASE_IMAGE},
      {"", std::nullopt, BASE_IMAGE},
      {"pi", "registry.example/own@sha256:00", "registry.example/own@sha256:00"},
  };
  for (const auto& c : cases) {
    RunSpec spec;
    spec.adapter = c.adapter;
    spec.oci_image = c.oci_image;
    EXPECT_EQ(default_rootfs_image(spec), c.image) << c.adapter;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A stand-in `iptables` first on PATH, reporting an INPUT policy.
void iptables_policy(const HostRunFixture& fx, BinaryOptions& opts, const char* policy) {
  testing::write_file(fx.dir() / "bin/iptables", fmt::format("#!/bin/sh\nprintf -- '-P INPUT {}\\n'\n", policy), 0755);
  opts.env.emplace_back("PATH", (fx.dir() / "bin").string() + ":" + ::getenv("PATH"));
}

struct FatalCase {
  const char* name;
  const char* spec;  // members over {"adapter":"plain","cmd":[<agent>]}, or not JSON at all
  std::vector<std::string> args;  // "{dir}" stands for the fixture's directory
  void (*setup)(const HostRunFixture&, BinaryOptions&);
  std::string line;  // the last line on standard error ("{dir}" as above); a final '*' matches any rest
  bool run_id_printed;
  std::vector<std::string> left;  // entries of the run directory, in order
  const char* exit_reason;        // in meta.json, or "" for none written at the end
  std::string hint = {};          // what the last line must also say
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

std::string with_dir(std::string text, const HostRunFixture& fx) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, fx.dir().string());
  }
  return text;
}

// A stand-in kernel and root file system: files the early checks accept.
void sandbox_files(const HostRunFixture& fx) {
  testing::write_file(fx.dir() / "vmlinux", "kernel");
  testing::write_file(fx.dir() / "rootfs.ext4", "rootfs");
}

// The lines on standard error and the run's directory after a run that failed.
void expect_fatal(const FatalCase& c, const HostRunFixture& fx, const testing::BinaryRun& run) {
  EXPECT_EQ(run.code, 1) << c.name << "\n" << run.err;
  auto err = lines_of(run.err);
  ASSERT_FALSE(err.empty()) << c.name;
  std::string line = with_dir(c.line, fx);
  if (!line.empty() && line.back() == '*') {
    EXPECT_EQ(err.back().rfind(line.substr(0, line.size() - 1), 0), 0u) << c.name << "\n" << run.err;
  } else {
    EXPECT_EQ(err.back(), line) << c.name;
  }
  EXPECT_NE(err.back().find(with_dir(c.hint, fx)), std::string::npos) << c.name << "\n" << run.err;
  EXPECT_EQ(run.err.back(), '\n') << c.name;

  fs::path runs = fx.dir() / "data/retort/sessions/__cli__/runs";
  if (!c.run_id_printed) {
    EXPECT_EQ(err.size(), 1u) << c.name << "\n" << run.err;
    EXPECT_FALSE(fs::exists(fx.dir() / "data")) << c.name;
    return;
  }
  ASSERT_EQ(err.front().size(), 26u) << c.name << "\n" << run.err;
  fs::path dir = runs / err.front();
  std::vector<std::string> left;
  if (fs::is_directory(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, c.left) << c.name;
  std::string meta = fs::exists(dir / "meta.json") ? testing::read_file(dir / "meta.json") : "";
  if (*c.exit_reason) {
    EXPECT_NE(meta.find(fmt::format("\"exit_reason\": \"{}\"", c.exit_reason)), std::string::npos) << c.name;
    // The run was recorded as started before the backend failed, and its
    // transcript ends all the same.
    auto transcript = lines_of(testing::read_file(dir / "transcript.ndjson"));
    ASSERT_EQ(transcript.size(), 2u) << c.name;
    EXPECT_EQ(Json::parse(transcript[0]).value("type", ""), "run_started") << c.name;
    Json ended = Json::parse(transcript[1]);
    EXPECT_EQ(ended.value("type", ""), "run_ended") << c.name;
    EXPECT_EQ(ended.value("reason", ""), "supervisor_error") << c.name;
    EXPECT_NE(ended.value("detail", "").find("No such file or directory"), std::string::npos) << transcript[1];
  } else {
    EXPECT_EQ(meta.find("exit_reason"), std::string::npos) << c.name;
  }
}

class RunCommandFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(RunCommandFatal, OneLineExitOneAndWhatIsLeft) {
  const FatalCase& c = GetParam();
  HostRunFixture fx;
  BinaryOptions opts = fx.options();
  sandbox_files(fx);
  if (c.setup) c.setup(fx, opts);
  std::string spec_text = c.spec;
  if (!spec_text.empty() && spec_text.front() == '{') {
    Json spec = {{"adapter", "plain"}, {"cmd", Json::array({fx.agent("echo hi")})}};
    spec.update(Json::parse(spec_text));
    spec_text = spec.dump();
  }
  std::vector<std::string> args = {"run", "--spec", spec_text};
  for (const auto& arg : c.args) args.push_back(with_dir(arg, fx));
  expect_fatal(c, fx, testing::run_binary(args, opts));
}

using Entries = std::vector<std::string>;
const Entries kStarted = {"meta.json", "spec.json", "transcript.ndjson", "workspace"};

// A PATH of one empty directory: no "firecracker" on it.
void no_monitor_on_path(const HostRunFixture& fx, BinaryOptions& opts) {
  fs::create_directories(fx.dir() / "empty-bin");
  opts.env.emplace_back("PATH", (fx.dir() / "empty-bin").string());
}

const FatalCase kFatalCases[] = {
    {"spec does not parse", "adapter: plain", {}, nullptr, "invalid spec: *", false, {}, ""},
    {"session that does not exist", "{}", {"--session", "a\"b\\c"}, nullptr,
     R"(session attach "a\"b\\c" failed: session "a\"b\\c" not found)", false, {}, ""},
    // The shipped default images are placeholders no registry serves: the run
    // stops before the kernel, the network or the run directory.
    {"default image is a placeholder", "{}", {"--kernel", "/nonexistent/vmlinux"},
     [](const HostRunFixture& fx, BinaryOptions& opts) { iptables_policy(fx, opts, "DROP"); },
     "no guest image: the default image for adapter \"plain\" is a placeholder that no registry serves; build one with "
     "scripts/guest-image.sh and pass --rootfs, or name one in \"oci-image\"",
     false, {}, ""},
    {"cli session dir", "{}", {},
     [](const HostRunFixture& fx, BinaryOptions& opts) {
       testing::write_file(fx.dir() / "data-file", "");
       opts.env.emplace_back("XDG_DATA_HOME", (fx.dir() / "data-file/data").string());
     },
     "failed to create cli session dir {dir}/data-file/data/retort/sessions/__cli__: Not a directory (os error 20); "
     "the run's records go under $XDG_DATA_HOME*",
     true, {}, ""},
    {"run dir", "{}", {},
     [](const HostRunFixture& fx, BinaryOptions&) {
       testing::write_file(fx.dir() / "data/retort/sessions/__cli__/runs", "");
     },
     "failed to create run dir in {dir}/data/retort/sessions/__cli__/runs: *", true, {}, "",
     "who must be able to write there"},
    // Refused before the run exists: no run id, no run directory.
    {"secret with an empty value", R"({"secrets":{"EMPTY":""}})", {}, nullptr,
     "invalid secrets: secret 'EMPTY' has empty value", false, {}, ""},
    {"agent command empty", R"({"cmd":[]})", {}, nullptr,
     R"(invalid spec: "cmd" is empty: give the agent's program and its arguments, as in "cmd":["claude","-p","..."])",
     false, {}, ""},
    // The program is looked for only when the agent starts: the run has
    // started, and its transcript ends with "run_ended".
    {"agent program missing", R"({"cmd":["/nonexistent/agent"]})", {}, nullptr,
     R"(supervisor error: cannot start the agent program "/nonexistent/agent": No such file or directory (os error 2); *)",
     true, kStarted, "supervisor_error", "check the path"},
    {"agent program relative to the empty workspace", R"({"cmd":["examples/sample-agent.sh"]})", {}, nullptr,
     R"(supervisor error: cannot start the agent program "examples/sample-agent.sh": *)", true, kStarted,
     "supervisor_error", "a relative path is taken from the run's workspace, {dir}/data/retort/sessions/__cli__/runs/"},
    {"agent program not on PATH", R"({"cmd":["no-such-agent-retort"]})", {}, nullptr,
     R"(supervisor error: cannot start the agent program "no-such-agent-retort": *)", true, kStarted,
     "supervisor_error", "give a program on PATH or its absolute path"},
    // What a sandboxed run is given is checked before a download or a run directory.
    {"kernel file missing", "{}", {"--kernel", "/nonexistent/vmlinux", "--rootfs", "{dir}/rootfs.ext4"}, nullptr,
     "--kernel /nonexistent/vmlinux: No such file or directory; give the path of an uncompressed guest kernel "
     "(vmlinux)",
     false, {}, ""},
    {"rootfs file missing", "{}", {"--kernel", "{dir}/vmlinux", "--rootfs", "/nonexistent/rootfs.ext4"}, nullptr,
     "--rootfs /nonexistent/rootfs.ext4: No such file or directory; give the path of an ext4 root file system*",
     false, {}, ""},
    {"rootfs is a directory", "{}", {"--kernel", "{dir}/vmlinux", "--rootfs", "{dir}"}, nullptr,
     "--rootfs {dir}: not a regular file; give the path of an ext4 root file system*", false, {}, ""},
    {"oci-image not digest-pinned", R"({"oci-image":"not an image reference"})",
     {"--kernel", "{dir}/vmlinux", "--firecracker", "/bin/true"}, nullptr,
     R"("oci-image" "not an image reference" cannot be pulled: OCI reference must be digest-pinned (missing '@'): *)",
     false, {}, "", "write it as registry/repository@sha256:<64 hexadecimal digits>"},
    {"monitor named but missing", "{}",
     {"--kernel", "{dir}/vmlinux", "--rootfs", "{dir}/rootfs.ext4", "--firecracker", "/nonexistent/firecracker"},
     nullptr, "--firecracker /nonexistent/firecracker: no executable file there; install Firecracker 1.8 or later*",
     false, {}, ""},
    // No --kernel, and a cache where no download could land: the monitor is
    // looked for first.
    {"monitor not on PATH, before any kernel download", "{}", {"--rootfs", "{dir}/rootfs.ext4"},
     [](const HostRunFixture& fx, BinaryOptions& opts) {
       no_monitor_on_path(fx, opts);
       testing::write_file(fx.dir() / "cache-file", "");
       opts.env.emplace_back("XDG_CACHE_HOME", (fx.dir() / "cache-file").string());
     },
     "no \"firecracker\" program on PATH ({dir}/empty-bin); install Firecracker 1.8 or later, or name its binary "
     "with --firecracker PATH*",
     false, {}, ""},
    {"sandbox as an ordinary user", "{}",
     {"--kernel", "{dir}/vmlinux", "--rootfs", "{dir}/rootfs.ext4", "--firecracker", "/bin/true"}, nullptr,
     "a sandboxed run (--kernel, --rootfs or \"oci-image\") needs root to set up its network device and firewall "
     "table: run retort-core as root, for example through sudo",
     false, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, RunCommandFatal, ::testing::ValuesIn(kFatalCases));

// Every line the program writes on standard error goes through the run's
// redactor, whatever quotes the secret: a refused run specification, a warning, a
// failure that names the program.
TEST(RunCommand, ErrorLinesAreRedacted) {
  const std::string value = "tok-value-0123";
  struct Case {
    const char* name;
    std::string spec;
    std::string shown;  // in standard error
  } cases[] = {
      {"refused run specification",
       R"({"adapter":"plain","cmd":["true"],"secrets":{"TOKEN":"tok-value-0123"},"output-branch":"host/tok-value-0123"})",
       "invalid spec: output_branch host/<redacted:TOKEN> falls in reserved namespace host/"},
      {"warning about a key",
       R"({"adapter":"plain","cmd":["/nonexistent/x"],"tok-value-0123":1,"secrets":{"TOKEN":"tok-value-0123"}})",
       R"(unknown key "<redacted:TOKEN>" in the run specification)"},
      {"program that cannot start",
       R"({"adapter":"plain","cmd":["/nonexistent/tok-value-0123"],"secrets":{"TOKEN":"tok-value-0123"}})",
       R"(supervisor error: cannot start the agent program "/nonexistent/<redacted:TOKEN>")"},
  };
  for (const auto& c : cases) {
    HostRunFixture fx;
    auto run = testing::run_binary({"run", "--spec", c.spec}, fx.options());
    EXPECT_EQ(run.code, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.shown), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find(value), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out.find(value), std::string::npos) << c.name << "\n" << run.out;
  }
}

// Unknown keys warn, a few lines at most, and the run goes on.
TEST(RunCommand, UnknownKeysWarnAndTheRunGoesOn) {
  HostRunFixture fx;
  // Keys in this order: "adapter", "adaptr", "cmd", "extra-00", ...
  Json spec = {{"adapter", "plain"}, {"cmd", Json::array({fx.agent("echo ran")})}, {"adaptr", "x"}};
  for (int i = 0; i < 15; ++i) spec[fmt::format("extra-{:02}", i)] = i;
  auto run = testing::run_binary({"run", "--spec", spec.dump()}, fx.options());
  EXPECT_EQ(run.code, 0) << run.err;
  auto err = lines_of(run.err);
  ASSERT_EQ(err.size(), 12u) << run.err;  // ten warnings, the count of the rest, the run id
  EXPECT_EQ(err[0], "[retort-core] warning: unknown key \"adaptr\" in the run specification (did you mean "
                    "\"adapter\"?)");
  EXPECT_EQ(err[10], "[retort-core] warning: 6 more unknown names in the run specification");
  EXPECT_EQ(err[11].size(), 26u) << run.err;
  EXPECT_NE(run.out.find(R"("type":"run_ended","exit_code":0,"reason":"agent_exit")"), std::string::npos) << run.out;
}

// The refusals a sandboxed run meets only as root, acting for a user: each is
// one line that says what to do, and nothing is made.
TEST(RunCommand, SandboxRefusalsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  HostRunFixture fx;
  ::chmod(fx.dir().c_str(), 0755);
  testing::ScratchUser user("rcf", fx.dir() / "home");
  ASSERT_TRUE(user.ok()) << user.error();
  sandbox_files(fx);
  // The user's cache is a file: no kernel can be fetched into it.
  testing::write_file(user.home() / ".cache", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* policy;  // the stand-in iptables' INPUT policy
    std::string line;    // the start of the one line on standard error
    std::string hint;
  } cases[] = {
      {"no kernel given and none to be had", {"--rootfs", "{dir}/rootfs.ext4", "--firecracker", "/bin/true"},
       "ACCEPT", "[retort-core] failed to acquire guest kernel: ",
       "; give a kernel of your own with --kernel PATH or RETORT_KERNEL=PATH"},
      {"host firewall would cut the guest off",
       {"--kernel", "{dir}/vmlinux", "--rootfs", "{dir}/rootfs.ext4", "--firecracker", "/bin/true"}, "DROP",
       "[retort-core] ERROR: host iptables INPUT policy is DROP and no allow rule covers 169.254.0.0/16, so the "
       "sandbox's L7 proxy will be unreachable from the guest.",
       "Re-run with --manage-firewall to let retort-core add a per-TAP allow rule for the lifetime of this run, or "
       "allow the link-local range yourself: iptables -I INPUT -s 169.254.0.0/16 -j ACCEPT"},
  };
  for (const auto& c : cases) {
    BinaryOptions opts = fx.options();
    opts.uid.reset();
    opts.gid.reset();
    iptables_policy(fx, opts, c.policy);
    std::vector<std::string> args = {"run", "--as-user", user.name(), "--spec",
                                     R"({"adapter":"plain","cmd":["true"]})"};
    for (const auto& arg : c.args) args.push_back(with_dir(arg, fx));
    auto run = testing::run_binary(args, opts);
    EXPECT_EQ(run.code, 1) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.hint), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find("Python"), std::string::npos) << run.err;
    EXPECT_EQ(lines_of(run.err).size(), 1u) << c.name << "\n" << run.err;
    EXPECT_FALSE(fs::exists(user.home() / ".local/share/retort")) << c.name;
  }
}

// In process: the command gives its failure as an outcome and leaves the process
// running.
TEST(RunCommand, FailuresAreOutcomes) {
  struct Case {
    const char* spec;
    std::string line_start;
  } cases[] = {
      {"{", "invalid spec: "},
      {R"({"adapter":"plain"})", "invalid spec: "},
  };
  for (const auto& c : cases) {
    RunArgs args;
    args.spec = c.spec;
    Outcome got = testing::test_runtime().block_on(run_cmd(args));
    EXPECT_EQ(got.code, 1) << c.spec;
    EXPECT_EQ(got.stream, OutStream::Stderr) << c.spec;
    EXPECT_TRUE(got.text.starts_with(c.line_start) && got.text.ends_with("\n") &&
                got.text.find('\n') == got.text.size() - 1)
        << got.text;
    EXPECT_EQ(got.result, std::nullopt);
  }
}

TEST(RunCommand, TargetUserIsRequiredAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  HostRunFixture fx;
  BinaryOptions opts = fx.options();
  opts.uid.reset();
  opts.gid.reset();
  auto run = testing::run_binary({"run", "--spec", R"({"adapter":"plain","cmd":["true"]})"}, opts);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err.rfind("[retort-core] target-user resolution failed: ", 0), 0u) << run.err;
  EXPECT_FALSE(fs::exists(fx.dir() / "data"));
}

TEST(RunCommand, SuccessfulRunLeavesItsRecord) {
  HostRunFixture fx;
  std::string agent = fx.agent("pwd; exit 7");
  std::string spec_text = R"({"cmd": [")" + agent + R"("], "adapter": "plain", "wall-clock-seconds": 99})";
  HostRun run = fx.run_spec(Json::parse(spec_text), fx.options());
  // run_spec re-serialises; run the exact text once more to check spec.json byte for byte.
  auto exact = testing::run_binary({"run", "--spec", spec_text, "--manage-firewall"}, fx.options());
  ASSERT_EQ(exact.code, 0) << exact.err;
  auto err = lines_of(exact.err);
  ASSERT_EQ(err.size(), 1u) << exact.err;
  fs::path dir = fx.dir() / "data/retort/sessions/__cli__/runs" / err[0];
  EXPECT_EQ(testing::read_file(dir / "spec.json"), spec_text);
  EXPECT_EQ(testing::read_file(dir / "transcript.ndjson"), exact.out);
  EXPECT_FALSE(fs::exists(dir / "agent-history"));

  ASSERT_EQ(run.bin.code, 0) << run.bin.err;
  const Json& started = run.events.front();
  EXPECT_EQ(started.value("adapter", ""), "plain");
  EXPECT_EQ(started.value("workspace_path", ""), run.workspace());
  EXPECT_EQ(run.output("stdout"), (std::vector<std::string>{run.workspace() + "\n"}));
  EXPECT_EQ(run.run_ended(), R"({"exit_code":7,"reason":"agent_exit"})");
  Json meta = Json::parse(testing::read_file(run.run_dir / "meta.json"));
  EXPECT_EQ(meta.value("exit_reason", ""), "agent_exit");
  EXPECT_EQ(meta["resource_limits"].value("wall_clock_seconds", 0), 99);
  EXPECT_LE(meta.value("started_at", ""), meta.value("ended_at", ""));
}

// A data directory that fills up during the run (a 1 MiB file system, in a
// mount namespace of the test's own) costs the record no whole line: the
// transcript ends in a whole JSON line, standard output still gets the
// events up to run_ended, and the failure names the file it could not write.
TEST(RunCommand, AFullDataDirectoryTearsNoLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  HostRunFixture fx;
  const fs::path data = fx.dir() / "data";
  fs::create_directories(data);
  std::string agent = fx.agent("i=0; while [ $i -lt 30000 ]; do echo \"line $i of the agent's output\"; i=$((i+1)); done");
  testing::run_in_private_netns([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0777"), 0);
    Json spec = {{"adapter", "plain"}, {"cmd", Json::array({agent})}, {"wall-clock-seconds", 120}};
    BinaryOptions opts = fx.options();
    opts.timeout_seconds = 240;
    auto run = testing::run_binary({"run", "--spec", spec.dump()}, opts);
    EXPECT_NE(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("internal error"), std::string::npos) << run.err;
    const std::string run_id = run.err.substr(0, run.err.find('\n'));
    const fs::path transcript = data / "retort/sessions/__cli__/runs" / run_id / "transcript.ndjson";
    EXPECT_NE(run.err.find(transcript.native()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    const std::string file = testing::read_file(transcript);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    const std::string last = file.substr(file.rfind('\n', file.size() - 2) + 1);
    EXPECT_TRUE(Json::parse(last, nullptr, false).is_object()) << last.substr(0, 200);
    // Standard output is not the file: it has the whole run.
    ASSERT_FALSE(run.out.empty());
    const std::string out_last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
    Json ended = Json::parse(out_last, nullptr, false);
    EXPECT_EQ(ended.is_object() ? ended.value("type", "") : "", "run_ended") << out_last.substr(0, 300);
    // The run's end is tried on meta.json too: it is there, or the failure says which file.
    const fs::path meta = transcript.parent_path() / "meta.json";
    if (testing::read_file(meta).find("\"ended_at\"") == std::string::npos) {
      EXPECT_NE(run.err.find(meta.native()), std::string::npos) << run.err;
    }
  });
}

}  // namespace
}  // namespace retort
