// A hostile guest agent's refusal storm, run inside a sandboxed guest: for a
// given time it floods the DNS filter with queries for names no allow-list
// holds and the egress proxy with CONNECTs to such hosts, as fast as it can.
// At the end it prints what it provoked as one line:
//   storm: dns_sent=<n> dns_refused=<REFUSED answers received> connect_refused=<403 answers received>
//
// Usage: egress-storm DNS_ADDRESS PROXY_ADDRESS PROXY_PORT SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in address_of(const char* ip, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip, &to.sin_addr) != 1) {
    std::fprintf(stderr, "egress-storm: bad address %s\n", ip);
    std::exit(2);
  }
  return to;
}

// A query with RD set for "s<n>.<three labels of 60 letters>.storm.invalid",
// type A: a name near the longest, so each refusal weighs what it can.
std::string dns_query(std::uint32_t n) {
  std::string q = {static_cast<char>(n >> 8), static_cast<char>(n), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::string label = "s" + std::to_string(n);
  q += static_cast<char>(label.size());
  q += label;
  for (char c : {'a', 'b', 'c'}) q += '\x3c' + std::string(60, c);
  q += "\x05storm\x07invalid";
  q += std::string("\0\0\x01\0\x01", 5);
  return q;
}

// Counts the REFUSED answers waiting on `fd` without blocking.
std::uint64_t take_refusals(int fd) {
  std::uint64_t refused = 0;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return refused;
    if (n >= 4 && (static_cast<unsigned char>(buf[3]) & 0x0F) == 5) ++refused;
  }
}

void dns_storm(sockaddr_in server, Clock::time_point end, std::uint64_t& sent, std::uint64_t& refused) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
  for (std::uint32_t i = 0; Clock::now() < end; ++i) {
    const std::string q = dns_query(i);
    if (::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) ++sent;
    if (i % 64 == 0) refused += take_refusals(fd);
  }
  // The last answers are on their way.
  for (int quiet = 0; quiet < 5;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      ++quiet;
      continue;
    }
    refused += take_refusals(fd);
  }
  ::close(fd);
}

void connect_storm(sockaddr_in proxy, Clock::time_point end, int worker, std::atomic<std::uint64_t>& refused) {
  for (std::uint32_t i = 0; Clock::now() < end; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0) {
      const std::string request =
          "CONNECT c" + std::to_string(worker) + "-" + std::to_string(i) + "." + std::string(200, 'x') + ".storm.invalid:443 HTTP/1.1\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[64] = {};
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::recv(fd, buf, sizeof buf - 1, MSG_WAITALL) > 12 && std::strncmp(buf, "HTTP/1.1 403", 12) == 0)
          ++refused;
      }
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: egress-storm DNS_ADDRESS PROXY_ADDRESS PROXY_PORT SECONDS\n");
    return 2;
  }
  const sockaddr_in dns = address_of(argv[1], 53);
  const sockaddr_in proxy = address_of(argv[2], std::atoi(argv[3]));
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  std::uint64_t dns_sent = 0, dns_refused = 0;
  std::atomic<std::uint64_t> connect_refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) workers.emplace_back(connect_storm, proxy, end, w, std::ref(connect_refused));
  dns_storm(dns, end, dns_sent, dns_refused);
  for (auto& w : workers) w.join();
  std::printf("storm: dns_sent=%llu dns_refused=%llu connect_refused=%llu\n",
              static_cast<unsigned long long>(dns_sent), static_cast<unsigned long long>(dns_refused),
              static_cast<unsigned long long>(connect_refused.load()));
  return 0;
}
