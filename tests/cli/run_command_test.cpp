// The run command: its roads, its fatal lines and what each leaves on disk.
#include "sandbox/agent_run.hpp"
#include "cli/run_command.hpp"

#include <gtest/gtest.h>

#include "host_run.hpp"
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
  std::vector<std::string> args;
  void (*setup)(const HostRunFixture&, BinaryOptions&);
  std::string line;       // the last line on standard error; a final '*' matches any rest
  bool run_id_printed;
  std::vector<std::string> left;  // entries of the run directory, in order
  const char* exit_reason;        // in meta.json, or "" for none written at the end
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class RunCommandFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(RunCommandFatal, OneLineExitOneAndWhatIsLeft) {
  const FatalCase& c = GetParam();
  HostRunFixture fx;
  BinaryOptions opts = fx.options();
  if (c.setup) c.setup(fx, opts);
  std::string spec_text = c.spec;
  if (!spec_text.empty() && spec_text.front() == '{') {
    Json spec = {{"adapter", "plain"}, {"cmd", Json::array({fx.agent("echo hi")})}};
    spec.update(Json::parse(spec_text));
    spec_text = spec.dump();
  }
  std::vector<std::string> args = {"run", "--spec", spec_text};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto run = testing::run_binary(args, opts);

  EXPECT_EQ(run.code, 1) << c.name << "\n" << run.err;
  auto err = lines_of(run.err);
  ASSERT_FALSE(err.empty()) << c.name;
  if (!c.line.empty() && c.line.back() == '*') {
    EXPECT_EQ(err.back().rfind(c.line.substr(0, c.line.size() - 1), 0), 0u) << c.name << "\n" << run.err;
  } else {
    EXPECT_EQ(err.back(), c.line) << c.name;
  }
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
    // The run was recorded as started before the backend failed.
    auto transcript = lines_of(testing::read_file(dir / "transcript.ndjson"));
    ASSERT_FALSE(transcript.empty()) << c.name;
    EXPECT_EQ(Json::parse(transcript[0]).value("type", ""), "run_started") << c.name;
    // A host agent that cannot start still ends the record.
    if (transcript.size() > 1) {
      ASSERT_EQ(transcript.size(), 2u) << c.name;
      EXPECT_EQ(Json::parse(transcript[1]).value("reason", ""), "supervisor_error") << c.name;
    }
  } else {
    EXPECT_EQ(meta.find("exit_reason"), std::string::npos) << c.name;
  }
}

using Entries = std::vector<std::string>;
const Entries kStarted = {"meta.json", "spec.json", "transcript.ndjson", "workspace"};

const FatalCase kFatalCases[] = {
    {"spec does not parse", "adapter: plain", {}, nullptr, "invalid spec: *", false, {}, ""},
    {"session that does not exist", "{}", {"--session", "a\"b\\c"}, nullptr,
     R"(session attach "a\"b\\c" failed: session "a\"b\\c" not found)", false, {}, ""},
    {"guest kernel cannot be had", "{}", {"--rootfs", "/nonexistent/rootfs.ext4"},
     [](const HostRunFixture& fx, BinaryOptions& opts) {
       testing::write_file(fx.dir() / "cache-file", "");
       opts.env.emplace_back("XDG_CACHE_HOME", (fx.dir() / "cache-file").string());
     },
     "[retort-core] failed to acquire guest kernel: *", false, {}, ""},
    // The shipped default images are placeholders no registry serves: the run
    // stops before the kernel, the network or the run directory.
    {"default image is a placeholder", "{}", {"--kernel", "/nonexistent/vmlinux"},
     [](const HostRunFixture& fx, BinaryOptions& opts) { iptables_policy(fx, opts, "DROP"); },
     "no guest image: the default image for adapter \"plain\" is a placeholder that no registry serves; build one with "
     "scripts/guest-image.sh and pass --rootfs, or name one in \"oci-image\"",
     false, {}, ""},
    {"host firewall would cut the guest off", "{}", {"--kernel", "/nonexistent/vmlinux", "--rootfs", "/nonexistent/rootfs.ext4"},
     [](const HostRunFixture& fx, BinaryOptions& opts) { iptables_policy(fx, opts, "DROP"); },
     "[retort-core] ERROR: host iptables INPUT policy is DROP and no allow rule covers 169.254.0.0/16, so the "
     "sandbox's L7 proxy will be unreachable from the guest.*",
     false, {}, ""},
    {"cli session dir", "{}", {},
     [](const HostRunFixture& fx, BinaryOptions& opts) {
       testing::write_file(fx.dir() / "data-file", "");
       opts.env.emplace_back("XDG_DATA_HOME", (fx.dir() / "data-file/data").string());
     },
     "failed to create cli session dir: Not a directory (os error 20)", true, {}, ""},
    {"run dir", "{}", {},
     [](const HostRunFixture& fx, BinaryOptions&) {
       testing::write_file(fx.dir() / "data/retort/sessions/__cli__/runs", "");
     },
     "failed to create run dir: *", true, {}, ""},
    // Refused before the run exists: no run id, no run directory.
    {"secret with an empty value", R"({"secrets":{"EMPTY":""}})", {}, nullptr,
     "invalid secrets: secret 'EMPTY' has empty value", false, {}, ""},
    {"agent program missing", R"({"cmd":["/nonexistent/agent"]})", {}, nullptr,
     "supervisor error: No such file or directory (os error 2)", true, kStarted, "supervisor_error"},
    {"agent command empty", R"({"cmd":[]})", {}, nullptr,
     R"(supervisor error: the run specification's "cmd" is empty: there is no agent program to start)", true,
     kStarted, "supervisor_error"},
    {"sandbox backend", "{}", {"--kernel", "/nonexistent/vmlinux", "--rootfs", "/nonexistent/rootfs.ext4"},
     [](const HostRunFixture& fx, BinaryOptions& opts) { iptables_policy(fx, opts, "ACCEPT"); },
     // An unprivileged run cannot even claim its network.
     "supervisor error: claim a sandbox network slot: *", true, kStarted, "supervisor_error"},
    {"sandbox image reference refused before any pull", R"({"oci-image":"not an image reference"})",
     {"--kernel", "/nonexistent/vmlinux", "--manage-firewall"},
     [](const HostRunFixture& fx, BinaryOptions& opts) { iptables_policy(fx, opts, "DROP"); },
     "supervisor error: *", true, kStarted, "supervisor_error"},
};

INSTANTIATE_TEST_SUITE_P(Table, RunCommandFatal, ::testing::ValuesIn(kFatalCases));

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

}  // namespace
}  // namespace retort
