// The proxy end to end: curl through it to TLS and plain upstreams of the
// test's own, and hostile clients, inside a network namespace of the test (the
// proxy refuses loopback upstreams, so they live on 198.51.100.7 there, an
// address added after the proxy took note of the host's own addresses, as a
// remote host would be; 198.51.100.9 is one of the host's own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "fixture_http.hpp"
#include "tls_hello.hpp"
#include "netns.hpp"
#include "sandbox/egress_proxy.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

using namespace std::chrono_literals;
using testing::python_program;
using testing::run_in_private_netns;
using testing::run_tool;
using testing::ServerProcess;
using testing::start_port_printing_server;
using testing::support_dir;
using testing::TempDir;
using testing::write_file;

constexpr const char* kUpstreamIp = "198.51.100.7";
constexpr const char* kOwnIp = "198.51.100.9";

// The namespace's loopback up, the host's own address and then the upstream
// address on it, and names of the test's own in a private /etc/hosts. The
// floor the proxy gets is read between the two.
AddressFloor prepare_namespace(const TempDir& dir) {
  EXPECT_TRUE(run_tool({"ip", "link", "set", "lo", "up"}).status.success());
  EXPECT_TRUE(run_tool({"ip", "addr", "add", std::string(kOwnIp) + "/32", "dev", "lo"}).status.success());
  AddressFloor floor = read_address_floor();
  EXPECT_TRUE(run_tool({"ip", "addr", "add", std::string(kUpstreamIp) + "/32", "dev", "lo"}).status.success());
  write_file(dir / "hosts",
             "198.51.100.7 upstream.test evil.test\n127.0.0.1 rebind.test\n169.254.169.254 metadata.test\n"
             "198.51.100.9 own.test\n");
  EXPECT_EQ(::unshare(CLONE_NEWNS), 0);
  EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  EXPECT_EQ(::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  return floor;
}

// A blocking TCP client of the test.
struct Client {
  UniqueFd fd;

  static Client connect_to(int port, const char* source = nullptr) {
    Client c{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    if (source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &src.sin_addr);
      EXPECT_EQ(::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return c;
  }
  bool send(std::string_view bytes) {
    return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next `n` bytes, or fewer when the peer closes or `wait` passes first.
  std::string receive_exactly(std::size_t n, std::chrono::milliseconds wait = 10s) {
    std::string out(n, '\0');
    timeval limit{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t got = ::recv(fd.get(), out.data(), n, MSG_WAITALL);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }
  // What arrives until the peer closes or `wait` passes without a byte.
  std::string receive(std::chrono::milliseconds wait = 10s) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

std::vector<EgressEvent> take_events(EgressQueue& queue) {
  std::vector<EgressEvent> out;
  while (queue.try_receive([&](asio::error_code, EgressEvent e) { out.push_back(std::move(e)); })) {
  }
  return out;
}

std::string event_text(const EgressEvent& e) {
  return e.destination + " " + std::string(egress_protocol_text(e.protocol)) + " " + e.reason;
}

// The texts of the next `count` refusals: one is queued as the proxy ends its
// tunnel, which may be just after the client has read its answer.
std::vector<std::string> next_event_texts(EgressQueue& queue, std::size_t count) {
  std::vector<std::string> texts;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (const auto& e : take_events(queue)) texts.push_back(event_text(e));
    if (texts.size() >= count || std::chrono::steady_clock::now() > give_up) return texts;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The proxy on 127.0.0.1 for the guest 127.0.0.1, with TLS and plain upstreams;
// each allowed name is allowed on the upstreams' two ports.
struct ProxyFixture {
  TempDir dir;
  // Before the runtime starts its threads: they must see the private /etc/hosts.
  AddressFloor floor = prepare_namespace(dir);
  Runtime rt{2};
  std::shared_ptr<EgressQueue> events = make_egress_queue(rt.executor());
  ServerProcess tls_server, plain_server;
  int tls_port = 0, plain_port = 0, proxy_port = 0;

  explicit ProxyFixture(const std::vector<std::string>& allowed, std::vector<std::string> entries = {}) {
    auto cert = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj",
                     "/CN=upstream.test", "-addext", "subjectAltName=DNS:upstream.test,IP:198.51.100.7"});
    EXPECT_TRUE(cert.status.success()) << cert.err;
    std::string script = (support_dir() / "egress_upstream.py").string();
    std::tie(tls_server, tls_port) = start_port_printing_server(Command(
        python_program(), {script, kUpstreamIp, (dir / "cert.pem").string(), (dir / "key.pem").string()}));
    std::tie(plain_server, plain_port) = start_port_printing_server(Command(python_program(), {script, kUpstreamIp}));

    asio::ip::tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    proxy_port = listener.local_endpoint().port();
    for (const auto& name : allowed) {
      entries.push_back(name + ":" + std::to_string(tls_port));
      entries.push_back(name + ":" + std::to_string(plain_port));
    }
    asio::co_spawn(rt.executor(),
                   run_proxy_listener(std::move(listener), build_allowlist({}, entries), events,
                                      asio::ip::make_address("127.0.0.1"), floor),
                   asio::detached);
  }

  Output curl(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "20", "-x",
                                     "http://127.0.0.1:" + std::to_string(proxy_port), "--cacert",
                                     (dir / "cert.pem").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return run_tool(args);
  }
  std::string https_url(const std::string& host, const std::string& path = "/hello") const {
    return "https://" + host + ":" + std::to_string(tls_port) + path;
  }
};

TEST(EgressProxyListener, CurlThroughTunnelsAndRefusals) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test", "198.51.100.7", "rebind.test", "metadata.test", "127.0.0.1"}, {"upstream.test:1"});

    // A real TLS session end to end, by name (the host's resolver) and by address.
    auto by_name = f.curl(f.https_url("upstream.test"));
    EXPECT_TRUE(by_name.status.success()) << by_name.err;
    EXPECT_EQ(by_name.out, "hello from upstream /hello\n");
    auto by_address = f.curl(f.https_url("198.51.100.7", "/x"));
    EXPECT_EQ(by_address.out, "hello from upstream /x\n") << by_address.err;
    auto tunnelled_plain =
        f.curl("http://upstream.test:" + std::to_string(f.plain_port) + "/plain", {"--proxytunnel"});
    EXPECT_EQ(tunnelled_plain.out, "hello from upstream /plain\n") << tunnelled_plain.err;
    EXPECT_TRUE(take_events(*f.events).empty());

    // Refused destinations: 403 and one event each; plain HTTP is never forwarded.
    auto denied = f.curl(f.https_url("denied.test"));
    EXPECT_FALSE(denied.status.success());
    EXPECT_NE(denied.err.find("403"), std::string::npos) << denied.err;
    auto plain_denied = f.curl("http://Denied.test/x", {"-w", "%{http_code}"});
    EXPECT_EQ(plain_denied.out, "403");
    auto plain_allowed = f.curl("http://upstream.test:" + std::to_string(f.plain_port) + "/x", {"-w", "%{http_code}"});
    EXPECT_EQ(plain_allowed.out, "400") << "plain HTTP must not be forwarded";
    std::vector<std::string> events;
    for (const auto& e : take_events(*f.events)) events.push_back(event_text(e));
    EXPECT_EQ(events, (std::vector<std::string>{"denied.test raw_tcp not in allowlist",
                                                "Denied.test http not in allowlist"}));

    // Allowed names and literals that lead to the host itself or link-local
    // space: 403, and an event naming the address.
    for (std::string host : {"rebind.test", "metadata.test", "127.0.0.1"}) {
      auto refused = f.curl(f.https_url(host));
      EXPECT_NE(refused.err.find("403"), std::string::npos) << host << ": " << refused.err;
    }
    events.clear();
    for (const auto& e : take_events(*f.events)) events.push_back(event_text(e));
    EXPECT_EQ(events, (std::vector<std::string>{"rebind.test raw_tcp resolves to refused address 127.0.0.1",
                                                "metadata.test raw_tcp resolves to refused address 169.254.169.254",
                                                "127.0.0.1 raw_tcp resolves to refused address 127.0.0.1"}));
    // An allowed name with nothing listening: 502, no event.
    auto nothing_there = f.curl("https://upstream.test:1/");
    EXPECT_NE(nothing_there.err.find("502"), std::string::npos) << nothing_there.err;
    EXPECT_TRUE(take_events(*f.events).empty());
  });
}

// What got through before: a tunnel to an allowed name carrying another site's
// name, another port of an allowed host, an allowed name that leads to the
// host's own address.
TEST(EgressProxyListener, ATunnelReachesOnlyItsHostOnItsPorts) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test", "own.test"}, {"ssh.test:2222"});
    // A service of the host's own, on the port the allow-list opens for own.test.
    UniqueFd own_service(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(static_cast<std::uint16_t>(f.plain_port));
    ::inet_pton(AF_INET, kOwnIp, &own.sin_addr);
    ASSERT_EQ(::bind(own_service.get(), reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    ASSERT_EQ(::listen(own_service.get(), 8), 0);
    const std::string tls = std::to_string(f.tls_port), plain = std::to_string(f.plain_port);
    const std::string opened(proxy_reply_bytes(ProxyReply::TunnelOpen));
    const std::string forbidden(proxy_reply_bytes(ProxyReply::Forbidden));
    struct Case {
      std::string name;
      std::string bytes;  // the CONNECT request and what follows it
      std::string reply;  // all the client receives
      std::string event;
    };
    const Case cases[] = {
        {"a ClientHello naming another site", "CONNECT upstream.test:" + tls + " HTTP/1.1\r\n\r\n" +
                                                 testing::tls_client_hello({"evil.test"}),
         opened, "upstream.test https TLS server name \"evil.test\" is not the tunnel's host"},
        {"a Host of another site", "CONNECT upstream.test:" + plain + " HTTP/1.1\r\n\r\nGET /vhost HTTP/1.1\r\nHost: evil.test\r\n\r\n",
         opened, "upstream.test http HTTP Host \"evil.test\" is not the tunnel's host"},
        {"another port of an allowed host", "CONNECT upstream.test:8081 HTTP/1.1\r\n\r\n", forbidden,
         "upstream.test raw_tcp port 8081 not in allowlist"},
        {"the host's own address", "CONNECT own.test:" + plain + " HTTP/1.1\r\n\r\n", forbidden,
         "own.test raw_tcp resolves to refused address 198.51.100.9"},
    };
    for (const auto& c : cases) {
      Client client = Client::connect_to(f.proxy_port);
      client.send(c.bytes);
      EXPECT_EQ(client.receive(), c.reply) << c.name;
      EXPECT_EQ(next_event_texts(*f.events, 1), std::vector<std::string>{c.event}) << c.name;
    }
    // The same tunnels naming their own host are served.
    Client vhost = Client::connect_to(f.proxy_port);
    vhost.send("CONNECT upstream.test:" + plain + " HTTP/1.1\r\n\r\nGET /vhost HTTP/1.1\r\nHost: Upstream.test:" + plain +
               "\r\n\r\n");
    EXPECT_TRUE(vhost.receive().ends_with("hello from upstream /vhost\n"));
    auto tls_ok = f.curl(f.https_url("upstream.test"));
    EXPECT_EQ(tls_ok.out, "hello from upstream /hello\n") << tls_ok.err;
    EXPECT_TRUE(take_events(*f.events).empty());
  });
}

// The next TLS record from `client`: its type and payload; type 0 when the
// peer closed first.
std::pair<int, std::string> next_tls_record(Client& client) {
  std::string header = client.receive_exactly(5);
  if (header.size() < 5) return {0, ""};
  const std::size_t length = static_cast<unsigned char>(header[3]) * 256u + static_cast<unsigned char>(header[4]);
  return {static_cast<unsigned char>(header[0]), client.receive_exactly(length)};
}

// A TLS 1.3 server (OpenSSL's) that takes only x25519 key shares, so a client
// whose first ClientHello offers none is sent a HelloRetryRequest and must
// send a second one, in the clear: that one is judged as the first was, and
// nothing of it reaches the server when it names another host.
TEST(EgressProxyListener, TheClientHelloAfterAHelloRetryRequestIsJudged) {
  run_in_private_netns([] {
    constexpr int kRetryPort = 8443;
    ProxyFixture f({"upstream.test"}, {"upstream.test:" + std::to_string(kRetryPort)});
    Command server_cmd("openssl", {"s_server", "-accept", std::string(kUpstreamIp) + ":" + std::to_string(kRetryPort),
                                   "-cert", (f.dir / "cert.pem").string(), "-key", (f.dir / "key.pem").string(),
                                   "-groups", "X25519", "-www", "-quiet"});
    server_cmd.in = Stdio::Null;
    server_cmd.out = Stdio::Null;
    server_cmd.err = Stdio::Null;
    auto spawned = spawn_process(server_cmd);
    ASSERT_TRUE(spawned) << spawned.error().message();
    ServerProcess server(std::move(*spawned));
    const auto listening = [] {
      UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kRetryPort);
      ::inet_pton(AF_INET, kUpstreamIp, &addr.sin_addr);
      return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!listening() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(listening());

    const std::string connect = "CONNECT upstream.test:" + std::to_string(kRetryPort) + " HTTP/1.1\r\n\r\n";
    const std::string first = testing::tls13_client_hello("upstream.test", false);
    const std::string change_cipher_spec("\x14\x03\x03\x00\x01\x01", 6);
    const std::string refused = "upstream.test https after a HelloRetryRequest, TLS server name \"evil.test\" is not the "
                                "tunnel's host";
    struct Case {
      std::string name;
      std::string second;     // what the client sends after the first hello
      bool pipelined;         // sent with the first hello, not after the retry request
      bool served;            // the server answers the second hello
      std::string event;      // "" for none
    };
    const Case cases[] = {
        {"a second hello naming the tunnel's host", testing::tls13_client_hello("upstream.test", true), false, true, ""},
        {"a second hello naming another host", testing::tls13_client_hello("evil.test", true), false, false, refused},
        {"the same after a change_cipher_spec", change_cipher_spec + testing::tls13_client_hello("evil.test", true),
         false, false, refused},
        {"a second hello sent with the first", testing::tls13_client_hello("evil.test", true), true, false, refused},
        {"an alert in its place", std::string("\x15\x03\x03\x00\x02\x01\x00", 7), false, false,
         "upstream.test https after a HelloRetryRequest, not a TLS ClientHello: \"\\u0015\\u0003\\u0003\\u0000\\u0002\\u0001\\u0000\""},
    };
    for (const auto& c : cases) {
      Client client = Client::connect_to(f.proxy_port);
      ASSERT_TRUE(client.send(connect + first + (c.pipelined ? c.second : ""))) << c.name;
      EXPECT_EQ(client.receive_exactly(proxy_reply_bytes(ProxyReply::TunnelOpen).size()),
                proxy_reply_bytes(ProxyReply::TunnelOpen))
          << c.name;
      auto [type, retry] = next_tls_record(client);
      ASSERT_EQ(type, 22) << c.name;
      ASSERT_TRUE(testing::is_hello_retry_request(retry)) << c.name;
      if (!c.pipelined) {
        ASSERT_TRUE(client.send(c.second)) << c.name;
      }
      // The server's change_cipher_spec may come before its answer.
      bool served = false;
      for (auto record = next_tls_record(client); record.first != 0 && !served; record = next_tls_record(client)) {
        served = record.first == 22 && testing::is_server_hello(record.second) &&
                 !testing::is_hello_retry_request(record.second);
        if (record.first != 20 && !served) break;
      }
      EXPECT_EQ(served, c.served) << c.name;
      if (c.event.empty()) {
        EXPECT_TRUE(take_events(*f.events).empty()) << c.name;
      } else {
        EXPECT_EQ(next_event_texts(*f.events, 1), std::vector<std::string>{c.event}) << c.name;
      }
    }
    // A real client asked to retry gets through.
    auto curled = f.curl("https://upstream.test:" + std::to_string(kRetryPort) + "/", {"--curves", "P-256:X25519", "-v"});
    EXPECT_TRUE(curled.status.success()) << curled.err;
    const std::string hello_sent = "(OUT), TLS handshake, Client hello";
    const std::size_t once = curled.err.find(hello_sent);
    EXPECT_NE(curled.err.find(hello_sent, once + 1), std::string::npos) << "no retry: " << curled.err;
    EXPECT_TRUE(take_events(*f.events).empty());
  });
}

// The lines a file has gained since `seen` of them were read; `seen` moves on.
std::vector<std::string> new_lines(const std::filesystem::path& file, std::size_t& seen) {
  std::vector<std::string> out;
  std::string text = testing::read_file(file);
  std::size_t at = 0, index = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    if (index++ >= seen) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  seen = index;
  return out;
}

// Plain HTTP in a tunnel to an allowed name, to a server of two sites on one
// address, once reading requests as leniently as real servers do and once
// reading each authority as RFC 3986 does: each request of the tunnel is
// judged, however it is dressed, and whatever the proxy cannot judge is
// refused. The server records the site each request reached; the client ends
// its side after its bytes, so the tunnel's end means the server is done with
// them.
TEST(EgressProxyListener, EveryRequestInATunnelIsJudged) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test"}, {"upstream.test"});
    const std::string hello = testing::tls_client_hello({"upstream.test"});
    const std::string chunked = "POST /chunked HTTP/1.1\r\nHost: upstream.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    const std::string to_evil = "GET /evil HTTP/1.1\r\nHost: evil.test\r\n\r\n";
    const std::string userinfo_event = "upstream.test http HTTP target authority \"upstream.test:80@evil.test\" carries userinfo";
    struct Case {
      std::string name;
      std::string bytes;                 // what the client sends into the tunnel
      std::vector<std::string> reached;  // the server's record
      std::string event;                 // "" for none
      bool bytewise = false;             // one byte per TCP segment
    };
    const Case cases[] = {
        // What must still pass.
        {"one request", "GET /one HTTP/1.1\r\nHost: upstream.test\r\n\r\n", {"upstream.test GET /one 0"}, ""},
        {"pipelined requests with bodies",
         "POST /a HTTP/1.1\r\nHost: Upstream.test:80\r\nContent-Length: 5\r\n\r\nhello" + chunked +
             "GET /c HTTP/1.0\nHost: upstream.test\n\n",
         {"upstream.test POST /a 5", "upstream.test POST /chunked 11", "upstream.test GET /c 0"}, ""},
        {"blank lines before requests", "\r\n\r\nGET /d HTTP/1.1\r\nHost: upstream.test\r\n\r\n\r\nGET /e HTTP/1.1\r\nHost: upstream.test\r\n\r\n",
         {"upstream.test GET /d 0", "upstream.test GET /e 0"}, ""},
        {"an absolute target of the host, scheme in upper case",
         "GET HTTP://UPSTREAM.test/f HTTP/1.1\r\nHost: upstream.test\r\n\r\n", {"upstream.test GET /f 0"}, ""},
        {"a long method", "PROPFINDWITHAVERYLONGMETHODNAME /g HTTP/1.1\r\nHost: upstream.test\r\n\r\n",
         {"upstream.test PROPFINDWITHAVERYLONGMETHODNAME /g 0"}, ""},
        // What reached the other site before.
        {"a kept-alive second request", "GET /h HTTP/1.1\r\nHost: upstream.test\r\n\r\n" + to_evil,
         {"upstream.test GET /h 0"}, "upstream.test http HTTP Host \"evil.test\" is not the tunnel's host"},
        {"a request after a body", "POST /i HTTP/1.1\r\nHost: upstream.test\r\nContent-Length: 5\r\n\r\nhello" + to_evil,
         {"upstream.test POST /i 5"}, "upstream.test http HTTP Host \"evil.test\" is not the tunnel's host"},
        {"a request after a chunked body", chunked + to_evil, {"upstream.test POST /chunked 11"},
         "upstream.test http HTTP Host \"evil.test\" is not the tunnel's host"},
        {"a blank line first", "\r\n" + to_evil, {}, "upstream.test http HTTP Host \"evil.test\" is not the tunnel's host"},
        {"an upper-case scheme", "GET HTTP://evil.test/j HTTP/1.1\r\nHost: upstream.test\r\n\r\n", {},
         "upstream.test http HTTP target host \"evil.test\" is not the tunnel's host"},
        {"another scheme", "GET wss://evil.test/j HTTP/1.1\r\nHost: upstream.test\r\n\r\n", {},
         "upstream.test http HTTP target host \"evil.test\" is not the tunnel's host"},
        {"a method of 24 letters or more", "ABCDEFGHIJKLMNOPQRSTUVWXYZ /k HTTP/1.1\r\nHost: evil.test\r\n\r\n", {},
         "upstream.test http HTTP Host \"evil.test\" is not the tunnel's host"},
        {"a lower-case method", "get /l HTTP/1.1\r\nHost: evil.test\r\n\r\n", {},
         "upstream.test http HTTP Host \"evil.test\" is not the tunnel's host"},
        {"a leading tab", "\t" + to_evil, {},
         "upstream.test http neither an HTTP request nor a TLS ClientHello: \"\\tGET /evil HTTP/\""},
        {"an Upgrade", "GET /m HTTP/1.1\r\nHost: upstream.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + to_evil,
         {}, "upstream.test http HTTP Upgrade refused (\"websocket\")"},
        {"two body lengths", "POST /n HTTP/1.1\r\nHost: upstream.test\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "0\r\n\r\n" + to_evil,
         {}, "upstream.test http HTTP request with both Content-Length and Transfer-Encoding"},
        {"a TLS alert before the ClientHello", std::string("\x15\x03\x03\x00\x02\x01\x00", 7) + hello, {},
         "upstream.test https TLS alert record before the ClientHello"},
        {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", {},
         "upstream.test http not an HTTP/1 request line: \"SSH-2.0-OpenSSH_9.2\""},
        // Userinfo, where a reader of RFC 3986 finds the host after the "@".
        {"userinfo with a port before it", "GET http://upstream.test:80@evil.test/o HTTP/1.1\r\nHost: upstream.test\r\n\r\n",
         {}, userinfo_event},
        {"userinfo of a bare colon", "GET http://upstream.test:@evil.test/o HTTP/1.1\r\nHost: upstream.test\r\n\r\n", {},
         "upstream.test http HTTP target authority \"upstream.test:@evil.test\" carries userinfo"},
        {"userinfo in an https target", "GET https://upstream.test:80@evil.test/o HTTP/1.1\r\nHost: upstream.test\r\n\r\n",
         {}, userinfo_event},
        {"userinfo under an upper-case scheme",
         "GET HTTP://upstream.test:80@evil.test/o HTTP/1.1\r\nHost: upstream.test\r\n\r\n", {}, userinfo_event},
        {"userinfo alone", "GET http://upstream.test@evil.test/o HTTP/1.1\r\nHost: upstream.test\r\n\r\n", {},
         "upstream.test http HTTP target authority \"upstream.test@evil.test\" carries userinfo"},
        {"userinfo in Host", "GET /o HTTP/1.1\r\nHost: upstream.test:1@evil.test\r\n\r\n", {},
         "upstream.test http HTTP Host \"upstream.test:1@evil.test\" carries userinfo"},
        {"userinfo a byte at a time on a kept-alive tunnel",
         "GET /p HTTP/1.1\r\nHost: upstream.test\r\n\r\nGET http://upstream.test:80@evil.test/o HTTP/1.1\r\n"
         "Host: upstream.test\r\n\r\n",
         {"upstream.test GET /p 0"}, userinfo_event, true},
    };
    for (const bool rfc3986 : {false, true}) {
      const std::string reader = rfc3986 ? "RFC 3986 server: " : "lenient server: ";
      const auto log = f.dir / (rfc3986 ? "rfc3986.log" : "lenient.log");
      std::vector<std::string> args = {(support_dir() / "vhost_upstream.py").string(), kUpstreamIp, log.string(), "80"};
      if (rfc3986) args.insert(args.begin() + 1, "--rfc3986");
      auto [vhost, vhost_port] = start_port_printing_server(Command(python_program(), args));
      ASSERT_EQ(vhost_port, 80);
      std::size_t seen = 0;
      for (const auto& c : cases) {
        Client client = Client::connect_to(f.proxy_port);
        const std::string bytes = "CONNECT upstream.test:80 HTTP/1.1\r\n\r\n" + c.bytes;
        if (c.bytewise) {
          int one = 1;
          ::setsockopt(client.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          for (char byte : bytes) ASSERT_TRUE(client.send(std::string_view(&byte, 1))) << reader << c.name;
        } else {
          ASSERT_TRUE(client.send(bytes)) << reader << c.name;
        }
        ::shutdown(client.fd.get(), SHUT_WR);
        std::string reply = client.receive();
        EXPECT_TRUE(reply.starts_with(proxy_reply_bytes(ProxyReply::TunnelOpen))) << reader << c.name;
        EXPECT_EQ(new_lines(log, seen), c.reached) << reader << c.name;
        if (c.event.empty()) {
          EXPECT_TRUE(take_events(*f.events).empty()) << reader << c.name;
        } else {
          EXPECT_EQ(next_event_texts(*f.events, 1), std::vector<std::string>{c.event}) << reader << c.name;
        }
      }
    }
  });
}

// Every pipe of this process and what it holds, in bytes.
std::pair<std::size_t, std::size_t> pipes_of_this_process() {
  std::size_t capacity = 0, held = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || !std::string_view(target).starts_with("pipe:")) {
      continue;
    }
    int fd = std::atoi(entry->d_name);
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    int queued = 0;
    if (size > 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      capacity += static_cast<std::size_t>(size);  // once per pipe, at its read end
      if (::ioctl(fd, FIONREAD, &queued) == 0) held += static_cast<std::size_t>(queued);
    }
  }
  if (dir) ::closedir(dir);
  return {capacity, held};
}

// Tunnels whose far end never reads, each pushed full by its client: the
// proxy's pipes must stay a bounded cost whatever the guest does.
TEST(EgressProxyListener, NeverReadingTunnelsHoldBoundedPipeMemory) {
  run_in_private_netns([] {
    // Small socket buffers, so that what the tunnels hold is mostly in the pipes.
    run_tool({"sysctl", "-qw", "net.ipv4.tcp_rmem=4096 65536 131072", "net.ipv4.tcp_wmem=4096 65536 131072"});
    ProxyFixture f({}, {"upstream.test:9"});
    // A server that answers each ClientHello with the start of a ServerHello
    // and never reads: the kernel queues what the connections carry until
    // its buffers are full.
    UniqueFd sink(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9);
    ::inet_pton(AF_INET, kUpstreamIp, &at.sin_addr);
    ASSERT_EQ(::bind(sink.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(sink.get(), 1024), 0);
    std::vector<UniqueFd> accepted;
    const std::string server_hello =
        std::string("\x16\x03\x03\x00\x2a\x02\x00\x00\x26\x03\x03", 11) + std::string(32, 'A') +
        std::string("\x00\x13\x01\x00", 4);
    std::thread answering([&] {
      for (std::size_t i = 0; i < kMaxProxyConnections; ++i) {
        accepted.emplace_back(::accept4(sink.get(), nullptr, nullptr, SOCK_CLOEXEC));
        (void)::send(accepted.back().get(), server_hello.data(), server_hello.size(), MSG_NOSIGNAL);
      }
    });

    std::vector<Client> tunnels;
    for (std::size_t i = 0; i < kMaxProxyConnections; ++i) {
      tunnels.push_back(Client::connect_to(f.proxy_port));
      tunnels.back().send("CONNECT upstream.test:9 HTTP/1.1\r\n\r\n");
    }
    for (auto& t : tunnels) {
      EXPECT_EQ(t.receive_exactly(39), proxy_reply_bytes(ProxyReply::TunnelOpen));
      // A TLS session, as the proxy passes on nothing else.
      EXPECT_TRUE(t.send(testing::tls_client_hello({"upstream.test"})));
    }
    answering.join();
    for (auto& t : tunnels) {
      EXPECT_EQ(t.receive_exactly(server_hello.size()), server_hello);
      ::fcntl(t.fd.get(), F_SETFL, O_NONBLOCK);
    }
    const std::string chunk(256 * 1024, '\0');
    for (int idle_rounds = 0; idle_rounds < 5;) {
      std::size_t moved = 0;
      for (auto& t : tunnels) {
        ssize_t n = ::send(t.fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) moved += static_cast<std::size_t>(n);
      }
      idle_rounds = moved == 0 ? idle_rounds + 1 : 0;
      std::this_thread::sleep_for(50ms);
    }
    auto [capacity, held] = pipes_of_this_process();
    std::printf("pipes: %zu KiB capacity, %zu KiB held, %zu KiB by the proxy's count\n", capacity / 1024,
                held / 1024, tunnel_pipe_bytes_held() / 1024);
    EXPECT_GT(held, 0u) << "the tunnels never filled their pipes";
    EXPECT_LT(capacity, 32u * 1024 * 1024);
  });
}

TEST(EgressProxyListener, OnlyTheGuestIsServed) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test"});
    Client stranger = Client::connect_to(f.proxy_port, kUpstreamIp);
    stranger.send("CONNECT denied.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(stranger.receive(), "");
    auto guest = f.curl(f.https_url("upstream.test"));
    EXPECT_EQ(guest.out, "hello from upstream /hello\n") << guest.err;
    EXPECT_TRUE(take_events(*f.events).empty());
  });
}

TEST(EgressProxyListener, BytesAfterTheHeadersReachUpstream) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test"});
    Client c = Client::connect_to(f.proxy_port);
    c.send("CONNECT upstream.test:" + std::to_string(f.plain_port) +
           " HTTP/1.1\r\nHost: upstream.test\r\n\r\nGET /early HTTP/1.0\r\nHost: upstream.test\r\n\r\n");
    std::string reply = c.receive();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.0 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhello from upstream /early\n")) << reply;
  });
}

// Megabytes each way, more than the socket buffers and the tunnel's pipe hold,
// then the client's half-close, which must reach the upstream while the
// answer still flows back.
TEST(EgressProxyListener, BulkBytesAndHalfCloseCrossTheTunnel) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test"});
    Client c = Client::connect_to(f.proxy_port);
    std::string body;
    for (int i = 0; body.size() < 8 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    ASSERT_TRUE(c.send("CONNECT upstream.test:" + std::to_string(f.plain_port) + " HTTP/1.1\r\n\r\nPOST /echo HTTP/1.0\r\nHost: upstream.test\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_TRUE(c.send(body));
    ASSERT_EQ(::shutdown(c.fd.get(), SHUT_WR), 0);
    std::string reply = c.receive();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.0 200 OK\r\n"))
        << reply.substr(0, 200);
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n", 40) - 4, body.size());
    EXPECT_TRUE(reply.ends_with(body));
  });
}

// Each hostile client must leave the listener serving the next good request.
TEST(EgressProxyListener, HostileClientsLeaveItServing) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test"});
    auto served = [&](const std::string& after) {
      auto out = f.curl(f.https_url("upstream.test"));
      EXPECT_EQ(out.out, "hello from upstream /hello\n") << "after " << after << ": " << out.err;
    };
    const std::string bad_request = std::string(proxy_reply_bytes(ProxyReply::BadRequest));

    Client loris = Client::connect_to(f.proxy_port);
    loris.send("CONNECT upstream.te");
    served("a slow-loris client");

    Client endless = Client::connect_to(f.proxy_port);
    endless.send(std::string(64 * 1024, 'A'));
    EXPECT_EQ(endless.receive(), bad_request);
    served("an endless request line");

    Client many_headers = Client::connect_to(f.proxy_port);
    std::string request = "CONNECT upstream.test:" + std::to_string(f.tls_port) + " HTTP/1.1\r\n";
    for (int i = 0; i < 5000; ++i) request += "X-Filler: " + std::to_string(i) + "\r\n";
    many_headers.send(request);
    EXPECT_EQ(many_headers.receive(), bad_request);
    served("thousands of header lines");

    Client binary = Client::connect_to(f.proxy_port);
    binary.send(std::string("\x16\x03\x01\x02\x00\xff\xfe\n\n", 9));
    EXPECT_EQ(binary.receive(), bad_request);
    served("a TLS hello instead of a request");
    EXPECT_TRUE(take_events(*f.events).empty());
  });
}

TEST(EgressProxyListener, AtMostTheLimitOfConnectionsAtOnce) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test"});
    std::vector<Client> idle;
    for (std::size_t i = 0; i < kMaxProxyConnections; ++i) idle.push_back(Client::connect_to(f.proxy_port));
    Client waiting = Client::connect_to(f.proxy_port);  // completes in the listen queue
    waiting.send("GET /origin-form HTTP/1.1\r\n\r\n");
    EXPECT_EQ(waiting.receive(300ms), "") << "served beyond the limit";
    idle.front().fd.reset();
    EXPECT_EQ(waiting.receive(), proxy_reply_bytes(ProxyReply::BadRequest));
  });
}

}  // namespace
}  // namespace retort
