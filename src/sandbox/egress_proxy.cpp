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
  if (ascii_lower(line->target.substr(0, 8)) == "https://") {
    rest = line->target.substr(8);
    default_port = 443;
  } else if (ascii_lower(line->target.substr(0, 7)) == "http://") {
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

// A character of an HTTP token (a method, a field name).
bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

// What a refusal shows of the guest's bytes: their start, quoted.
std::string quoted_start(std::string_view bytes, std::size_t n = 16) {
  return json_quote(utf8_lossy(bytes.substr(0, n)));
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

// What the server's first bytes in a TLS tunnel are: not yet known, a
// HelloRetryRequest, or anything else.
enum class ServerStart { NeedMore, Retry, Other };

// The size of the TLS record `bytes` begins with, its header included (0
// while the header is not whole).
std::size_t tls_record_bytes(std::string_view bytes);

// What the server's first bytes `bytes` are (`ended`: it will send no more).
ServerStart judge_server_start(std::string_view bytes, bool ended);

// Judges what the client sends after a HelloRetryRequest: at most one
// change_cipher_spec record, then a ClientHello that names the tunnel's host
// as its first did.
TunnelStartVerdict judge_retried_hello(std::string_view bytes, const ProxyTarget& target, bool ended);

struct HeadVerdict {
  std::optional<std::string> refusal;
  bool chunked = false;
  std::uint64_t length = 0;  // of the body, when not chunked
};

// A field value: visible characters, blanks and bytes above 0x7F, nothing else.
bool is_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// A header line "name: value": the name lowered and the value without its
// surrounding blanks; nullopt when it is not one.
std::optional<std::pair<std::string, std::string_view>> field_line(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  if (!is_field_value(value)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::pair{ascii_lower(line.substr(0, colon)), value};
}

// The authority of an absolute target in any scheme ("scheme://authority..."),
// which servers take over the Host header; nullopt when the target is not one.
std::optional<std::string_view> absolute_target_authority(std::string_view target) {
  std::size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (!std::all_of(scheme.begin(), scheme.end(), scheme_char) || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

struct RequestLineParts {
  std::string_view method, target, version;
};

// "method target version", split at its two spaces (none, one: empty parts).
RequestLineParts request_line_parts(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return {line.substr(0, first), {}, {}};
  return {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

// An HTTP/1.0 or 1.1 request line: a token method, a target of visible
// characters, single spaces between.
bool is_request_line(std::string_view line) {
  const RequestLineParts parts = request_line_parts(line);
  const bool visible_target = !parts.target.empty() && std::all_of(parts.target.begin(), parts.target.end(),
                                                                   [](char c) { return c > ' ' && c < '\x7F'; });
  return is_token(parts.method) && visible_target && (parts.version == "HTTP/1.1" || parts.version == "HTTP/1.0");
}

// Judges one whole request head (its blank line included).
HeadVerdict judge_request_head(std::string_view head, const ProxyTarget& target) {
  HeadVerdict out;
  const auto refused = [&](std::string reason) {
    out.refusal = std::move(reason);
    return out;
  };
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t lf = head.find('\n', at);
    std::string_view line = head.substr(at, lf - at);
    at = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return refused("HTTP request with a bare carriage return");
    lines.push_back(line);
  }
  lines.pop_back();  // the blank line

  // The request line was found well-formed as it came.
  const RequestLineParts request = request_line_parts(lines.front());
  const std::string_view request_target = request.target, version = request.version;

  std::optional<std::string_view> host, length, coding, upgrade;
  bool two_lengths = false, two_codings = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with(' ') || lines[i].starts_with('\t')) return refused("HTTP request with a folded header line");
    auto field = field_line(lines[i]);
    if (!field) return refused("HTTP request with a malformed header line " + quoted_start(lines[i], 64));
    const auto& [name, value] = *field;
    if (name == "host") {
      if (host) return refused("HTTP request with more than one Host");
      host = value;
    } else if (name == "content-length") {
      two_lengths = two_lengths || length.has_value();
      length = value;
    } else if (name == "transfer-encoding") {
      two_codings = two_codings || coding.has_value();
      coding = value;
    } else if (name == "upgrade") {
      upgrade = value;
    }
  }
  if (!host) return refused("HTTP request without Host");
  // Userinfo ("name@") has no place in an http(s) authority, and servers
  // differ on where its host begins: an RFC 3986 reader takes what follows
  // the last "@", a lenient one what precedes the last ":".
  if (host->find('@') != std::string_view::npos) {
    return refused(fmt::format("HTTP Host {} carries userinfo", json_quote(utf8_lossy(*host))));
  }
  if (!same_host(authority_host(*host), target.host)) {
    return refused(fmt::format("HTTP Host {} is not the tunnel's host", json_quote(utf8_lossy(*host))));
  }
  if (!request_target.starts_with('/') && request_target != "*") {
    auto authority = absolute_target_authority(request_target);
    if (!authority) {
      return refused("HTTP request target " + quoted_start(request_target, 64) + " is neither a path nor a URL");
    }
    if (authority->find('@') != std::string_view::npos) {
      return refused(
          fmt::format("HTTP target authority {} carries userinfo", json_quote(utf8_lossy(*authority))));
    }
    const std::string_view absolute = authority_host(*authority);
    if (!same_host(absolute, target.host)) {
      return refused(fmt::format("HTTP target host {} is not the tunnel's host", json_quote(utf8_lossy(absolute))));
    }
  }
  // After an upgrade the connection carries another protocol, in which no
  // request could be told apart.
  if (upgrade) return refused(fmt::format("HTTP Upgrade refused ({})", json_quote(utf8_lossy(*upgrade))));
  // Where the body ends must be plain, or the server could read a request
  // of its own where the proxy saw body bytes.
  if (length && coding) return refused("HTTP request with both Content-Length and Transfer-Encoding");
  if (coding) {
    if (two_codings || ascii_lower(*coding) != "chunked" || version != "HTTP/1.1") {
      return refused(fmt::format("HTTP request with a transfer coding other than chunked ({})",
                                 json_quote(utf8_lossy(*coding))));
    }
    out.chunked = true;
  }
  if (length) {
    const bool digits = !length->empty() && length->size() <= 18 &&
                        std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (two_lengths || !digits) {
      return refused(fmt::format("HTTP request with a Content-Length of {}", json_quote(utf8_lossy(*length))));
    }
    out.length = std::stoull(std::string(*length));
  }
  return out;
}

// Chunk sizes beyond this are refused; no server takes them either.
constexpr std::size_t kMaxChunkSizeDigits = 15;
constexpr std::size_t kMaxChunkLineBytes = 1024;

}  // namespace

namespace {

std::size_t tls_record_bytes(std::string_view bytes) {
  if (bytes.size() < kTlsRecordHeader) return 0;
  return kTlsRecordHeader + (static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 8) +
         static_cast<unsigned char>(bytes[4]);
}

ServerStart judge_server_start(std::string_view bytes, bool ended) {
  // A ServerHello's type, length, version and random: what tells a retry.
  constexpr std::size_t kHelloStart = 4 + 2 + 32;
  // The random of every HelloRetryRequest: SHA-256 of "HelloRetryRequest".
  static constexpr unsigned char kRetryRandom[32] = {
      0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
      0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  // The handshake bytes so far, which may be split over records.
  std::string handshake;
  std::string_view rest = bytes;
  while (handshake.size() < kHelloStart && rest.size() >= kTlsRecordHeader) {
    const std::size_t length = tls_record_bytes(rest) - kTlsRecordHeader;
    if (rest[0] != '\x16' || length == 0) return ServerStart::Other;
    const std::string_view payload = rest.substr(kTlsRecordHeader, length);
    handshake.append(payload);
    rest.remove_prefix(kTlsRecordHeader + payload.size());
  }
  if (handshake.size() < kHelloStart) {
    return ended || bytes.size() >= kMaxTunnelStartBytes ? ServerStart::Other : ServerStart::NeedMore;
  }
  const bool retry = handshake[0] == '\x02' &&
                     std::memcmp(handshake.data() + 6, kRetryRandom, sizeof kRetryRandom) == 0;
  return retry ? ServerStart::Retry : ServerStart::Other;
}

TunnelStartVerdict judge_retried_hello(std::string_view bytes, const ProxyTarget& target, bool ended) {
  using Kind = TunnelStartVerdict::Kind;
  // A client in middlebox compatibility mode sends one change_cipher_spec
  // record first; the server skips it.
  static constexpr std::string_view kChangeCipherSpec("\x14\x03\x03\x00\x01\x01", 6);
  if (bytes.starts_with(kChangeCipherSpec)) {
    bytes.remove_prefix(kChangeCipherSpec.size());
  } else if (!ended && kChangeCipherSpec.starts_with(bytes)) {
    return {Kind::NeedMore, {}};
  }
  // A client that gives up sends nothing more: nothing to judge.
  if (bytes.empty()) return {ended ? Kind::Pass : Kind::NeedMore, {}};
  if (bytes.front() != '\x16') {
    return refuse_start(target, EgressProtocol::Https,
                        "after a HelloRetryRequest, not a TLS ClientHello: " + quoted_start(bytes));
  }
  TunnelStartVerdict verdict = judge_tls_start(bytes, target, ended);
  if (verdict.event) verdict.event->reason = "after a HelloRetryRequest, " + verdict.event->reason;
  return verdict;
}

}  // namespace

TunnelStartVerdict judge_tunnel_start(std::string_view bytes, const ProxyTarget& target, bool ended) {
  using Kind = TunnelStartVerdict::Kind;
  if (bytes.empty()) return {ended ? Kind::Pass : Kind::NeedMore, {}};
  const char first = bytes.front();
  if (first == '\x16') return judge_tls_start(bytes, target, ended);
  if (first == '\r' || first == '\n' || is_tchar(first)) return {Kind::Http, {}};
  static constexpr std::string_view kRecordNames[] = {"change_cipher_spec", "alert", "", "application_data",
                                                      "heartbeat"};
  if (first >= '\x14' && first <= '\x18') {
    return refuse_start(target, EgressProtocol::Https,
                        fmt::format("TLS {} record before the ClientHello", kRecordNames[first - '\x14']));
  }
  return refuse_start(target, protocol_for_port(target.port),
                      "neither an HTTP request nor a TLS ClientHello: " + quoted_start(bytes));
}

void TunnelRequestJudge::refuse(Step& step, std::string reason) {
  stage_ = Stage::Refused;
  head_.clear();
  step.refusal = EgressEvent{target_.host, std::move(reason), EgressProtocol::Http};
}

void TunnelRequestJudge::take_head(std::string_view& bytes, Step& step) {
  if (head_.empty()) {
    // Servers skip blank lines before a request line; so does the judge, and
    // they do not go on.
    while (!bytes.empty() && (bytes.front() == '\r' || bytes.front() == '\n')) bytes.remove_prefix(1);
    if (bytes.empty()) return;
  }
  head_.append(bytes);
  for (;;) {
    const std::size_t lf = head_.find('\n', scanned_);
    if (lf == std::string::npos) {
      scanned_ = head_.size();
      break;
    }
    scanned_ = lf + 1;
    std::string_view line = std::string_view(head_).substr(line_start_, lf - line_start_);
    // What is not a request line is refused as soon as it is whole: another
    // protocol may never send the blank line that would end a head.
    if (line_start_ == 0) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!is_request_line(line)) return refuse(step, "not an HTTP/1 request line: " + quoted_start(line, 64));
    }
    line_start_ = scanned_;
    if (!line.empty() && line != "\r") continue;
    // The head is whole; what follows it is the client's next bytes.
    bytes = bytes.substr(bytes.size() - (head_.size() - scanned_));
    head_.resize(scanned_);
    HeadVerdict verdict = judge_request_head(head_, target_);
    if (verdict.refusal) return refuse(step, std::move(*verdict.refusal));
    step.forward += head_;
    head_.clear();
    scanned_ = line_start_ = 0;
    left_ = verdict.length;
    stage_ = verdict.chunked ? Stage::ChunkLine : left_ > 0 ? Stage::Body : Stage::Head;
    return;
  }
  bytes = {};
  if (head_.size() > kMaxTunnelStartBytes) refuse(step, "HTTP request head not whole");
}

void TunnelRequestJudge::take_line(std::string_view& bytes, Step& step) {
  const std::size_t lf = bytes.find('\n');
  const std::size_t taken = lf == std::string_view::npos ? bytes.size() : lf + 1;
  head_.append(bytes.substr(0, taken));
  bytes.remove_prefix(taken);
  const std::size_t limit = stage_ == Stage::Trailers ? kMaxTunnelStartBytes - trailer_bytes_ : kMaxChunkLineBytes;
  if (head_.size() > limit) return refuse(step, "HTTP chunked body malformed");
  if (lf == std::string_view::npos) return;
  std::string_view line = head_;
  if (!line.ends_with("\r\n")) return refuse(step, "HTTP chunked body malformed");
  line.remove_suffix(2);
  switch (stage_) {
    case Stage::ChunkLine: {
      std::size_t digits = 0;
      while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
      const std::string_view extension = line.substr(digits);
      if (digits == 0 || digits > kMaxChunkSizeDigits || (!extension.empty() && extension.front() != ';') ||
          !is_field_value(extension)) {
        return refuse(step, "HTTP chunked body malformed");
      }
      left_ = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
      stage_ = left_ > 0 ? Stage::ChunkData : Stage::Trailers;
      trailer_bytes_ = 0;
      break;
    }
    case Stage::ChunkDataEnd:
      if (!line.empty()) return refuse(step, "HTTP chunked body malformed");
      stage_ = Stage::ChunkLine;
      break;
    default:  // Trailers
      if (line.empty()) {
        stage_ = Stage::Head;
      } else if (!field_line(line)) {
        return refuse(step, "HTTP chunked body malformed");
      }
      trailer_bytes_ += head_.size();
      break;
  }
  step.forward += head_;
  head_.clear();
}

TunnelRequestJudge::Step TunnelRequestJudge::feed(std::string_view bytes, bool ended) {
  Step step;
  while (!bytes.empty() && stage_ != Stage::Refused) {
    switch (stage_) {
      case Stage::Head:
        take_head(bytes, step);
        break;
      case Stage::Body:
      case Stage::ChunkData: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        step.forward.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) stage_ = stage_ == Stage::Body ? Stage::Head : Stage::ChunkDataEnd;
        break;
      }
      default:
        take_line(bytes, step);
        break;
    }
  }
  // A body cut short goes on as far as it came: the server sees its end.
  if (ended && head_begun()) refuse(step, "HTTP request head not whole");
  return step;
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

using SteadyTime = std::chrono::steady_clock::time_point;
using ReadResult = std::tuple<asio::error_code, std::size_t>;

// Reads what the client sends next, waiting until `deadline` at most when one
// is set: nullopt when it passes first.
awaitable<std::optional<ReadResult>> read_before(tcp::socket& client, asio::mutable_buffer buffer,
                                                 std::optional<SteadyTime> deadline) {
  auto read = client.async_read_some(buffer, use_tuple);
  if (!deadline) {
    ReadResult got = co_await std::move(read);
    co_return got;
  }
  auto got = co_await within(*deadline - std::chrono::steady_clock::now(), std::move(read));
  co_return got;
}

// Not in the coroutine below: no braced list there (see docs/STYLE.md).
TunnelRequestJudge::Step head_too_slow(const ProxyTarget& target) {
  return {{}, EgressEvent{target.host, "HTTP request head not whole in time", EgressProtocol::Http}};
}

// The client's side of a plain-HTTP tunnel, from its first bytes `start`: each
// request head is judged before it goes on. After a refusal the requests
// judged before it still get their answers, but nothing more of the client's
// goes on.
awaitable<void> relay_requests(tcp::socket& client, tcp::socket& upstream, std::string start, bool ended,
                               ProxyTarget target, std::shared_ptr<EgressQueue> events) {
  TunnelRequestJudge judge(target);
  TunnelRequestJudge::Step step = judge.feed(start, ended);
  start = std::string();
  std::array<char, kProxyBufferBytes> buffer;
  std::optional<SteadyTime> deadline;
  bool forwarded = false;
  for (;;) {
    if (!step.forward.empty()) {
      if (!co_await write_all_to(upstream, step.forward)) break;
      forwarded = true;
    }
    if (step.refusal) {
      send_egress_event(*events, std::move(*step.refusal));
      if (!forwarded) break;
      ended = true;
    }
    if (ended) {
      asio::error_code ignored;
      upstream.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // A kept-alive tunnel may wait for its next request as long as it likes;
    // once a head has begun, it must be whole in time.
    if (!judge.head_begun()) {
      deadline.reset();
    } else if (!deadline) {
      deadline = std::chrono::steady_clock::now() + kTunnelStartLimit;
    }
    auto got = co_await read_before(client, asio::buffer(buffer), deadline);
    if (!got) {
      step = head_too_slow(target);
      continue;
    }
    auto [ec, n] = *got;
    if (ec && ec != asio::error::eof) break;
    ended = ec == asio::error::eof;
    step = judge.feed(std::string_view(buffer.data(), n), ended);
  }
  close_both(client, upstream);
}

// Reads what the client sends after `bytes` until `judge` decides; once a
// record or request has begun, it must be whole within kTunnelStartLimit.
// A failed read ends in a refusal without an event.
using StartJudge = TunnelStartVerdict (*)(std::string_view, const ProxyTarget&, bool);
awaitable<TunnelStartVerdict> read_until_judged(tcp::socket& client, std::string& bytes, bool& ended,
                                                const ProxyTarget& target, StartJudge judge) {
  using Kind = TunnelStartVerdict::Kind;
  std::optional<SteadyTime> deadline;
  std::array<char, kProxyBufferBytes> buffer;
  TunnelStartVerdict verdict = judge(bytes, target, ended);
  while (verdict.kind == Kind::NeedMore) {
    // An idle tunnel may wait for its first byte as long as it likes.
    if (!deadline && !bytes.empty()) deadline = std::chrono::steady_clock::now() + kTunnelStartLimit;
    std::size_t room = std::min(buffer.size(), kMaxTunnelStartBytes - std::min(bytes.size(), kMaxTunnelStartBytes));
    auto got = co_await read_before(client, asio::buffer(buffer.data(), std::max<std::size_t>(room, 1)), deadline);
    if (!got) {
      verdict = refuse_start(target, protocol_for_port(target.port), "tunnel's first request not whole in time");
      break;
    }
    auto [ec, n] = *got;
    if (ec == asio::error::eof) {
      ended = true;
    } else if (ec) {
      verdict = TunnelStartVerdict{Kind::Refuse, std::nullopt};
      break;
    }
    bytes.append(buffer.data(), n);
    verdict = judge(bytes, target, ended || bytes.size() >= kMaxTunnelStartBytes);
  }
  co_return verdict;
}

// After the client's first ClientHello has gone on: reads the server's answer
// up to what tells a HelloRetryRequest and passes it on. Nothing of the
// client's goes on meanwhile, so a second ClientHello is judged before the
// server reads it. False when the tunnel failed.
awaitable<bool> pass_server_start(tcp::socket& upstream, tcp::socket& client, ServerStart& start) {
  std::string answer;
  std::array<char, kProxyBufferBytes> buffer;
  start = ServerStart::NeedMore;
  while (start == ServerStart::NeedMore) {
    auto [ec, n] = co_await upstream.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec && ec != asio::error::eof) co_return false;
    answer.append(buffer.data(), n);
    start = judge_server_start(answer, static_cast<bool>(ec));
  }
  co_return co_await write_all_to(client, answer);
}

// The client's side of a tunnel: its first bytes are read and judged before
// any of them reaches the upstream; a TLS session is then relayed as it comes,
// once its ClientHello (and the one after a HelloRetryRequest) has been
// judged, plain HTTP request by request. The upstream's side is relayed once
// the client's first bytes have been judged.
awaitable<void> relay_checked(tcp::socket& client, tcp::socket& upstream, std::string start, ProxyTarget target,
                              std::shared_ptr<EgressQueue> events) {
  using Kind = TunnelStartVerdict::Kind;
  using namespace asio::experimental::awaitable_operators;
  bool ended = false;
  TunnelStartVerdict verdict = co_await read_until_judged(client, start, ended, target, judge_tunnel_start);
  if (verdict.kind == Kind::Http) {
    auto both_ways = on_one_strand(relay_requests(client, upstream, std::move(start), ended, target, events) &&
                                   relay(upstream, client));
    co_await std::move(both_ways);
    co_return;
  }
  if (verdict.kind == Kind::Pass && !start.empty()) {
    // Only the hello goes on: what follows it may be a second hello, which
    // the server reads only after a HelloRetryRequest.
    std::string rest = start.substr(tls_record_bytes(start));
    start.resize(tls_record_bytes(start));
    ServerStart answer = ServerStart::Other;
    if (!co_await write_all_to(upstream, start) || !co_await pass_server_start(upstream, client, answer)) {
      close_both(client, upstream);
      co_return;
    }
    if (answer == ServerStart::Retry) {
      verdict = co_await read_until_judged(client, rest, ended, target, judge_retried_hello);
    }
    start = std::move(rest);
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
    co_await relay(upstream, client);
    co_return;
  }
  auto both_ways = on_one_strand(relay(client, upstream) && relay(upstream, client));
  co_await std::move(both_ways);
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

  auto checked = relay_checked(client, *upstream, reader.take_early_data(), request->target, std::move(events));
  co_await std::move(checked);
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
