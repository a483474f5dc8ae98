#include <asio/ip/address.hpp>

#include "sandbox/egress_proxy.hpp"

#include <gtest/gtest.h>

#include "tls_hello.hpp"

namespace retort {
namespace {

std::string protocol_name(const std::optional<EgressEvent>& e) {
  return e ? std::string(egress_protocol_text(e->protocol)) : "-";
}

// The request as the reader decides it, the text given whole or a byte at a time.
ProxyRequest read_request(const std::string& text, bool bytewise) {
  ProxyRequestReader reader;
  if (!bytewise) {
    if (auto request = reader.feed(text)) return *request;
    return reader.finish();
  }
  for (char c : text) {
    if (auto request = reader.feed(std::string_view(&c, 1))) return *request;
  }
  return reader.finish();
}

TEST(ProxyRequest, RequestTextToReplyAndEvent) {
  const Allowlist list = build_allowlist({"allowed.example"}, {"[2001:db8::7]", "198.51.100.7", "ssh.example:2222"});
  struct Case {
    std::string text;
    ProxyReply reply;
    ProxyTarget target;                 // for TunnelOpen
    std::optional<EgressEvent> event;  // for Forbidden
  };
  const std::string long_host(8180, 'a');  // "CONNECT " + host + ":1 X" is 8192 bytes
  std::string headers_100, headers_101;
  for (int i = 0; i < 100; ++i) headers_100 += "X-H: v\r\n";
  headers_101 = headers_100 + "X-H: v\r\n";
  using P = EgressProtocol;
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
      {"GET HTTP://other.example/ HTTP/1.1\r\n", ProxyReply::BadRequest, {}, {}},
      {"GET /index.html HTTP/1.1\r\nHost: other.example\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {"", ProxyReply::BadRequest, {}, {}},
      {"\r\n", ProxyReply::BadRequest, {}, {}},
      {"CONNECT allowed.example:443 HTTP/1.1\xc3\r\n\r\n", ProxyReply::BadRequest, {}, {}},
      {std::string(20000, 'G'), ProxyReply::BadRequest, {}, {}},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      ProxyRequest request = read_request(c.text, bytewise);
      ProxyVerdict verdict = judge_proxy_request(request, list);
      std::string label = c.text.substr(0, 60) + (bytewise ? " (a byte at a time)" : "");
      EXPECT_EQ(proxy_reply_bytes(verdict.reply), proxy_reply_bytes(c.reply)) << label;
      if (c.reply == ProxyReply::TunnelOpen) {
        EXPECT_EQ(request.target, c.target) << label;
      }
      ASSERT_EQ(verdict.event.has_value(), c.event.has_value()) << label;
      if (c.event) {
        EXPECT_EQ(verdict.event->destination, c.event->destination) << label;
        EXPECT_EQ(verdict.event->reason, c.event->reason) << label;
        EXPECT_EQ(protocol_name(verdict.event), protocol_name(c.event)) << label;
      }
    }
  }
}

TEST(ProxyRequest, BytesAfterTheHeadersAreKeptForUpstream) {
  ProxyRequestReader reader;
  auto request = reader.feed("CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n\x16\x03\x01hello\nworld");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, ProxyRequest::Kind::Connect);
  EXPECT_EQ(reader.take_early_data(), "\x16\x03\x01hello\nworld");
}

TEST(ProxyReplies, ByteForByte) {
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::TunnelOpen).size(), 39u);
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::BadRequest).size(), 66u);
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::Forbidden).size(), 64u);
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::BadGateway).size(), 66u);
  EXPECT_EQ(proxy_reply_bytes(ProxyReply::Forbidden),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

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
      {"GET HTTP://a.example/ HTTP/1.1", std::nullopt},
      {"GET ftp://a.example/ HTTP/1.1", std::nullopt},
      {"GET /x HTTP/1.1", std::nullopt},
      {"GET  http://a.example/ HTTP/1.1", std::nullopt},
      {"http://a.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_absolute_target(c.line), c.target) << c.line;
}

TEST(TunnelStart, OnlyTheTunnelsHostMayBeNamed) {
  using Kind = TunnelStartVerdict::Kind;
  const ProxyTarget host{"Allowed.example", 443};
  const ProxyTarget literal{"198.51.100.7", 443};
  const ProxyTarget v6{"[2001:db8::7]", 80};
  const std::string good = testing::tls_client_hello({"allowed.EXAMPLE"});
  struct Case {
    std::string name;
    std::string bytes;
    ProxyTarget target;
    bool ended;
    Kind kind;
    std::string reason;  // of the refusal's event, when one is recorded
  };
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
      {"Host of the host", "GET / HTTP/1.1\r\nHost: allowed.example\r\n\r\n", host, false, Kind::Pass, ""},
      {"Host with a port, bare line ends", "GET / HTTP/1.1\nhOsT:\tALLOWED.example:8080 \n\n", host, false,
       Kind::Pass, ""},
      {"Host of an IPv6 literal", "POST /x HTTP/1.1\r\nHost: [2001:DB8::7]:80\r\n\r\nbody", v6, false, Kind::Pass, ""},
      {"another Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", host, false, Kind::Refuse,
       "HTTP Host \"evil.example\" is not the tunnel's host"},
      {"no Host", "GET / HTTP/1.0\r\n\r\n", host, false, Kind::Refuse, "HTTP request without Host"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: allowed.example\r\nHost: evil.example\r\n\r\n", host, false,
       Kind::Refuse, "HTTP request with more than one Host"},
      {"absolute target of another site", "GET http://evil.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
       host, false, Kind::Refuse, "HTTP target host \"evil.example\" is not the tunnel's host"},
      {"head not yet whole", "GET / HTTP/1.1\r\nHost: allowed.example\r\n", host, false, Kind::NeedMore, ""},
      {"method not yet whole", "GE", host, false, Kind::NeedMore, ""},
      {"head cut by the end", "GET / HTTP/1.1\r\nHost: allowed.example\r\n", host, true, Kind::Refuse,
       "HTTP request head not whole"},
      {"endless head", "GET / HTTP/1.1\r\nX: " + std::string(kMaxTunnelStartBytes, 'a'), host, false, Kind::Refuse,
       "HTTP request head not whole"},
      {"SSH", "SSH-2.0-OpenSSH_9.2\r\n", host, false, Kind::Pass, ""},
      {"nothing, then the end", "", host, true, Kind::Pass, ""},
      {"nothing yet", "", host, false, Kind::NeedMore, ""},
  };
  for (const auto& c : cases) {
    auto verdict = judge_tunnel_start(c.bytes, c.target, c.ended);
    EXPECT_EQ(verdict.kind, c.kind) << c.name;
    if (c.kind != Kind::Refuse) continue;
    ASSERT_TRUE(verdict.event) << c.name;
    EXPECT_EQ(verdict.event->destination, c.target.host) << c.name;
    EXPECT_EQ(verdict.event->reason, c.reason) << c.name;
  }
}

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
    EXPECT_EQ(upstream_address_allowed(asio::ip::make_address(c.address)), c.allowed) << c.address;
  }
  // The host's own addresses, whatever range they are in.
  const AddressFloor floor{{asio::ip::make_address("192.168.1.20"), asio::ip::make_address("2001:db8::20")}};
  EXPECT_FALSE(upstream_address_allowed(asio::ip::make_address("192.168.1.20"), floor));
  EXPECT_FALSE(upstream_address_allowed(asio::ip::make_address("::ffff:192.168.1.20"), floor));
  EXPECT_FALSE(upstream_address_allowed(asio::ip::make_address("2001:db8::20"), floor));
  EXPECT_TRUE(upstream_address_allowed(asio::ip::make_address("192.168.1.21"), floor));
}

}  // namespace
}  // namespace retort
