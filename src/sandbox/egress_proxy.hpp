// The HTTP CONNECT egress proxy: the guest's only road out over TCP. It opens
// tunnels to hosts on the run's allow-list, on the ports their entries allow,
// and refuses everything else; plain HTTP is never forwarded. Since one front
// end often serves many sites, what a tunnel carries must name the host it was
// opened for: it starts either with a TLS ClientHello whose server name is that
// host, after which the session is the client's and the server's alone (but
// for the second ClientHello a HelloRetryRequest asks for, which is judged as
// the first), or with plain HTTP/1 requests, each of which names that host
// (Host and any absolute target, neither with userinfo) and is judged before
// it goes on. Anything else is refused.
// Refused destinations go to the egress queue. Nothing here writes to standard
// output or standard error.
//
// The request reader and the verdict are synchronous (bytes in, values out);
// the coroutines below do the socket work around them. Every byte a connection
// sends comes from the guest and is hostile: lines, header counts and the number
// of connections served at once are bounded, and a connection whose peer is not
// the run's guest is closed unanswered.
//
// Threading: each connection runs on a strand of its own; the listener and the
// connections share only the egress queue and the connection limit.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "sandbox/egress.hpp"

namespace retort {

// The request reader's buffer.
inline constexpr std::size_t kProxyBufferBytes = 8192;
// The pipe a tunnel direction moves its bytes through, held only while they
// flow. A process has kLargeTunnelPipes large pipes to lend; other directions
// make do with small ones, so tunnels whose far end never reads pin at most
// kLargeTunnelPipes * kTunnelPipeBytes + 2 * kMaxProxyConnections * kSmallTunnelPipeBytes.
inline constexpr std::size_t kTunnelPipeBytes = 1024 * 1024;
inline constexpr std::size_t kSmallTunnelPipeBytes = 16 * 1024;
inline constexpr std::size_t kLargeTunnelPipes = 8;
// A tunnel's first TLS record or HTTP request head may hold this many bytes,
// and must arrive whole within kTunnelStartLimit of its first byte.
inline constexpr std::size_t kMaxTunnelStartBytes = 16 * 1024 + 5;
inline constexpr std::chrono::seconds kTunnelStartLimit{10};
// A tunnel direction yields its thread after moving this much without a pause.
inline constexpr std::size_t kTunnelTurnBytes = 4 * 1024 * 1024;
// A request or header line may hold this many bytes before its line end.
inline constexpr std::size_t kMaxProxyLineBytes = 8192;
inline constexpr int kMaxProxyHeaderLines = 100;
// Connections of one run served at once; more wait in the listen queue.
inline constexpr std::size_t kMaxProxyConnections = 256;

enum class ProxyReply { TunnelOpen, BadRequest, Forbidden, BadGateway };

// The whole reply, sent as it is ("HTTP/1.1 200 Connection Established\r\n\r\n", ...).
std::string_view proxy_reply_bytes(ProxyReply reply);

struct ProxyTarget {
  std::string host;  // as the client wrote it
  std::uint16_t port = 0;
  bool operator==(const ProxyTarget&) const = default;
};

// What a refused destination counts as: 80 "http", 443 "https", else "raw_tcp".
EgressProtocol protocol_for_port(std::uint16_t port);

// The destination of a request line whose target is an absolute "http://" or
// "https://" URL (schemes compared without regard to case, as servers read
// them). A port that is not a number keeps the scheme's default.
std::optional<ProxyTarget> parse_absolute_target(std::string_view request_line);

struct ProxyRequest {
  enum class Kind {
    Malformed,  // answered with 400
    Connect,    // a CONNECT whose header block has been read
    Absolute,   // any other method with an absolute http(s) target
  };
  Kind kind = Kind::Malformed;
  ProxyTarget target;
  bool operator==(const ProxyRequest&) const = default;
};

// Reads one proxy request from what a client sends: the request line and, for
// CONNECT, the header lines up to the blank line (not examined). Memory stays
// bounded by the line limit whatever the client sends.
class ProxyRequestReader {
 public:
  // Takes the next bytes received; the request once it is decided. Not to be
  // called again after that.
  std::optional<ProxyRequest> feed(std::string_view bytes);
  // The client's sending side has ended: the request as far as it goes.
  ProxyRequest finish();
  // After a CONNECT: what the client sent after the blank line ending its headers.
  std::string take_early_data() { return std::move(pending_); }

 private:
  std::optional<ProxyRequest> take_line(std::string_view line);

  enum class Stage { RequestLine, Headers };
  Stage stage_ = Stage::RequestLine;
  ProxyRequest connect_;  // the CONNECT target while its headers are read
  int header_lines_ = 0;
  std::string pending_;   // bytes of the line not yet ended
  std::size_t scanned_ = 0;
};

// What to answer: `reply` TunnelOpen means "connect to the request's target";
// a Forbidden reply carries the refusal to report.
struct ProxyVerdict {
  ProxyReply reply = ProxyReply::BadRequest;
  std::optional<EgressEvent> event;
};
ProxyVerdict judge_proxy_request(const ProxyRequest& request, const Allowlist& allowlist);

// The addresses of the host itself that no tunnel may reach, beyond the fixed
// ranges: every address of every interface when the run started (the runs'
// TAP addresses are link-local and refused as such).
struct AddressFloor {
  std::vector<asio::ip::address> host_addresses;
};

// The addresses of the host's interfaces now.
AddressFloor read_address_floor();

// Whether a guest may be tunnelled to `address`: never to loopback, link-local
// (the cloud metadata service and every run's TAP link live there), unspecified
// or multicast space, nor to an address of `floor`, whatever name led there.
bool upstream_address_allowed(const asio::ip::address& address, const AddressFloor& floor = {});

// Connects to `host` (an address literal, bracketed IPv6 included, or a name
// for the host system's resolver) on `port`, trying each address in the
// resolver's order and skipping those `upstream_address_allowed` refuses, which
// are added to `refused` when given.
awaitable<Result<asio::ip::tcp::socket>> egress_connect_target(std::string host, std::uint16_t port,
                                                               const AddressFloor& floor = {},
                                                               std::vector<asio::ip::address>* refused = nullptr);

// What the first bytes a client sends into an open tunnel decide.
struct TunnelStartVerdict {
  // Http: a plain-HTTP tunnel, whose requests TunnelRequestJudge judges one by one.
  enum class Kind { NeedMore, Pass, Http, Refuse };
  Kind kind = Kind::NeedMore;
  std::optional<EgressEvent> event;  // for Refuse
};

// Judges the bytes a client has sent into the tunnel to `target` so far
// (`ended`: it will send no more). A TLS handshake record must hold a whole
// ClientHello that names the tunnel's host as its server name (case aside;
// none at all passes only for an address literal); bytes that may begin an
// HTTP/1 request (a token character, or the blank lines servers skip before
// one) make an HTTP tunnel; anything else, other TLS records included, is
// refused on any port. Nothing sent at all passes. Only the hello's record
// goes on at first: the server's answer is read up to what tells a
// HelloRetryRequest, after which the client's next ClientHello is judged the
// same way before it goes on.
TunnelStartVerdict judge_tunnel_start(std::string_view bytes, const ProxyTarget& target, bool ended);

// The requests of a plain-HTTP tunnel to `target`, as the client sends them.
// Every request head is judged before any of it goes on: it must be a
// well-formed HTTP/1.0 or 1.1 head whose one Host, and absolute target if it
// has one, name the tunnel's host without userinfo; it must not ask for an Upgrade, after which
// the proxy could no longer tell where requests begin. Its body goes on as it
// comes, and where the body ends, by Content-Length or chunked coding, the
// next head begins; a head whose body length is not plain is refused. Blank
// lines before a head are skipped and not passed on, as servers skip them.
class TunnelRequestJudge {
 public:
  explicit TunnelRequestJudge(ProxyTarget target) : target_(std::move(target)) {}

  struct Step {
    std::string forward;                 // judged bytes, to send on in order
    std::optional<EgressEvent> refusal;  // set: nothing more may go on
  };
  // Takes the next bytes the client sent (`ended`: it will send no more).
  Step feed(std::string_view bytes, bool ended);
  // A request head has begun and is not yet whole.
  bool head_begun() const { return stage_ == Stage::Head && !head_.empty(); }

 private:
  enum class Stage { Head, Body, ChunkLine, ChunkData, ChunkDataEnd, Trailers, Refused };
  void take_head(std::string_view& bytes, Step& step);
  void take_line(std::string_view& bytes, Step& step);
  void refuse(Step& step, std::string reason);

  ProxyTarget target_;
  Stage stage_ = Stage::Head;
  std::string head_;           // the head so far, or the chunk or trailer line so far
  std::size_t scanned_ = 0;    // of head_, searched for its end
  std::size_t line_start_ = 0;
  std::uint64_t left_ = 0;     // of the body or the chunk
  std::size_t trailer_bytes_ = 0;
};

// The capacity of the tunnel pipes now held, in bytes (idle spares included).
std::size_t tunnel_pipe_bytes_held();

// Serves one connection to its end.
awaitable<void> handle_proxy_connection(asio::ip::tcp::socket client, Allowlist allowlist,
                                        std::shared_ptr<EgressQueue> events, AddressFloor floor = {});

// Accepts connections from `guest` and serves each on a task of its own, at
// most kMaxProxyConnections at once. Runs until cancelled or the listener is closed.
awaitable<void> run_proxy_listener(asio::ip::tcp::acceptor listener, Allowlist allowlist,
                                   std::shared_ptr<EgressQueue> events, asio::ip::address guest,
                                   AddressFloor floor = {});

}  // namespace retort
