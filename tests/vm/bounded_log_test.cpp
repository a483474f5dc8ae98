#include "vm/bounded_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes `text` through a kept log of `keep` bytes and returns the file once
// the copy is done.
std::string kept(const TempDir& dir, const std::string& text, std::size_t keep) {
  const fs::path file = dir / "console.log";
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd out(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto done = keep_log_tail(UniqueFd(ends[0]), std::move(out), keep);
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = ::write(ends[1], text.data() + at, std::min<std::size_t>(text.size() - at, 7000));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  writer.join();
  done.wait();
  return testing::read_file(file);
}

// A guest flooding its console costs the host at most twice the kept bytes,
// and the end of what it wrote is always there.
TEST(KeptLog, HoldsTheLastBytesAndNoMore) {
  TempDir dir;
  std::string flood;
  for (int i = 0; flood.size() < 3 * 1024 * 1024; ++i) flood += "console line " + std::to_string(i) + "\n";
  struct Case {
    std::string text;
    std::size_t keep;
  } cases[] = {
      {"short\n", 4096},
      {flood, 64 * 1024},
      {flood, 1000 * 1000},  // a size no write lines up with
  };
  for (const auto& c : cases) {
    std::string file = kept(dir, c.text, c.keep);
    if (c.text.size() <= c.keep) {
      EXPECT_EQ(file, c.text);
      continue;
    }
    EXPECT_GE(file.size(), c.keep);
    EXPECT_LT(file.size(), 2 * c.keep);
    EXPECT_EQ(file, c.text.substr(c.text.size() - file.size())) << c.keep;
  }
}

TEST(KeptLog, TailLinesAreSafeToPrint) {
  TempDir dir;
  struct Case {
    std::string text;
    std::size_t max_lines, max_bytes;
    std::string want;
  } cases[] = {
      {"one\ntwo\nthree\n", 2, 4096, "two\nthree"},
      {"one\r\n\ntwo", 10, 4096, "one\ntwo"},
      // A line cut by the byte limit is left out.
      {"a long first line\nlast\n", 10, 8, "last"},
      // Terminal controls from the guest are shown, not obeyed; tabs and UTF-8 stay.
      {"\x1b]0;pwned\x07 x\tz \xC3\xA9\xFF\n", 10, 4096, "\\x1b]0;pwned\\x07 x\tz \xC3\xA9\xEF\xBF\xBD"},
      {"", 10, 4096, ""},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "log", c.text);
    EXPECT_EQ(log_tail_lines(dir / "log", c.max_lines, c.max_bytes), c.want) << c.text;
  }
  EXPECT_EQ(log_tail_lines(dir / "missing"), "");
}

}  // namespace
}  // namespace retort
