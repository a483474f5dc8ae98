#include "agent/output_pump.hpp"

#include <array>
#include <cstring>

#include "base/utf8.hpp"

namespace retort {
namespace {

std::string finish_line(std::string line) {
  if (!is_valid_utf8(line)) line = utf8_lossy(line);
  line.push_back('\n');
  return line;
}

}  // namespace

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& lines) {
  size_t start = 0;
  while (start < chunk.size()) {
    const void* nl = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
    if (!nl) {
      if (skipping_) return;
      pending_.append(chunk.substr(start));
      if (pending_.size() > max_line_) {
        pending_.clear();
        skipping_ = true;
      }
      return;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    std::string line;
    if (pending_.empty()) {
      line.assign(chunk.substr(start, end - start));
    } else {
      pending_.append(chunk.substr(start, end - start));
      line = std::exchange(pending_, std::string());
    }
    start = end + 1;
    if (std::exchange(skipping_, false) || line.size() > max_line_) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(finish_line(std::move(line)));
  }
}

std::optional<std::string> LineSplitter::finish() {
  if (std::exchange(skipping_, false) || pending_.empty()) return std::nullopt;
  return finish_line(std::exchange(pending_, std::string()));
}

awaitable<void> pump_output_lines(std::string_view stream, UniqueFd fd, OutputQueue out, size_t max_line) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  std::array<char, kReadBufferSize> buf;
  bool more = true;
  while (more) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
    splitter.feed(std::string_view(buf.data(), n), lines);
    if (ec) {
      // The end of the pipe, or a read error: either way the stream is over.
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
      more = false;
    }
    if (!lines.empty()) {
      // Built outside the co_await expression: g++ 12 copies a temporary made
      // inside one bitwise, which leaves short strings pointing into this frame.
      PumpMessage msg = PumpLines{stream, std::exchange(lines, {})};
      if (!co_await out->send(std::move(msg))) more = false;
    }
  }
  // Closed first, so that a writer whose reader is gone fails at once.
  asio::error_code ignored;
  pipe.close(ignored);
  PumpMessage eof = PumpEof{};
  co_await out->send(std::move(eof));
}

}  // namespace retort
