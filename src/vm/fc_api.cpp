/*
 * Sends one HTTP PUT over a Unix socket and judges the reply. fc_api_put connects, writes the
 * whole request, then reads the head byte by byte up to its blank line. The status is taken from
 * the first line's second word and the length from the first Content-Length header; exactly that
 * many body bytes are read and serve as error detail. Numbers go through parse_plain_unsigned,
 * which accepts only digits after an optional plus, so signs, spaces and overflow are refused
 * rather than partly read.
 */
#include "vm/fc_api.hpp"

#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "agent/agent_line.hpp"
#include "base/json_out.hpp"
#include "base/utf8.hpp"
#include "base/text.hpp"

namespace retort {
namespace {

using asio::local::stream_protocol;

// A decimal number with at most one leading "+", as the standard library of
// the peer's side writes them; the texts name why a word is refused.
template <typename T>
Result<T> parse_plain_unsigned(std::string_view word) {
  // Only one plus is stripped: "++5" leaves "+5", which then fails the digit check.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return fail("cannot parse integer from empty string");
  for (char c : word)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  T value{};
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Only digits remain by now, so from_chars can fail only by overflow; for example "65536" read
  // as uint16_t lands here.
  if (ec != std::errc() || end != word.data() + word.size()) return fail("number too large to fit in target type");
  return value;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    // A nonzero width from white_space_at skips that white space; a word is each run between such
    // stretches.
    if (size_t ws = white_space_at(line, i)) {
      i += ws;
      continue;
    }
    size_t start = i;
    while (i < line.size() && white_space_at(line, i) == 0) ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The head up to and including its empty line, read one byte per call.
awaitable<Result<std::string>> read_response_head(stream_protocol::socket& sock) {
  std::string head;
  head.reserve(512);
  for (;;) {
    char byte;
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(&byte, 1), use_tuple);
    if (ec) co_return fail(os_error(ec).context("reading response byte"));
    head.push_back(byte);
    // The end is tested after every byte, so reading stops exactly at CRLF CRLF and leaves the
    // body in the socket; a head ending in two bare newlines reads on to the limit or an error.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) co_return head;
    // The size is checked after the push, so up to kMaxResponseHead + 1 bytes are held before
    // failing.
    if (head.size() > kMaxResponseHead) co_return fail("HTTP headers exceeded 8 KiB");
  }
}

std::vector<std::string> head_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return is stripped only from a line that a newline ended.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Text after the last newline is kept only if it is not empty, so a head ending in a newline
    // yields no extra empty line.
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.emplace_back(line);
      break;
    }
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

struct ResponseHead {
  std::uint16_t status;
  std::string text;
  std::size_t content_length;
};

Result<ResponseHead> parse_response_head(const std::string& raw) {
  std::string text = utf8_lossy(raw);
  auto lines = head_lines(text);
  // Example: "HTTP/1.1 204 No Content" splits into four words, and the second, 204, is the status.
  std::string first = lines.empty() ? std::string() : lines.front();
  auto words = split_words(first);
  if (words.size() < 2) return fail(fmt::format("no status code in: {}", first));
  auto status = parse_plain_unsigned<std::uint16_t>(words[1]);
  if (!status) return fail(std::move(status).error().context("parse HTTP status code"));
  std::size_t length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Only the first line that parses as a length counts; with none, the length stays 0 and no
    // body is read.
    if (auto n = parse_content_length(lines[i])) {
      length = *n;
      break;
    }
  }
  return ResponseHead{*status, std::move(text), length};
}

}  // namespace

std::optional<std::size_t> parse_content_length(std::string_view line) {
  std::string lowered = ascii_lower(line);
  if (lowered.size() < 15 || !lowered.starts_with("content-length:")) return std::nullopt;
  // The matched prefix makes the first colon the end of the name; for example "Content-Length:  42
  // " trims to "42".
  std::string_view value = trim_white_space(line.substr(line.find(':') + 1));
  auto n = parse_plain_unsigned<std::size_t>(value);
  if (!n) return std::nullopt;
  return *n;
}

awaitable<Result<void>> fc_api_put(const std::filesystem::path& api_sock, std::string path, std::string body) {
  stream_protocol::socket sock(co_await asio::this_coro::executor);
  stream_protocol::endpoint endpoint(api_sock.string());
  auto [connect_ec] = co_await sock.async_connect(endpoint, use_tuple);
  if (connect_ec)
    co_return fail(os_error(connect_ec)
                       .context(fmt::format("connect to Firecracker API socket {}", path_text(api_sock))));

  // Content-Length is the body's size in bytes, and the body follows the blank line directly.
  std::string request = fmt::format(
      "PUT {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Accept: application/json\r\n\r\n{}",
      path, body.size(), body);
  auto [write_ec, written] = co_await asio::async_write(sock, asio::buffer(request), use_tuple);
  if (write_ec) co_return fail(os_error(write_ec));

  const std::string context = fmt::format("read Firecracker response headers for PUT {}", path);
  auto raw = co_await read_response_head(sock);
  if (!raw) co_return fail(std::move(raw).error().context(context));
  auto head = parse_response_head(*raw);
  if (!head) co_return fail(std::move(head).error().context(context));

  std::string detail;
  // The body is read only when a length is announced, and then exactly that many bytes; a peer
  // that closes early fails the call.
  if (head->content_length > 0) {
    std::string bytes;
    // An announced length beyond what a string can hold fails like any allocation.
    try {
      bytes.resize(head->content_length);
    } catch (const std::exception&) {
      co_return fail("response body too large");
    }
    auto [read_ec, n] = co_await asio::async_read(sock, asio::buffer(bytes), use_tuple);
    if (read_ec) co_return fail(os_error(read_ec));
    detail = utf8_lossy(bytes);
  }
  if (head->status >= 400) {
    // With no body, the whole decoded head, status line included, becomes the detail.
    if (detail.empty()) detail = head->text;
    co_return fail(fmt::format("Firecracker PUT {} returned HTTP {}: {}", path, head->status, detail));
  }
  co_return Result<void>{};
}

}  // namespace retort
