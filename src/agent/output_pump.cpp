#include "agent/output_pump.hpp"

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"

namespace retort {
namespace {

std::string finish_text(std::string text, bool line_end) {
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  if (line_end) text.push_back('\n');
  return text;
}

// Past this, a line is held in room for the longest one.
constexpr size_t kLongLine = size_t{64} << 10;

// Where to end a piece of `held` (`next` the byte that follows), at or before
// its end: not inside a character, and not after a "\r" that the line's end
// may still remove.
size_t cut_point(std::string_view held, char next) {
  size_t cut = held.size();
  char after = next;
  for (int back = 0; back < 3 && cut > 1 && is_utf8_continuation(after); ++back) after = held[--cut];
  if (is_utf8_continuation(after)) cut = held.size();  // no character to keep whole
  if (cut > 1 && held[cut - 1] == '\r') --cut;
  return cut;
}

}  // namespace

size_t LineSplitter::piece_end(char next) const {
  std::string_view held(pending_);
  size_t cut = cut_point(held, next);
  // Each step moves the cut back, so this ends.
  while (secrets_) {
    size_t clear = secrets_->clear_cut(held, cut);
    if (clear == cut) break;
    cut = cut_point(held.substr(0, clear), held[clear]);
  }
  return cut;
}

void LineSplitter::take(std::string_view bytes, std::vector<SplitLine>& lines) {
  if (dropping_) return;
  while (pending_.size() + bytes.size() > max_line_) {
    if (overflow_ == Overflow::Drop) {
      pending_ = std::string();
      dropping_ = true;
      return;
    }
    size_t room = max_line_ - pending_.size();
    pending_.reserve(max_line_);
    pending_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    size_t cut = piece_end(bytes.front());
    std::string piece = std::exchange(pending_, std::string());
    pending_.assign(piece, cut);
    piece.resize(cut);
    lines.push_back({finish_text(std::move(piece), false), true});
    cutting_ = true;
  }
  size_t needed = pending_.size() + bytes.size();
  if (needed > pending_.capacity()) {
    // Grown by doubling while short; a long line gets the limit's room at once,
    // which is mapped memory that costs only what is written to it, rather than
    // copying megabytes at every doubling.
    pending_.reserve(needed > kLongLine ? max_line_ : std::max(pending_.capacity() * 2, needed));
  }
  pending_.append(bytes);
}

SplitLine LineSplitter::end_line(bool at_line_feed) {
  std::string line = std::exchange(pending_, std::string());
  if (at_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
  return {finish_text(std::move(line), true), std::exchange(cutting_, false)};
}

void LineSplitter::feed(std::string_view chunk, std::vector<SplitLine>& lines) {
  size_t start = 0;
  while (start < chunk.size()) {
    const void* nl = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
    if (!nl) {
      take(chunk.substr(start), lines);
      return;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    std::string_view rest = chunk.substr(start, end - start);
    start = end + 1;
    if (pending_.empty() && !cutting_ && !dropping_ && rest.size() <= max_line_) {
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      lines.push_back({finish_text(std::string(rest), true), false});
      continue;
    }
    take(rest, lines);
    if (std::exchange(dropping_, false)) continue;
    lines.push_back(end_line(true));
  }
}

std::optional<SplitLine> LineSplitter::finish() {
  if (std::exchange(dropping_, false)) return std::nullopt;
  if (pending_.empty() && !cutting_) return std::nullopt;
  return end_line(false);
}

awaitable<void> PumpCredit::wait_within(PumpBounds bounds) {
  while (bytes_.load() > bounds.bytes || lines_.load() > bounds.lines) co_await bell_.wait();
}

awaitable<void> pump_output_lines(std::string_view stream, UniqueFd fd, OutputQueue out, LineSplitter splitter,
                                  PumpBounds bounds, std::shared_ptr<PumpProgress> progress) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, fd.release());
  auto credit = std::make_shared<PumpCredit>(ex);
  std::vector<SplitLine> lines;
  std::array<char, kReadBufferSize> buf;
  bool more = true;
  while (more) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
    splitter.feed(std::string_view(buf.data(), n), lines);
    if (progress && n > 0) {
      progress->bytes += n;
      progress->bell->ring();
    }
    if (ec) {
      // The end of the pipe, or a read error: either way the stream is over.
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
      more = false;
    }
    if (!lines.empty()) {
      size_t bytes = 0;
      for (const auto& line : lines) bytes += line.text.size();
      // Built outside the co_await expression (docs/STYLE.md, "Coroutines under g++ 12").
      size_t count = lines.size();
      PumpMessage msg = PumpLines{stream, std::exchange(lines, {}), PumpTicket(credit, bytes, count)};
      if (!co_await out->send(std::move(msg))) more = false;
    }
    // The receiver drops what it has finished with, or the queue discards it
    // when closed: either wakes this.
    if (more) co_await credit->wait_within(bounds);
  }
  // Closed first, so that a writer whose reader is gone fails at once.
  asio::error_code ignored;
  pipe.close(ignored);
  PumpMessage eof = PumpEof{};
  co_await out->send(std::move(eof));
}

}  // namespace retort
