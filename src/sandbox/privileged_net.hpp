// The privileged-network worker: one dedicated thread per run that performs
// every network operation needing the program's privileges (the TAP device, the
// host firewall rule, the nftables table, the DNS socket on port 53, the
// kernel-log tail and the listing of the host's iptables rules).
//
// Threading contract: callers live on the asynchronous runtime. Each `privnet_*`
// operation offers its request to a bounded queue without waiting and then
// awaits a one-shot reply, so no runtime thread ever blocks on the worker. The
// worker runs the outside programs synchronously, one request at a time in
// arrival order, with the process's own ids. A caller that stops waiting does
// not withdraw its request; a reply nobody awaits any more is released (a
// socket closed, a child process left unwaited).
//
// The worker thread is detached. It ends once every `PrivNetHandle` copy has
// been released and the requests already queued have been served.
//
// `TapGuard` and `TapAllowRuleGuard` do not go through the worker: they run
// their removal command on the thread that releases them, and wait for it.
//
// Only the firewall probe's listing is called yet; the other requests and the
// guards wait for the sandbox run.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channels.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"

namespace retort {

inline constexpr std::size_t kPrivNetQueueCapacity = 64;

// One request to the worker. Each carries the sending end of its one-shot reply,
// which the worker fills at most once.
struct PrivNetRequest {
  // Reply: the output of `iptables -S`, nullopt when iptables is not installed.
  struct ListIptablesRules {
    OneShotSender<Result<std::optional<std::string>>> reply;
  };
  struct AddTapAllowRule {
    std::string tap;
    OneShotSender<Result<void>> reply;
  };
  // Always succeeds: the removal's outcome is ignored.
  struct RemoveTapAllowRule {
    std::string tap;
    OneShotSender<Result<void>> reply;
  };
  struct CreateTap {
    std::string name;
    std::string user;  // owner of the device
    asio::ip::address_v4 ipv4;
    std::uint8_t prefix_len;
    OneShotSender<Result<void>> reply;
  };
  // Fails when the device is left (said on standard error); a missing one is no failure.
  struct DeleteTap {
    std::string tap;
    OneShotSender<Result<void>> reply;
  };
  struct ApplyNftRuleset {
    std::string rules;  // a whole ruleset, fed to `nft -f -`
    OneShotSender<Result<void>> reply;
  };
  // Fails when the table is left (said on standard error); a missing one is no failure.
  struct DeleteNftTable {
    std::string table;
    OneShotSender<Result<void>> reply;
  };
  // Reply: `nft list table inet <table>`'s output.
  struct ListNftTable {
    std::string table;
    OneShotSender<Result<std::string>> reply;
  };
  // Reply: a bound UDP socket in non-blocking mode.
  struct BindUdp {
    asio::ip::udp::endpoint addr;
    OneShotSender<Result<UniqueFd>> reply;
  };
  // Reply: a running `journalctl` whose standard output is a pipe.
  struct SpawnJournalTail {
    OneShotSender<Result<Child>> reply;
  };

  std::variant<ListIptablesRules, AddTapAllowRule, RemoveTapAllowRule, CreateTap, DeleteTap,
               ApplyNftRuleset, DeleteNftTable, ListNftTable, BindUdp, SpawnJournalTail>
      op;
};

// The worker's queue: copies of the handle offer requests without waiting, from
// any thread, and the worker ends after the last copy is released. Releasing
// the receiver releases every request still queued, so their callers see a
// dropped reply.
using PrivNetHandle = ThreadQueueSender<PrivNetRequest>;
using PrivNetReceiver = ThreadQueueReceiver<PrivNetRequest>;

inline std::pair<PrivNetHandle, PrivNetReceiver> make_privnet_queue(std::size_t capacity) {
  return make_thread_queue<PrivNetRequest>(capacity);
}

// Starts the worker on a detached thread named "privileged-net" serving a queue
// of 64 requests. Throws std::runtime_error("spawn privileged-net thread") when
// the thread cannot be started.
PrivNetHandle spawn_privileged_net();

// The worker's body: serves requests until `receiver` reports every handle gone.
void privileged_net_loop(PrivNetReceiver receiver);

// Releases a refused request (its reply slot with it) and gives the caller's error.
Error actor_queue_error(PrivNetRequest refused);

// The request operations. Each offers its request without waiting and awaits the
// reply; besides the worker's own errors, each can fail with "privileged-net
// actor: queue full or closed" or "privileged-net actor dropped reply".
awaitable<Result<std::optional<std::string>>> privnet_list_iptables_rules(const PrivNetHandle& privnet);
awaitable<Result<void>> privnet_add_tap_allow_rule(const PrivNetHandle& privnet, std::string tap);
awaitable<Result<void>> privnet_remove_tap_allow_rule(const PrivNetHandle& privnet, std::string tap);
awaitable<Result<void>> privnet_create_tap(const PrivNetHandle& privnet, std::string name, std::string user,
                                           asio::ip::address_v4 ipv4, std::uint8_t prefix_len);
awaitable<Result<void>> privnet_delete_tap(const PrivNetHandle& privnet, std::string tap);
awaitable<Result<void>> privnet_apply_nft(const PrivNetHandle& privnet, std::string rules);
awaitable<Result<void>> privnet_delete_nft_table(const PrivNetHandle& privnet, std::string table);
awaitable<Result<std::string>> privnet_list_nft_table(const PrivNetHandle& privnet, std::string table);
awaitable<Result<UniqueFd>> privnet_bind_udp(const PrivNetHandle& privnet, asio::ip::udp::endpoint addr);
awaitable<Result<Child>> privnet_spawn_journal_tail(const PrivNetHandle& privnet);

// Runs `cmd`, the removal of `what`, and waits for it: true when it went, or
// was not there (its complaint holds `absent`); otherwise says on standard
// error what is left and the command (`by_hand`) that removes it.
bool run_removal(Command cmd, const std::string& what, std::string_view absent, const std::string& by_hand);
// `ip link del <tap>`, waited for, with `run_removal`'s outcome.
bool delete_tap(const std::string& tap);
// `iptables -D INPUT -i <tap> -j ACCEPT`, waited for; every outcome is ignored.
void remove_tap_input_rule(const std::string& tap);

// Deletes the TAP device when released.
class TapGuard {
 public:
  explicit TapGuard(std::string tap) : tap_(std::move(tap)) {}
  TapGuard(TapGuard&& other) noexcept : tap_(std::move(other.tap_)), active_(std::exchange(other.active_, false)) {}
  TapGuard& operator=(TapGuard&&) = delete;
  ~TapGuard() { (void)remove(); }
  const std::string& tap() const { return tap_; }
  // Deletes the device now (once); false when it is left.
  bool remove();

 private:
  std::string tap_;
  bool active_ = true;
};

// Removes the per-TAP firewall rule when released, if armed.
class TapAllowRuleGuard {
 public:
  TapAllowRuleGuard(std::string tap, bool armed) : tap_(std::move(tap)), armed_(armed) {}
  TapAllowRuleGuard(TapAllowRuleGuard&& other) noexcept
      : tap_(std::move(other.tap_)), armed_(std::exchange(other.armed_, false)) {}
  TapAllowRuleGuard& operator=(TapAllowRuleGuard&&) = delete;
  ~TapAllowRuleGuard() {
    if (armed_) remove_tap_input_rule(tap_);
  }
  const std::string& tap() const { return tap_; }
  bool armed() const { return armed_; }

 private:
  std::string tap_;
  bool armed_;
};

}  // namespace retort
