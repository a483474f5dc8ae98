// The egress proxy and DNS filter as stand-alone servers, and the load that
// bench/egress_bench.sh drives through them and through tinyproxy and dnsmasq.
//
//   proxy ALLOWED...                 the proxy on 127.0.0.1 for the guest 127.0.0.1; prints its port
//   dns UPSTREAM_PORT ALLOWED...     the DNS filter on 127.0.0.1, upstream 127.0.0.1:UPSTREAM_PORT; prints its port
//   upstream ADDRESS                 a TCP sink (which answers the ClientHello as a TLS server
//                                    does) and a TCP echo server on ADDRESS; prints "SINK ECHO"
//   resolver                         a UDP resolver on 127.0.0.1 answering every query; prints its port
//   bulk PROXY_PORT HOST PORT BYTES  sends BYTES to the sink (PROXY_PORT 0: directly); prints GB/s
//   rate PROXY_PORT HOST PORT CLIENTS SECONDS   tunnels opened (and one ClientHello echoed) per second
//   relay HOST PORT                  a plain CONNECT relay to HOST:PORT: one blocking thread per
//                                    direction, splice(2) through a pipe; the ceiling for any relay
//   idle PROXY_PORT HOST PORT COUNT  opens COUNT tunnels, prints "ready", holds them until stdin ends
//   stall ADDRESS                    a TCP server on ADDRESS that answers each connection with a
//                                    ServerHello and never reads; prints its port
//   fill PROXY_PORT HOST PORT COUNT  opens COUNT tunnels, writes into each (a ClientHello, then
//                                    bytes) until nothing more moves,
//                                    prints "ready", holds them until stdin ends
//   dnsload PORT CLIENTS SECONDS NAME           answered queries per second
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "sandbox/dns.hpp"
#include "sandbox/egress_proxy.hpp"

using namespace retort;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "egress_bench_tool: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

UniqueFd tcp_listen(const std::string& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = ipv4(address, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4096) != 0) {
    die("listen on " + address);
  }
  return fd;
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// What a TLS client sends first: one record holding a ClientHello without a
// server name (the bench's upstream is an address). The proxy passes on only
// tunnels that begin with one or with HTTP requests.
std::string client_hello() {
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string("\x00\x00\x02\x13\x01\x01\x00", 7);
  std::string hello = std::string("\x01\x00", 2) + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + static_cast<char>(hello.size() >> 8) + static_cast<char>(hello.size()) + hello;
}

// What a TLS server answers a ClientHello with first: the start of a
// ServerHello, which the proxy waits for before it passes on more of the
// client's bytes (it might be a HelloRetryRequest).
std::string server_hello() {
  std::string body = std::string("\x03\x03", 2) + std::string(32, 's') + std::string("\x00\x13\x01\x00", 4);
  std::string hello = std::string("\x02\x00", 2) + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size()) + body;
  return std::string("\x16\x03\x03", 3) + static_cast<char>(hello.size() >> 8) + static_cast<char>(hello.size()) + hello;
}

// Skips the hello record a client or server of the bench begins with.
bool skip_client_hello(int fd) {
  char header[5];
  if (!read_exact(fd, header, sizeof header)) return false;
  std::string record((static_cast<unsigned char>(header[3]) << 8) | static_cast<unsigned char>(header[4]), '\0');
  return read_exact(fd, record.data(), record.size());
}

// A connection to HOST:PORT, through the CONNECT proxy on 127.0.0.1:PROXY_PORT unless it is 0.
UniqueFd open_tunnel(int proxy_port, const std::string& host, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = proxy_port ? ipv4("127.0.0.1", proxy_port) : ipv4(host, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (!proxy_port) return fd;
  std::string request = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (!write_all(fd.get(), request).ok()) return {};
  // Both proxies answer with a status line and a blank line; read up to it.
  std::string reply;
  char c;
  while (!reply.ends_with("\r\n\r\n")) {
    if (::recv(fd.get(), &c, 1, 0) != 1) return {};
    reply.push_back(c);
  }
  if (reply.find(" 200 ") == std::string::npos) return {};
  return fd;
}

int serve_upstream(const std::string& address) {
  UniqueFd sink = tcp_listen(address), echo = tcp_listen(address);
  std::printf("%d %d\n", bound_port(sink.get()), bound_port(echo.get()));
  std::fflush(stdout);
  std::thread([fd = sink.get()] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        // The length first: not every proxy passes a half-close on.
        std::vector<char> buf(1 << 16);
        std::uint64_t expected = 0, total = 0;
        if (!skip_client_hello(c) || !write_all(c, server_hello()).ok() ||
            !read_exact(c, reinterpret_cast<char*>(&expected), sizeof expected)) {
          expected = 0;
        }
        for (ssize_t n; total < expected && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
          total += static_cast<std::uint64_t>(n);
        }
        (void)write_all(c, std::string_view(reinterpret_cast<char*>(&total), sizeof total));
        ::close(c);
      }).detach();
    }
  }).detach();
  for (;;) {
    int c = ::accept4(echo.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        if (!write_all(c, std::string_view(buf, static_cast<std::size_t>(n))).ok()) break;
      }
      ::close(c);
    }).detach();
  }
}

// Answers any CONNECT with 200 and relays to HOST:PORT, blocking, without the
// proxy's checks: how fast a relay can be at all when the kernel's TCP work is
// done twice.
int serve_plain_relay(const std::string& host, int port) {
  UniqueFd listener = tcp_listen("127.0.0.1");
  std::printf("%d\n", bound_port(listener.get()));
  std::fflush(stdout);
  auto pump = [](int from, int to) {
    auto pipe = make_pipe();
    if (pipe) ::fcntl(pipe->second.get(), F_SETPIPE_SZ, 1 << 20);
    for (ssize_t n; pipe && (n = ::splice(from, nullptr, pipe->second.get(), nullptr, 1 << 20, SPLICE_F_MOVE)) > 0;) {
      for (ssize_t m; n > 0; n -= m) {
        if ((m = ::splice(pipe->first.get(), nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE)) <= 0) return;
      }
    }
    ::shutdown(to, SHUT_WR);
  };
  for (;;) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([=] {
      UniqueFd client(c), upstream = open_tunnel(0, host, port);
      std::string request;
      char byte;
      while (!request.ends_with("\r\n\r\n") && ::recv(c, &byte, 1, 0) == 1) request.push_back(byte);
      if (!upstream || !write_all(c, "HTTP/1.1 200 Connection Established\r\n\r\n").ok()) return;
      std::thread out(pump, c, upstream.get());
      pump(upstream.get(), c);
      out.join();
    }).detach();
  }
}

int serve_resolver() {
  UniqueFd first;
  int port = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr = ipv4("127.0.0.1", port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind resolver");
    port = bound_port(fd.get());
    threads.emplace_back([fd = std::move(fd)] {
      char buf[4096];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        auto query = dns_question_names(std::string_view(buf, static_cast<std::size_t>(n)));
        if (!query) continue;
        std::string reply(buf, query->end);
        reply[2] = static_cast<char>(reply[2] | 0x80);
        reply[3] = static_cast<char>(0x80);
        reply[7] = 1;
        reply[11] = 0;
        reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC6\x33\x64\x07", 16);
        ::sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}

int run_bulk(int proxy_port, const std::string& host, int port, std::uint64_t bytes) {
  UniqueFd fd = open_tunnel(proxy_port, host, port);
  if (!fd) die("open tunnel");
  std::vector<char> chunk(1 << 16, 'x');
  auto start = Clock::now();
  if (!write_all(fd.get(), client_hello() + std::string(reinterpret_cast<char*>(&bytes), sizeof bytes)).ok()) die("send");
  for (std::uint64_t left = bytes; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (!write_all(fd.get(), std::string_view(chunk.data(), n)).ok()) die("send");
    left -= n;
  }
  std::uint64_t received = 0;
  if (!skip_client_hello(fd.get()) || !read_exact(fd.get(), reinterpret_cast<char*>(&received), sizeof received) ||
      received != bytes) {
    std::fprintf(stderr, "sink counted %llu of %llu bytes\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(bytes));
    return 1;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.2f\n", static_cast<double>(bytes) / seconds / 1e9);
  return 0;
}

int run_rate(int proxy_port, const std::string& host, int port, int clients, double seconds) {
  std::atomic<std::uint64_t> opened{0}, failed{0};
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      const std::string hello = client_hello();
      std::string echoed(hello.size(), '\0');
      while (Clock::now() < deadline) {
        UniqueFd fd = open_tunnel(proxy_port, host, port);
        if (fd && write_all(fd.get(), hello).ok() && read_exact(fd.get(), echoed.data(), echoed.size())) {
          ++opened;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%llu tunnels failed\n", static_cast<unsigned long long>(failed.load()));
  std::printf("%.0f\n", static_cast<double>(opened) / seconds);
  return 0;
}

int run_idle(int proxy_port, const std::string& host, int port, int count) {
  std::vector<UniqueFd> tunnels;
  for (int i = 0; i < count; ++i) {
    UniqueFd fd = open_tunnel(proxy_port, host, port);
    if (!fd) die("open tunnel " + std::to_string(i));
    tunnels.push_back(std::move(fd));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int serve_stall(const std::string& address) {
  UniqueFd listener = tcp_listen(address);
  ::listen(listener.get(), 4096);
  std::printf("%d\n", bound_port(listener.get()));
  std::fflush(stdout);
  // The kernel queues what each connection carries until its buffers are full.
  std::vector<UniqueFd> held;
  const std::string hello = server_hello();
  for (;;) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    held.emplace_back(c);
    (void)write_all(c, hello);
  }
}

int run_fill(int proxy_port, const std::string& host, int port, int count) {
  std::vector<UniqueFd> tunnels;
  for (int i = 0; i < count; ++i) {
    UniqueFd fd = open_tunnel(proxy_port, host, port);
    if (!fd) die("open tunnel " + std::to_string(i));
    if (!write_all(fd.get(), client_hello()).ok()) die("send");
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    tunnels.push_back(std::move(fd));
  }
  const std::string chunk(256 * 1024, 'x');
  for (int idle_rounds = 0; idle_rounds < 10;) {
    std::size_t moved = 0;
    for (auto& fd : tunnels) {
      ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) moved += static_cast<std::size_t>(n);
    }
    idle_rounds = moved == 0 ? idle_rounds + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

int run_dnsload(int port, int clients, double seconds, const std::string& name) {
  std::string query = std::string("\x00\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    query += static_cast<char>(dot - start) + name.substr(start, dot - start);
    start = dot + 1;
  }
  query += std::string("\x00\x00\x01\x00\x01", 5);
  std::atomic<std::uint64_t> answered{0}, lost{0};
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr = ipv4("127.0.0.1", port);
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::string q = query;
      char buf[4096];
      for (std::uint16_t id = static_cast<std::uint16_t>(i << 10); Clock::now() < deadline; ++id) {
        q[0] = static_cast<char>(id >> 8);
        q[1] = static_cast<char>(id);
        ::send(fd.get(), q.data(), q.size(), 0);
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1 && ::recv(fd.get(), buf, sizeof buf, 0) > 12) {
          ++answered;
        } else {
          ++lost;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (lost) std::fprintf(stderr, "%llu queries unanswered\n", static_cast<unsigned long long>(lost.load()));
  std::printf("%.0f\n", static_cast<double>(answered) / seconds);
  return 0;
}

int serve_proxy(const std::vector<std::string>& allowed) {
  Runtime rt;
  asio::ip::tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("%d\n", listener.local_endpoint().port());
  std::fflush(stdout);
  auto events = make_egress_queue(rt.executor());
  rt.block_on(run_proxy_listener(std::move(listener), build_allowlist({}, allowed), events,
                                 asio::ip::make_address("127.0.0.1")));
  return 0;
}

int serve_dns(int upstream_port, const std::vector<std::string>& allowed) {
  Runtime rt;
  auto socket = std::make_shared<asio::ip::udp::socket>(
      rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", socket->local_endpoint().port());
  std::fflush(stdout);
  auto config = std::make_shared<const DnsConfig>(
      DnsConfig{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(upstream_port))});
  auto events = make_egress_queue(rt.executor());
  rt.block_on(run_dns_listener(socket, build_allowlist({}, allowed), config, events, asio::ip::make_address("127.0.0.1")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string mode = args[0];
  auto rest = [&](std::size_t from) { return std::vector<std::string>(args.begin() + static_cast<long>(from), args.end()); };
  if (mode == "proxy") return serve_proxy(rest(1));
  if (mode == "dns" && args.size() >= 2) return serve_dns(std::stoi(args[1]), rest(2));
  if (mode == "upstream" && args.size() == 2) return serve_upstream(args[1]);
  if (mode == "resolver") return serve_resolver();
  if (mode == "relay" && args.size() == 3) return serve_plain_relay(args[1], std::stoi(args[2]));
  if (mode == "bulk" && args.size() == 5) return run_bulk(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoull(args[4]));
  if (mode == "rate" && args.size() == 6)
    return run_rate(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]), std::stod(args[5]));
  if (mode == "idle" && args.size() == 5) return run_idle(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
  if (mode == "stall" && args.size() == 2) return serve_stall(args[1]);
  if (mode == "fill" && args.size() == 5) return run_fill(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
  if (mode == "dnsload" && args.size() == 5) return run_dnsload(std::stoi(args[1]), std::stoi(args[2]), std::stod(args[3]), args[4]);
  std::fprintf(stderr, "egress_bench_tool: unknown use\n");
  return 2;
}
