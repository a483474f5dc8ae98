#include "sandbox/sandbox_net.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "netns.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

TEST(SandboxNet, PlansOfKnownIds) {
  struct Case {
    std::string id;
    std::string tap;
    std::optional<std::string> host, guest;
  } cases[] = {
      {"smoke01", "tap-smoke01", "169.254.225.37", "169.254.225.38"},
      {"01J0000000000000000000000A", "tap-0000000000A", "169.254.30.141", "169.254.30.142"},
      // Its hash has 0 in the low 14 bits: slot 1, never the 169.254.0.0/30 block.
      {"XYZ", "tap-XYZ", "169.254.0.5", "169.254.0.6"},
      {"", "tap-", "169.254.119.21", "169.254.119.22"},
      {"ABCDEFGHIJK", "tap-ABCDEFGHIJK", std::nullopt, std::nullopt},
      {"ZABCDEFGHIJK", "tap-ABCDEFGHIJK", std::nullopt, std::nullopt},
      // The cut falls just after a two-byte character, which is fine.
      {"\xC3\xA9" "ABCDEFGHIJK", "tap-ABCDEFGHIJK", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SandboxNet net = SandboxNet::from_id(c.id);
    EXPECT_EQ(net.tap_name, c.tap) << c.id;
    EXPECT_LE(net.tap_name.size(), 15u) << c.id;
    EXPECT_EQ(net.prefix_len, 30) << c.id;
    if (c.host) {
      EXPECT_EQ(net.host_ip.to_string(), *c.host) << c.id;
      EXPECT_EQ(net.guest_ip.to_string(), *c.guest) << c.id;
    }
    EXPECT_EQ(net, SandboxNet::from_id(c.id)) << c.id;
  }
}

TEST(SandboxNet, AddressesShareOneThirtyInsideLinkLocal) {
  for (const char* id : {"01HZY3K9Q4W8E2R7T6Y5U1I0OP", "01HZY3K9Q4W8E2R7T6Y5U1I0OQ", "a", "smoke02"}) {
    SandboxNet net = SandboxNet::from_id(id);
    auto host = net.host_ip.to_bytes();
    auto guest = net.guest_ip.to_bytes();
    EXPECT_EQ(host[0], 169) << id;
    EXPECT_EQ(host[1], 254) << id;
    EXPECT_EQ(host[3] % 4, 1) << id;
    EXPECT_EQ(net.guest_ip.to_uint(), net.host_ip.to_uint() + 1) << id;
    EXPECT_NE(net.host_ip.to_string(), "169.254.0.1") << id;
    EXPECT_EQ(guest[2], host[2]) << id;
  }
}

TEST(SandboxNet, CutInsideMultiByteCharacterIsAnInvariantFailure) {
  // Twelve bytes whose last eleven begin with the second byte of "é".
  EXPECT_THROW(SandboxNet::from_id("\xC3\xA9" "ABCDEFGHIJ"), std::logic_error);
}

// Two live runs whose ids share a slot each get a network of their own; a
// slot is free again once its run is gone; a TAP name held by a live run is
// never taken over.
TEST(NetSlotClaim, LiveRunsNeverShareASlotOrATap) {
  testing::TempDir locks;
  const std::string first = "01J0000000000000000000000A";
  std::string clash;
  for (int i = 0; clash.empty(); ++i) {
    std::string id = "01J00000000000000000" + std::to_string(100000 + i);
    if (SandboxNet::slot_of(id) == SandboxNet::slot_of(first)) clash = id;
  }
  std::optional<std::pair<SandboxNet, NetSlotClaim>> a;
  auto claimed_a = claim_sandbox_net(first, locks.path());
  ASSERT_TRUE(claimed_a.ok()) << claimed_a.error().chain_text();
  a.emplace(std::move(*claimed_a));
  EXPECT_EQ(a->first, SandboxNet::from_id(first));

  auto b = claim_sandbox_net(clash, locks.path());
  ASSERT_TRUE(b.ok()) << b.error().chain_text();
  EXPECT_EQ(b->first.tap_name, SandboxNet::from_id(clash).tap_name);
  EXPECT_NE(b->first.host_ip, a->first.host_ip);
  EXPECT_EQ(b->first, SandboxNet::from_id(clash).with_slot(SandboxNet::slot_of(first) + 1));

  auto same_tap = claim_sandbox_net("XX" + first.substr(2), locks.path());
  ASSERT_FALSE(same_tap.ok());
  EXPECT_EQ(same_tap.error().chain_text(), "TAP device tap-0000000000A belongs to another live run");

  a.reset();
  auto again = claim_sandbox_net(first, locks.path());
  ASSERT_TRUE(again.ok()) << again.error().chain_text();
  EXPECT_EQ(again->first, SandboxNet::from_id(first));
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A dead run's TAP keeps its /30 and its route, which would take a new run's
// traffic on the same addresses: a slot whose block an interface holds (any
// address of it) is passed over.
TEST(NetSlotClaim, SlotAnInterfaceHoldsIsPassedOver) {
  testing::run_in_private_netns([] {
    testing::TempDir locks;
    const std::string id = "01J0000000000000000000000A";
    const SandboxNet planned = SandboxNet::from_id(id);
    testing::run_tool({"ip", "link", "set", "lo", "up"});
    testing::run_tool({"ip", "addr", "add", planned.guest_ip.to_string() + "/32", "dev", "lo"});
    auto claimed = claim_sandbox_net(id, locks.path());
    ASSERT_TRUE(claimed.ok()) << claimed.error().chain_text();
    EXPECT_EQ(claimed->first, planned.with_slot(SandboxNet::slot_of(id) + 1));
  });
}

// The lock files go with their finished claims, so that their directory does
// not grow run by run. A run that died leaves its files with no holder: the
// next run finds it by that, with what it recorded, and a live run's claim never.
TEST(NetSlotClaim, LockFilesGoWithTheirClaimsAndDeadRunsAreFound) {
  testing::TempDir locks;
  for (int i = 0; i < 5; ++i) {
    auto claimed = claim_sandbox_net("run" + std::to_string(i), locks.path());
    ASSERT_TRUE(claimed.ok()) << claimed.error().chain_text();
    ASSERT_TRUE(claimed->second.record("table t\n").ok());
    claimed->second.finish();
  }
  EXPECT_EQ(files_in(locks.path()), std::set<std::string>{});

  auto live = claim_sandbox_net("01J000000000000000000LIVE1", locks.path());
  ASSERT_TRUE(live.ok()) << live.error().chain_text();
  ASSERT_TRUE(live->second.record("table retort-live\n").ok());
  const auto live_files = files_in(locks.path());
  pid_t dying = ::fork();
  ASSERT_GE(dying, 0);
  if (dying == 0) {
    auto claimed = claim_sandbox_net("01J000000000000000000DEAD1", locks.path());
    // Dies at once: no claim of its is released.
    ::_exit(claimed.ok() && claimed->second.record("table retort-dead\nvm-dir /tmp/retort-fc-x\n").ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(dying, &status, 0), dying);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(files_in(locks.path()).size(), live_files.size() + 2);

  auto dead = take_dead_runs(locks.path());
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].tap, "tap-000000DEAD1");
  EXPECT_EQ(dead[0].entry("table"), "retort-dead");
  EXPECT_EQ(dead[0].entry("vm-dir"), "/tmp/retort-fc-x");
  // Taken, it is no other run's to take.
  EXPECT_TRUE(take_dead_runs(locks.path()).empty());
  // Let go unfinished (what it recorded could not be removed), it is found again.
  dead.clear();
  dead = take_dead_runs(locks.path());
  ASSERT_EQ(dead.size(), 1u);
  dead[0].claim.finish();
  dead.clear();
  EXPECT_EQ(files_in(locks.path()), live_files);
}

// The range holds the addresses where hosts find their cloud's metadata, time
// and DNS services and a container's credentials: a run given one of them, or
// its /30, would take the host's route to that service into its TAP.
TEST(SandboxNet, NoPlanHoldsAWellKnownServiceAddress) {
  struct Case {
    std::string id;
    std::string host, guest;
  } cases[] = {
      // Hashed to slot 10879, 169.254.169.252/30 with .253 and .254; the next
      // block, slot 10880, holds 169.254.170.2.
      {"run5880", "169.254.170.5", "169.254.170.6"},
      {"run2677", "169.254.170.5", "169.254.170.6"},  // slot 10880
      {"run3889", "169.254.169.125", "169.254.169.126"},  // slot 10846, 169.254.169.120/30 with .123
      // Slot 10878, the block just below the metadata address, is an ordinary one.
      {"run31206", "169.254.169.249", "169.254.169.250"},
  };
  for (const auto& c : cases) {
    SandboxNet net = SandboxNet::from_id(c.id);
    EXPECT_EQ(net.host_ip.to_string(), c.host) << c.id;
    EXPECT_EQ(net.guest_ip.to_string(), c.guest) << c.id;
  }

  std::vector<std::uint32_t> reserved;
  for (std::uint32_t slot = 1; slot <= SandboxNet::kSlotCount; ++slot) {
    if (SandboxNet::slot_reserved(slot)) reserved.push_back(slot);
  }
  EXPECT_EQ(reserved, (std::vector<std::uint32_t>{10846, 10879, 10880}));

  // A held slot next to the services moves a run past them too.
  testing::TempDir locks;
  auto below = claim_sandbox_net("run31206", locks.path());
  ASSERT_TRUE(below.ok()) << below.error().chain_text();
  std::string clash;
  for (int i = 0; clash.empty(); ++i) {
    std::string id = "clash" + std::to_string(i);
    if (SandboxNet::slot_of(id) == 10878) clash = id;
  }
  auto moved = claim_sandbox_net(clash, locks.path());
  ASSERT_TRUE(moved.ok()) << moved.error().chain_text();
  EXPECT_EQ(moved->first.host_ip.to_string(), "169.254.170.5");
}

}  // namespace
}  // namespace retort
