#include "agent/output_pump.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace retort {

void PrintTo(const SplitLine& line, std::ostream* os) {
  *os << (line.cut ? "piece " : "line ") << ::testing::PrintToString(line.text.size() > 64 ? line.text.substr(0, 64) + "..." : line.text);
}

namespace {

std::vector<SplitLine> split_lines(const std::vector<std::string>& chunks, LineSplitter splitter = LineSplitter()) {
  std::vector<SplitLine> lines;
  for (const auto& c : chunks) splitter.feed(c, lines);
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> texts;
  for (auto& line : split_lines(chunks)) {
    EXPECT_FALSE(line.cut);
    texts.push_back(std::move(line.text));
  }
  return texts;
}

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
  const std::string whole(limit, 'x');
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

TEST(OutputPump, ClosedQueueEndsThePumpAndTheWriterSeesIt) {
  ::signal(SIGPIPE, SIG_IGN);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  Runtime rt(2);
  rt.block_on([](UniqueFd rfd) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto queue = std::make_shared<BellQueue<PumpMessage>>(ex, 1, std::make_shared<Bell>(ex));
    queue->close();
    spawn(ex, pump_output_lines("stderr", std::move(rfd), queue));
    co_return;
  }(std::move(pipe->first)));
  // The pump reads the first line, fails to queue it and closes its end.
  ASSERT_TRUE(write_all(pipe->second.get(), "line\n").ok());
  bool failed = false;
  for (int i = 0; i < 500 && !failed; ++i) {
    failed = !write_all(pipe->second.get(), "more\n").ok();
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace retort
