// Secrets in the forms a transcript can carry them, through whole host runs:
// every line of the transcript file and of standard output is parsed, and
// every string and number in it searched for every secret, every long line of
// a multi-line secret and every fragment an overlap could leave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json_out.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "base/user_ids.hpp"
#include "core/redactor.hpp"
#include "host_run.hpp"
#include "process_threads.hpp"
#include "run_binary.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

using testing::HostRunFixture;

const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
    "MzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDuictGeurT8jNbvJZHtCSuYEvu\n"
    "NMoSfm76oqFvAp8Gy0iz5sxjZmSnXyCdPEovGhLa0VzMaQ8s+CLOyS56YyCFGeJZ\n"
    "-----END PRIVATE KEY-----\n";

const std::string kServiceAccount =
    "{\n"
    "  \"type\": \"service_account\",\n"
    "  \"project_id\": \"demo-project-4711\",\n"
    "  \"private_key_id\": \"5f1c2e9a0b7d4c3e8f6a\",\n"
    "  \"client_email\": \"robot@demo-project-4711.iam.example\"\n"
    "}\n";

// Every string (keys too) and the text of every number in `v`.
void collect(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_number()) {
    out.push_back(v.dump());
  } else if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      out.push_back(key);
      collect(member, out);
    }
  } else if (v.is_array()) {
    for (const auto& element : v) collect(element, out);
  }
}

// What must not appear: each value, and each line of eight bytes or more of it.
std::vector<std::string> forbidden_texts(const Json& secrets) {
  std::vector<std::string> out;
  for (const auto& [name, value] : secrets.items()) {
    std::string text = value.get<std::string>();
    out.push_back(text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= 8) out.push_back(line);
    }
  }
  return out;
}

struct Case {
  const char* name;
  const char* adapter;
  Json secrets;
  std::string agent_output;            // written to a file the agent prints
  std::vector<std::string> fragments;  // more texts that must not appear
  std::vector<std::string> kept;       // ordinary text that must come through
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string claude_assistant_text(const std::string& id, const std::string& text) {
  Json line = {{"type", "assistant"},
               {"message", {{"id", id}, {"model", "m"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return dump_compact(line) + "\n";
}

std::string pem_over_assistant_lines() {
  std::string out;
  std::istringstream lines(kPem);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    out += claude_assistant_text("msg_" + std::to_string(n++), "key line: " + line + "\n");
  }
  return out;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const Case kCases[] = {
    {"a PEM key printed with cat", "plain", {{"TLS_KEY", kPem}}, "before\n" + kPem + "after\n", {}, {"before", "after"}},
    {"a PEM key with CRLF line ends", "plain", {{"TLS_KEY", kPem}}, with_crlf("before\n" + kPem + "after\n"), {},
     {"before", "after"}},
    {"a PEM key inside JSON strings over several assistant lines", "claude-code", {{"TLS_KEY", kPem}},
     pem_over_assistant_lines(), {}, {"key line: "}},
    {"a pretty service-account JSON", "plain", {{"GCP_SA", kServiceAccount}},
     "cat sa.json\n" + kServiceAccount + "done\n", {}, {"cat sa.json", "done"}},
    {"a pi object-form tool result holding a quoted secret", "pi", {{"DB_PASSWORD", "Tr0ub4dor\"&3"}},
     R"({"type":"tool_execution_end","toolCallId":"c1","toolName":"read","result":{"password":"Tr0ub4dor\"&3","user":"app"},"isError":false})"
     "\n",
     {R"(Tr0ub4dor\"&3)"}, {"app"}},
    {"a numeric secret as a JSON number", "claude-code", {{"PIN", "73519468"}},
     R"({"type":"assistant","message":{"id":"m1","model":"m","content":[{"type":"tool_use","id":"t1","name":"unlock","input":{"pin":73519468,"tries":3}}]}})"
     "\n",
     {}, {"unlock"}},
    {"overlapping secrets", "plain", {{"A", "abcdef12"}, {"B", "ef12ghij"}}, "before abcdef12ghij after\n",
     {"ghij", "12ghij"}, {"before <redacted:A> after\n"}},
};

class SecretForms : public ::testing::TestWithParam<Case> {};

TEST_P(SecretForms, NeverReachTheTranscript) {
  const Case& c = GetParam();
  HostRunFixture fx;
  auto output = fx.dir() / "agent-output";
  {
    std::ofstream(output, std::ios::binary) << c.agent_output;
  }
  ::chmod(output.c_str(), 0644);
  Json members = {{"adapter", c.adapter}, {"secrets", c.secrets}};
  auto run = fx.run("cat '" + output.string() + "'\n", dump_compact(members));
  ASSERT_EQ(run.bin.code, 0) << run.bin.err;

  auto forbidden = forbidden_texts(c.secrets);
  forbidden.insert(forbidden.end(), c.fragments.begin(), c.fragments.end());
  std::string all_strings;
  for (const std::string* source : {&run.transcript, &run.bin.out}) {
    std::istringstream lines(*source);
    for (std::string line; std::getline(lines, line);) {
      Json event = Json::parse(line);  // each line stays JSON
      std::vector<std::string> texts;
      collect(event, texts);
      for (const auto& text : texts) {
        for (const auto& secret : forbidden) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << line;
        all_strings += text;
        all_strings += '\n';
      }
    }
  }
  EXPECT_TRUE(run.stdout_matches_transcript());
  for (const auto& text : c.kept) EXPECT_NE(all_strings.find(text), std::string::npos) << text;
  EXPECT_NE(all_strings.find("<redacted:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, SecretForms, ::testing::ValuesIn(kCases));

// A line past 8 MiB comes in pieces, each redacted on its own: a secret where
// the line is cut must still go whole, and the pieces join to the line redacted.
TEST(SecretForms, NeverSurviveTheCutOfALongLine) {
  const std::string key = "sk-live-4f9Qz7Lm2Xc8Vb1N";
  const std::string password = "Tr0ub4dor\"&3\\x";
  const std::string escaped_password = R"(Tr0ub4dor\"&3\\x)";
  const size_t cut = size_t{8} << 20;
  auto filler = [](size_t n) { return std::string(n, 'x'); };
  const std::vector<std::string> lines = {
      filler(cut - key.size() / 2) + key + filler(100),
      filler(cut - escaped_password.size() + 1) + escaped_password + filler(100),
      filler(cut - key.size() - 3) + key + password + filler(100),
  };
  HostRunFixture fx;
  auto output = fx.dir() / "agent-output";
  {
    std::ofstream out(output, std::ios::binary);
    for (const auto& line : lines) out << line << "\nnext\n";
  }
  ::chmod(output.c_str(), 0644);
  Json secrets = {{"API_KEY", key}, {"DB_PASSWORD", password}};
  Json members = {{"adapter", "plain"}, {"secrets", secrets}};
  auto run = fx.run("cat '" + output.string() + "'\n", dump_compact(members));
  ASSERT_EQ(run.bin.code, 0) << run.bin.err;

  // In the file and on standard output, in the clear or as JSON writes it.
  for (const std::string* source : {&run.transcript, &run.bin.out}) {
    for (const auto& secret : {key, escaped_password}) EXPECT_EQ(source->find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(run.stdout_matches_transcript());
  auto redactor = new_redactor({{"API_KEY", key}, {"DB_PASSWORD", password}});
  ASSERT_TRUE(redactor);
  std::vector<std::string> joined(1);
  for (const auto& text : run.output("stdout")) {
    joined.back() += text;
    if (text.back() == '\n') joined.emplace_back();
  }
  joined.pop_back();
  ASSERT_EQ(joined.size(), 2 * lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(joined[2 * i], redactor->redact(lines[i] + "\n")) << "line " << i;
    EXPECT_EQ(joined[2 * i + 1], "next\n");
  }
}

struct VariableCase {
  const char* name;
  bool as_user;  // root acting for a throwaway user, else an ordinary user
};

void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }

class SecretsAsVariables : public ::testing::TestWithParam<VariableCase> {};

// A key given only in "secrets" reaches a host agent as a variable of its name,
// over an "env" entry of that name, as it would in a microVM: the agent prints
// it and its hash, and the record shows the key only as its marker.
TEST_P(SecretsAsVariables, ReachTheHostAgentAndStayRedacted) {
  const VariableCase& c = GetParam();
  if (c.as_user && ::geteuid() != 0) GTEST_SKIP() << "acting for a user takes root";
  HostRunFixture fx;
  const std::string key = "sk-ant-secret-only-" + std::to_string(::getpid());
  Json spec = {{"adapter", "plain"},
               {"cmd", Json::array({fx.agent("printf '%s\n' \"$API_KEY\"\n"
                                             "printf '%s' \"$API_KEY\" | sha256sum\n"
                                             "printf 'shadowed: %s\n' \"$SHADOWED\"\n")})},
               {"env", {{"SHADOWED", "from-env"}}},
               {"secrets", {{"API_KEY", key}, {"SHADOWED", "from-secrets-0451"}}},
               {"wall-clock-seconds", 30}};
  testing::BinaryOptions opts = fx.options();
  std::vector<std::string> extra;
  std::optional<testing::ScratchUser> user;
  if (c.as_user) {
    user.emplace("sv", fx.dir() / "home");
    ASSERT_TRUE(user->ok()) << user->error();
    opts.uid.reset();
    opts.gid.reset();
    extra = {"--as-user", user->name()};
  }
  auto run = fx.run_spec(spec, opts, extra);
  ASSERT_EQ(run.bin.code, 0) << run.bin.err;

  auto hashed = run_output_blocking(Command("sh", {"-c", "printf '%s' \"$0\" | sha256sum", key}));
  ASSERT_TRUE(hashed);
  std::vector<std::string> expected = {"<redacted:API_KEY>\n", hashed->out, "shadowed: <redacted:SHADOWED>\n"};
  EXPECT_EQ(run.output("stdout"), expected);
  EXPECT_EQ(run.transcript.find(key), std::string::npos);
  EXPECT_EQ(run.bin.out.find(key), std::string::npos);
}

const VariableCase kVariableCases[] = {
    {"ordinary user", false},
    {"root acting for a user", true},
};

INSTANTIATE_TEST_SUITE_P(Table, SecretsAsVariables, ::testing::ValuesIn(kVariableCases));

// Another local user reading the running program's arguments sees no secret.
TEST(SpecArgument, IsHiddenFromOtherUsersWhileTheRunGoesOn) {
  HostRunFixture fx;
  auto marker = fx.dir() / "started";
  Json spec = {{"adapter", "plain"},
               {"cmd", {"sh", "-c", "touch '" + marker.string() + "'; sleep 60"}},
               {"secrets", {{"TOKEN", "cmdline-secret-0451"}}},
               {"wall-clock-seconds", 30}};
  std::string spec_text = dump_compact(spec);
  auto command = testing::binary_command({"run", "--spec", spec_text}, fx.options());
  auto child = spawn_process(command);
  ASSERT_TRUE(child) << child.error().message();
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::string seen = testing::read_file("/proc/" + std::to_string(child->pid()) + "/cmdline");
  EXPECT_EQ(seen.find("cmdline-secret-0451"), std::string::npos) << seen;
  EXPECT_NE(seen.find("--spec"), std::string::npos) << seen;
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), R"({"op":"kill"})" "\n"));
  child->stdin_pipe().reset();
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// A poller of /proc/<pid>/cmdline, another user's when the test runs as root,
// reading from the moment the program has been executed until it has ended,
// across 20 starts. The arguments stand in the process from exec on, which no
// program can prevent; they are overwritten before any code of the program's
// own runs, so the poller never sees them once the program has started its
// first thread (it looks at the threads before each read, so a read that saw
// more than one came after them).
TEST(SpecArgument, IsHiddenBeforeTheProgramStartsAnything) {
  HostRunFixture fx;
  const std::string secret = "poll-secret-" + std::to_string(::getpid());
  Json spec = {{"adapter", "plain"}, {"cmd", {"true"}}, {"secrets", {{"TOKEN", secret}}}};
  auto command = testing::binary_command({"run", "--spec", dump_compact(spec)}, fx.options());
  std::optional<testing::ScratchUser> other;
  if (::geteuid() == 0) {
    other.emplace("po", fx.dir() / "poller");
    ASSERT_TRUE(other->ok()) << other->error();
  }
  // A start the poller was not scheduled for before the program ended shows
  // nothing; on a busy machine some are, so starts go on until 20 were seen.
  int seen_at_exec = 0, observed = 0;
  for (int start = 0; observed < 20 && start < 200; ++start) {
    std::atomic<pid_t> target{0};
    std::atomic<int> reads{0}, seen_alone{0}, seen_with_threads{0};
    std::thread poller([&] {
      if (other && take_user_ids(UserIds{other->uid(), other->gid(), {other->gid()}}) != 0) return;
      while (target.load() == 0) {
      }
      std::string path = "/proc/" + std::to_string(target.load()) + "/cmdline";
      for (;;) {
        int threads = testing::thread_count(target.load());
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        char buf[8192];
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return;  // the program has ended
        ++reads;
        if (std::string_view(buf, static_cast<size_t>(n)).find(secret) == std::string_view::npos) continue;
        ++(threads > 1 ? seen_with_threads : seen_alone);
      }
    });
    auto child = spawn_process(command);
    target = child ? child->pid() : -1;
    if (!child) {
      poller.join();
      FAIL() << child.error().message();
    }
    child->stdin_pipe().reset();
    auto output = collect_output_blocking(*child);
    poller.join();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status.code, 0) << output->err;
    observed += reads.load() > 0;
    EXPECT_EQ(seen_with_threads.load(), 0) << "start " << start << ": the secret stood in the arguments of a running program";
    seen_at_exec += seen_alone.load() > 0;
  }
  EXPECT_EQ(observed, 20) << "starts the poller read while the program ran";
  std::cout << "starts whose arguments a poller read before the program overwrote them: " << seen_at_exec
            << " of " << observed << "\n";
}

// A usage error repeats the words it did not expect, but never a run specification.
TEST(SpecArgument, UsageErrorsDoNotEchoIt) {
  std::string spec = R"({"cmd":["x"],"secrets":{"K":"usage-secret-77"}})";
  const std::vector<std::vector<std::string>> lines = {
      {"run", "--spec", spec, "extra"},
      {"run", "extra", "--spec", spec},
      {"run", "--spec", spec, "--spec", spec},
      {"run", "--spec=" + spec, "--bogus"},
      {"run", "--spec", spec, "--manage-firewall=yes"},
  };
  for (const auto& words : lines) {
    auto run = testing::run_binary(words);
    EXPECT_EQ(run.code, 2) << words[1];
    EXPECT_EQ(run.err.find("usage-secret-77"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace retort
