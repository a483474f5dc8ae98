/*
 * Checks how process output becomes lines, first through LineSplitter and then through the
 * pump_output_lines coroutine. The splitter takes byte chunks and emits lines that always end in
 * "\n", replacing invalid UTF-8. Past a length limit it either cuts a line into flagged pieces or
 * drops it. The pump reads a pipe's read end, splits what it reads and pushes PumpLines batches,
 * then one PumpEof, into a BellQueue whose Bell wakes the receiver. The pump tests run the
 * receiver as a coroutine on a Runtime, while a plain thread writes the other end and closes it to
 * signal end of stream.
 */
#include "agent/output_pump.hpp"
#include "wait_until.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace retort {

// Lets gtest print a SplitLine in failure messages, marking cut pieces, and truncating the text to
// 64 bytes so lines of several kilobytes do not flood the log.
void PrintTo(const SplitLine& line, std::ostream* os) {
  *os << (line.cut ? "piece " : "line ") << ::testing::PrintToString(line.text.size() > 64 ? line.text.substr(0, 64) + "..." : line.text);
}

namespace {

// Feeds every chunk in order to one splitter, then adds whatever finish() flushes: the last line
// when it had no line feed. The splitter is taken by value so each call starts from a fresh state.
std::vector<SplitLine> split_lines(const std::vector<std::string>& chunks, LineSplitter splitter = LineSplitter()) {
  std::vector<SplitLine> lines;
  for (const auto& c : chunks) splitter.feed(c, lines);
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

// For inputs under the default limit, where no line may come back cut.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> texts;
  for (auto& line : split_lines(chunks)) {
    EXPECT_FALSE(line.cut);
    texts.push_back(std::move(line.text));
  }
  return texts;
}

// Row by row, a CRLF becomes "\n", but only one "\r" is removed from "\r\r\n". A missing final
// line end is added, a trailing lone "\r" is kept and followed by "\n", and empty input gives no
// line. A CRLF or a multi-byte character split across chunks is joined back. Each invalid byte
// becomes a replacement character, and so does a multi-byte sequence that breaks off at the line
// end.
TEST(LineSplitter, LineRule) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a\n", "b\n"}},
      {{"crlf\r\nnext\r\n"}, {"crlf\n", "next\n"}},
      {{"only one\r\r\n"}, {"only one\r\n"}},
      {{"no end"}, {"no end\n"}},
      {{"cr at end\r"}, {"cr at end\r\n"}},
      {{"\n\n"}, {"\n", "\n"}},
      {{""}, {}},
      {{"sp", "lit\r", "\nac", "ross\n", "tail"}, {"split\n", "across\n", "tail\n"}},
      {{"bad \xff\xfe byte\n", "cut \xe2\x82\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n", "cut \xEF\xBF\xBD\n"}},
      {{"multi \xe2\x82", "\xac byte split\n"}, {"multi \xe2\x82\xac byte split\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.chunks), c.lines) << ::testing::PrintToString(c.chunks);
  }
}

// With a limit of 4, "abcd\n" stays whole because the line feed is not counted. A longer line
// becomes pieces of at most 4 bytes, the last one carrying the "\n", and every piece of a cut line
// is flagged, including the last. A cut moves back rather than splitting a UTF-8 character or
// parting a line end's "\r" from its "\n". A "\r" at the end of a chunk is held until the next
// chunk shows it ends the line, so "abc\r" and then "\n" give an uncut "abc\n". A "\r" inside a
// line is kept.
TEST(LineSplitter, CutsLinesPastItsLimitIntoPiecesThatJoinBackToTheLine) {
  using Overflow = LineSplitter::Overflow;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SplitLine> lines;
  } cases[] = {
      {"at the limit", {"abcd\nx\n"}, {{"abcd\n", false}, {"x\n", false}}},
      {"one past", {"abcde\nx\n"}, {{"abcd", true}, {"e\n", true}, {"x\n", false}}},
      {"in small chunks", {"ab", "cd", "efghi", "j\n"}, {{"abcd", true}, {"efgh", true}, {"ij\n", true}}},
      {"a multiple of the limit", {"abcdefgh\n"}, {{"abcd", true}, {"efgh\n", true}}},
      {"at the end of the stream", {"abcdef"}, {{"abcd", true}, {"ef\n", true}}},
      {"never inside a character", {"ab\xe2\x82\xac\n"}, {{"ab", true}, {"\xe2\x82\xac\n", true}}},
      {"never before a line end's \\r", {"abcd\r\n"}, {{"abcd", true}, {"\n", true}}},
      {"nor before a \\r that may be one", {"abc\r", "\n"}, {{"abc\n", false}}},
      {"a \\r not at the line end stays", {"abc\rd\n"}, {{"abc", true}, {"\rd\n", true}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.chunks, LineSplitter(4, Overflow::Cut)), c.lines) << c.name;
  }
}

// Drop mode discards a line longer than the limit up to its line feed, across any number of
// chunks. An over-long tail with no line feed vanishes at finish. The line end's "\r" is removed
// before the length is compared, so "12\r\n" is kept as "12\n".
TEST(LineSplitter, DropsLinesPastItsLimitUpToTheirLineFeed) {
  using Overflow = LineSplitter::Overflow;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"at the limit", {"abcd\n"}, {"abcd\n"}},
      {"one past", {"abcde\nok\n"}, {"ok\n"}},
      {"across chunks", {"abc", "defgh", "ijk", "l\nok"}, {"ok\n"}},
      {"unended at the end", {"abcdefgh"}, {}},
      {"after a kept line", {"ok\n1234567"}, {"ok\n"}},
      {"a line end's \\r is removed", {"12\r\n"}, {"12\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (auto& line : split_lines(c.chunks, LineSplitter(4, Overflow::Drop))) texts.push_back(line.text);
    EXPECT_EQ(texts, c.lines) << c.name;
  }
}

// Each piece is redacted on its own downstream: no cut may leave a secret in
// any of its forms split over two pieces, where neither piece holds it whole.
TEST(LineSplitter, CutsClearOfSecretsSoPiecesRedactedApartJoinToTheLineRedacted) {
  const std::string key = "sk-live-4f9Qz7Lm2Xc8Vb1N";
  const std::string pem = "-----BEGIN KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\n-----END KEY-----";
  const std::string password = "Tr0ub4dor\"&3\\x";
  // A redactor built from name and value pairs, one value spanning several lines. Shared so the
  // splitter can consult it when choosing where to cut.
  auto redactor = new_redactor({{"API_KEY", key}, {"TLS_KEY", pem}, {"DB_PASSWORD", password}});
  ASSERT_TRUE(redactor.ok());
  auto secrets = std::make_shared<const Redactor>(std::move(*redactor));
  // Every form the redactor looks for, as an agent may print it on one line.
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"a value", key},
      {"a value with a quote and a backslash", password},
      {"a line of a multi-line value", "MIIEvQIBADANBgkqhkiG9w0B"},
      {"the first line of a multi-line value", "-----BEGIN KEY-----"},
      {"a value JSON-escaped", R"(Tr0ub4dor\"&3\\x)"},
      {"a multi-line value JSON-escaped", R"(-----BEGIN KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\n-----END KEY-----)"},
  };
  constexpr size_t kLimit = 4096;
  // Where a form of `n` bytes starts, against the first cut at kLimit.
  const std::vector<std::pair<const char*, std::function<size_t(size_t)>>> places = {
      {"one byte past the cut", [](size_t n) { return kLimit - n + 1; }},
      {"one byte before the cut", [](size_t) { return kLimit - 1; }},
      {"across the middle", [](size_t n) { return kLimit - n / 2; }},
      {"ending at the cut", [](size_t n) { return kLimit - n; }},
      {"starting at the cut", [](size_t) { return kLimit; }},
  };
  struct Line {
    std::string name;
    std::string text;
  };
  std::vector<Line> lines;
  auto filler = [](size_t n) { return std::string(n, 'x'); };
  for (const auto& [form_name, form] : forms) {
    for (const auto& [place_name, start] : places) {
      size_t at = start(form.size());
      // 3 * kLimit bytes of filler after the form force further cuts past the secret.
      lines.push_back({std::string(form_name) + ", " + place_name, filler(at) + form + filler(3 * kLimit)});
    }
  }
  const std::string escaped_pem = forms.back().second;
  // Two secrets side by side near a cut, once with the cut inside the second, once inside the
  // first and once between them. Each piece must still be cut clear of both.
  lines.push_back({"two secrets, the cut in the second", filler(kLimit - key.size() - 5) + key + escaped_pem + filler(kLimit)});
  lines.push_back({"two secrets, the cut in the first", filler(kLimit - 5) + key + escaped_pem + filler(kLimit)});
  lines.push_back({"two secrets, the cut between them", filler(kLimit - key.size()) + key + password + filler(kLimit)});
  // A "\r" at 4084 and a three-byte character at 4085 to 4087 put the key across the cut at 4096.
  // The rules for "\r", characters and secrets must then all hold at once.
  lines.push_back({"a secret after a \\r and a character at the cut",
                   filler(kLimit - 12) + "\r\xe2\x82\xac" + key + filler(kLimit)});

  for (const auto& line : lines) {
    const std::string whole = line.text + "\n";
    const std::string redacted = secrets->redact(whole);
    // Proves the line really holds a secret, without which the equality checks below would pass
    // trivially.
    ASSERT_NE(redacted, whole) << line.name;
    auto pieces = split_lines({whole}, LineSplitter(kLimit, LineSplitter::Overflow::Cut, secrets));
    ASSERT_GE(pieces.size(), 2u) << line.name;
    std::string joined, joined_redacted;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Every piece fits the limit except the last, which may add the line feed.
      EXPECT_LE(pieces[i].text.size(), i + 1 < pieces.size() ? kLimit : kLimit + 1) << line.name;
      EXPECT_TRUE(pieces[i].cut) << line.name;
      joined += pieces[i].text;
      joined_redacted += secrets->redact(pieces[i].text);
    }
    EXPECT_EQ(joined, whole) << line.name;
    EXPECT_EQ(joined_redacted, redacted) << line.name;
    for (const auto& [form_name, form] : forms) {
      EXPECT_EQ(joined_redacted.find(form), std::string::npos) << line.name << ": " << form_name;
    }
  }
}

// eof_last is set only when PumpEof arrives, and the receiver stops there, so it also shows
// nothing came after the end marker.
struct Pumped {
  std::vector<SplitLine> lines;
  bool eof_last = false;
};

// Runs one pump over the read end of a pipe fed by `write` on another thread.
Pumped pump_pipe(const std::function<void(int)>& write) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.ok());
  Runtime rt(2);
  int wfd = pipe->second.release();
  std::thread writer([&] {
    write(wfd);
    ::close(wfd);
  });
  Pumped out = rt.block_on([](UniqueFd rfd) -> awaitable<Pumped> {
    auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(ex);
    auto queue = std::make_shared<BellQueue<PumpMessage>>(ex, kOutputQueueCapacity, bell);
    spawn(ex, pump_output_lines("stdout", std::move(rfd), queue));
    Pumped got;
    for (;;) {
      auto msg = queue->try_receive();
      if (!msg) {
        co_await bell->wait();
        continue;
      }
      if (std::holds_alternative<PumpEof>(*msg)) {
        got.eof_last = true;
        co_return got;
      }
      auto& batch = std::get<PumpLines>(*msg);
      EXPECT_EQ(batch.stream, "stdout");
      for (auto& line : batch.lines) got.lines.push_back(std::move(line));
    }
  }(std::move(pipe->first)));
  writer.join();
  return out;
}

TEST(OutputPump, DeliversEveryLineInOrderThenTheEndMarker) {
  // More lines than the queue holds, a line at the limit and one past it among
  // them, and a last line without its end: the pump waits for room rather than
  // dropping anything.
  const size_t limit = LineSplitter::kMaxOutputLine;
  // Exactly the limit long, so it must arrive whole and uncut.
  const std::string whole(limit, 'x');
  // The limit plus two bytes, so it splits into a full piece of 'y' and "zz\n". Together with the
  // invalid byte line and "last", the pump must deliver 1005 lines.
  const std::string longer = std::string(limit, 'y') + "zz";
  Pumped got = pump_pipe([&](int fd) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(write_all(fd, std::to_string(i) + "\n").ok());
    ASSERT_TRUE(write_all(fd, whole + "\n" + longer + "\n\xff\nlast").ok());
  });
  ASSERT_EQ(got.lines.size(), 1005u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got.lines[i], SplitLine{std::to_string(i) + "\n"});
  EXPECT_TRUE(got.lines[1000] == SplitLine{whole + "\n"});
  EXPECT_TRUE((got.lines[1001] == SplitLine{std::string(limit, 'y'), true}));
  EXPECT_TRUE((got.lines[1002] == SplitLine{"zz\n", true}));
  EXPECT_EQ(got.lines[1003], SplitLine{"\xEF\xBF\xBD\n"});
  EXPECT_EQ(got.lines[1004], SplitLine{"last\n"});
  EXPECT_TRUE(got.eof_last);
}

// What a pump has in flight is bounded in lines as well as in bytes: empty
// lines, whose bytes alone would let millions through. A read begins only
// while the lines in flight are within the bound, so a receiver that keeps what
// it is handed finds, once it holds more than the bound, at most one read's
// lines more than the bound queued or held.
TEST(OutputPump, BoundsTheLinesInFlightAsWellAsTheirBytes) {
  // 100000 empty lines in a single write, against a bound of 1000 lines. The receiver holds
  // batches until it has more than the bound, then drains the queue and records the largest amount
  // held. Every line is at least one byte, so one read yields at most kReadBufferSize lines. The
  // peak must therefore lie above kBound and at most kBound + kReadBufferSize, and the total must
  // still be every line.
  constexpr size_t kBound = 1000, kLines = 100000;
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  Runtime rt(2);
  int wfd = pipe->second.release();
  std::thread writer([&] {
    EXPECT_TRUE(write_all(wfd, std::string(kLines, '\n')).ok());
    ::close(wfd);
  });
  size_t most = 0, total = 0;
  rt.block_on([&](UniqueFd rfd) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(ex);
    auto queue = std::make_shared<BellQueue<PumpMessage>>(ex, kOutputQueueCapacity, bell);
    PumpBounds bounds;
    bounds.lines = kBound;
    spawn(ex, pump_output_lines("stdout", std::move(rfd), queue, LineSplitter(), bounds));
    std::vector<PumpLines> held;
    size_t held_lines = 0;
    bool eof = false;
    auto keep = [&](PumpMessage& msg) {
      if (std::holds_alternative<PumpEof>(msg)) {
        eof = true;
        return;
      }
      auto& batch = std::get<PumpLines>(msg);
      held_lines += batch.lines.size();
      total += batch.lines.size();
      held.push_back(std::move(batch));
    };
    while (!eof) {
      auto msg = queue->try_receive();
      if (!msg) {
        co_await bell->wait();
        continue;
      }
      keep(*msg);
      if (held_lines > kBound || eof) {
        while (auto more = queue->try_receive()) keep(*more);
        most = std::max(most, held_lines);
        held.clear();
        held_lines = 0;
      }
    }
  }(std::move(pipe->first)));
  writer.join();
  EXPECT_EQ(total, kLines);
  EXPECT_GT(most, kBound);
  EXPECT_LE(most, kBound + kReadBufferSize);
}

TEST(OutputPump, ClosedQueueEndsThePumpAndTheWriterSeesIt) {
  ::signal(SIGPIPE, SIG_IGN);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  Runtime rt(2);
  rt.block_on([](UniqueFd rfd) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 1 and closed before the pump starts, so the pump's first push fails.
    auto queue = std::make_shared<BellQueue<PumpMessage>>(ex, 1, std::make_shared<Bell>(ex));
    queue->close();
    spawn(ex, pump_output_lines("stderr", std::move(rfd), queue));
    co_return;
  }(std::move(pipe->first)));
  // The pump reads the first line, fails to queue it and closes its end.
  ASSERT_TRUE(write_all(pipe->second.get(), "line\n").ok());
  // Writes may still succeed until the pump has closed its end, so the test polls until one fails.
  EXPECT_TRUE(testing::wait_until([&] { return !write_all(pipe->second.get(), "more\n").ok(); }));
}

}  // namespace
}  // namespace retort
