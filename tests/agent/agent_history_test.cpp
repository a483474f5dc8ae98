#include "agent/agent_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <fmt/format.h>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "host_run.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds a fixture with a shell snippet run in `dir`.
void shell_in(const fs::path& dir, const std::string& script) {
  auto out = run_output_blocking([&] {
    Command cmd("sh", {"-ec", script});
    cmd.cwd = dir.string();
    return cmd;
  }());
  ASSERT_TRUE(out.ok() && out->status.success()) << script << "\n" << (out.ok() ? out->err : "");
}

// Every entry below `root`, sorted, one per line: "path/ " for a directory,
// "path=content mode" for a regular file, "path@" for a link, "path?" otherwise.
// "-" when `root` does not exist.
std::string listing(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return "-";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(rel + "/");
    } else if (S_ISREG(st.st_mode)) {
      lines.push_back(fmt::format("{}={} {:o}", rel, testing::read_file(it->path()), st.st_mode & 07777));
    } else if (S_ISLNK(st.st_mode)) {
      lines.push_back(rel + "@");
    } else {
      lines.push_back(rel + "?");
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct HistoryCase {
  const char* name;
  bool narrow;  // capture_agent_history rather than copy_agent_history
  const char* adapter;
  const char* fixture;  // shell run in the working directory ("src")
  bool ok;
  const char* result;   // listing of the destination ("dst")
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class AgentHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(AgentHistory, CopiesWhatTheRulesSay) {
  const HistoryCase& c = GetParam();
  ::umask(022);
  TempDir tmp;
  fs::create_directories(tmp / "src");
  fs::create_directories(tmp / "elsewhere/agent/sessions");
  testing::write_file(tmp / "elsewhere/secret", "outside");
  testing::write_file(tmp / "elsewhere/agent/sessions/s.jsonl", "outside");
  shell_in(tmp / "src", c.fixture);
  auto r = c.narrow ? capture_agent_history(c.adapter, tmp / "src", tmp / "dst")
                    : copy_agent_history(c.adapter, tmp / "src", tmp / "dst");
  EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().chain_text());
  EXPECT_EQ(listing(tmp / "dst"), c.result) << c.name;
}

const HistoryCase kCases[] = {
    // The host copy.
    {"claude contents land in the history dir", false, "claude-code",
     "mkdir -p .claude/projects/p; printf a > .claude/settings.json; chmod 640 .claude/settings.json;"
     "printf l > .claude/projects/p/s.jsonl",
     true, "projects/\nprojects/p/\nprojects/p/s.jsonl=l 644\nsettings.json=a 640\n"},
    {"unknown adapter copies like claude", false, "Claude-Code", "mkdir .claude; printf a > .claude/x", true,
     "x=a 644\n"},
    {"empty .claude still makes the history dir", false, "claude-code", "mkdir .claude", true, ""},
    {"no .claude, nothing made", false, "claude-code", "true", true, "-"},
    // Links are never followed: the agent's user may point them anywhere.
    {"link to a file is skipped", false, "claude-code",
     "mkdir .claude; printf a > .claude/x; ln -s ../../elsewhere/secret .claude/l", true, "x=a 644\n"},
    {"link to a directory is skipped", false, "claude-code", "mkdir .claude; ln -s ../../elsewhere .claude/d", true,
     ""},
    {"dangling link is skipped", false, "claude-code", "mkdir .claude; ln -s nowhere .claude/d", true, ""},
    {"fifo fails", false, "claude-code", "mkdir .claude; mkfifo .claude/f", false, ""},
    {".claude itself a link is not followed", false, "claude-code",
     "mkdir real; printf a > real/x; ln -s real .claude", true, "-"},
    {"a link in the middle of the pi path is not followed", false, "pi", "ln -s ../elsewhere .pi", true, "-"},
    {"aider file that is a link is skipped", false, "aider",
     "printf c > .aider.chat.history.md; ln -s ../elsewhere/secret .aider.llm.history", true,
     ".aider.chat.history.md=c 644\n"},
    {"set-id bits are not copied", false, "claude-code", "mkdir .claude; printf a > .claude/x; chmod 4755 .claude/x",
     true, "x=a 755\n"},
    {"aider, one file present", false, "aider", "printf i > .aider.input.history", true,
     ".aider.input.history=i 644\n"},
    {"aider, none present: no dir", false, "aider", "true", true, "-"},
    {"pi sessions", false, "pi", "mkdir -p .pi/agent/sessions/d; printf s > .pi/agent/sessions/d/1.jsonl", true,
     ".pi/\n.pi/agent/\n.pi/agent/sessions/\n.pi/agent/sessions/d/\n.pi/agent/sessions/d/1.jsonl=s 644\n"},
    // pi with PI_CODING_AGENT_DIR=<workdir>/.pi, as a run sets it; its own
    // settings and keys beside the sessions stay behind.
    {"pi sessions below the run's agent dir", false, "pi",
     "mkdir -p .pi/sessions/d; printf s > .pi/sessions/d/1.jsonl; printf k > .pi/auth.json; printf m > .pi/models.json",
     true, ".pi/\n.pi/sessions/\n.pi/sessions/d/\n.pi/sessions/d/1.jsonl=s 644\n"},
    {"pi sessions in both places, a link skipped", false, "pi",
     "mkdir -p .pi/agent/sessions .pi/sessions; printf a > .pi/agent/sessions/a.jsonl; printf b > .pi/sessions/b.jsonl;"
     "ln -s ../../elsewhere/secret .pi/sessions/l",
     true, ".pi/\n.pi/agent/\n.pi/agent/sessions/\n.pi/agent/sessions/a.jsonl=a 644\n.pi/sessions/\n.pi/sessions/b.jsonl=b 644\n"},
    {"pi sessions dir that is a link is not followed", false, "pi", "mkdir .pi; ln -s ../../elsewhere/agent/sessions .pi/sessions",
     true, "-"},
    {"pi sessions a regular file: empty dir, then failure", false, "pi", "mkdir -p .pi/agent; printf s > "
     ".pi/agent/sessions", false, ".pi/\n.pi/agent/\n.pi/agent/sessions/\n"},
    {"codex copies nothing", false, "codex", "mkdir .claude; printf a > .claude/x", true, "-"},

    // The narrow copy.
    {"narrow claude keeps the .claude level", true, "claude-code", "mkdir .claude; printf a > .claude/x", true,
     ".claude/\n.claude/x=a 644\n"},
    {"narrow empty .claude", true, "claude-code", "mkdir .claude", true, ".claude/\n"},
    {"narrow skips links and fifos inside", true, "claude-code",
     "mkdir .claude; printf a > .claude/x; ln -s ../../elsewhere/secret .claude/l; ln -s ../../elsewhere .claude/d;"
     "mkfifo .claude/f",
     true, ".claude/\n.claude/x=a 644\n"},
    {"narrow skips a .claude that is a link", true, "claude-code", "ln -s ../elsewhere .claude", true, "-"},
    {"narrow skips a link in the middle of a history path", true, "pi", "ln -s ../elsewhere .pi", true, "-"},
    {"narrow pi", true, "pi", "mkdir -p .pi/agent/sessions; printf s > .pi/agent/sessions/1.jsonl", true,
     ".pi/\n.pi/agent/\n.pi/agent/sessions/\n.pi/agent/sessions/1.jsonl=s 644\n"},
    {"narrow pi, the run's agent dir", true, "pi",
     "mkdir -p .pi/sessions/d; printf s > .pi/sessions/d/1.jsonl; printf k > .pi/auth.json", true,
     ".pi/\n.pi/sessions/\n.pi/sessions/d/\n.pi/sessions/d/1.jsonl=s 644\n"},
    {"narrow aider files in the root", true, "aider",
     "printf c > .aider.chat.history.md; ln -s ../elsewhere/secret .aider.llm.history", true,
     ".aider.chat.history.md=c 644\n"},
    {"narrow codex copies nothing", true, "codex", "mkdir .claude; printf a > .claude/x", true, "-"},
};

INSTANTIATE_TEST_SUITE_P(Table, AgentHistory, ::testing::ValuesIn(kCases));

TEST(AgentHistoryRoot, NarrowCopyResolvesTheRootButNotMissingOrLooping) {
  TempDir tmp;
  testing::write_file(tmp / "real/.claude/x", "a");
  fs::create_directory_symlink("real", tmp / "root");
  ASSERT_TRUE(capture_agent_history("claude-code", tmp / "root", tmp / "dst").ok());
  EXPECT_EQ(listing(tmp / "dst"), ".claude/\n.claude/x=a 644\n");

  EXPECT_TRUE(capture_agent_history("claude-code", tmp / "absent", tmp / "dst2").ok());
  EXPECT_EQ(listing(tmp / "dst2"), "-");

  fs::create_directory_symlink("loop", tmp / "loop");
  auto r = capture_agent_history("codex", tmp / "loop", tmp / "dst3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), os_error_text(ELOOP));
}

// A pi run points PI_CODING_AGENT_DIR at <workspace>/.pi, and pi keeps its
// sessions in "sessions" below it; its keys beside them stay behind.
TEST(AgentHistoryRun, PiSessionsOfARunAreCopied) {
  testing::HostRunFixture fx;
  testing::HostRun run = fx.run(
      R"(mkdir -p "$PI_CODING_AGENT_DIR/sessions/--ws--" && echo '{"type":"session"}' > )"
      R"("$PI_CODING_AGENT_DIR/sessions/--ws--/s.jsonl" && echo key > "$PI_CODING_AGENT_DIR/auth.json")",
      R"({"adapter":"pi"})");
  ASSERT_EQ(run.bin.code, 0) << run.bin.err;
  EXPECT_EQ(run.bin.err.find("warning"), std::string::npos) << run.bin.err;
  const fs::path history = run.run_dir / "agent-history";
  EXPECT_EQ(testing::read_file(history / ".pi/sessions/--ws--/s.jsonl"), "{\"type\":\"session\"}\n");
  EXPECT_FALSE(fs::exists(history / ".pi/auth.json"));
}

// With the run's redactor a history copy holds a secret in no form the
// transcript redacts (the value, JSON-escaped, one line of a multi-line value,
// a value split across the copy's 64 KiB reads), and every other byte is the
// source's, bytes that are not UTF-8 included.
TEST(AgentHistoryRedaction, SecretsGoInEveryFormOtherBytesStay) {
  const std::string key = "sk-live-\"q\"-12345678";
  const std::string pem = "-----BEGIN KEY-----\nMIIEvQIBADANBgkqhkiG9w0\n-----END KEY-----";
  auto redactor = new_redactor({{"KEY", key}, {"PEM", pem}});
  ASSERT_TRUE(redactor) << redactor.error().message();
  const std::string split(65536 - 7, 'p');  // the value starts 7 bytes before the second read
  const std::string source = split + key + "\n{\"tool_result\":\"sk-live-\\\"q\\\"-12345678 \xff\xfe\"}\n" +
                             "{\"out\":\"MIIEvQIBADANBgkqhkiG9w0\\n\"}\n" + pem + "\nsk-live- 1234";
  const std::string expected = split + "<redacted:KEY>\n{\"tool_result\":\"<redacted:KEY> \xff\xfe\"}\n" +
                               "{\"out\":\"<redacted:PEM>\\n\"}\n<redacted:PEM>\nsk-live- 1234";
  for (bool narrow : {false, true}) {
    TempDir tmp;
    testing::write_file(tmp / "src/.claude/projects/p/s.jsonl", source);
    HistoryCopyOptions options{.redactor = &*redactor};
    auto r = narrow ? capture_agent_history("claude-code", tmp / "src", tmp / "dst", options)
                    : copy_agent_history("claude-code", tmp / "src", tmp / "dst", options);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(testing::read_file(tmp / (narrow ? "dst/.claude" : "dst") / "projects/p/s.jsonl"), expected) << narrow;
  }
}

// A host run: the history the agent left is copied redacted, as its transcript is.
TEST(AgentHistoryRun, AHostRunsHistoryIsRedacted) {
  testing::HostRunFixture fx;
  testing::HostRun run = fx.run(R"(mkdir -p .claude && echo 'tool said: hunter2-secret-value' > .claude/log.jsonl)",
                                R"({"secrets":{"PW":"hunter2-secret-value"}})");
  ASSERT_EQ(run.bin.code, 0) << run.bin.err;
  EXPECT_EQ(testing::read_file(run.run_dir / "agent-history/log.jsonl"), "tool said: <redacted:PW>\n");
}

// A stand-in for today's Claude Code, which keeps its transcript in
// ~/.claude/projects/<folder>/<session>.jsonl, the folder named after its
// working directory with every character but letters and digits made "-":
// the run's history holds the transcript, redacted, under "projects", and the
// raw history the agent left in its working directory is gone.
TEST(AgentHistoryRun, ClaudeCodesTranscriptBelowHomeIsCopiedRedacted) {
  testing::HostRunFixture fx;
  testing::HostRun run = fx.run(
      R"sh(dir="$HOME/.claude/projects/$(pwd -P | sed 's/[^a-zA-Z0-9]/-/g')" && mkdir -p "$dir" && )sh"
      R"sh(echo '{"type":"user","key":"sk-ant-0123456789"}' > "$dir/3f2b8c1e-1111-4222-8333-944455556666.jsonl" && )sh"
      R"sh(mkdir -p .claude && echo 'sk-ant-0123456789' > .claude/log.jsonl)sh",
      R"({"secrets":{"KEY":"sk-ant-0123456789"}})");
  ASSERT_EQ(run.bin.code, 0) << run.bin.err;
  std::string slug = run.workspace();
  for (char& c : slug) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const fs::path history = run.run_dir / "agent-history";
  EXPECT_EQ(testing::read_file(history / "projects" / slug / "3f2b8c1e-1111-4222-8333-944455556666.jsonl"),
            "{\"type\":\"user\",\"key\":\"<redacted:KEY>\"}\n");
  EXPECT_EQ(testing::read_file(history / "log.jsonl"), "<redacted:KEY>\n");
  EXPECT_FALSE(fs::exists(fs::path(run.workspace()) / ".claude"));
}

// File names in a history are redacted like its contents; a cut-off ends a copy.
TEST(AgentHistoryRedaction, NamesAreRedactedAndACutStopsTheCopy) {
  auto redactor = new_redactor({{"KEY", "s\u00e9cret-value"}});
  ASSERT_TRUE(redactor);
  for (bool narrow : {false, true}) {
    TempDir tmp;
    testing::write_file(tmp / "src/.claude/projects/p-s\u00e9cret-value/s\u00e9cret-value.jsonl", "x");
    auto cut = std::make_shared<CutOff>();
    auto copy = [&](const char* dst) {
      HistoryCopyOptions options{.redactor = &*redactor, .cut_off = cut};
      return narrow ? capture_agent_history("claude-code", tmp / "src", tmp / dst, options)
                    : copy_agent_history("claude-code", tmp / "src", tmp / dst, options);
    };
    auto r = copy("dst");
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(listing(tmp / (narrow ? "dst/.claude" : "dst")),
              "projects/\nprojects/p-<redacted:KEY>/\nprojects/p-<redacted:KEY>/<redacted:KEY>.jsonl=x 644\n")
        << narrow;
    if (narrow) {
      cut->cut();
      auto stopped = copy("stopped");
      ASSERT_FALSE(stopped.ok());
      EXPECT_EQ(stopped.error().os_code(), ECANCELED);
    }
  }
}

// Holes are kept as holes (and cost nothing of the limit), in a redacted copy
// too, and a history larger than the limit stops the copy with one error
// instead of filling the disk.
TEST(AgentHistoryLimits, SparseFilesStaySparseAndTheCopyIsBounded) {
  auto redactor = new_redactor({{"K", "data"}});
  ASSERT_TRUE(redactor);
  for (bool narrow : {false, true}) {
    TempDir tmp;
    auto copy = [&](const char* dst, std::uint64_t limit, const Redactor* redacting = nullptr) {
      HistoryCopyOptions options{.redactor = redacting, .max_bytes = limit};
      return narrow ? capture_agent_history("claude-code", tmp / "src", tmp / dst, options)
                    : copy_agent_history("claude-code", tmp / "src", tmp / dst, options);
    };
    const fs::path claude = tmp / "src/.claude";
    fs::create_directories(claude);
    shell_in(claude, "truncate -s 4G sparse; printf data | dd of=sparse bs=1 seek=1048576 conv=notrunc status=none");
    for (const Redactor* redacting : std::vector<const Redactor*>{nullptr, &*redactor}) {
      const char* dst = redacting ? "redacted" : "dst";
      auto r = copy(dst, 1 << 20, redacting);
      ASSERT_TRUE(r.ok()) << r.error().chain_text();
      fs::path copied = tmp / dst / (narrow ? ".claude/sparse" : "sparse");
      const std::string data = redacting ? "<redacted:K>" : "data";
      struct stat st;
      ASSERT_EQ(::stat(copied.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, (4ll << 30) + static_cast<long long>(data.size()) - 4) << narrow;
      EXPECT_LT(st.st_blocks * 512, 1 << 20) << narrow;
      std::string head(data.size(), '\0');
      UniqueFd fd(::open(copied.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::pread(fd.get(), head.data(), head.size(), 1048576), static_cast<ssize_t>(head.size()));
      EXPECT_EQ(head, data);
    }

    fs::remove(claude / "sparse");
    for (const char* name : {"a", "b", "c"}) testing::write_file(claude / name, std::string(10000, 'x'));
    auto over = copy("over", 25000);
    ASSERT_FALSE(over.ok()) << narrow;
    EXPECT_EQ(over.error().chain_text(), "the agent history is larger than 25000 bytes; the copy stopped there");
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "over"))
      if (e.is_regular_file()) total += e.file_size();
    EXPECT_EQ(total, 25000u) << narrow;
    EXPECT_TRUE(copy("exact", 30000).ok()) << narrow;
  }
}

}  // namespace
}  // namespace retort
