#include "core/encoder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "base/unique_fd.hpp"
#include "process_threads.hpp"
#include "stream_redirect.hpp"
#include "test_paths.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

using testing::read_file;
using testing::StreamRedirect;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"
bool is_time_text(const std::string& text) {
  const std::string form = "0000-00-00T00:00:00.000Z";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) return false;
  }
  return true;
}

Encoder open_or_die(const std::filesystem::path& path, std::optional<Redactor> redactor = std::nullopt) {
  auto enc = open_transcript("01RUN", path, std::move(redactor));
  EXPECT_TRUE(enc) << enc.error().message();
  return std::move(*enc);
}

TEST(Encoder, WritesEnvelopeThenSortedPayloadToFileAndStdout) {
  TempDir dir;
  struct Case {
    std::string type;
    Json payload;
    std::string members;  // what follows the envelope's "type"
  } cases[] = {
      {"run_started", nullptr, ""},
      {"run_started", Json::object(), ""},
      {"x", Json::parse(R"({"b":1,"a":2})"), R"(,"a":2,"b":1)"},
      {"x", Json::parse(R"({"n":{"z":[{"d":null,"c":true}],"y":1.5}})"), R"(,"n":{"y":1.5,"z":[{"c":true,"d":null}]})"},
      {"x", Json::parse(R"({"type":"inner","seq":-1})"), R"(,"seq":-1,"type":"inner")"},
      {"output", output_payload("stderr", "a\"\\\n\x01\xFFz"), R"(,"stream":"stderr","text":"a\"\\\n\u0001)" "\xEF\xBF\xBD" R"(z")"},
  };
  {
    StreamRedirect out(STDOUT_FILENO, dir / "stdout");
    Encoder enc = open_or_die(dir / "t.ndjson");
    // The first half one by one, the rest as one batch: the lines must not differ.
    const size_t half = std::size(cases) / 2;
    std::vector<AgentEvent> batch;
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (i < half) {
        ASSERT_TRUE(emit_event(enc, cases[i].type, cases[i].payload));
      } else {
        batch.push_back({cases[i].type, cases[i].payload});
      }
    }
    ASSERT_TRUE(emit_events(enc, batch));
  }
  std::string file = read_file(dir / "t.ndjson");
  EXPECT_EQ(file, read_file(dir / "stdout"));
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string head = R"({"schema_version":1,"run_id":"01RUN","seq":)" + std::to_string(i) + R"(,"ts":")";
    ASSERT_EQ(lines[i].substr(0, head.size()), head);
    EXPECT_TRUE(is_time_text(lines[i].substr(head.size(), 24))) << lines[i];
    EXPECT_EQ(lines[i].substr(head.size() + 24), R"(","type":")" + cases[i].type + "\"" + cases[i].members + "}");
  }
}

// The transcript is a new file made by the run: whatever someone else put at
// its name first (another run's agent may write there) fails the run at once,
// and nothing is written to or through it.
TEST(Encoder, OpenRefusesAnyNameThatExistsAlready) {
  TempDir dir;
  testing::write_file(dir / "target", "untouched\n");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"file", [](const auto& p) { testing::write_file(p, "earlier\n"); }},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a file", [&](const auto& p) { std::filesystem::create_symlink(dir / "target", p); }},
      {"dangling link", [&](const auto& p) { std::filesystem::create_symlink(dir / "nowhere", p); }},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".ndjson");
    c.plant(path);
    // A reader on the FIFO, so that an open of it for writing would not wait.
    UniqueFd reader;
    if (c.name == "fifo") reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto enc = open_transcript("r", path, std::nullopt);
    ASSERT_FALSE(enc);
    EXPECT_NE(enc.error().chain_text().find(path.string()), std::string::npos) << enc.error().chain_text();
    EXPECT_NE(enc.error().chain_text().find("exists already"), std::string::npos) << enc.error().chain_text();
  }
  EXPECT_EQ(read_file(dir / "target"), "untouched\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(dir / "file.ndjson"), "earlier\n");
}

TEST(Encoder, TranscriptIsAPrivateFile) {
  TempDir dir;
  { Encoder enc = open_or_die(dir / "t.ndjson"); }
  struct stat st;
  ASSERT_EQ(::lstat((dir / "t.ndjson").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// Every string of every line, keys included, decoded.
void collect_strings(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array()) {
    for (const auto& e : v) collect_strings(e, out);
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      out.push_back(k);
      collect_strings(e, out);
    }
  }
}

TEST(Encoder, NoSecretSurvivesInAnyForm) {
  TempDir dir;
  TextMap secrets = {
      {"QUOTE", "pa\"ss"},       {"BACKSLASH", "C:\\key"}, {"PEM", "-----BEGIN KEY-----\nAAAA\n-----END KEY-----"},
      {"NUMBER", "1"},           {"KEYNAME", "api_token"}, {"NAME\"ESC", "hunter2"},
      {"TYPE", "secret_event"},  {"CTRL", "a\x01" "b"},
  };
  auto redactor = new_redactor(secrets);
  ASSERT_TRUE(redactor);
  Json payload = {{"api_token", "value pa\"ss and C:\\key"},
                  {"nested", {{"pem", "-----BEGIN KEY-----\nAAAA\n-----END KEY-----"}, {"n", 1}, {"list", {"hunter2", 11}}}},
                  {"ctrl", "a\x01" "b"}};
  {
    StreamRedirect out(STDOUT_FILENO, dir / "stdout");
    Encoder enc = open_or_die(dir / "t.ndjson", std::move(*redactor));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(emit_event(enc, "secret_event", payload));
  }
  std::string file = read_file(dir / "t.ndjson");
  EXPECT_EQ(file, read_file(dir / "stdout"));
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 0; i < lines.size(); ++i) {
    Json parsed = Json::parse(lines[i]);  // the syntax and the envelope's numbers are intact
    EXPECT_EQ(parsed.at("seq"), i);
    EXPECT_EQ(parsed.at("schema_version"), 1);
    std::vector<std::string> strings;
    collect_strings(parsed, strings);
    for (const auto& s : strings) {
      for (const auto& [name, value] : secrets) EXPECT_EQ(s.find(value), std::string::npos) << name << " in " << s;
    }
    EXPECT_EQ(parsed.at("type"), "<redacted:TYPE>");
    EXPECT_EQ(parsed.at("<redacted:KEYNAME>"), "value <redacted:QUOTE> and <redacted:BACKSLASH>");
    EXPECT_EQ(parsed.at("nested").at("pem"), "<redacted:PEM>");
    EXPECT_EQ(parsed.at("nested").at("list")[0], "<redacted:NAME\"ESC>");
    // A payload number whose text is a secret becomes the marker; others stay.
    EXPECT_EQ(parsed.at("nested").at("n"), "<redacted:NUMBER>");
    EXPECT_EQ(parsed.at("nested").at("list")[1], 11);
  }
}

TEST(Encoder, NumbersThatAreSecretsBecomeMarkers) {
  auto redactor = new_redactor({{"PIN", "73519468"}, {"RATE", "0.125"}, {"NEG", "-42"}});
  ASSERT_TRUE(redactor);
  struct Case {
    Json payload;
    std::string expected;  // the payload's part of the line
  } cases[] = {
      {{{"pin", 73519468}}, R"("pin":"<redacted:PIN>")"},
      {{{"pin", 735194680}}, R"("pin":735194680)"},
      {{{"rate", 0.125}, {"n", -42}}, R"("n":"<redacted:NEG>","rate":"<redacted:RATE>")"},
      {{{"list", {1, 73519468u}}}, R"("list":[1,"<redacted:PIN>"])"},
      // Equal in value, however the agent spelt it.
      {Json::parse(R"({"pin":7.3519468e7})"), R"("pin":"<redacted:PIN>")"},
      {Json::parse(R"({"pin":73519468.0,"n":-4.2e1})"), R"("n":"<redacted:NEG>","pin":"<redacted:PIN>")"},
      {Json::parse(R"({"rate":1.25e-1})"), R"("rate":"<redacted:RATE>")"},
  };
  for (const auto& c : cases) {
    auto line = serialize_transcript_event(new_transcript_event("01RUN", 0, "t", c.payload), &*redactor);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with("\"type\":\"t\"," + c.expected + "}")) << *line;
  }
}

TEST(Encoder, StringsAreEscapedAsTheJsonWriterDoes) {
  // Random strings of quotes, backslashes, control characters, multi-byte
  // characters and stray bytes, at every offset of the sixteen-byte scan.
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\n", "\t", std::string(1, '\0'), "\x1f",
                                           "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
                                           "\xC3", "\xE2\x82", "\xED\xA0\x80", "/"};
  std::mt19937 rng(11);
  auto redactor = new_redactor({{"ABSENT", "never-in-these-strings"}});
  ASSERT_TRUE(redactor);
  const Redactor* redactors[] = {nullptr, &*redactor};
  for (const Redactor* r : redactors) {
    for (int round = 0; round < 3000; ++round) {
      std::string raw;
      for (size_t k = rng() % 40; k > 0; --k) raw += pieces[rng() % pieces.size()];
      auto line = serialize_transcript_event(new_transcript_event("r", 0, "t", Json{{"s", raw}}), r);
      ASSERT_TRUE(line);
      std::string expected = ",\"s\":" + dump_compact(Json(utf8_lossy(raw))) + "}";
      ASSERT_TRUE(line->ends_with(expected)) << *line << "\nexpected ending " << expected;
    }
  }
}

// A string of hundreds of KiB goes out a part at a time: the line must read as
// though written whole, whatever falls where a part ends.
TEST(Encoder, LongStringsComeOutAsTheJsonWriterWritesThem) {
  TempDir dir;
  const std::string secret = "tok-3b8e55c1d0a9";
  auto redactor = new_redactor({{"TOKEN", secret}});
  ASSERT_TRUE(redactor);
  const size_t part = size_t{256} << 10;
  auto around_part_end = [&](size_t back, const std::string& middle) {
    return std::string(part - back, 'x') + middle + std::string(part, 'y');
  };
  const std::vector<std::pair<const char*, std::string>> strings = {
      {"control characters", std::string(3 * part + 7, '\x01')},
      {"a character across the end of a part", around_part_end(1, "\xE2\x82\xAC")},
      {"a four-byte character across it", around_part_end(2, "\xF0\x9F\x98\x80")},
      {"stray bytes across it", around_part_end(1, "\xE2\x82\xFF")},
      {"a secret across it", around_part_end(5, secret)},
      {"quotes and backslashes", std::string(part + 1, '"') + std::string(part + 1, '\\')},
  };
  std::vector<AgentEvent> batch;
  {
    StreamRedirect out(STDOUT_FILENO, dir / "stdout");
    Encoder enc = open_or_die(dir / "t.ndjson", std::move(*redactor));
    for (const auto& [name, text] : strings) {
      ASSERT_TRUE(emit_event(enc, "t", output_payload("stdout", text))) << name;
      batch.push_back({"short", {{"n", 1}}});
      batch.push_back({"t", output_payload("stdout", text)});
    }
    ASSERT_TRUE(emit_events(enc, batch));
  }
  std::string file = read_file(dir / "t.ndjson");
  EXPECT_EQ(file, read_file(dir / "stdout"));
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3 * strings.size());
  auto check = [&](const std::string& line, const char* name, const std::string& text) {
    std::string expected = R"("type":"t","stream":"stdout","text":)" +
                           dump_compact(Json(new_redactor({{"TOKEN", secret}})->redact(utf8_lossy(text)))) + "}";
    EXPECT_TRUE(line.ends_with(expected)) << name;
    EXPECT_EQ(line.find(secret), std::string::npos) << name;
  };
  for (size_t i = 0; i < strings.size(); ++i) {
    check(lines[i], strings[i].first, strings[i].second);
    EXPECT_TRUE(lines[strings.size() + 2 * i].ends_with(R"("type":"short","n":1})"));
    check(lines[strings.size() + 2 * i + 1], strings[i].first, strings[i].second);
  }
}

// Standard output is a copy for its reader: one that went away fails no
// event, and the file keeps every one.
TEST(Encoder, FileKeepsTheRecordWhenStdoutFails) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does
  TempDir dir;
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  pipe->first.reset();  // the reader has gone
  {
    StreamRedirect out(STDOUT_FILENO, pipe->second.get());
    Encoder enc = open_or_die(dir / "t.ndjson");
    EXPECT_TRUE(emit_event(enc, "lost_reader", nullptr));
    EXPECT_TRUE(emit_event(enc, "still_lost", nullptr));
  }
  auto lines = lines_of(read_file(dir / "t.ndjson"));
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(fmt::format(R"("seq":{},)", i)), std::string::npos) << lines[i];
  }
}

// Everything a pipe's reader gets until the writer's end closes.
std::string drain(UniqueFd& reader) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Encoder, FileFailureIsReturnedAndTheMissedLinesGoFirstNextTime) {
  TempDir dir;
  auto pipe = make_pipe();  // standard output: a pipe, which the file size limit does not touch
  ASSERT_TRUE(pipe);
  {
    StreamRedirect out(STDOUT_FILENO, pipe->second.get());
    Encoder enc = open_or_die(dir / "t.ndjson");
    {
      testing::FileSizeLimit full(40);  // the first line gets cut off in the file
      auto r = emit_event(enc, "first", nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_code(), EFBIG);
      EXPECT_EQ(r.error().message(), "write the transcript " + (dir / "t.ndjson").string());
      EXPECT_EQ(read_file(dir / "t.ndjson"), "");  // cut back: no torn line meanwhile
    }
    ASSERT_TRUE(emit_event(enc, "second", nullptr));
  }
  pipe->second.reset();
  std::string out = drain(pipe->first);

  std::string file = read_file(dir / "t.ndjson");
  EXPECT_EQ(file, out);  // standard output had the line at once; the file has it whole, late
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0]).at("seq"), 0);
  EXPECT_EQ(Json::parse(lines[1]).at("seq"), 1);
}

// A full disk never leaves a torn line: the file is cut back to its last whole
// line, whether the write that failed held whole lines or parts of one long
// line, and whether the run goes on or ends there. Standard output has them all.
TEST(Encoder, AFullFileKeepsOnlyWholeLines) {
  const std::string long_text(size_t{600} << 10, 'x');  // written in parts
  struct Case {
    std::string name;
    unsigned long limit;
    bool long_line;
    bool more_after;  // an event after the limit is lifted
  } cases[] = {
      {"short line, run ends", 200, false, false},
      {"long line, run ends", size_t{300} << 10, true, false},
      {"long line, run goes on", size_t{300} << 10, true, true},
      {"long line past the first part, run goes on", size_t{500} << 10, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    std::string out;
    std::thread reader([&] { out = drain(pipe->first); });
    {
      StreamRedirect redirect(STDOUT_FILENO, pipe->second.get());
      pipe->second.reset();
      Encoder enc = open_or_die(dir / "t.ndjson");
      ASSERT_TRUE(emit_event(enc, "before", nullptr));
      {
        testing::FileSizeLimit full(c.limit);
        Json payload = {{"text", c.long_line ? long_text : std::string(300, 'y')}};
        EXPECT_FALSE(emit_event(enc, "too_big", payload));
        if (!c.more_after) {
          // The run ends with the disk still full.
          Encoder gone = std::move(enc);
        }
      }
      if (c.more_after) {
        ASSERT_TRUE(emit_event(enc, "after", nullptr));
      }
    }
    reader.join();
    const std::string file = read_file(dir / "t.ndjson");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    std::vector<std::string> types;
    for (const auto& line : lines_of(file)) {
      auto parsed = Json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
      types.push_back(parsed.at("type"));
    }
    EXPECT_EQ(types.front(), "before");
    if (c.more_after) {
      EXPECT_EQ(types.back(), "after");
    }
    EXPECT_EQ(lines_of(out).size(), c.more_after ? 3u : 2u);  // the copy has every event
  }
}

// A reader that stays and does not read (a paused pager) holds nothing: events
// keep being written to the file, the copy stops once at a line's end with a
// word on standard error, and the encoder's end waits only a bounded time. In
// a child process, so that a writer held for ever fails the test instead of
// hanging it.
TEST(Encoder, AStalledReaderHoldsNothing) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a fork of a process that has threads as soon as the
  // fork starts one (the encoder's writer), with its status 66. Alone in its
  // process, as ctest runs it, the test has none to fork with.
  if (testing::thread_count(::getpid()) > 1) GTEST_SKIP() << "under ThreadSanitizer, runs only alone in its process";
#endif
  TempDir dir;
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  const auto transcript = dir / "t.ndjson";
  const auto err_path = dir / "stderr";
  constexpr int kEvents = 4000;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipe->second.get(), STDOUT_FILENO);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    auto enc = open_transcript("01RUN", transcript, std::nullopt);
    if (!enc) ::_exit(2);
    const Json payload = {{"text", std::string(4096, 'z')}};  // 16 MiB in all, twice the copy's bound
    for (int i = 0; i < kEvents; ++i) {
      if (!emit_event(*enc, "output", payload)) ::_exit(3);
    }
    { Encoder gone = std::move(*enc); }
    ::_exit(0);
  }
  pipe->second.reset();  // the reader (pipe->first) stays open and never reads
  int status = 0;
  bool ended = testing::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                   std::chrono::seconds(120));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the encoder was held by a reader that does not read";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string file = read_file(transcript);
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), size_t{kEvents});
  EXPECT_EQ(Json::parse(lines.back()).at("seq"), kEvents - 1);
  const std::string err = read_file(err_path);
  const std::string word = "standard output is not being read";
  ASSERT_NE(err.find(word), std::string::npos) << err;
  EXPECT_EQ(err.find(word), err.rfind(word)) << "said once";
  EXPECT_NE(err.find(transcript.string()), std::string::npos) << err;
  // What reached the pipe is the start of the record, in order.
  std::string got;
  char buf[65536];
  ::fcntl(pipe->first.get(), F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(pipe->first.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(file.starts_with(got));
}

TEST(Encoder, ConcurrentEmittersGetOrderedSequenceNumbers) {
  TempDir dir;
  constexpr int kThreads = 8, kEach = 500;
  {
    StreamRedirect out(STDOUT_FILENO, dir / "stdout");
    Encoder enc = open_or_die(dir / "t.ndjson");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&enc, t] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(emit_event(enc, "tick", {{"thread", t}, {"i", i}}));
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string file = read_file(dir / "t.ndjson");
  EXPECT_EQ(file, read_file(dir / "stdout"));
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::vector<int> next_i(kThreads, 0);
  for (size_t n = 0; n < lines.size(); ++n) {
    Json line = Json::parse(lines[n]);
    ASSERT_EQ(line.at("seq"), n);
    int t = line.at("thread");
    EXPECT_EQ(line.at("i"), next_i[t]++);  // each thread's events in its own order
  }
}

TEST(Encoder, PayloadMustBeAnObject) {
  TempDir dir;
  Encoder enc = open_or_die(dir / "t.ndjson");
  EXPECT_THROW((void)emit_event(enc, "bad", Json::array()), std::logic_error);
  auto event = new_transcript_event("r", 0, "bad", 5);
  EXPECT_FALSE(serialize_transcript_event(event));
  EXPECT_EQ(read_file(dir / "t.ndjson"), "");
}

TEST(Encoder, OpenFailsWithTheOsErrorAndTheName) {
  TempDir dir;
  auto enc = open_transcript("r", dir / "missing" / "t.ndjson", std::nullopt);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().chain_text(), (dir / "missing" / "t.ndjson").string() + ": " + os_error_text(ENOENT));
}

}  // namespace
}  // namespace retort
