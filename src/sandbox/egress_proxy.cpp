#include "sandbox/egress_proxy.hpp"

#include "base/text.hpp"

#include <asio/buffer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_out.hpp"
#include "base/unique_fd.hpp"
#include "core/target_user.hpp"
#include "base/task.hpp"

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
  if (!destination_allowed(allowlist, request.target.host, request.target.port)) {
    return {ProxyReply::Forbidden,
            EgressEvent{request.target.host, fmt::format("port {} not in allowlist", request.target.port),
                        protocol_for_port(request.target.port)}};
  }
  // Plain HTTP is never forwarded, even to an allowed host.
  if (request.kind == ProxyRequest::Kind::Absolute) return {ProxyReply::BadRequest, std::nullopt};
  return {ProxyReply::TunnelOpen, std::nullopt};
}

AddressFloor read_address_floor() {
  AddressFloor floor;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return floor;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      floor.host_addresses.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      floor.host_addresses.push_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return floor;
}

bool upstream_address_allowed(const asio::ip::address& address, const AddressFloor& floor) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return upstream_address_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), floor);
    }
    if (v6.is_loopback() || v6.is_link_local() || v6.is_unspecified() || v6.is_multicast()) return false;
  } else {
    const auto v4 = address.to_v4();
    const bool link_local = (v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
    if (v4.is_loopback() || link_local || v4.is_unspecified() || v4.is_multicast()) return false;
  }
  return std::find(floor.host_addresses.begin(), floor.host_addresses.end(), address) == floor.host_addresses.end();
}

awaitable<Result<tcp::socket>> egress_connect_target(std::string host, std::uint16_t port, const AddressFloor& floor,
                                                     std::vector<asio::ip::address>* refused) {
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
    if (!upstream_address_allowed(endpoint.address(), floor)) {
      if (refused) refused->push_back(endpoint.address());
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

bool is_address_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A cursor over the bytes of a ClientHello that never reads past its end.
struct HelloReader {
  std::string_view bytes;
  bool ok = true;

  std::uint32_t number(std::size_t width) {
    if (!ok || bytes.size() < width) {
      ok = false;
      return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    bytes.remove_prefix(width);
    return value;
  }
  std::string_view take(std::size_t n) {
    if (!ok || bytes.size() < n) {
      ok = false;
      return {};
    }
    std::string_view out = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return out;
  }
  // A field of `width` length bytes and what they count.
  HelloReader vector(std::size_t width) { return HelloReader{take(number(width)), ok}; }
};

constexpr std::size_t kTlsRecordHeader = 5;
constexpr std::size_t kMaxTlsRecord = kMaxTunnelStartBytes - kTlsRecordHeader;

struct ServerName {
  bool ok = false;                  // the hello could be read
  std::optional<std::string> name;  // its one host_name, when it has one
};

// The server name of a ClientHello handshake message (`hello`, its header included).
ServerName client_hello_server_name(std::string_view hello) {
  HelloReader r{hello};
  if (r.number(1) != 1) return {};  // ClientHello
  HelloReader body{r.take(r.number(3))};
  if (!r.ok) return {};
  body.take(2 + 32);  // version, random
  body.vector(1);     // session id
  body.vector(2);     // cipher suites
  body.vector(1);     // compression methods
  if (!body.ok) return {};
  if (body.bytes.empty()) return {true, std::nullopt};  // no extensions
  HelloReader extensions = body.vector(2);
  if (!body.ok) return {};
  ServerName out{true, std::nullopt};
  bool seen_sni = false;
  while (extensions.ok && !extensions.bytes.empty()) {
    const std::uint32_t type = extensions.number(2);
    HelloReader data = extensions.vector(2);
    if (!extensions.ok) return {};
    if (type != 0) continue;
    if (seen_sni) return {};
    seen_sni = true;
    HelloReader names = data.vector(2);
    while (names.ok && !names.bytes.empty()) {
      const std::uint32_t name_type = names.number(1);
      std::string_view name = names.vector(2).bytes;
      if (!names.ok) return {};
      if (name_type != 0) continue;
      if (out.name) return {};  // one host_name at most
      out.name = std::string(name);
    }
    if (!names.ok || !data.ok) return {};
  }
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port": the host part.
std::string_view authority_host(std::string_view authority) {
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  std::size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

bool same_host(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool is_token_start(std::string_view bytes) {
  for (char c : bytes) {
    if (c == ' ') return true;
    if (c < 'A' || c > 'Z') return false;
  }
  return true;  // all method letters so far
}

TunnelStartVerdict refuse_start(const ProxyTarget& target, EgressProtocol protocol, std::string reason) {
  return {TunnelStartVerdict::Kind::Refuse, EgressEvent{target.host, std::move(reason), protocol}};
}

TunnelStartVerdict judge_tls_start(std::string_view bytes, const ProxyTarget& target, bool ended) {
  using Kind = TunnelStartVerdict::Kind;
  const auto refused = [&](std::string reason) {
    return refuse_start(target, EgressProtocol::Https, std::move(reason));
  };
  if (bytes.size() < kTlsRecordHeader) {
    return ended ? refused("TLS record cut short") : TunnelStartVerdict{Kind::NeedMore, {}};
  }
  HelloReader header{bytes.substr(0, kTlsRecordHeader)};
  header.number(1);
  const std::uint32_t major = header.number(1);
  header.number(1);
  const std::uint32_t length = header.number(2);
  if (major != 3 || length == 0 || length > kMaxTlsRecord) return refused("not a TLS ClientHello record");
  if (bytes.size() < kTlsRecordHeader + length) {
    return ended ? refused("TLS record cut short") : TunnelStartVerdict{Kind::NeedMore, {}};
  }
  // The whole ClientHello must sit in this first record.
  auto server = client_hello_server_name(bytes.substr(kTlsRecordHeader, length));
  if (!server.ok) return refused("TLS ClientHello not readable in its first record");
  if (!server.name) {
    if (is_address_literal(target.host)) return {Kind::Pass, {}};
    return refused("TLS ClientHello names no server");
  }
  if (!same_host(*server.name, target.host)) {
    return refused(fmt::format("TLS server name {} is not the tunnel's host", json_quote(utf8_lossy(*server.name))));
  }
  return {Kind::Pass, {}};
}

TunnelStartVerdict judge_http_start(std::string_view bytes, const ProxyTarget& target, bool ended) {
  using Kind = TunnelStartVerdict::Kind;
  const auto refused = [&](std::string reason) {
    return refuse_start(target, EgressProtocol::Http, std::move(reason));
  };
  std::size_t head_end = bytes.find("\r\n\r\n");
  std::size_t bare_end = bytes.find("\n\n");
  if (head_end == std::string_view::npos || (bare_end != std::string_view::npos && bare_end < head_end)) {
    head_end = bare_end;
  }
  if (head_end == std::string_view::npos) {
    if (ended || bytes.size() >= kMaxTunnelStartBytes) return refused("HTTP request head not whole");
    return {Kind::NeedMore, {}};
  }
  std::string_view head = bytes.substr(0, head_end);
  std::size_t line_end = head.find('\n');
  std::string_view request_line = head.substr(0, line_end);
  if (request_line.ends_with('\r')) request_line.remove_suffix(1);
  std::optional<std::string_view> host;
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 1;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || ascii_lower(line.substr(0, colon)) != "host") continue;
    if (host) return refused("HTTP request with more than one Host");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    host = value;
  }
  if (!host) return refused("HTTP request without Host");
  if (!same_host(authority_host(*host), target.host)) {
    return refused(fmt::format("HTTP Host {} is not the tunnel's host", json_quote(utf8_lossy(*host))));
  }
  // An absolute target names the site a server picks over its Host.
  if (auto absolute = parse_absolute_target(request_line); absolute && !same_host(absolute->host, target.host)) {
    return refused(fmt::format("HTTP target host {} is not the tunnel's host", json_quote(utf8_lossy(absolute->host))));
  }
  return {Kind::Pass, {}};
}

}  // namespace

TunnelStartVerdict judge_tunnel_start(std::string_view bytes, const ProxyTarget& target, bool ended) {
  using Kind = TunnelStartVerdict::Kind;
  if (bytes.empty()) return {ended ? Kind::Pass : Kind::NeedMore, {}};
  if (bytes.front() == '\x16') return judge_tls_start(bytes, target, ended);
  if (is_token_start(bytes.substr(0, 24))) {
    if (bytes.find(' ') == std::string_view::npos && !ended && bytes.size() < 24) return {Kind::NeedMore, {}};
    if (bytes.find(' ') != std::string_view::npos && bytes.find(' ') < 24) return judge_http_start(bytes, target, ended);
  }
  return {Kind::Pass, {}};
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
//
// A pipe's pages are charged to no one's limit when root holds it, and a
// direction whose far end stops reading keeps its pipe full: so only a few
// directions at a time get a large pipe, the others a small one.
struct SplicePipe {
  UniqueFd read;
  UniqueFd write;
  std::size_t capacity = 0;
  bool large = false;
  bool lent = false;  // counts against kLargeTunnelPipes: a large pipe in use
  SplicePipe() = default;
  SplicePipe(SplicePipe&&) noexcept;
  SplicePipe& operator=(SplicePipe&&) = delete;
  ~SplicePipe();
};

std::atomic<std::size_t> large_pipes_lent{0};
std::atomic<std::size_t> pipe_bytes_held{0};

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read(std::move(other.read)), write(std::move(other.write)), capacity(other.capacity), large(other.large),
      lent(other.lent) {
  other.capacity = 0;
  other.lent = false;
}

SplicePipe::~SplicePipe() {
  pipe_bytes_held -= capacity;
  if (lent) --large_pipes_lent;
}

// Drained pipes kept for reuse on each worker thread; an empty pipe holds no pages.
constexpr std::size_t kSpareSmallPipesPerThread = 8;
constexpr std::size_t kSpareLargePipesPerThread = 2;
thread_local std::vector<SplicePipe> spare_large_pipes;
thread_local std::vector<SplicePipe> spare_small_pipes;

bool lend_large_pipe() {
  std::size_t lent = large_pipes_lent.load();
  while (lent < kLargeTunnelPipes) {
    if (large_pipes_lent.compare_exchange_weak(lent, lent + 1)) return true;
  }
  return false;
}

SplicePipe pop_spare(std::vector<SplicePipe>& spares) {
  SplicePipe pipe = std::move(spares.back());
  spares.pop_back();
  return pipe;
}

Result<SplicePipe> take_pipe() {
  const bool large = lend_large_pipe();
  if (large && !spare_large_pipes.empty()) {
    SplicePipe pipe = pop_spare(spare_large_pipes);
    pipe.lent = true;
    return pipe;
  }
  if (!large && !spare_small_pipes.empty()) return pop_spare(spare_small_pipes);
  SplicePipe pipe;
  pipe.lent = large;  // from here on the destructor gives the loan back
  auto ends = make_pipe();
  if (!ends) return fail(std::move(ends).error());
  pipe.read = std::move(ends->first);
  pipe.write = std::move(ends->second);
  // A larger pipe moves more per system call; any size still works.
  ::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(large ? kTunnelPipeBytes : kSmallTunnelPipeBytes));
  const int size = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  pipe.capacity = size > 0 ? static_cast<std::size_t>(size) : kSmallTunnelPipeBytes;
  pipe.large = large;
  pipe_bytes_held += pipe.capacity;
  return pipe;
}

}  // namespace

std::size_t tunnel_pipe_bytes_held() { return pipe_bytes_held.load(); }

namespace {

// Only an empty pipe may be given back; a large one stops counting as lent.
void give_back_pipe(SplicePipe pipe) {
  if (pipe.lent) {
    --large_pipes_lent;
    pipe.lent = false;
  }
  auto& spares = pipe.large ? spare_large_pipes : spare_small_pipes;
  if (spares.size() < (pipe.large ? kSpareLargePipesPerThread : kSpareSmallPipesPerThread)) {
    spares.push_back(std::move(pipe));
  }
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
      auto moved = splice_some(from.native_handle(), pipe->write.get(), pipe->capacity);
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

void close_both(tcp::socket& a, tcp::socket& b) {
  asio::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// The client's side of a tunnel: its first bytes are read and judged before
// any of them reaches the upstream, then it is relayed as it comes. The
// upstream's side runs meanwhile, for protocols whose server speaks first.
awaitable<void> relay_checked(tcp::socket& client, tcp::socket& upstream, std::string start, ProxyTarget target,
                              std::shared_ptr<EgressQueue> events) {
  using Kind = TunnelStartVerdict::Kind;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::array<char, kProxyBufferBytes> buffer;
  bool ended = false;
  TunnelStartVerdict verdict = judge_tunnel_start(start, target, ended);
  while (verdict.kind == Kind::NeedMore) {
    // An idle tunnel may wait for its first byte as long as it likes; once a
    // head has begun, it must be whole in time.
    if (!deadline && !start.empty()) deadline = std::chrono::steady_clock::now() + kTunnelStartLimit;
    std::size_t room = std::min(buffer.size(), kMaxTunnelStartBytes - std::min(start.size(), kMaxTunnelStartBytes));
    auto read = client.async_read_some(asio::buffer(buffer.data(), std::max<std::size_t>(room, 1)), use_tuple);
    std::optional<std::tuple<asio::error_code, std::size_t>> got;
    if (deadline) {
      got = co_await within(*deadline - std::chrono::steady_clock::now(), std::move(read));
    } else {
      got = co_await std::move(read);
    }
    if (!got) {
      verdict = refuse_start(target, protocol_for_port(target.port), "tunnel's first request not whole in time");
      break;
    }
    auto [ec, n] = *got;
    if (ec == asio::error::eof) {
      ended = true;
    } else if (ec) {
      close_both(client, upstream);
      co_return;
    }
    start.append(buffer.data(), n);
    verdict = judge_tunnel_start(start, target, ended || start.size() >= kMaxTunnelStartBytes);
  }
  if (verdict.kind == Kind::Refuse) {
    if (verdict.event) send_egress_event(*events, std::move(*verdict.event));
    close_both(client, upstream);
    co_return;
  }
  if (!start.empty() && !co_await write_all_to(upstream, start)) {
    close_both(client, upstream);
    co_return;
  }
  start = std::string();
  if (ended) {
    asio::error_code ignored;
    upstream.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  co_await relay(client, upstream);
}

}  // namespace

awaitable<void> handle_proxy_connection(tcp::socket client, Allowlist allowlist, std::shared_ptr<EgressQueue> events,
                                        AddressFloor floor) {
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

  std::vector<asio::ip::address> refused;
  auto upstream = co_await egress_connect_target(request->target.host, request->target.port, floor, &refused);
  for (const auto& address : refused) {
    send_egress_event(*events, EgressEvent{request->target.host,
                                           fmt::format("resolves to refused address {}", address.to_string()),
                                           protocol_for_port(request->target.port)});
  }
  if (!upstream) {
    co_await refuse(client, refused.empty() ? ProxyReply::BadGateway : ProxyReply::Forbidden);
    co_return;
  }
  if (!co_await write_all_to(client, proxy_reply_bytes(ProxyReply::TunnelOpen))) co_return;

  using namespace asio::experimental::awaitable_operators;
  auto both_ways = on_one_strand(relay_checked(client, *upstream, reader.take_early_data(), request->target, events) &&
                                 relay(*upstream, client));
  co_await std::move(both_ways);
}

awaitable<void> run_proxy_listener(tcp::acceptor listener, Allowlist allowlist, std::shared_ptr<EgressQueue> events,
                                   asio::ip::address guest, AddressFloor floor) {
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
                      AddressFloor floor, TaskSlot) -> awaitable<void> {
                     co_await handle_proxy_connection(std::move(client), std::move(allowlist), std::move(events),
                                                      std::move(floor));
                   }(std::move(client), allowlist, events, floor, std::move(slot)),
                   asio::detached);
  }
}

}  // namespace retort
