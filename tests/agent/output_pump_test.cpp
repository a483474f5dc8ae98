#include "agent/output_pump.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace retort {
namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks, size_t max_line = SIZE_MAX) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  for (const auto& c : chunks) splitter.feed(c, lines);
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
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

TEST(LineSplitter, LongerLinesThanTheBoundAreSkippedWhole) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"1234\n12345\nok\n"}, {"1234\n", "ok\n"}},
      {{"12", "345", "67\nok\n"}, {"ok\n"}},
      {{"123456789", "abc", "\nnext\n"}, {"next\n"}},
      {{"ok\n1234567"}, {"ok\n"}},
      {{"12\r\n"}, {"12\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.chunks, 4), c.lines) << ::testing::PrintToString(c.chunks);
  }
}

struct Pumped {
  std::vector<std::string> lines;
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
  // More lines than the queue holds, a 10 MB line among them, and a last line
  // without its end: the pump waits for room rather than dropping anything.
  const std::string huge(10 * 1024 * 1024, 'x');
  Pumped got = pump_pipe([&](int fd) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(write_all(fd, std::to_string(i) + "\n").ok());
    ASSERT_TRUE(write_all(fd, huge + "\r\n\xff\nlast").ok());
  });
  ASSERT_EQ(got.lines.size(), 1003u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got.lines[i], std::to_string(i) + "\n");
  EXPECT_EQ(got.lines[1000], huge + "\n");
  EXPECT_EQ(got.lines[1001], "\xEF\xBF\xBD\n");
  EXPECT_EQ(got.lines[1002], "last\n");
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
