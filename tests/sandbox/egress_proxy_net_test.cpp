// The proxy end to end: curl through it to TLS and plain upstreams of the
// test's own, and hostile clients, inside a network namespace of the test (the
// proxy refuses loopback upstreams, so they live on 198.51.100.7 there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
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

// The namespace's loopback up, the upstream address on it, and names of the
// test's own in a private /etc/hosts.
void prepare_namespace(const TempDir& dir) {
  ASSERT_TRUE(run_tool({"ip", "link", "set", "lo", "up"}).status.success());
  ASSERT_TRUE(run_tool({"ip", "addr", "add", std::string(kUpstreamIp) + "/32", "dev", "lo"}).status.success());
  write_file(dir / "hosts",
             "198.51.100.7 upstream.test\n127.0.0.1 rebind.test\n169.254.169.254 metadata.test\n");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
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

// The proxy on 127.0.0.1 for the guest 127.0.0.1, with TLS and plain upstreams.
struct ProxyFixture {
  TempDir dir;
  // Before the runtime starts its threads: they must see the private /etc/hosts.
  bool prepared = (prepare_namespace(dir), true);
  Runtime rt{2};
  std::shared_ptr<EgressQueue> events = make_egress_queue(rt.executor());
  ServerProcess tls_server, plain_server;
  int tls_port = 0, plain_port = 0, proxy_port = 0;

  explicit ProxyFixture(const std::vector<std::string>& allowed) {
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
    asio::co_spawn(rt.executor(),
                   run_proxy_listener(std::move(listener), build_allowlist({}, allowed), events,
                                      asio::ip::make_address("127.0.0.1")),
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
    ProxyFixture f({"upstream.test", "198.51.100.7", "rebind.test", "metadata.test", "127.0.0.1"});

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
    // space: 502, no event. So is an allowed name with nothing listening.
    for (std::string host : {"rebind.test", "metadata.test", "127.0.0.1"}) {
      auto refused = f.curl(f.https_url(host));
      EXPECT_NE(refused.err.find("502"), std::string::npos) << host << ": " << refused.err;
    }
    auto nothing_there = f.curl("https://upstream.test:1/");
    EXPECT_NE(nothing_there.err.find("502"), std::string::npos) << nothing_there.err;
    EXPECT_TRUE(take_events(*f.events).empty());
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
           " HTTP/1.1\r\nHost: upstream.test\r\n\r\nGET /early HTTP/1.0\r\n\r\n");
    std::string reply = c.receive();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.0 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhello from upstream /early\n")) << reply;
  });
}

// Megabytes each way, more than the socket buffers and the tunnel's pipe hold,
// the body ended by the client's half-close, which must reach the upstream
// while the answer still flows back.
TEST(EgressProxyListener, BulkBytesAndHalfCloseCrossTheTunnel) {
  run_in_private_netns([] {
    ProxyFixture f({"upstream.test"});
    Client c = Client::connect_to(f.proxy_port);
    std::string body;
    for (int i = 0; body.size() < 8 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    ASSERT_TRUE(c.send("CONNECT upstream.test:" + std::to_string(f.plain_port) + " HTTP/1.1\r\n\r\nPOST /echo HTTP/1.0\r\n\r\n"));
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
