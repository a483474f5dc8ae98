#include "sandbox/egress_proxy.hpp"

#include "base/text.hpp"

#include <asio/buffer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_out.hpp"
#include "base/unique_fd.hpp"
#include "core/target_user.hpp"

namespace retort {

using asio::ip::tcp;

std::string_view proxy_reply_bytes(ProxyReply reply) {
  switch (reply) {
    case ProxyReply::TunnelOpen: return "HTTP/1.1 200 Connection Established\r\n\r\n";
    case ProxyReply::BadRequest: return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case ProxyReply::Forbidden: return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case ProxyReply::BadGateway: return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return proxy_reply_bytes(ProxyReply::BadRequest);
}

EgressProtocol protocol_for_port(std::uint16_t port) {
  if (port == 80) return EgressProtocol::Http;
  if (port == 443) return EgressProtocol::Https;
  return EgressProtocol::RawTcp;
}

namespace {

struct RequestLine {
  std::string_view method;
  std::string_view target;
};

// Split at single spaces: two spaces in a row leave an empty target; what
// follows the target (the version) is not looked at.
std::optional<RequestLine> split_request_line(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  return RequestLine{line.substr(0, first), rest.substr(0, rest.find(' '))};
}

// An optional "+" and decimal digits, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) { return parse_decimal<std::uint16_t>(text); }

bool is_connect(std::string_view method) {
  static constexpr std::string_view kConnect = "connect";
  if (method.size() != kConnect.size()) return false;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kConnect[i]) return false;
  }
  return true;
}

std::optional<ProxyTarget> parse_connect_target(std::string_view target) {
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::nullopt;
  return ProxyTarget{std::string(target.substr(0, colon)), *port};
}

}  // namespace

std::optional<ProxyTarget> parse_absolute_target(std::string_view request_line) {
  auto line = split_request_line(request_line);
  if (!line) return std::nullopt;
  std::string_view rest;
  std::uint16_t default_port = 0;
  if (line->target.starts_with("https://")) {
    rest = line->target.substr(8);
    default_port = 443;
  } else if (line->target.starts_with("http://")) {
    rest = line->target.substr(7);
    default_port = 80;
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return ProxyTarget{std::string(authority), default_port};
  return ProxyTarget{std::string(authority.substr(0, colon)),
                     parse_port(authority.substr(colon + 1)).value_or(default_port)};
}

std::optional<ProxyRequest> ProxyRequestReader::take_line(std::string_view line) {
  std::string_view raw = line;
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (raw.size() > kMaxProxyLineBytes || !is_valid_utf8(line)) return ProxyRequest{};

  if (stage_ == Stage::Headers) {
    if (line == "\n" || line == "\r\n") return connect_;
    if (++header_lines_ > kMaxProxyHeaderLines) return ProxyRequest{};
    return std::nullopt;
  }

  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  auto request = split_request_line(raw);
  if (request && is_connect(request->method)) {
    auto target = parse_connect_target(request->target);
    if (!target) return ProxyRequest{};
    connect_ = ProxyRequest{ProxyRequest::Kind::Connect, std::move(*target)};
    stage_ = Stage::Headers;
    return std::nullopt;
  }
  auto target = parse_absolute_target(raw);
  if (!target) return ProxyRequest{};
  return ProxyRequest{ProxyRequest::Kind::Absolute, std::move(*target)};
}

std::optional<ProxyRequest> ProxyRequestReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = pending_.find('\n', std::max(start, scanned_));
    if (lf == std::string::npos) break;
    auto request = take_line(std::string_view(pending_).substr(start, lf + 1 - start));
    start = lf + 1;
    if (request) {
      pending_.erase(0, start);
      return request;
    }
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  // One byte over the limit may still be the carriage return of the line end.
  if (pending_.size() > kMaxProxyLineBytes + 1) return ProxyRequest{};
  return std::nullopt;
}

ProxyRequest ProxyRequestReader::finish() {
  std::string line = std::move(pending_);
  pending_.clear();
  if (stage_ == Stage::RequestLine && line.empty()) return ProxyRequest{};
  if (!line.empty()) {
    if (auto request = take_line(line)) return *request;
  }
  // End of input in the headers counts as their end.
  return stage_ == Stage::Headers ? connect_ : ProxyRequest{};
}

ProxyVerdict judge_proxy_request(const ProxyRequest& request, const Allowlist& allowlist) {
  if (request.kind == ProxyRequest::Kind::Malformed) return {ProxyReply::BadRequest, std::nullopt};
  if (!host_allowed(allowlist, request.target.host)) {
    return {ProxyReply::Forbidden,
            EgressEvent{request.target.host, "not in allowlist", protocol_for_port(request.target.port)}};
  }
  // Plain HTTP is never forwarded, even to an allowed host.
  if (request.kind == ProxyRequest::Kind::Absolute) return {ProxyReply::BadRequest, std::nullopt};
  return {ProxyReply::TunnelOpen, std::nullopt};
}

bool upstream_address_allowed(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return upstream_address_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return !(v6.is_loopback() || v6.is_link_local() || v6.is_unspecified() || v6.is_multicast());
  }
  const auto v4 = address.to_v4();
  const bool link_local = (v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  return !(v4.is_loopback() || link_local || v4.is_unspecified() || v4.is_multicast());
}

awaitable<Result<tcp::socket>> egress_connect_target(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  std::string_view literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  asio::error_code parse_ec;
  auto address = asio::ip::make_address(literal, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (ec) co_return fail(Error(ec.message()).context("resolve " + host));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::optional<Error> last;
  for (const auto& endpoint : endpoints) {
    if (!upstream_address_allowed(endpoint.address())) {
      last = Error("address " + endpoint.address().to_string() + " is not reachable through the proxy");
      continue;
    }
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (!ec) co_return std::move(socket);
    last = Error(ec.message());
  }
  if (!last) co_return fail("could not resolve to any address");
  co_return fail(std::move(*last));
}

namespace {

// Writes every byte; failures are dropped, as the connection closes anyway.
awaitable<bool> write_all_to(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return !ec;
}

// A tunnel moves its bytes from one socket to the other through a pipe with
// splice(2): they stay in the kernel instead of being copied into this process
// and out again. A direction holds a pipe only while bytes flow, so idle
// tunnels cost no descriptors; drained pipes are kept for reuse, a few per
// worker thread, since a busy tunnel takes one at every wake-up.
struct SplicePipe {
  UniqueFd read;
  UniqueFd write;
};

constexpr std::size_t kSparePipesPerThread = 8;
thread_local std::vector<SplicePipe> spare_pipes;

Result<SplicePipe> take_pipe() {
  if (!spare_pipes.empty()) {
    SplicePipe pipe = std::move(spare_pipes.back());
    spare_pipes.pop_back();
    return pipe;
  }
  auto ends = make_pipe();
  if (!ends) return fail(std::move(ends).error());
  // A larger pipe moves more per system call; the default size still works.
  ::fcntl(ends->second.get(), F_SETPIPE_SZ, static_cast<int>(kTunnelPipeBytes));
  return SplicePipe{std::move(ends->first), std::move(ends->second)};
}

// Only an empty pipe may be given back.
void give_back_pipe(SplicePipe pipe) {
  if (spare_pipes.size() < kSparePipesPerThread) spare_pipes.push_back(std::move(pipe));
}

// Moves up to `bytes` between two descriptors, at least one a pipe, without
// waiting: the count, 0 at end of input, or the errno (EAGAIN when nothing can move now).
Result<std::size_t, int> splice_some(int from, int to, std::size_t bytes) {
  for (;;) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno);
  }
}

// Empties `pipe` (holding `bytes`) into `to`, waiting whenever its send buffer is full.
awaitable<bool> drain_pipe(const SplicePipe& pipe, std::size_t bytes, tcp::socket& to) {
  while (bytes > 0) {
    auto moved = splice_some(pipe.read.get(), to.native_handle(), bytes);
    if (moved && *moved > 0) {
      bytes -= *moved;
      continue;
    }
    if (moved || moved.error() != EAGAIN) co_return false;
    auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
    if (ec) co_return false;
  }
  co_return true;
}

// One direction of a tunnel: it waits for the source to become readable, then
// moves bytes until a read would block, waiting for room in the destination as
// needed. At end of input the other side's writing half is shut down; a failure
// closes both connections, which ends the other direction.
awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
  bool failed = static_cast<bool>(ec);
  while (!failed) {
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
    if (wait_ec) break;
    auto pipe = take_pipe();
    if (!pipe) break;
    // A tunnel that never runs dry lets the others on this thread have a turn.
    std::size_t budget = kTunnelTurnBytes;
    for (;;) {
      // The pipe is empty here, so EAGAIN means the source has nothing more.
      auto moved = splice_some(from.native_handle(), pipe->write.get(), kTunnelPipeBytes);
      if (!moved) {
        failed = moved.error() != EAGAIN;
        if (!failed) give_back_pipe(std::move(*pipe));
        break;
      }
      if (*moved == 0) {
        give_back_pipe(std::move(*pipe));
        asio::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (!co_await drain_pipe(*pipe, *moved, to)) {
        failed = true;
        break;
      }
      if (*moved >= budget) {
        budget = kTunnelTurnBytes;
        co_await asio::post(ex, asio::use_awaitable);
      } else {
        budget -= *moved;
      }
    }
  }
  asio::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

awaitable<void> refuse(tcp::socket& client, ProxyReply reply) {
  co_await write_all_to(client, proxy_reply_bytes(reply));
  asio::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

awaitable<void> handle_proxy_connection(tcp::socket client, Allowlist allowlist, std::shared_ptr<EgressQueue> events) {
  ProxyRequestReader reader;
  std::optional<ProxyRequest> request;
  {
    std::array<char, kProxyBufferBytes> buffer;
    while (!request) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec == asio::error::eof) {
        request = reader.finish();
      } else if (ec) {
        request = ProxyRequest{};
      } else {
        request = reader.feed(std::string_view(buffer.data(), n));
      }
    }
  }

  ProxyVerdict verdict = judge_proxy_request(*request, allowlist);
  if (verdict.reply != ProxyReply::TunnelOpen) {
    co_await refuse(client, verdict.reply);
    if (verdict.event) send_egress_event(*events, std::move(*verdict.event));
    co_return;
  }

  auto upstream = co_await egress_connect_target(request->target.host, request->target.port);
  if (!upstream) {
    co_await refuse(client, ProxyReply::BadGateway);
    co_return;
  }
  if (!co_await write_all_to(client, proxy_reply_bytes(ProxyReply::TunnelOpen))) co_return;
  std::string early = reader.take_early_data();
  if (!early.empty() && !co_await write_all_to(*upstream, early)) co_return;
  early = std::string();

  using namespace asio::experimental::awaitable_operators;
  co_await (relay(client, *upstream) && relay(*upstream, client));
}

awaitable<void> run_proxy_listener(tcp::acceptor listener, Allowlist allowlist, std::shared_ptr<EgressQueue> events,
                                   asio::ip::address guest) {
  auto ex = co_await asio::this_coro::executor;
  auto limit = std::make_shared<TaskLimit>(ex, kMaxProxyConnections);
  for (;;) {
    if (!co_await limit->acquire()) co_return;
    TaskSlot slot(limit);
    auto strand = asio::make_strand(ex);
    auto [ec, client] = co_await listener.async_accept(strand, use_tuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (ec != asio::error::connection_aborted) co_await sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    asio::error_code peer_ec;
    auto peer = client.remote_endpoint(peer_ec);
    if (peer_ec || peer.address() != guest) continue;
    asio::co_spawn(strand,
                   [](tcp::socket client, Allowlist allowlist, std::shared_ptr<EgressQueue> events,
                      TaskSlot) -> awaitable<void> {
                     co_await handle_proxy_connection(std::move(client), std::move(allowlist), std::move(events));
                   }(std::move(client), allowlist, events, std::move(slot)),
                   asio::detached);
  }
}

}  // namespace retort
