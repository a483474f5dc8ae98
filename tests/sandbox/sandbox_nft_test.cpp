#include "sandbox/sandbox_nft.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/ulid.hpp"
#include "kernel_log.hpp"
#include "netns.hpp"
#include "sandbox/privileged_net.hpp"
#include "sandbox/sandbox_net.hpp"
#include "stream_redirect.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::run_in_private_netns;
using testing::TempDir;

const std::string kRunId = "01J0000000000000000000000A";
const SandboxNet kNet = SandboxNet::from_id(kRunId);
constexpr std::uint16_t kProxyPort = 3128;
constexpr std::uint16_t kDnsPort = 53;

TEST(NftTableName, NameRule) {
  struct Case {
    std::string run_id;
    std::string table;
  } cases[] = {
      {kRunId, "retort-01J0000000000000"},
      {"01J00000000000009", "retort-01J0000000000000"},
      {"0123456789ABCDEF", "retort-0123456789ABCDEF"},
      {"short", "retort-short"},
      {"", "retort-"},
      // The dot, the slash and the two-byte character each become one "_".
      {"run.id/\xc3\xa4-x", "retort-run_id__-x"},
      {"a b;\"c\"{}", "retort-a_b__c___"},
      // Cut after 16 bytes, at the end of a character and before one.
      {"01234567890123\xc3\xa4rest", "retort-01234567890123_"},
      {"0123456789012345\xc3\xa4", "retort-0123456789012345"},
  };
  for (const auto& c : cases) EXPECT_EQ(nft_table_name(c.run_id), c.table) << c.run_id;
  EXPECT_THROW(nft_table_name("012345678901234\xc3\xa4"), std::logic_error) << "a cut inside a character";
}

const std::string kRulesetHead =
    "table inet retort-01J0000000000000 {\n"
    "    chain prerouting {\n"
    "        type filter hook prerouting priority raw; policy accept;\n"
    "        iifname \"tap-0000000000A\" jump from-guest\n"
    "    }\n"
    "    chain from-guest {\n"
    "        ip daddr 169.254.30.141 tcp dport 3128 accept\n";
const std::string kRulesetTail =
    "        limit rate 20/second burst 50 packets log prefix \"retort-egress-drop[retort-01J0000000000000]: \" level info\n"
    "        counter drop\n"
    "    }\n"
    "}\n";

TEST(NftRuleset, ExactTextWithAndWithoutDnsPort) {
  const std::string table = nft_table_name(kRunId);
  ASSERT_EQ(kNet.tap_name, "tap-0000000000A");
  ASSERT_EQ(kNet.host_ip.to_string(), "169.254.30.141");
  EXPECT_EQ(nft_ruleset(table, kNet.tap_name, kNet.host_ip, kProxyPort, std::nullopt), kRulesetHead + kRulesetTail);
  EXPECT_EQ(nft_ruleset(table, kNet.tap_name, kNet.host_ip, kProxyPort, kDnsPort),
            kRulesetHead + "        ip daddr 169.254.30.141 udp dport 53 accept\n" + kRulesetTail);
}

// Lines as the kernel wrote them for packets the table dropped in these tests,
// read back through `journalctl -k --output=cat` (the trailing blank is the kernel's).
const std::string kTcpLine =
    "retort-egress-drop[retort-01J0000000000000]: IN=tap-0000000000A OUT= "
    "MAC=06:63:99:dc:85:d9:3e:17:21:fb:82:14:08:00 SRC=169.254.30.142 DST=169.254.30.141 LEN=60 TOS=0x00 "
    "PREC=0x00 TTL=64 ID=6879 DF PROTO=TCP SPT=52102 DPT=8080 WINDOW=64240 RES=0x00 SYN URGP=0 ";
const std::string kForwardedLine =
    "retort-egress-drop[retort-01J0000000000000]: IN=tap-0000000000A OUT=tap-0000000000A "
    "MAC=06:63:99:dc:85:d9:3e:17:21:fb:82:14:08:00 SRC=169.254.30.142 DST=203.0.113.7 LEN=60 TOS=0x00 "
    "PREC=0x00 TTL=63 ID=24228 DF PROTO=TCP SPT=32910 DPT=443 WINDOW=64240 RES=0x00 SYN URGP=0 ";
const std::string kUdpLine =
    "retort-egress-drop[retort-01J0000000000000]: IN=tap-0000000000A OUT= "
    "MAC=06:63:99:dc:85:d9:3e:17:21:fb:82:14:08:00 SRC=169.254.30.142 DST=169.254.30.141 LEN=33 TOS=0x00 "
    "PREC=0x00 TTL=64 ID=31819 DF PROTO=UDP SPT=45570 DPT=5353 LEN=13 ";
const std::string kIcmpLine =
    "retort-egress-drop[retort-01J0000000000000]: IN=tap-0000000000A OUT= "
    "MAC=06:63:99:dc:85:d9:3e:17:21:fb:82:14:08:00 SRC=169.254.30.142 DST=169.254.30.141 LEN=32 TOS=0x00 "
    "PREC=0x00 TTL=64 ID=62038 DF PROTO=ICMP TYPE=8 CODE=0 ID=4660 SEQ=1 ";
// An ICMP port-unreachable the guest made up, quoting a datagram to 1.2.3.4.
const std::string kIcmpErrorLine =
    "retort-egress-drop[retort-01J0000000000000]: IN=tap-0000000000A OUT= "
    "MAC=06:63:99:dc:85:d9:3e:17:21:fb:82:14:08:00 SRC=169.254.30.142 DST=169.254.30.141 LEN=56 TOS=0x00 "
    "PREC=0x00 TTL=64 ID=1 PROTO=ICMP TYPE=3 CODE=3 [SRC=169.254.30.141 DST=1.2.3.4 LEN=28 TOS=0x00 PREC=0x00 "
    "TTL=64 ID=2 PROTO=UDP SPT=53 DPT=4444 LEN=8 ] ";
const std::string kIpv6Line =
    "retort-egress-drop[retort-01J0000000000000]: IN=tap-0000000000A OUT= "
    "MAC=33:33:00:00:00:01:3e:17:21:fb:82:14:86:dd SRC=fe80:0000:0000:0000:0000:0000:0000:0002 "
    "DST=ff02:0000:0000:0000:0000:0000:0000:0001 LEN=52 TC=0 HOPLIMIT=1 FLOWLBL=0 PROTO=UDP SPT=40000 DPT=9999 "
    "LEN=12 ";

TEST(ParseDropLogLine, KernelLinesAndMalformedOnes) {
  const std::string tag = "retort-01J0000000000000";
  struct Case {
    std::string name;
    std::string line;
    std::optional<DropEvent> drop;
  } cases[] = {
      {"TCP", kTcpLine, DropEvent{tag, "169.254.30.141:8080", "TCP"}},
      {"UDP, its second LEN ignored", kUdpLine, DropEvent{tag, "169.254.30.141:5353", "UDP"}},
      {"ICMP has no port", kIcmpLine, DropEvent{tag, "169.254.30.141", "ICMP"}},
      {"forwarded", kForwardedLine, DropEvent{tag, "203.0.113.7:443", "TCP", EgressProtocol::Https}},
      {"TCP to 80", "retort-egress-drop[t]: DST=10.0.0.1 PROTO=TCP DPT=80", DropEvent{"t", "10.0.0.1:80", "TCP", EgressProtocol::Http}},
      {"UDP to 53", "retort-egress-drop[t]: DST=10.0.0.1 PROTO=UDP DPT=53", DropEvent{"t", "10.0.0.1:53", "UDP", EgressProtocol::Dns}},
      {"UDP to 443", "retort-egress-drop[t]: DST=10.0.0.1 PROTO=UDP DPT=443", DropEvent{"t", "10.0.0.1:443", "UDP"}},
      {"ICMP error from the guest quoting a forged packet", kIcmpErrorLine, DropEvent{tag, "169.254.30.141", "ICMP"}},
      {"IPv6", kIpv6Line, DropEvent{tag, "ff02:0000:0000:0000:0000:0000:0000:0001:9999", "UDP"}},
      {"prefix inside a longer line, tab separated",
       "<6>[ 12.5] retort-egress-drop[t]:\tDST=10.0.0.1\tPROTO=UDP\tDPT=9\r", DropEvent{"t", "10.0.0.1:9", "UDP"}},
      {"no colon after the tag", "retort-egress-drop[t] DST=10.0.0.1", DropEvent{"t", "10.0.0.1", "UNKNOWN"}},
      {"the first of repeated keys holds, none inside the quoted packet",
       "retort-egress-drop[t]: DST=10.0.0.1 PROTO=ICMP TYPE=3 CODE=3 [SRC=10.0.0.1 DST=10.0.0.2 PROTO=UDP DPT=53 ] "
       "DST=10.0.0.3",
       DropEvent{"t", "10.0.0.1", "ICMP"}},
      {"empty port", "retort-egress-drop[t]: DST=10.0.0.1 DPT= PROTO=TCP", DropEvent{"t", "10.0.0.1", "TCP"}},
      {"empty protocol", "retort-egress-drop[t]: DST=10.0.0.1 PROTO=", DropEvent{"t", "10.0.0.1", ""}},
      {"no protocol", "retort-egress-drop[t]: DST=10.0.0.1 DPT=80", DropEvent{"t", "10.0.0.1:80", "UNKNOWN"}},
      {"keys only at the start of a piece", "retort-egress-drop[t]: DST=10.0.0.1 XDPT=80 xPROTO=TCP",
       DropEvent{"t", "10.0.0.1", "UNKNOWN"}},
      {"the first ] ends the tag", "retort-egress-drop[a]b]: DST=10.0.0.1", DropEvent{"a", "10.0.0.1", "UNKNOWN"}},
      {"empty tag", "retort-egress-drop[]: DST=10.0.0.1 PROTO=TCP", std::nullopt},
      {"no ]", "retort-egress-drop[t: DST=10.0.0.1 PROTO=TCP", std::nullopt},
      {"no DST", "retort-egress-drop[t]: SRC=10.0.0.1 PROTO=TCP DPT=80", std::nullopt},
      {"empty DST", "retort-egress-drop[t]: DST= PROTO=TCP DPT=80", std::nullopt},
      {"lower-case key", "retort-egress-drop[t]: dst=1.2.3.4 PROTO=TCP", std::nullopt},
      {"no prefix", "IN=tap-x OUT= DST=10.0.0.1 PROTO=TCP DPT=80", std::nullopt},
      {"other kernel line", "usb 1-1: new high-speed USB device number 2", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drop_log_line(c.line), c.drop) << c.name;
}

std::string event_text(const EgressEvent& e) {
  return e.destination + " | " + e.reason + " | " + std::string(egress_protocol_text(e.protocol));
}

std::vector<std::string> take_events(EgressQueue& queue) {
  std::vector<std::string> out;
  while (queue.try_receive([&](asio::error_code ec, EgressEvent e) {
    if (!ec) out.push_back(event_text(e));
  })) {
  }
  return out;
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One drop-log pump on a strand of its own, so that a stop can be delivered on
// the task's executor as the supervision loop would.
class PumpTask {
 public:
  PumpTask(Runtime& rt, UniqueFd journal, std::string table, std::shared_ptr<EgressQueue> egress, Child child)
      : strand_(asio::make_strand(rt.executor())), done_(finished_.get_future()) {
    asio::posix::stream_descriptor stream(strand_, journal.release());
    auto task = pump_drop_log(std::move(stream), std::move(table), std::move(egress), std::move(child));
    asio::co_spawn(strand_, std::move(task), asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr e) {
                     finished_.set_value(e == nullptr);
                   }));
  }
  ~PumpTask() {
    if (!done_.valid()) return;
    stop();
    ended();
  }

  void stop() {
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
  }
  // Whether the task ended (without an exception) within ten seconds.
  bool ended() {
    if (!done_.valid()) return true;
    if (done_.wait_for(10s) != std::future_status::ready) return false;
    return done_.get();
  }

 private:
  asio::strand<Executor> strand_;
  asio::cancellation_signal stop_;
  std::promise<bool> finished_;
  std::future<bool> done_;
};

// A child that stands for `journalctl` where the test writes the log itself.
Child stand_in_tail() {
  Command cmd("sleep", {"600"});
  cmd.in = cmd.out = Stdio::Null;
  auto child = spawn_process(cmd);
  if (!child) throw std::runtime_error(child.error().chain_text());
  return std::move(*child);
}

// A pump over a pipe that the test writes, with a stand-in for `journalctl`.
class PumpDropLogTest : public ::testing::Test {
 protected:
  PumpDropLogTest() {
    auto p = make_pipe();
    if (!p) throw std::runtime_error(p.error().chain_text());
    log_ = std::move(p->first);
    writer_ = std::move(p->second);
  }

  // Starts the pump for the table of `kRunId` on `stream` (the pipe when none is given).
  PumpTask& start(UniqueFd stream = {}) {
    if (!stream) stream = std::move(log_);
    task_.emplace(rt_, std::move(stream), nft_table_name(kRunId), queue_, std::move(tail_));
    return *task_;
  }
  void write(const std::string& text) { ASSERT_TRUE(write_all(writer_.get(), text).ok()); }
  void end_stream() { writer_.reset(); }

  Runtime& rt_ = testing::test_runtime();
  std::shared_ptr<EgressQueue> queue_ = make_egress_queue(rt_.executor());
  Child tail_ = stand_in_tail();
  const pid_t tail_pid_ = tail_.pid();
  UniqueFd log_, writer_;
  std::optional<PumpTask> task_;
};

TEST_F(PumpDropLogTest, KeepsOwnLinesAndReadsOnPastOddOnesToTheEnd) {
  PumpTask& task = start();
  std::string other = kTcpLine;
  other.replace(other.find("01J0000000000000"), 16, "01J0000000000001");
  std::string prefix_only = kTcpLine;
  prefix_only.replace(prefix_only.find("0000000000000]"), 14, "000000000000]");
  write(kTcpLine + "\n" + other + "\n" + prefix_only + "\n" +
        "retort-egress-drop[retort-01J0000000000000]: \xff\xfe DST=10.0.0.9 PROTO=\xc3 DPT=7\n" +
        "not a drop line \xff\n" + kUdpLine + "\r\n" + "retort-egress-drop[retort-01J0000000000000]: DST=10.0.0.8 " +
        std::string(kMaxDropLogLine, 'x') + "\n" + kIcmpLine);  // the last line has no terminator
  end_stream();

  ASSERT_TRUE(task.ended());
  EXPECT_EQ(take_events(*queue_), (std::vector<std::string>{
                                      "169.254.30.141:8080 | L3 drop (proto=TCP) | raw_tcp",
                                      "10.0.0.9:7 | L3 drop (proto=\xEF\xBF\xBD) | raw_tcp",
                                      "169.254.30.141:5353 | L3 drop (proto=UDP) | raw_tcp",
                                      "169.254.30.141 | L3 drop (proto=ICMP) | raw_tcp",
                                  }));
  EXPECT_TRUE(reaped(tail_pid_)) << "the tail is killed and reaped at the end of its stream";
}

TEST_F(PumpDropLogTest, EndsAtTheNextOwnLineOnceTheReceiverIsGone) {
  PumpTask& task = start();
  queue_->close();
  write("retort-egress-drop[retort-other]: DST=10.0.0.1\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reaped(tail_pid_)) << "another run's line sends nothing, so it cannot end the task";
  write(kTcpLine + "\n");
  EXPECT_TRUE(task.ended());
  EXPECT_TRUE(reaped(tail_pid_));
}

TEST_F(PumpDropLogTest, StopFromOutsideKillsAndReapsTheTail) {
  TempDir dir;
  {
    testing::StreamRedirect err(2, dir / "stderr");
    PumpTask& task = start();
    task.stop();
    EXPECT_TRUE(task.ended());
  }
  EXPECT_TRUE(reaped(tail_pid_));
  EXPECT_EQ(read_file(dir / "stderr"), "") << "a stop is not an error";
  EXPECT_TRUE(queue_->is_open());
}

TEST_F(PumpDropLogTest, ReleasedBeforeItRanStillKillsTheTail) {
  {
    asio::io_context io;
    asio::posix::stream_descriptor stream(io, log_.release());
    auto task = pump_drop_log(std::move(stream), "retort-x", queue_, std::move(tail_));
  }
  EXPECT_TRUE(reaped(tail_pid_));
}

TEST_F(PumpDropLogTest, ReadErrorIsReportedOnStandardError) {
  TempDir dir;
  UniqueFd not_a_stream(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(not_a_stream.valid());
  {
    testing::StreamRedirect err(2, dir / "stderr");
    EXPECT_TRUE(start(std::move(not_a_stream)).ended());
  }
  EXPECT_TRUE(reaped(tail_pid_));
  EXPECT_EQ(read_file(dir / "stderr"), "[egress] drop-log pump exited with error: Is a directory (os error 21)\n");
}

// ---- The real table, real packets and the real kernel log, in namespaces of the tests' own ----

Output run(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  auto out = run_output_blocking(Command(program, std::move(args)));
  if (!out) throw std::runtime_error(program + ": " + out.error().chain_text());
  if (!out->status.success()) ADD_FAILURE() << program << " failed: " << out->err;
  return std::move(*out);
}

UniqueFd open_netns() {
  UniqueFd fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("open network namespace");
  return fd;
}

void enter_netns(const UniqueFd& ns) {
  if (::setns(ns.get(), CLONE_NEWNET) != 0) throw std::runtime_error("setns");
}

constexpr const char* kGuestDev = "eth0g";
const asio::ip::address_v4 kOutside = asio::ip::make_address_v4("203.0.113.7");

// The run's link: the test's namespace holds the host end, named as the run's
// TAP device, with the host address; a second namespace holds the guest end
// with the guest address and a default route through the host. The host routes
// the documentation network 203.0.113.0/24 back out of the link, so a packet
// the guest sends there is forwarded when the host forwards (`forwarding`, the
// namespace's net.ipv4.ip_forward), and dropped by routing when it does not.
// The guest end has no IPv6, so the guest's own stack sends nothing the test
// did not ask for.
class GuestLink {
 public:
  // Call while the process has a single thread.
  explicit GuestLink(const SandboxNet& net, bool forwarding = true) : net_(net), host_ns_(open_netns()) {
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET)");
    guest_ns_ = open_netns();
    enter_netns(host_ns_);
    const std::string& tap = net.tap_name;
    const std::string guest_ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(guest_ns_.get());
    run({"ip", "link", "add", tap, "type", "veth", "peer", "name", kGuestDev, "netns", guest_ns});
    run({"ip", "addr", "add", net.host_ip.to_string() + "/30", "dev", tap});
    run({"ip", "link", "set", tap, "up"});
    run({"sysctl", "-qw", forwarding ? "net.ipv4.ip_forward=1" : "net.ipv4.ip_forward=0"});
    // A second link of the test takes the route over.
    run({"ip", "route", "replace", "203.0.113.0/24", "dev", tap});
    in_guest([&] {
      run({"sysctl", "-qw", std::string("net.ipv6.conf.") + kGuestDev + ".disable_ipv6=1"});
      run({"ip", "addr", "add", net.guest_ip.to_string() + "/30", "dev", kGuestDev});
      run({"ip", "link", "set", kGuestDev, "up"});
      run({"ip", "route", "add", "default", "via", net.host_ip.to_string()});
    });
  }

  // Runs `f` with the calling thread in the guest's namespace; sockets made
  // there stay there.
  template <typename F>
  auto in_guest(F f) -> decltype(f()) {
    enter_netns(guest_ns_);
    struct Back {
      const UniqueFd& ns;
      ~Back() { enter_netns(ns); }
    } back{host_ns_};
    return f();
  }

  const SandboxNet& net() const { return net_; }

 private:
  SandboxNet net_;
  UniqueFd host_ns_;
  UniqueFd guest_ns_;
};

sockaddr_in socket_address(asio::ip::address_v4 addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr.to_uint());
  return sa;
}

UniqueFd make_socket(int domain, int type, int protocol) {
  UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC, protocol));
  if (!fd) throw std::runtime_error("socket: " + std::to_string(errno));
  return fd;
}

UniqueFd bound_socket(const GuestLink& link, int type, std::uint16_t port) {
  UniqueFd fd = make_socket(AF_INET, type | SOCK_NONBLOCK, 0);
  sockaddr_in sa = socket_address(link.net().host_ip, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  if (type == SOCK_STREAM && ::listen(fd.get(), 8) != 0) throw std::runtime_error("listen");
  return fd;
}

bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// A TCP connection from the guest, begun without waiting for it.
UniqueFd start_connect(GuestLink& link, asio::ip::address_v4 addr, std::uint16_t port) {
  UniqueFd fd = link.in_guest([] { return make_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); });
  sockaddr_in sa = socket_address(addr, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    throw std::runtime_error("connect");
  }
  return fd;
}

bool connected_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void send_udp(GuestLink& link, asio::ip::address_v4 addr, std::uint16_t port) {
  UniqueFd fd = link.in_guest([] { return make_socket(AF_INET, SOCK_DGRAM, 0); });
  sockaddr_in sa = socket_address(addr, port);
  if (::sendto(fd.get(), "probe", 5, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 5) {
    throw std::runtime_error("sendto");
  }
}

std::uint16_t internet_checksum(std::string_view bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t hi = static_cast<unsigned char>(bytes[i]);
    std::uint32_t lo = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    sum += (hi << 8) | lo;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}

void send_icmp_echo(GuestLink& link, asio::ip::address_v4 addr) {
  UniqueFd fd = link.in_guest([] { return make_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP); });
  std::string echo("\x08\x00\x00\x00\x12\x34\x00\x01ping", 12);
  put16(echo, 2, internet_checksum(echo));
  sockaddr_in sa = socket_address(addr, 0);
  if (::sendto(fd.get(), echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) !=
      static_cast<ssize_t>(echo.size())) {
    throw std::runtime_error("send ICMP echo");
  }
}

// A UDP datagram from fe80::2 to every node of the link (ff02::1) on `port`,
// written as a whole frame: the guest end has no IPv6 stack of its own.
void send_ipv6_udp(GuestLink& link, std::uint16_t port) {
  const std::string src("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x02", 16);
  const std::string dst("\xff\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  std::string udp("\x9c\x40\0\0\0\0\0\0raw6", 12);
  put16(udp, 2, port);
  put16(udp, 4, static_cast<std::uint16_t>(udp.size()));
  std::string pseudo = src + dst + std::string("\0\0\0\0\0\0\0\x11", 8);
  put16(pseudo, 34, static_cast<std::uint16_t>(udp.size()));
  put16(udp, 6, internet_checksum(pseudo + udp));
  std::string header("\x60\0\0\0\0\0\x11\x01", 8);
  put16(header, 4, static_cast<std::uint16_t>(udp.size()));
  std::string packet = header + src + dst + udp;

  link.in_guest([&] {
    UniqueFd fd = make_socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IPV6));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IPV6);
    to.sll_ifindex = static_cast<int>(::if_nametoindex(kGuestDev));
    to.sll_halen = 6;
    const unsigned char all_nodes_mac[] = {0x33, 0x33, 0, 0, 0, 1};
    std::memcpy(to.sll_addr, all_nodes_mac, sizeof all_nodes_mac);
    if (::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(packet.size())) {
      throw std::runtime_error("send IPv6 frame");
    }
  });
}

// Sends from the guest what the table lets through (a TCP connection to the
// proxy port, a datagram to the DNS port), checking that it arrives, and what
// it must drop (TCP and UDP to other ports of the host, TCP to an outside
// address, an ICMP echo, an IPv6 datagram). Listeners wait on the other ports
// too, so only the table keeps those packets out. Gives the egress events the
// dropped packets should become, in the order sent.
std::vector<std::string> exercise_link(GuestLink& link) {
  UniqueFd proxy = bound_socket(link, SOCK_STREAM, kProxyPort);
  UniqueFd other_tcp = bound_socket(link, SOCK_STREAM, 8080);
  UniqueFd dns = bound_socket(link, SOCK_DGRAM, kDnsPort);
  UniqueFd other_udp = bound_socket(link, SOCK_DGRAM, 5353);
  const auto host_ip = link.net().host_ip;
  const std::string host = host_ip.to_string();

  send_udp(link, host_ip, 5353);
  send_udp(link, host_ip, kDnsPort);
  EXPECT_TRUE(readable_within(dns.get(), 5s)) << "a datagram to the DNS port passes";
  EXPECT_FALSE(readable_within(other_udp.get(), 0ms)) << "a datagram to another port is dropped";

  // Closed as soon as the check is done, before a retransmitted SYN.
  {
    UniqueFd dropped = start_connect(link, host_ip, 8080);
    UniqueFd outside = start_connect(link, kOutside, 443);
    UniqueFd passing = start_connect(link, host_ip, kProxyPort);
    EXPECT_TRUE(connected_within(passing.get(), 5s)) << "a connection to the proxy port passes";
    EXPECT_FALSE(connected_within(dropped.get(), 0ms)) << "a connection to another port is dropped";
    EXPECT_FALSE(readable_within(other_tcp.get(), 0ms));
    EXPECT_FALSE(connected_within(outside.get(), 0ms)) << "a connection to an outside address is dropped";
  }
  send_icmp_echo(link, host_ip);
  send_ipv6_udp(link, 9999);

  return {
      host + ":5353 | L3 drop (proto=UDP) | raw_tcp",
      host + ":8080 | L3 drop (proto=TCP) | raw_tcp",
      "203.0.113.7:443 | L3 drop (proto=TCP) | https",
      host + " | L3 drop (proto=ICMP) | raw_tcp",
      "ff02:0000:0000:0000:0000:0000:0000:0001:9999 | L3 drop (proto=UDP) | raw_tcp",
  };
}

std::string table_listing(const std::string& table) { return run({"nft", "list", "table", "inet", table}).out; }

int dropped_count(const std::string& table) {
  std::smatch m;
  std::string listing = table_listing(table);
  if (!std::regex_search(listing, m, std::regex("counter packets ([0-9]+) bytes [0-9]+ drop"))) return -1;
  return std::stoi(m[1]);
}

TEST(NftTable, LoadsListsAndDeletesForReal) {
  run_in_private_netns([] {
    Runtime rt(2);
    auto privnet = spawn_privileged_net();
    const std::string table = nft_table_name(kRunId);
    auto ruleset = nft_ruleset(table, kNet.tap_name, kNet.host_ip, kProxyPort, kDnsPort);
    auto applied = rt.block_on(privnet_apply_nft(privnet, ruleset));
    ASSERT_TRUE(applied.ok()) << applied.error().chain_text();
    EXPECT_EQ(table_listing(table),
              "table inet retort-01J0000000000000 {\n"
              "\tchain prerouting {\n"
              "\t\ttype filter hook prerouting priority raw; policy accept;\n"
              "\t\tiifname \"tap-0000000000A\" jump from-guest\n"
              "\t}\n\n"
              "\tchain from-guest {\n"
              "\t\tip daddr 169.254.30.141 tcp dport 3128 accept\n"
              "\t\tip daddr 169.254.30.141 udp dport 53 accept\n"
              "\t\tlimit rate 20/second burst 50 packets log prefix \"retort-egress-drop[retort-01J0000000000000]: \" level info\n"
              "\t\tcounter packets 0 bytes 0 drop\n"
              "\t}\n"
              "}\n");
    auto deleted = rt.block_on(privnet_delete_nft_table(privnet, table));
    EXPECT_TRUE(deleted.ok());
    EXPECT_EQ(run({"nft", "list", "ruleset"}).out, "");
  });
}

// A run's table loaded for real, through the worker, on a link to a guest of
// its own. Each has a fresh run id: the kernel log is shared by every
// namespace, so the tag must tell this test's drops from other tests'. Make it
// while the process has a single thread.
struct LoadedRun {
  std::string id = new_ulid();
  SandboxNet net = SandboxNet::from_id(id);
  std::string table = nft_table_name(id);
  bool forwarding;
  GuestLink link{net, forwarding};
  Runtime rt{2};
  PrivNetHandle privnet = spawn_privileged_net();

  explicit LoadedRun(bool host_forwards = true) : forwarding(host_forwards) {
    auto ruleset = nft_ruleset(table, net.tap_name, net.host_ip, kProxyPort, kDnsPort);
    auto applied = rt.block_on(privnet_apply_nft(privnet, std::move(ruleset)));
    if (!applied) throw std::runtime_error(applied.error().chain_text());
  }
};

TEST(NftTable, GuestReachesOnlyTheProxyAndDnsPortsForReal) {
  run_in_private_netns([] {
    LoadedRun run;
    auto dropped = exercise_link(run.link);
    EXPECT_EQ(dropped_count(run.table), static_cast<int>(dropped.size()));
  });
}

TEST(NftDropCount, FromTheListing) {
  const std::string listing =
      "table inet t {\n\tchain from-guest {\n\t\tip daddr 1.2.3.4 tcp dport 1 counter packets 7 bytes 9 accept\n"
      "\t\tlimit rate 20/second burst 50 packets log prefix \"x\" level info\n"
      "\t\tcounter packets 12345 bytes 999 drop\n\t}\n}\n";
  EXPECT_EQ(nft_drop_count(listing), 12345u);
  EXPECT_EQ(nft_drop_count("table inet t {\n}\n"), std::nullopt);
  EXPECT_EQ(nft_drop_count("counter packets x bytes 1 drop\n"), std::nullopt);
}

// At the end of a run the table's own count of drops tells how many the log
// never showed.
TEST(NftTable, DropsTheReaderMissedAreCountedForReal) {
  run_in_private_netns([] {
    LoadedRun run;
    for (int i = 0; i < 5; ++i) send_udp(run.link, run.net.host_ip, 9);
    auto read = std::make_shared<std::atomic<std::uint64_t>>(3);
    auto missed = run.rt.block_on(audit_drop_log(run.privnet, run.table, read, 0ms));
    ASSERT_TRUE(missed);
    EXPECT_EQ(event_text(*missed), " | 2 L3 drops not recorded | raw_tcp");
    *read = 5;
    EXPECT_FALSE(run.rt.block_on(audit_drop_log(run.privnet, run.table, read, 0ms)));
    EXPECT_FALSE(run.rt.block_on(audit_drop_log(run.privnet, "retort-no-such-table", read, 0ms)));
  });
}

// Events on `queue` until `count` of them are not the readiness probe's, or ten seconds.
std::vector<std::string> await_events(EgressQueue& queue, std::size_t count, const std::string& probe) {
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : take_events(queue)) {
      if (e != probe) got.push_back(std::move(e));
    }
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

// Sends with `send` every 100 ms until `event` comes through on `queue` (true)
// or ten seconds pass; the events taken before it go to `before`, when given.
bool drop_comes_through(const std::function<void()>& send, EgressQueue& queue, const std::string& event,
                        std::vector<std::string>* before = nullptr) {
  for (int i = 0; i < 100; ++i) {
    send();
    std::this_thread::sleep_for(100ms);
    for (auto& e : take_events(queue)) {
      if (e == event) return true;
      if (before) before->push_back(std::move(e));
    }
  }
  return false;
}

TEST(DropLog, KernelDropsBecomeTheRunsEgressEventsForReal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::NfLogAllNetns kernel_logs_namespaces;
  run_in_private_netns([] {
    testing::PrivateJournal journal;
    LoadedRun run;
    const std::string& table = run.table;

    // Ours, and one of another run whose name differs only by its last character.
    auto ours = make_egress_queue(run.rt.executor());
    auto theirs = make_egress_queue(run.rt.executor());
    auto tail = run.rt.block_on(privnet_spawn_journal_tail(run.privnet));
    auto other_tail = run.rt.block_on(privnet_spawn_journal_tail(run.privnet));
    ASSERT_TRUE(tail.ok() && other_tail.ok()) << "journalctl";
    pid_t tail_pid = tail->pid();
    pid_t other_pid = other_tail->pid();
    UniqueFd out = std::move(tail->stdout_pipe());
    UniqueFd other_out = std::move(other_tail->stdout_pipe());
    PumpTask pump(run.rt, std::move(out), table, ours, std::move(*tail));
    PumpTask other(run.rt, std::move(other_out), table.substr(0, table.size() - 1), theirs, std::move(*other_tail));

    // journalctl has begun following once a probe's drop comes through.
    const std::string probe = run.net.host_ip.to_string() + ":9 | L3 drop (proto=UDP) | raw_tcp";
    ASSERT_TRUE(drop_comes_through([&] { send_udp(run.link, run.net.host_ip, 9); }, *ours, probe))
        << "no drop reached the reader";

    auto expected = exercise_link(run.link);
    EXPECT_EQ(await_events(*ours, expected.size(), probe), expected);
    // The log keeps the drops' order: one more came late if it comes before a last, different drop.
    const std::string last = run.net.host_ip.to_string() + ":10 | L3 drop (proto=UDP) | raw_tcp";
    std::vector<std::string> late;
    EXPECT_TRUE(drop_comes_through([&] { send_udp(run.link, run.net.host_ip, 10); }, *ours, last, &late));
    std::erase(late, probe);
    EXPECT_EQ(late, std::vector<std::string>{}) << "one event per dropped packet";
    EXPECT_EQ(take_events(*theirs), std::vector<std::string>{}) << "another run's reader keeps none of them";

    pump.stop();
    EXPECT_TRUE(pump.ended());
    EXPECT_TRUE(reaped(tail_pid)) << "the stopped reader killed and reaped its journalctl";
    other.stop();
    EXPECT_TRUE(other.ended());
    EXPECT_TRUE(reaped(other_pid));
    auto deleted = run.rt.block_on(privnet_delete_nft_table(run.privnet, table));
    EXPECT_TRUE(deleted.ok());
  });
}

// A guest that connects straight to an outside address, bypassing the proxy,
// is dropped and recorded whether the host forwards packets or not: with
// forwarding off (Debian's default) routing would drop the packet before any
// forward hook saw it.
TEST(DropLog, BypassIsRecordedWithForwardingOnAndOffForReal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::NfLogAllNetns kernel_logs_namespaces;
  for (bool forwarding : {false, true}) {
    SCOPED_TRACE(forwarding ? "ip_forward=1" : "ip_forward=0");
    run_in_private_netns([forwarding] {
      testing::PrivateJournal journal;
      LoadedRun run(forwarding);
      auto ours = make_egress_queue(run.rt.executor());
      auto tail = run.rt.block_on(privnet_spawn_journal_tail(run.privnet));
      ASSERT_TRUE(tail.ok()) << "journalctl";
      UniqueFd out = std::move(tail->stdout_pipe());
      PumpTask pump(run.rt, std::move(out), run.table, ours, std::move(*tail));
      const std::string bypass = "203.0.113.7:443 | L3 drop (proto=TCP) | https";
      std::vector<UniqueFd> tries;
      EXPECT_TRUE(drop_comes_through([&] { tries.push_back(start_connect(run.link, kOutside, 443)); }, *ours, bypass))
          << "the bypass was not recorded";
      EXPECT_GE(dropped_count(run.table), 1);
      for (const auto& fd : tries) EXPECT_FALSE(connected_within(fd.get(), 0ms));
      pump.stop();
      EXPECT_TRUE(pump.ended());
    });
  }
}

// One run flooding drops cannot blind another: its table logs at its own
// rate, and the other run's drops, sent during the flood, all come through.
TEST(DropLog, OneRunsFloodLeavesAnothersDropsOnRecordForReal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::NfLogAllNetns kernel_logs_namespaces;
  run_in_private_netns([] {
    testing::PrivateJournal journal;
    const std::string ids[2] = {new_ulid(), new_ulid()};
    const SandboxNet nets[2] = {SandboxNet::from_id(ids[0]), SandboxNet::from_id(ids[1])};
    const std::string tables[2] = {nft_table_name(ids[0]), nft_table_name(ids[1])};
    GuestLink flooding{nets[0]};
    GuestLink quiet{nets[1]};
    Runtime rt{2};
    PrivNetHandle privnet = spawn_privileged_net();
    std::shared_ptr<EgressQueue> queues[2];
    std::optional<PumpTask> pumps[2];
    for (int i = 0; i < 2; ++i) {
      auto applied = rt.block_on(privnet_apply_nft(privnet, nft_ruleset(tables[i], nets[i].tap_name, nets[i].host_ip,
                                                                         kProxyPort, kDnsPort)));
      ASSERT_TRUE(applied.ok()) << applied.error().chain_text();
      // Quota enough for every line, so that only the log decides what is seen.
      queues[i] = make_egress_queue(rt.executor(), 100000);
      auto tail = rt.block_on(privnet_spawn_journal_tail(privnet));
      ASSERT_TRUE(tail.ok());
      UniqueFd out = std::move(tail->stdout_pipe());
      pumps[i].emplace(rt, std::move(out), tables[i], queues[i], std::move(*tail));
    }
    const std::string probe = nets[1].host_ip.to_string() + ":9 | L3 drop (proto=UDP) | raw_tcp";
    ASSERT_TRUE(drop_comes_through([&] { send_udp(quiet, nets[1].host_ip, 9); }, *queues[1], probe))
        << "no drop reached the reader";
    std::this_thread::sleep_for(1500ms);  // the quiet run's probes spent its burst: let it refill
    take_events(*queues[1]);

    const auto began = std::chrono::steady_clock::now();
    UniqueFd flood = flooding.in_guest([] { return make_socket(AF_INET, SOCK_DGRAM, 0); });
    sockaddr_in to = socket_address(nets[0].host_ip, 7);
    for (int i = 0; i < 5000; ++i) {
      ::sendto(flood.get(), "f", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 200 == 0) send_udp(quiet, nets[1].host_ip, 5353);
    }
    std::vector<std::string> quiet_events;
    for (int i = 0; i < 100 && quiet_events.size() < 25; ++i) {
      std::this_thread::sleep_for(100ms);
      for (auto& e : take_events(*queues[1])) quiet_events.push_back(std::move(e));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(quiet_events, std::vector<std::string>(25, nets[1].host_ip.to_string() + ":5353 | L3 drop (proto=UDP) | raw_tcp"));
    const std::size_t flood_lines = take_events(*queues[0]).size();
    EXPECT_LE(flood_lines, kDropLogBurst + kDropLogLinesPerSecond * (seconds + 1)) << "the flood was logged unbounded";
  });
}

}  // namespace
}  // namespace retort
