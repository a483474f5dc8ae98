#include "sandbox/firewall.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "netns.hpp"
#include "stand_ins.hpp"

namespace retort {
namespace {

using testing::StandInPath;

TEST(IptablesBlocksLinkLocal, ReadsPolicyAndCoveringRules) {
  struct Case {
    const char* name;
    std::string rules;
    bool blocked;
  } cases[] = {
      {"allow rule for the range", "-P INPUT DROP\n-A INPUT -s 169.254.0.0/16 -j ACCEPT\n", false},
      {"allow rule for another range", "-P INPUT DROP\n-A INPUT -s 10.0.0.0/8 -j ACCEPT\n", true},
      {"prefix 0 covers everything", "-P INPUT DROP\n-A INPUT -s 0.0.0.0/0 -j ACCEPT\n", false},
      {"prefix 0 whatever the address", "-P INPUT DROP\n-A INPUT -s 10.1.2.3/0 -j ACCEPT\n", false},
      {"wider allow rule", "-P INPUT DROP\n-A INPUT -s 169.0.0.0/8 -j ACCEPT\n", false},
      {"host bits beyond the prefix", "-P INPUT DROP\n-A INPUT -s 169.254.7.9/16 -j ACCEPT\n", false},
      {"narrower /17", "-P INPUT DROP\n-A INPUT -s 169.254.0.0/17 -j ACCEPT\n", true},
      {"single host", "-P INPUT DROP\n-A INPUT -s 169.254.1.1/32 -j ACCEPT\n", true},
      {"no source", "-P INPUT DROP\n-A INPUT -j ACCEPT\n", true},
      {"drop target", "-P INPUT DROP\n-A INPUT -s 169.254.0.0/16 -j DROP\n", true},
      {"covering rule on another chain counts", "-P INPUT DROP\n-A FORWARD -s 169.254.0.0/16 -j ACCEPT\n", false},
      {"-j before -s", "-P INPUT DROP\n-A INPUT -j ACCEPT -s 169.254.0.0/16\n", false},
      {"other options around", "-P INPUT DROP\n-A INPUT -i eth0 -p udp -s 169.254.0.0/16 -m comment -j ACCEPT\n",
       false},
      {"first -j decides", "-P INPUT DROP\n-A INPUT -s 169.254.0.0/16 -j LOG -j ACCEPT\n", true},
      {"-j with nothing after", "-P INPUT DROP\n-A INPUT -s 169.254.0.0/16 -j\n", true},
      {"-s with nothing after", "-P INPUT DROP\n-A INPUT -j ACCEPT -s\n", true},
      {"source without prefix", "-P INPUT DROP\n-A INPUT -s 169.254.0.0 -j ACCEPT\n", true},
      {"plus signs are numbers", "-P INPUT DROP\n-A INPUT -s +169.+254.0.0/+16 -j ACCEPT\n", false},
      {"octet over 255", "-P INPUT DROP\n-A INPUT -s 169.256.0.0/8 -j ACCEPT\n", true},
      {"five octets", "-P INPUT DROP\n-A INPUT -s 169.254.0.0.0/16 -j ACCEPT\n", true},
      {"prefix not a number", "-P INPUT DROP\n-A INPUT -s 169.254.0.0/x -j ACCEPT\n", true},
      {"policy accept", "-P INPUT ACCEPT\n-A INPUT -s 10.0.0.0/8 -j ACCEPT\n", false},
      {"no INPUT policy", "-P FORWARD DROP\n-A INPUT -s 10.0.0.0/8 -j ACCEPT\n", false},
      {"reject policy counts as blocking", "-P INPUT REJECT\n", true},
      {"last policy wins", "-P INPUT DROP\n-P INPUT ACCEPT\n", false},
      {"policy word missing", "-P INPUT\n", false},
      {"windows line ends", "-P INPUT DROP\r\n-A INPUT -s 169.254.0.0/16 -j ACCEPT\r\n", false},
      {"windows line ends, blocked", "-P INPUT DROP\r\n-A INPUT -s 10.0.0.0/8 -j ACCEPT\r\n", true},
      {"indented lines and runs of blanks", "  -P   INPUT\tDROP  \n\t-A INPUT  -s\t169.254.0.0/16   -j ACCEPT", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iptables_blocks_link_local(c.rules), c.blocked) << c.name;
  }
}

constexpr std::string_view kBlockedMessage =
    "[retort-core] ERROR: host iptables INPUT policy is DROP and no allow rule covers 169.254.0.0/16, so the "
    "sandbox's L7 proxy will be unreachable from the guest. Re-run with --manage-firewall to let retort-core "
    "add a per-TAP allow rule for the lifetime of this run, or allow the link-local range yourself: "
    "iptables -I INPUT -s 169.254.0.0/16 -j ACCEPT";

struct ProbeOutcome {
  std::optional<std::string> message;
  std::string stderr_text;
};

ProbeOutcome probe(const PrivNetHandle& privnet, bool manage_firewall) {
  Runtime rt(1);
  ::testing::internal::CaptureStderr();
  auto message = rt.block_on(probe_host_firewall(privnet, manage_firewall));
  return {message, ::testing::internal::GetCapturedStderr()};
}

TEST(ProbeHostFirewall, MessageWarningOrSilence) {
  const std::string warning_prefix = "[firewall] WARNING: failed to probe iptables: ";
  const std::string warning_suffix = " — proceeding without firewall management\n";
  struct Case {
    const char* name;
    std::optional<std::string> iptables;  // the stand-in's script; nullopt: not installed
    bool manage_firewall;
    bool blocked;
    std::string stderr_text;
  } cases[] = {
      {"blocking rules", "echo '-P INPUT DROP'", false, true, ""},
      {"blocking rules, firewall managed", "echo '-P INPUT DROP'", true, false, ""},
      {"open rules", "echo '-P INPUT ACCEPT'", false, false, ""},
      {"iptables fails", "echo ' no table ' >&2; exit 1", false, false,
       warning_prefix + "iptables -S exited with Some(1): no table" + warning_suffix},
      {"iptables not installed", std::nullopt, false, false, ""},
  };
  for (const auto& c : cases) {
    StandInPath stand_ins(/*hide_system=*/true);
    if (c.iptables) stand_ins.add("iptables", "[ \"$*\" = -S ] || exit 99\n" + *c.iptables);
    auto privnet = spawn_privileged_net();
    ProbeOutcome got = probe(privnet, c.manage_firewall);
    EXPECT_EQ(got.message.has_value(), c.blocked) << c.name;
    if (got.message) {
      EXPECT_EQ(*got.message, kBlockedMessage) << c.name;
    }
    EXPECT_EQ(got.stderr_text, c.stderr_text) << c.name;
  }
  EXPECT_EQ(kBlockedMessage.size(), 348u);
}

TEST(ProbeHostFirewall, WorkerGoneIsAWarning) {
  auto [privnet, receiver] = make_privnet_queue(kPrivNetQueueCapacity);
  { auto gone = std::move(receiver); }
  ProbeOutcome got = probe(privnet, false);
  EXPECT_EQ(got.message, std::nullopt);
  EXPECT_EQ(got.stderr_text,
            "[firewall] WARNING: failed to probe iptables: privileged-net actor: queue full or closed — proceeding "
            "without firewall management\n");
}

TEST(ProbeHostFirewall, RealIptablesOfItsOwnNamespace) {
  testing::run_in_private_netns([] {
    auto iptables = [](std::vector<std::string> args) {
      auto r = run_output_blocking(Command("iptables", std::move(args)));
      EXPECT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error().chain_text());
    };
    auto privnet = spawn_privileged_net();
    EXPECT_EQ(probe(privnet, false).message, std::nullopt);
    iptables({"-P", "INPUT", "DROP"});
    iptables({"-A", "INPUT", "-s", "10.0.0.0/8", "-j", "ACCEPT"});
    ProbeOutcome blocked = probe(privnet, false);
    EXPECT_EQ(blocked.message, std::optional<std::string>(kBlockedMessage));
    EXPECT_EQ(blocked.stderr_text, "");
    EXPECT_EQ(probe(privnet, true).message, std::nullopt);
    iptables({"-A", "INPUT", "-s", "169.254.0.0/16", "-j", "ACCEPT"});
    EXPECT_EQ(probe(privnet, false).message, std::nullopt);
  });
}

}  // namespace
}  // namespace retort
