/*
 * Table-driven tests for the egress proxy's decision functions. A request is read by a
 * ProxyRequestReader into a ProxyRequest, and judge_proxy_request weighs it against an Allowlist
 * to give a reply plus, when refused, an EgressEvent. The tests also cover the exact reply bytes,
 * absolute-URL target parsing, the check of a tunnel's first bytes (TLS server name or HTTP),
 * per-request judging inside plain-HTTP tunnels, and the filter on upstream addresses. Most tables
 * feed each input whole and again one byte at a time, so a reader's buffered state must reach the
 * same decision however the bytes arrive.
 */
#include <asio/ip/address.hpp>

#include "sandbox/egress_proxy.hpp"

#include <gtest/gtest.h>

#include "tls_hello.hpp"

namespace retort {
namespace {

// Turns an optional event's protocol into text, with "-" for no event, so expected and actual can
// be compared without dereferencing an empty optional.
std::string protocol_name(const std::optional<EgressEvent>& e) {
  return e ? std::string(egress_protocol_text(e->protocol)) : "-";
}

// The request as the reader decides it, the text given whole or a byte at a time.
ProxyRequest read_request(const std::string& text, bool bytewise) {
  // A fresh reader per call, so no buffered bytes carry over from an earlier case.
  ProxyRequestReader reader;
  if (!bytewise) {
    // feed yields a request only once the head is decided. Otherwise finish() decides on whatever
    // was buffered, which is how a head lacking its closing blank line (the "CONNECT
    // allowed.example:443 HTTP/1.1" case) still opens a tunnel.
    if (auto request = reader.feed(text)) return *request;
    return reader.finish();
  }
  for (char c : text) {
    // Each byte is viewed through the loop variable, a one-byte string_view. The loop returns as
    // soon as a request is decided, so later bytes are never fed.
    if (auto request = reader.feed(std::string_view(&c, 1))) return *request;
  }
  return reader.finish();
}

// Each case is run through reader, judge and reply bytes in both feeding modes, and each must
// agree on reply, target and event.
TEST(ProxyRequest, RequestTextToReplyAndEvent) {
  // Per the cases below, the bare name admits ports 80 and 443 only (8081, 2222 and 0 are
  // forbidden), while an entry with a port admits just that port, so ssh.example:443 is refused.
  const Allowlist list = build_allowlist({"allowed.example"}, {"[2001:db8::7]", "198.51.100.7", "ssh.example:2222"});
  struct Case {
    std::string text;
    ProxyReply reply;
    ProxyTarget target;                 // for TunnelOpen
    std::optional<EgressEvent> event;  // for Forbidden
  };
  // "CONNECT " is 8 bytes, the host 8180 and ":1 X" 4, which makes 8192. That case is judged
  // Forbidden, while one more 'a' turns the same line into BadRequest, so 8192 bytes is the
  // longest request line read.
  const std::string long_host(8180, 'a');  // "CONNECT " + host + ":1 X" is 8192 bytes
  std::string headers_100, headers_101;
  // 100 header lines are read. headers_101 adds one more, and that request is a BadRequest, which
  // pins the header count limit at 100.
  for (int i = 0; i < 100; ++i) headers_100 += "X-H: v\r\n";
  headers_101 = headers_100 + "X-H: v\r\n";
  using P = EgressProtocol;
  // The cases show the reader's rules. The method is matched in any case, but the host keeps its
  // case. Lines may end in a bare line feed, and the version may be absent. One leading '+' on a
  // port is taken, but "++1", "-1" and 65536 are malformed, while 0 parses and is forbidden. An
  // unbracketed IPv6 host splits at its last colon. Absolute-form requests never go through:
  // listed hosts get 400, others 403 with an event. Origin-form requests, bytes that are not UTF-8
  // and double blanks give 400 with no event.
  const Case cases[] = {
      {"CONNECT allowed.example:443 HTTP/1.1\r\nHost: allowed.example:443\r\n\r\n", ProxyReply::TunnelOpen,
       {"allowed.example", 443}, {}},
      {"connect allowed.example:443 HTTP/1.1\r\n\r\n", ProxyReply::TunnelOpen, {"allowed.example", 443}, {}},
      {"CoNnEcT ALLOWED.example:80 HTTP/1.1\r\n\r\n", ProxyReply::TunnelOpen, {"ALLOWED.example", 80}, {}},
      {"CONNECT ssh.example:2222 HTTP/1.1\r\n\r\n", ProxyReply::TunnelOpen, {"ssh.example", 2222}, {}},
      {"CONNECT allowed.example:8081 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"allowed.example", "port 8081 not in allowlist", P::RawTcp}},
      {"CONNECT allowed.example:2222 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"allowed.example", "port 2222 not in allowlist", P::RawTcp}},
      {"CONNECT ssh.example:443 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"ssh.example", "port 443 not in allowlist", P::Https}},
      {"CONNECT allowed.example:443\r\n\r\n", ProxyReply::TunnelOpen, {"allowed.example", 443}, {}},
      {"CONNECT allowed.example:+443 HTTP/1.1\r\n\r\n", ProxyReply::TunnelOpen, {"allowed.example", 443}, {}},
      {"CONNECT allowed.example:0 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"allowed.example", "port 0 not in allowlist", P::RawTcp}},
      {"CONNECT [2001:db8::7]:443 HTTP/1.1\r\n\r\n", ProxyReply::TunnelOpen, {"[2001:db8::7]", 443}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1\nHost: x\n\n", ProxyReply::TunnelOpen, {"allowed.example", 443}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1\r\nHost: x\r\n", ProxyReply::TunnelOpen, {"allowed.example", 443}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1", ProxyReply::TunnelOpen, {"allowed.example", 443}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1\r\n" + headers_100 + "\r\n", ProxyReply::TunnelOpen,
       {"allowed.example", 443}, {}},
      {"CONNECT " + long_host + ":1 X\r\n\r\n", ProxyReply::Forbidden, {}, EgressEvent{long_host, "not in allowlist", P::RawTcp}},
      {"CONNECT " + long_host + "a:1 X\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1\r\n" + headers_101 + "\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1\r\nX: \xff\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT  allowed.example:443 HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT :443 HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example: HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example:65536 HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example:-1 HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example:++1 HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT Other.Example:8443 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"Other.Example", "not in allowlist", P::RawTcp}},
      {"CONNECT other.example:80 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"other.example", "not in allowlist", P::Http}},
      {"CONNECT other.example:443 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"other.example", "not in allowlist", P::Https}},
      {"CONNECT 2001:db8::7:443 HTTP/1.1\r\n\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"2001:db8::7", "not in allowlist", P::Https}},
      {"GET http://allowed.example/ HTTP/1.1\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"GET http://other.example/x HTTP/1.1\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"other.example", "not in allowlist", P::Http}},
      {"POST https://other.example/ HTTP/1.1\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"other.example", "not in allowlist", P::Https}},
      {"GET http://other.example:8080/ HTTP/1.1\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"other.example", "not in allowlist", P::RawTcp}},
      {"GET HTTP://other.example/ HTTP/1.1\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"other.example", "not in allowlist", P::Http}},
      {"GET hTTpS://other.example/ HTTP/1.1\r\n", ProxyReply::Forbidden, {},
       EgressEvent{"other.example", "not in allowlist", P::Https}},
      {"GET /index.html HTTP/1.1\r\nHost: other.example\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"", ProxyReply::BadRequest, {}, {}},
      {"\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1\xc3\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {std::string(20000, 'G'), ProxyReply::BadRequest, {}, {}},
  };
  // Every case runs both ways, so a decision cannot depend on how the bytes were split.
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      ProxyRequest request = read_request(c.text, bytewise);
      ProxyVerdict verdict = judge_proxy_request(request, list);
      // The label is cut to 60 bytes so the 20000-byte case does not flood a failure message.
      std::string label = c.text.substr(0, 60) + (bytewise ? " (a byte at a time)" : "");
      // Comparing the bytes each reply sends checks what reaches the client, not just the enum.
      EXPECT_EQ(proxy_reply_bytes(verdict.reply), proxy_reply_bytes(c.reply)) << label;
      // The target is checked only for opened tunnels, since the other cases leave it
      // default-built.
      if (c.reply == ProxyReply::TunnelOpen) {
        EXPECT_EQ(request.target, c.target) << label;
      }
      // ASSERT stops the test here on a mismatch, so the dereferences below never touch an empty
      // optional.
      ASSERT_EQ(verdict.event.has_value(), c.event.has_value()) << label;
      if (c.event) {
        EXPECT_EQ(verdict.event->destination, c.event->destination) << label;
        EXPECT_EQ(verdict.event->reason, c.event->reason) << label;
        // The reason for a refused listed host names the port ("port 8081 not in allowlist"),
        // while an unlisted host gets just "not in allowlist". The protocol follows the port: 80
        // is Http, 443 Https, and any other port RawTcp.
        EXPECT_EQ(protocol_name(verdict.event), protocol_name(c.event)) << label;
      }
    }
  }
}

// Bytes after the blank line that ends the head belong to the tunnel, not to the request.
TEST(ProxyRequest, BytesAfterTheHeadersAreKeptForUpstream) {
  ProxyRequestReader reader;
  // The trailing bytes hold a line feed, which must not be read as the end of another header line.
  auto request = reader.feed("CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n\x16\x03\x01hello\nworld");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, ProxyRequest::Kind::Connect);
  // take_early_data returns those bytes whole, so they can be sent upstream once the tunnel opens.
  EXPECT_EQ(reader.take_early_data(), "\x16\x03\x01hello\nworld");
}

// Each reply's length is fixed byte for byte; only the Forbidden text is spelled out.
TEST(ProxyReplies, ByteForByte) {
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::TunnelOpen).size(), 39u);
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::BadRequest).size(), 66u);
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::Forbidden).size(), 64u);
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::BadGateway).size(), 66u);
  // 24 bytes for the status line, 19 for Content-Length, 19 for Connection and 2 for the closing
  // blank line make the 64 checked above.
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::Forbidden),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Absolute targets are matched on scheme in any case, and only http and https, with default ports
// 80 and 443. A port that is empty, not a number or over 65535 falls back to the default instead
// of failing, unlike CONNECT. An empty host before the colon makes the whole ":8080" the host.
// Userinfo stays in the host. An empty authority, another scheme, a path, a double blank or a
// missing method all give nullopt.
TEST(ParseAbsoluteTarget, Table) {
  struct Case {
    std::string line;
    std::optional<ProxyTarget> target;
  };
  const Case cases[] = {
      {"GET http://a.example/x HTTP/1.1", ProxyTarget{"a.example", 80}},
      {"GET https://a.example HTTP/1.1", ProxyTarget{"a.example", 443}},
      {"GET https://a.example", ProxyTarget{"a.example", 443}},
      {"GET http://a.example:8080/x?y=1 HTTP/1.1", ProxyTarget{"a.example", 8080}},
      {"GET http://a.example:+81/ HTTP/1.1", ProxyTarget{"a.example", 81}},
      {"GET http://:8080/ HTTP/1.1", ProxyTarget{":8080", 80}},
      {"GET http://a.example:abc/ HTTP/1.1", ProxyTarget{"a.example", 80}},
      {"GET https://a.example:99999/ HTTP/1.1", ProxyTarget{"a.example", 443}},
      {"GET http://a.example:/ HTTP/1.1", ProxyTarget{"a.example", 80}},
      {"GET http://[2001:db8::7]:8080/ HTTP/1.1", ProxyTarget{"[2001:db8::7]", 8080}},
      {"GET http://user@a.example:81/ HTTP/1.1", ProxyTarget{"user@a.example", 81}},
      {"GET http:///x HTTP/1.1", std::nullopt},
      {"GET http:// HTTP/1.1", std::nullopt},
      {"GET HTTP://a.example/ HTTP/1.1", ProxyTarget{"a.example", 80}},
      {"GET Https://a.example/ HTTP/1.1", ProxyTarget{"a.example", 443}},
      {"GET ftp://a.example/ HTTP/1.1", std::nullopt},
      {"GET /x HTTP/1.1", std::nullopt},
      {"GET  http://a.example/ HTTP/1.1", std::nullopt},
      {"http://a.example/", std::nullopt},
  };
  // ProxyTarget is compared whole, host and port together, inside the optional.
  for (const auto& c : cases) EXPECT_EQ(parse_absolute_target(c.line), c.target) << c.line;
}

// judge_tunnel_start looks at the first client bytes of an opened tunnel. A TLS ClientHello passes
// only if its single server name equals the host, ignoring case. No name passes only for an
// address-literal target. A partial record asks for more, or is refused once the stream has ended.
// Letters or a blank line hand off to HTTP judging. Other record types first, leading whitespace
// and binary are refused, with the bytes quoted and escaped up to the first line feed.
TEST(TunnelStart, OnlyTheTunnelsHostMayBeNamed) {
  using Kind = TunnelStartVerdict::Kind;
  const ProxyTarget host{"Allowed.example", 443};
  const ProxyTarget literal{"198.51.100.7", 443};
  // The helper builds a ClientHello naming the given servers. Its second argument false gives a
  // hello longer than its record, per the case that uses it.
  const std::string good = testing::tls_client_hello({"allowed.EXAMPLE"});
  struct Case {
    std::string name;
    std::string bytes;
    ProxyTarget target;
    bool ended;
    Kind kind;
    std::string reason;  // of the refusal's event, when one is recorded
  };
  // "SSH-2.0..." counts as Http because it starts like a method; the HTTP judge later refuses it
  // as not an HTTP/1 request line.
  const Case cases[] = {
      {"SNI of the host, any case", good, host, false, Kind::Pass, ""},
      {"SNI then more records", good + "\x17\x03\x03\x00\x01x", host, false, Kind::Pass, ""},
      {"another SNI", testing::tls_client_hello({"evil.example"}), host, false, Kind::Refuse,
       "TLS server name \"evil.example\" is not the tunnel's host"},
      {"host as a prefix of the SNI", testing::tls_client_hello({"allowed.example.evil"}), host, false, Kind::Refuse,
       "TLS server name \"allowed.example.evil\" is not the tunnel's host"},
      {"no SNI", testing::tls_client_hello({}), host, false, Kind::Refuse, "TLS ClientHello names no server"},
      {"no SNI to an address literal", testing::tls_client_hello({}), literal, false, Kind::Pass, ""},
      {"SNI other than the literal", testing::tls_client_hello({"evil.example"}), literal, false, Kind::Refuse,
       "TLS server name \"evil.example\" is not the tunnel's host"},
      {"two host names", testing::tls_client_hello({"allowed.example", "evil.example"}), host, false, Kind::Refuse,
       "TLS ClientHello not readable in its first record"},
      {"half a hello", good.substr(0, 40), host, false, Kind::NeedMore, ""},
      {"half a hello, then the end", good.substr(0, 40), host, true, Kind::Refuse, "TLS record cut short"},
      {"record header only", good.substr(0, 3), host, false, Kind::NeedMore, ""},
      {"hello longer than its record", testing::tls_client_hello({"allowed.example"}, false), host, false, Kind::Refuse,
       "TLS ClientHello not readable in its first record"},
      {"record over 16 KiB", std::string("\x16\x03\x01\x40\x01", 5), host, false, Kind::Refuse,
       "not a TLS ClientHello record"},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", host, false, Kind::Http, ""},
      {"a blank line, then anything", "\r\n\x15", host, false, Kind::Http, ""},
      {"a lower-case method", "get", host, false, Kind::Http, ""},
      {"SSH", "SSH-2.0-OpenSSH_9.2\r\n", host, false, Kind::Http, ""},
      {"a TLS alert first", std::string("\x15\x03\x03\x00\x02\x01\x00", 7) + good, host, false, Kind::Refuse,
       "TLS alert record before the ClientHello"},
      {"TLS application data first", std::string("\x17\x03\x03\x00\x01x", 6), host, false, Kind::Refuse,
       "TLS application_data record before the ClientHello"},
      {"a change of cipher spec first", std::string("\x14\x03\x03\x00\x01\x01", 6), host, false, Kind::Refuse,
       "TLS change_cipher_spec record before the ClientHello"},
      {"a leading tab", "\tGET / HTTP/1.1\r\n", host, false, Kind::Refuse,
       "neither an HTTP request nor a TLS ClientHello: \"\\tGET / HTTP/1.1\\r\""},
      {"a leading blank", " GET / HTTP/1.1\r\n", host, false, Kind::Refuse,
       "neither an HTTP request nor a TLS ClientHello: \" GET / HTTP/1.1\\r\""},
      {"binary", std::string("\0\x01\x02", 3), host, false, Kind::Refuse,
       "neither an HTTP request nor a TLS ClientHello: \"\\u0000\\u0001\\u0002\""},
      {"nothing, then the end", "", host, true, Kind::Pass, ""},
      {"nothing yet", "", host, false, Kind::NeedMore, ""},
  };
  for (const auto& c : cases) {
    auto verdict = judge_tunnel_start(c.bytes, c.target, c.ended);
    EXPECT_EQ(verdict.kind, c.kind) << c.name;
    // Only refusals carry an event; the other kinds are checked by kind alone.
    if (c.kind != Kind::Refuse) continue;
    ASSERT_TRUE(verdict.event) << c.name;
    // The event names the target host as written ("Allowed.example"), not the server name that was
    // refused.
    EXPECT_EQ(verdict.event->destination, c.target.host) << c.name;
    EXPECT_EQ(verdict.event->reason, c.reason) << c.name;
  }
}

// What a plain-HTTP tunnel passes on: each request head once it is whole and
// names the tunnel's host, its body up to where its length says it ends, and
// nothing from a refused head on. Each payload is fed whole, then a byte at a
// time.
TEST(TunnelRequestJudge, EachRequestIsJudged) {
  // The host's case differs from the Host headers below, so Host matching must ignore case; a Host
  // carrying port 80 is also accepted.
  const ProxyTarget host{"Allowed.example", 80};
  const std::string get = "GET / HTTP/1.1\r\nHost: allowed.example\r\n\r\n";
  const std::string evil = "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n";
  // Exercises a capitalised "Chunked", a chunk extension, the hex size a (ten bytes) and a trailer
  // field, all of which must be passed on unchanged.
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: Chunked\r\n\r\n"
                              "a;ext=\"v\"\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n";
  // Shared by every case whose refused head names evil.example in its Host header.
  const std::string evil_refusal = "HTTP Host \"evil.example\" is not the tunnel's host";
  struct Case {
    std::string name;
    std::string bytes;
    bool ended;
    std::string forward;  // what goes on
    std::string refusal;  // "" for none
  };
  // Forwarding stops at the first refused head, and bytes before it still go on. Blank lines
  // between requests are dropped. Body bytes are never read as a head, and a body cut by the end
  // is passed on with no refusal. A chunked body is forwarded up to the byte that breaks it: in
  // "1\r\nab" the 'a' goes on and the 'b' is refused. Two equal Content-Lengths, a '+' length,
  // Upgrade and chunked under HTTP/1.0 are all refused, and nothing after an Upgrade is forwarded.
  const Case cases[] = {
      {"one request", get, false, get, ""},
      {"pipelined requests", get + get, false, get + get, ""},
      {"blank lines before requests are dropped", "\r\n\n" + get + "\r\n" + get, false, get + get, ""},
      {"a bare line feed ends lines", "GET / HTTP/1.0\nHost: allowed.example:80\n\n", false,
       "GET / HTTP/1.0\nHost: allowed.example:80\n\n", ""},
      {"a body by length, then a request",
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 5\r\n\r\nGET /" + get, false,
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 5\r\n\r\nGET /" + get, ""},
      {"a chunked body, then a request", chunked + get, false, chunked + get, ""},
      {"a body that looks like a request", "PUT / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: " +
                                                std::to_string(evil.size()) + "\r\n\r\n" + evil,
       false,
       "PUT / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: " + std::to_string(evil.size()) + "\r\n\r\n" + evil,
       ""},
      {"a body cut by the end", "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 9\r\n\r\nabc", true,
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 9\r\n\r\nabc", ""},
      {"an absolute target of the host", "OPTIONS HTTPS://allowed.EXAMPLE:80/x HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
       false, "OPTIONS HTTPS://allowed.EXAMPLE:80/x HTTP/1.1\r\nHost: allowed.example\r\n\r\n", ""},
      {"an asterisk target", "OPTIONS * HTTP/1.1\r\nHost: allowed.example\r\n\r\n", false,
       "OPTIONS * HTTP/1.1\r\nHost: allowed.example\r\n\r\n", ""},
      {"a head not yet whole", "GET / HTTP/1.1\r\nHost: allowed.example\r\n", false, "", ""},
      {"a second request for another site", get + evil, false, get, evil_refusal},
      {"a request after a body", "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 2\r\n\r\nab" + evil,
       false, "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 2\r\n\r\nab", evil_refusal},
      {"a request after a chunked body", chunked + evil, false, chunked, evil_refusal},
      {"a blank line, then another site", "\r\n" + evil, false, "", evil_refusal},
      {"a lower-case method", "get / HTTP/1.1\r\nHost: evil.example\r\n\r\n", false, "", evil_refusal},
      {"a long method", std::string(40, 'M') + " / HTTP/1.1\r\nHost: evil.example\r\n\r\n", false, "", evil_refusal},
      {"a method that never ends", std::string(kMaxTunnelStartBytes + 1, 'M'), false, "", "HTTP request head not whole"},
      {"an upper-case scheme", "GET HTTP://evil.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n", false, "",
       "HTTP target host \"evil.example\" is not the tunnel's host"},
      {"any scheme", "GET git+ssh://evil.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n", false, "",
       "HTTP target host \"evil.example\" is not the tunnel's host"},
      {"an authority target", "CONNECT evil.example:443 HTTP/1.1\r\nHost: allowed.example\r\n\r\n", false, "",
       "HTTP request target \"evil.example:443\" is neither a path nor a URL"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", false, "", "HTTP request without Host"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: allowed.example\r\nhost: evil.example\r\n\r\n", false, "",
       "HTTP request with more than one Host"},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost: allowed.example\r\nHost : evil.example\r\n\r\n", false,
       "", "HTTP request with a malformed header line \"Host : evil.example\""},
      {"a folded line", "GET / HTTP/1.1\r\nHost: allowed.example\r\n evil.example\r\n\r\n", false, "",
       "HTTP request with a folded header line"},
      {"a bare carriage return", "GET / HTTP/1.1\r\nHost: allowed.example\rHost: evil.example\r\n\r\n", false, "",
       "HTTP request with a bare carriage return"},
      {"HTTP/0.9", "GET /\r\n\r\n", false, "", "not an HTTP/1 request line: \"GET /\""},
      {"HTTP/2 prior knowledge", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "",
       "not an HTTP/1 request line: \"PRI * HTTP/2.0\""},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: allowed.example\r\n\r\n", false, "",
       "not an HTTP/1 request line: \"GET  / HTTP/1.1\""},
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", false, "", "not an HTTP/1 request line: \"SSH-2.0-OpenSSH_9.2\""},
      {"a tab after blank lines", "\r\n\tGET / HTTP/1.1\r\n", false, "", "not an HTTP/1 request line: \"\\tGET / HTTP/1.1\""},
      {"an Upgrade", "GET / HTTP/1.1\r\nHost: allowed.example\r\nUpgrade: h2c\r\n\r\n" + get, false, "",
       "HTTP Upgrade refused (\"h2c\")"},
      {"two body lengths", "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       false, "", "HTTP request with a Content-Length of \"3\""},
      {"a length that is not a number", "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: +3\r\n\r\n",
       false, "", "HTTP request with a Content-Length of \"+3\""},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: allowed.example\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, "", "HTTP request with both Content-Length and Transfer-Encoding"},
      {"another coding", "POST / HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       "", "HTTP request with a transfer coding other than chunked (\"gzip, chunked\")"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: allowed.example\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "", "HTTP request with a transfer coding other than chunked (\"chunked\")"},
      {"a chunk size that is not one",
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", false,
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP chunked body malformed"},
      {"a chunk longer than its size",
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false,
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na", "HTTP chunked body malformed"},
      {"a chunk size line ending in a bare line feed",
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: chunked\r\n\r\n0\n\r\n", false,
       "POST / HTTP/1.1\r\nHost: allowed.example\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP chunked body malformed"},
      {"a head cut by the end", "GET / HTTP/1.1\r\nHost: allowed.example\r\n", true, "", "HTTP request head not whole"},
      {"an endless head", "GET / HTTP/1.1\r\nX: " + std::string(kMaxTunnelStartBytes, 'a'), false, "",
       "HTTP request head not whole"},
  };
  // A new judge for each case and mode, so no state from a previous payload leaks in.
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      const std::string label = c.name + (bytewise ? " (a byte at a time)" : "");
      TunnelRequestJudge judge(host);
      std::string forward;
      std::optional<EgressEvent> refusal;
      // Collects everything forwarded across calls and keeps the first refusal, so output after a
      // refusal would still show up in the forward check.
      const auto take = [&](std::string_view bytes, bool ended) {
        auto step = judge.feed(bytes, ended);
        forward += step.forward;
        if (step.refusal && !refusal) refusal = step.refusal;
      };
      if (bytewise) {
        // The end is flagged only with the last byte, so a byte-at-a-time feed never sees the
        // stream end early.
        for (std::size_t i = 0; i < c.bytes.size(); ++i) take(c.bytes.substr(i, 1), c.ended && i + 1 == c.bytes.size());
      } else {
        take(c.bytes, c.ended);
      }
      EXPECT_EQ(forward, c.forward) << label;
      // An absent refusal is compared as "", matching the table's empty string for none.
      EXPECT_EQ(refusal ? refusal->reason : "", c.refusal) << label;
      if (refusal) {
        // Refusals name the tunnel's host as given and report the protocol as "http", whatever
        // host the request named.
        EXPECT_EQ(refusal->destination, host.host) << label;
        EXPECT_EQ(protocol_name(refusal), "http") << label;
      }
    }
  }
}

// Loopback, link-local, unspecified and multicast addresses are refused in both families, and an
// IPv4-mapped IPv6 address is judged by its IPv4 part. Private and documentation ranges are
// allowed.
TEST(UpstreamAddressAllowed, HostAndLinkLocalSpaceRefused) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"198.51.100.7", true},   {"93.184.216.34", true},    {"10.0.0.1", true},      {"2001:db8::7", true},
      {"127.0.0.1", false},     {"127.8.9.10", false},      {"169.254.169.254", false}, {"169.254.30.141", false},
      {"0.0.0.0", false},       {"224.0.0.1", false},       {"::1", false},          {"::", false},
      {"fe80::1", false},       {"ff02::1", false},         {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false}, {"::ffff:198.51.100.7", true},
  };
  for (const auto& c : cases) {
    // make_address throws on text it cannot parse; every string in the table is a valid literal.
    EXPECT_EQ(upstream_address_allowed(asio::ip::make_address(c.address)), c.allowed) << c.address;
  }
  // The host's own addresses, whatever range they are in.
  const AddressFloor floor{{asio::ip::make_address("192.168.1.20"), asio::ip::make_address("2001:db8::20")}};
  EXPECT_FALSE(upstream_address_allowed(asio::ip::make_address("192.168.1.20"), floor));
  // The mapped form of a listed IPv4 address is refused too, so wrapping the address in IPv6 does
  // not get around the floor.
  EXPECT_FALSE(upstream_address_allowed(asio::ip::make_address("::ffff:192.168.1.20"), floor));
  EXPECT_FALSE(upstream_address_allowed(asio::ip::make_address("2001:db8::20"), floor));
  // Only the listed addresses are refused; their neighbour in the same private range still passes.
  EXPECT_TRUE(upstream_address_allowed(asio::ip::make_address("192.168.1.21"), floor));
}

}  // namespace
}  // namespace retort
