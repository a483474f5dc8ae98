// The DNS filter end to end: dig and raw datagrams to it, and an upstream
// resolver of the test's own, inside a network namespace of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "base/unique_fd.hpp"
#include "dns_wire.hpp"
#include "netns.hpp"
#include "sandbox/dns.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

using namespace std::chrono_literals;
using testing::run_in_private_netns;
using testing::run_tool;

// Builds an IPv4 socket address from dotted text, putting the port in network byte order as
// `sin_port` requires.
sockaddr_in ipv4(const char* address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

// A blocking UDP socket of the test, bound to `address`.
struct Udp {
  // The socket is created in the member initializer, so it already exists when the constructor
  // body binds it; port 0 lets the kernel choose a free port.
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  explicit Udp(const char* address = "127.0.0.1", int port = 0) {
    sockaddr_in addr = ipv4(address, port);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Reads the bound port back from the kernel, which is the only way to learn it after binding to
  // port 0.
  int port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Sends always go to the loopback address; only the port varies.
  void send_to(int port, std::string_view bytes) const {
    sockaddr_in addr = ipv4("127.0.0.1", port);
    ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // One datagram, or nullopt when none comes within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait = 5s, sockaddr_in* from = nullptr) const {
    // `poll` bounds the wait, so a datagram that never comes yields nullopt instead of blocking
    // the test forever.
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // 65536 bytes holds any UDP datagram; the buffer is then cut to the length actually received.
    std::string buf(65536, '\0');
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = sender;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
};

using testing::u16;

// Flags 0x0100 set only recursion desired; the header counts one question, and qtype 1 (A) is the
// default.
std::string query(unsigned id, const std::vector<std::string>& labels, unsigned qtype = 1) {
  return testing::dns_header(id, 0x0100, 1) + testing::dns_question(labels, qtype);
}

// Answers A queries with 198.51.100.7; "big" with an answer of 5,000 bytes
// (padding in one TXT record set), "slow" never.
class TestResolver {
 public:
  // The thread starts serving here, so `thread_` must stay the last member: `socket_`, `mu_` and
  // `stop_` are then built before `serve` touches them.
  TestResolver() : thread_([this] { serve(); }) {}
  // The datagrams it has received, in order.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // After `stop_` is set, a datagram to its own port wakes the blocked receive so the loop can see
  // the flag; without it, `join` would wait out the 60 s receive.
  ~TestResolver() {
    stop_ = true;
    socket_.send_to(socket_.port(), "stop");
    thread_.join();
  }
  int port() const { return socket_.port(); }

 private:
  // Datagrams under 12 bytes cannot hold a DNS header and are neither recorded nor answered; the
  // 4-byte "stop" datagram is skipped this way.
  void serve() {
    while (!stop_) {
      sockaddr_in from{};
      auto packet = socket_.receive(60s, &from);
      if (!packet || packet->size() < 12) continue;
      {
        std::lock_guard lock(mu_);
        received_.push_back(*packet);
      }
      // Unparseable datagrams are recorded but get no reply. Names under "slow." are recorded and
      // then dropped, which makes the resolver silent for them.
      auto parsed = dns_question_names(*packet);
      if (!parsed) continue;
      const std::string& name = parsed->questions.front().name;
      if (name.starts_with("slow.")) continue;
      // The reply starts as the query's header and question, up to `parsed->end`, so any records
      // that followed the question are not copied.
      std::string reply = packet->substr(0, parsed->end);
      // Byte 2 gains the QR bit and keeps the query's other flags; byte 3 becomes RA with RCODE 0,
      // which means NOERROR.
      reply[2] = static_cast<char>(reply[2] | 0x80);
      reply[3] = static_cast<char>(0x80);
      // An OPT record answers one, as a resolver's does.
      const std::string opt = parsed->arcount > 0 ? std::string("\0", 1) + u16(41) + u16(1232) + u16(0) + u16(0) + u16(0) : "";
      // ARCOUNT sits at byte offset 10 of the header.
      reply.replace(10, 2, u16(opt.empty() ? 0 : 1));
      if (name.starts_with("big.")) {
        // ANCOUNT sits at offset 6. Each TXT record is a pointer to the name at offset 12, type
        // 16, class 1, TTL 60, length 241, then a length byte and 240 letters. That is 253 bytes
        // per record, so 20 records make 5060 bytes.
        reply.replace(6, 2, u16(20));
        for (int i = 0; i < 20; ++i) {
          std::string text(240, static_cast<char>('a' + i));
          reply += u16(0xC00C) + u16(16) + u16(1) + u16(0) + u16(60) + u16(241) + static_cast<char>(240) + text;
        }
      } else {
        // A single A record whose data is 4 bytes, with the same pointer, class and TTL layout as
        // the TXT records.
        reply.replace(6, 2, u16(1));
        reply += u16(0xC00C) + u16(1) + u16(1) + u16(0) + u16(60) + u16(4) + std::string("\xC6\x33\x64\x07", 4);
      }
      reply += opt;
      ::sendto(socket_.fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  }

  Udp socket_;
  // Guards `received_`, which the serving thread appends to while the test thread copies it.
  std::mutex mu_;
  std::vector<std::string> received_;
  // Atomic because the destructor writes it on the test thread while `serve` reads it on its own
  // thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct DnsFixture {
  TestResolver upstream;
  Runtime rt{2};
  std::shared_ptr<EgressQueue> events = make_egress_queue(rt.executor());
  std::shared_ptr<asio::ip::udp::socket> socket;
  int port = 0;

  // `timeout` goes into `DnsConfig` together with the resolver's port; the slow-query test passes
  // 3 s to keep queries in flight longer.
  explicit DnsFixture(std::chrono::milliseconds timeout = 1s) {
    EXPECT_TRUE(run_tool({"ip", "link", "set", "lo", "up"}).status.success());
    // Adding this address to lo lets a test socket bind to a second local source that is not
    // 127.0.0.1.
    EXPECT_TRUE(run_tool({"ip", "addr", "add", "198.51.100.7/32", "dev", "lo"}).status.success());
    // The listener socket binds port 0, and the chosen port is kept for clients and dig.
    socket = std::make_shared<asio::ip::udp::socket>(
        rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = socket->local_endpoint().port();
    auto config = std::make_shared<const DnsConfig>(
        DnsConfig{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), upstream.port()), timeout});
    // The listener runs detached, and the fixture never awaits it. Only the three names are
    // allowed, and the last argument is the address whose queries get answers.
    asio::co_spawn(rt.executor(),
                   run_dns_listener(socket, build_allowlist({}, {"allowed.test", "big.allowed.test",
                                                                 "slow.allowed.test"}),
                                    config, events, asio::ip::make_address("127.0.0.1")),
                   asio::detached);
  }

  // One try with a 5 s limit keeps dig from retrying, so each call sends exactly one query.
  Output dig(const std::string& name, const std::string& type) {
    return run_tool({"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=5", name, type});
  }
  // The expected size is a 12-byte header, an 18-byte question (a 14-byte name plus type and
  // class) and a 16-byte A record. There is no OPT record because the query carries none.
  bool answers_a_good_query() {
    Udp client;
    client.send_to(port, query(77, {"allowed", "test"}));
    auto reply = client.receive();
    return reply && reply->size() == 12 + 18 + 16 && reply->ends_with("\xC6\x33\x64\x07");
  }
  // Drains the queue without waiting: `try_receive` returns false once it is empty. Each event is
  // rendered as destination, protocol and reason.
  std::vector<std::string> events_text() {
    std::vector<std::string> out;
    while (events->try_receive([&](asio::error_code, EgressEvent e) {
      out.push_back(e.destination + " " + std::string(egress_protocol_text(e.protocol)) + " " + e.reason);
    })) {
    }
    return out;
  }
};

TEST(DnsListener, DigForwardsAllowedAndRefusesTheRest) {
  run_in_private_netns([] {
    DnsFixture f;
    // Upper-case letters still match the allowlist entry.
    auto allowed = f.dig("ALLOWED.test", "A");
    EXPECT_NE(allowed.out.find("status: NOERROR"), std::string::npos) << allowed.out;
    EXPECT_NE(allowed.out.find("198.51.100.7"), std::string::npos) << allowed.out;
    // Only exact listed names pass, so a subdomain of an allowed name is refused, and the event
    // keeps the guest's letter case.
    auto refused = f.dig("Sub.Allowed.test", "AAAA");
    EXPECT_NE(refused.out.find("status: REFUSED"), std::string::npos) << refused.out;
    EXPECT_EQ(f.events_text(), std::vector<std::string>{"Sub.Allowed.test dns DNS query denied (qtype=28)"});

    // An answer beyond 4096 bytes arrives whole, from the address the guest
    // asked, when the guest's OPT record makes room for it.
    Udp client;
    // The header's last argument makes ARCOUNT 1, and the OPT record asks for a 65535-byte
    // payload; qtype 16 is TXT.
    const std::string big_query = testing::dns_header(9, 0x0100, 1, 0, 0, 1) +
                                  testing::dns_question({"big", "allowed", "test"}, 16) + std::string("\0", 1) +
                                  u16(41) + u16(65535) + u16(0) + u16(0) + u16(0);
    client.send_to(f.port, big_query);
    sockaddr_in from{};
    auto big = client.receive(5s, &from);
    ASSERT_TRUE(big);
    EXPECT_GT(big->size(), 4096u);
    // The answer must come from the listener's own port, the address the guest sent to.
    EXPECT_EQ(ntohs(from.sin_port), f.port);
    // Without one, the guest takes 512 bytes at most: it is told the answer
    // was cut, and gets its question back.
    client.send_to(f.port, query(11, {"big", "allowed", "test"}, 16));
    auto cut = client.receive(5s);
    ASSERT_TRUE(cut);
    // Flags 0x8380 set QR, TC, RD and RA with RCODE 0. The reply has the question but no answers.
    EXPECT_EQ(*cut, testing::dns_header(11, 0x8380, 1) + testing::dns_question({"big", "allowed", "test"}, 16));

    // A silent upstream leaves the guest without an answer.
    client.send_to(f.port, query(10, {"slow", "allowed", "test"}));
    // 1500 ms outlasts the fixture's 1 s timeout, yet nothing comes back.
    EXPECT_FALSE(client.receive(1500ms));
  });
}

TEST(DnsListener, OnlyTheGuestIsAnswered) {
  run_in_private_netns([] {
    DnsFixture f;
    Udp stranger("198.51.100.7");
    stranger.send_to(f.port, query(1, {"denied", "test"}));
    stranger.send_to(f.port, query(2, {"allowed", "test"}));
    EXPECT_FALSE(stranger.receive(500ms));
    EXPECT_TRUE(f.events_text().empty());
    EXPECT_TRUE(f.answers_a_good_query());
  });
}

// Each hostile datagram must leave the listener serving the next good query.
TEST(DnsListener, HostileDatagramsLeaveItServing) {
  run_in_private_netns([] {
    DnsFixture f;
    // A header with one question whose name is a compression pointer to offset 12, which is the
    // pointer itself.
    std::string pointer_loop = u16(1) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + u16(0xC00C) + u16(1) + u16(1);
    std::string truncated = query(3, {"allowed", "test"});
    // The query is 30 bytes and its name ends at byte 26, so 23 bytes remain and the cut falls
    // inside the "test" label.
    truncated.resize(truncated.size() - 7);
    const std::pair<std::string, std::string> cases[] = {
        {"64 KiB datagram", std::string(65000, '\xff')},
        {"compression pointer", pointer_loop},
        {"truncated name", truncated},
        {"11 bytes", std::string(11, '\0')},
        {"65535 questions", u16(4) + u16(0) + u16(0xFFFF) + u16(0) + u16(0) + u16(0) + std::string(60000, '\x01')},
    };
    for (const auto& [name, packet] : cases) {
      Udp client;
      client.send_to(f.port, packet);
      // Each hostile datagram must get no reply at all, and afterwards a normal query must still
      // be answered.
      EXPECT_FALSE(client.receive(200ms)) << name;
      EXPECT_TRUE(f.answers_a_good_query()) << "after " << name;
    }
    EXPECT_TRUE(f.events_text().empty());

    // A storm of refused queries: each is answered (the storm's own receive
    // buffer overflows, so some answers are lost on the way back), but only
    // the burst is recorded one by one and the rest is counted.
    Udp storm;
    const auto storm_began = std::chrono::steady_clock::now();
    // 2000 distinct names that are not on the allowlist, so every query is refused.
    for (unsigned i = 0; i < 2000; ++i) storm.send_to(f.port, query(i, {"x" + std::to_string(i), "test"}));
    std::size_t answered = 0;
    while (storm.receive(1s)) ++answered;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - storm_began).count();
    EXPECT_GT(answered, 0u);
    auto events = f.events_text();
    // Recorded events may not exceed the burst plus the per-second rate times the elapsed time,
    // with `seconds + 1` as slack.
    EXPECT_LE(events.size(), kRefusalBurst + kRefusalsPerSecond * seconds + seconds + 1);
    // Every refusal answered is recorded or counted.
    std::uint64_t counted = 0;
    for (const auto& e : events) {
      // Events with an empty destination are summaries whose reason starts with a count; `stoull`
      // reads those leading digits.
      if (e.starts_with(" dns ")) counted += std::stoull(e.substr(5));
    }
    if (auto rest = f.events->take_unrecorded_summary()) counted += std::stoull(rest->reason);
    // Every answered refusal must appear as its own event or inside one of the counts.
    EXPECT_GE(events.size() + counted, answered);
    EXPECT_TRUE(f.answers_a_good_query()) << "after a query storm";
  });
}

// What the upstream receives is one question the filter wrote, whatever the
// guest's datagram carries; names are compared as the bytes they are.
TEST(DnsListener, ForwardsOnlyWhatItBuilds) {
  run_in_private_netns([] {
    DnsFixture f;
    const std::string header_multi = u16(5) + u16(0x0100) + u16(2) + u16(0) + u16(0) + u16(0);
    // `substr(12)` drops each query's header, leaving two question sections behind a header that
    // counts 2.
    std::string two_questions = header_multi + query(0, {"allowed", "test"}).substr(12) + query(0, {"allowed", "test"}, 16).substr(12);
    struct Case {
      std::string name;
      std::string packet;
      bool refused;  // else answered
      std::string event;
    };
    const Case cases[] = {
        {"padded with U+0085", query(1, {"allowed", "test\x85"}), true, "allowed.test\xC2\x85 dns DNS query denied (qtype=1)"},
        {"padded with a Latin-1 no-break space", query(2, {"allowed", "test\xA0"}), true, "allowed.test\xC2\xA0 dns DNS query denied (qtype=1)"},
        {"two questions", two_questions, true, "allowed.test dns DNS query with 2 questions denied"},
        {"a secret in a denied name keeps its case", query(3, {"sEcReT-TOKEN-Ab12", "evil", "test"}), true,
         "sEcReT-TOKEN-Ab12.evil.test dns DNS query denied (qtype=1)"},
        {"64 KiB of trailing bytes", query(4, {"Allowed", "test"}) + std::string(60000, 'S'), false, ""},
    };
    for (const auto& c : cases) {
      Udp client;
      client.send_to(f.port, c.packet);
      auto reply = client.receive();
      ASSERT_TRUE(reply) << c.name;
      // The low nibble of byte 3 is the RCODE: 5 means REFUSED and 0 means NOERROR.
      EXPECT_EQ((static_cast<unsigned char>((*reply)[3]) & 0x0F), c.refused ? 5u : 0u) << c.name;
      auto events = f.events_text();
      if (c.refused) {
        EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.name;
      } else {
        EXPECT_TRUE(events.empty()) << c.name;
      }
    }
    // Only the last case reached the upstream, as the filter built it.
    const std::vector<std::string> received = f.upstream.received();
    ASSERT_EQ(received.size(), 1u);
    // `substr(2)` skips the ID. The forwarded query is lower-cased, has the 60000 trailing bytes
    // removed and gains the filter's own OPT record.
    EXPECT_EQ(received[0].substr(2), (testing::dns_header(0, 0x0100, 1, 0, 0, 1) + testing::dns_question({"allowed", "test"}, 1) +
                                      std::string("\0", 1) + u16(41) + u16(1232) + u16(0) + u16(0) + u16(0))
                                         .substr(2));
  });
}

// The query the upstream receives carries only what the filter chose: the
// name in lower case, class IN, a type from its list, one EDNS payload size and
// no DO bit. The guest's answer still matches what it asked, letter case
// included, and carries an OPT record only when its query did.
TEST(DnsListener, TheUpstreamQueryCarriesNothingTheGuestChose) {
  run_in_private_netns([] {
    DnsFixture f;
    const std::string fixed_opt = std::string("\0", 1) + u16(41) + u16(1232) + u16(0) + u16(0) + u16(0);
    // The guest's OPT record asks for a payload of 4000, sets 0x0700 in the extended-RCODE and
    // version field, and sets 0x8000, the DO bit.
    const std::string guest_opt = std::string("\0", 1) + u16(41) + u16(4000) + u16(0x0700) + u16(0x8000) + u16(0);
    const auto upstream_query = [&](const std::vector<std::string>& labels, unsigned qtype) {
      return testing::dns_header(0, 0x0100, 1, 0, 0, 1) + testing::dns_question(labels, qtype) + fixed_opt;
    };
    struct Case {
      std::string name;
      std::string question;  // the guest's question section
      std::string after;     // what the guest's datagram carries after it
      unsigned arcount;
      std::string upstream;  // what the upstream receives, ID aside ("" nothing)
      std::string event;     // "" for none; else the query is refused
    };
    const Case cases[] = {
        {"the name's letter case", testing::dns_question({"AlLoWeD", "tEsT"}, 1), "", 0,
         upstream_query({"allowed", "test"}, 1), ""},
        {"the EDNS payload size and the DO bit", testing::dns_question({"allowed", "test"}, 28), guest_opt, 1,
         upstream_query({"allowed", "test"}, 28), ""},
        {"a type of the list", testing::dns_question({"ALLOWED", "test"}, 65), "", 0, upstream_query({"allowed", "test"}, 65), ""},
        {"a type of its own", testing::dns_question({"allowed", "test"}, 0xBEEF), "", 0, "",
         "allowed.test dns DNS query denied (qtype=48879 not forwarded)"},
        {"ANY", testing::dns_question({"allowed", "test"}, 255), guest_opt, 1, "",
         "allowed.test dns DNS query denied (qtype=255 not forwarded)"},
        {"a class of its own", testing::dns_question({"allowed", "test"}, 1, 0xCAFE), "", 0, "",
         "allowed.test dns DNS query denied (qclass=51966)"},
        {"class CHAOS", testing::dns_question({"allowed", "test"}, 16, 3), "", 0, "",
         "allowed.test dns DNS query denied (qclass=3)"},
    };
    // Tracks how many datagrams the resolver had already seen, so each case checks for exactly one
    // new forward or none.
    std::size_t upstream_seen = 0;
    for (const auto& c : cases) {
      Udp client;
      client.send_to(f.port, testing::dns_header(0x4242, 0x0100, 1, 0, 0, c.arcount) + c.question + c.after);
      auto reply = client.receive();
      ASSERT_TRUE(reply) << c.name;
      // Guards the `substr` calls below against a short reply.
      ASSERT_GE(reply->size(), 12 + c.question.size()) << c.name;
      EXPECT_EQ(reply->substr(0, 2), u16(0x4242)) << c.name;
      // The question is echoed as the guest sent it, letter case included.
      EXPECT_EQ(reply->substr(12, c.question.size()), c.question) << c.name << ": the question as the guest asked it";
      const std::vector<std::string> received = f.upstream.received();
      if (c.event.empty()) {
        EXPECT_EQ(static_cast<unsigned char>((*reply)[3]) & 0x0F, 0u) << c.name;
        // The reply's ARCOUNT matches the guest's, which means an OPT record appears only for a
        // query that had one.
        EXPECT_EQ(reply->substr(10, 2), u16(c.arcount)) << c.name << ": an OPT record only for a query with one";
        EXPECT_EQ(received.size(), upstream_seen + 1) << c.name;
        if (received.size() > upstream_seen) {
          EXPECT_EQ(received.back().substr(2), c.upstream.substr(2)) << c.name;
        }
        EXPECT_TRUE(f.events_text().empty()) << c.name;
      } else {
        EXPECT_EQ(static_cast<unsigned char>((*reply)[3]) & 0x0F, 5u) << c.name;
        EXPECT_EQ(received.size(), upstream_seen) << c.name << ": forwarded";
        EXPECT_EQ(f.events_text(), std::vector<std::string>{c.event}) << c.name;
      }
      upstream_seen = received.size();
    }
  });
}

TEST(DnsListener, QueriesInFlightAreBounded) {
  run_in_private_netns([] {
    // A 3 s timeout keeps the slow queries in flight while the limit is probed.
    DnsFixture f(3s);
    Udp storm;
    for (unsigned i = 0; i < kMaxDnsQueriesInFlight + 50; ++i) storm.send_to(f.port, query(i, {"slow", "allowed", "test"}));
    // Waits until at least the limit's worth of slow queries has reached the resolver.
    ASSERT_TRUE(testing::wait_until([&] { return f.upstream.received().size() >= kMaxDnsQueriesInFlight; }))
        << "the storm never filled the queries in flight";
    // With the limit full, a fresh good query gets no reply.
    EXPECT_FALSE(f.answers_a_good_query()) << "served beyond the limit";
    // Each retry sends a fresh query, and one finally succeeds once the slow queries time out and
    // free their slots.
    EXPECT_TRUE(testing::wait_until([&] { return f.answers_a_good_query(); })) << "after the slow queries timed out";
  });
}

}  // namespace
}  // namespace retort
