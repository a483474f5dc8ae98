#include "sandbox/privileged_net.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/runtime.hpp"
#include "netns.hpp"
#include "sandbox/sandbox_net.hpp"
#include "stand_ins.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

using testing::read_file;
using testing::run_in_private_netns;
using testing::run_tool;
using testing::StandInPath;
using testing::TempDir;

template <typename T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().chain_text();
}

using testing::wait_until;

int privileged_net_threads() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm = read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (comm == "privileged-net\n") ++count;
  }
  ::closedir(dir);
  return count;
}

const SandboxNet kNet = SandboxNet::from_id("01J0000000000000000000000A");

TEST(PrivilegedNet, TapDeviceAddressAndDnsSocketForReal) {
  run_in_private_netns([] {
    Runtime rt(2);
    auto privnet = spawn_privileged_net();
    const std::string& tap = kNet.tap_name;

    EXPECT_EQ(outcome(rt.block_on(privnet_create_tap(privnet, tap, "root", kNet.host_ip, kNet.prefix_len))), "ok");
    std::string addr = run_tool({"ip", "-o", "-4", "addr", "show", "dev", tap}).out;
    EXPECT_NE(addr.find("inet 169.254.30.141/30 "), std::string::npos) << addr;
    std::string link = run_tool({"ip", "-d", "-o", "link", "show", tap}).out;
    EXPECT_NE(link.find(",UP>"), std::string::npos) << link;
    EXPECT_NE(link.find("tun type tap"), std::string::npos) << link;
    EXPECT_NE(link.find(" user root "), std::string::npos) << link;

    asio::ip::udp::endpoint dns(kNet.host_ip, 53);
    auto socket = rt.block_on(privnet_bind_udp(privnet, dns));
    ASSERT_TRUE(socket.ok()) << outcome(socket);
    EXPECT_TRUE(::fcntl(socket->get(), F_GETFL) & O_NONBLOCK);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohs(bound.sin_port), 53);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), kNet.host_ip.to_uint());
    EXPECT_EQ(outcome(rt.block_on(privnet_bind_udp(privnet, dns))),
              "bind UDP 169.254.30.141:53: Address already in use (os error 98)");

    // The device is taken: the first step fails and reports its own command.
    EXPECT_EQ(outcome(rt.block_on(privnet_create_tap(privnet, tap, "root", kNet.host_ip, kNet.prefix_len))),
              "ip tuntap add dev tap-0000000000A mode tap user root failed");

    EXPECT_EQ(outcome(rt.block_on(privnet_delete_tap(privnet, tap))), "ok");
    EXPECT_FALSE(run_tool({"ip", "link", "show", tap}).status.success());
    // Deleting what no longer exists still succeeds.
    EXPECT_EQ(outcome(rt.block_on(privnet_delete_tap(privnet, tap))), "ok");

    EXPECT_EQ(outcome(rt.block_on(privnet_create_tap(privnet, "tap-guarded", "root", kNet.guest_ip, 30))), "ok");
    {
      TapGuard guard("tap-guarded");
      TapGuard moved = std::move(guard);
      EXPECT_TRUE(run_tool({"ip", "link", "show", "tap-guarded"}).status.success());
    }
    EXPECT_FALSE(run_tool({"ip", "link", "show", "tap-guarded"}).status.success());
  });
}

TEST(PrivilegedNet, NftablesRulesetForReal) {
  run_in_private_netns([] {
    Runtime rt(2);
    auto privnet = spawn_privileged_net();
    const std::string ruleset =
        "table inet retort-test {\n"
        "  chain input {\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    ip saddr 169.254.30.142 udp dport 53 accept\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(outcome(rt.block_on(privnet_apply_nft(privnet, ruleset))), "ok");
    std::string listed = run_tool({"nft", "list", "table", "inet", "retort-test"}).out;
    EXPECT_NE(listed.find("ip saddr 169.254.30.142 udp dport 53 accept"), std::string::npos) << listed;

    EXPECT_EQ(outcome(rt.block_on(privnet_delete_nft_table(privnet, "retort-test"))), "ok");
    EXPECT_FALSE(run_tool({"nft", "list", "table", "inet", "retort-test"}).status.success());
    EXPECT_EQ(outcome(rt.block_on(privnet_delete_nft_table(privnet, "retort-test"))), "ok");

    // nft's own error output comes back whole, final newline included.
    std::string rejected = outcome(rt.block_on(privnet_apply_nft(privnet, "table inet retort-test { bogus }\n")));
    const std::string prefix = "nft -f - failed (exit Some(1)): ";
    EXPECT_EQ(rejected.substr(0, prefix.size()), prefix) << rejected;
    EXPECT_NE(rejected.find("Error:"), std::string::npos) << rejected;
    EXPECT_EQ(rejected.back(), '\n') << rejected;
  });
}

TEST(PrivilegedNet, TapAllowRuleForReal) {
  run_in_private_netns([] {
    Runtime rt(2);
    auto privnet = spawn_privileged_net();
    const std::string rule = "-A INPUT -i tap-0000000000A -j ACCEPT";
    auto rules = [&] {
      auto listed = rt.block_on(privnet_list_iptables_rules(privnet));
      EXPECT_TRUE(listed.ok() && *listed) << outcome(listed);
      return listed.ok() && *listed ? **listed : std::string();
    };

    EXPECT_EQ(outcome(rt.block_on(privnet_add_tap_allow_rule(privnet, kNet.tap_name))), "ok");
    EXPECT_NE(rules().find(rule + "\n"), std::string::npos);
    EXPECT_EQ(outcome(rt.block_on(privnet_remove_tap_allow_rule(privnet, kNet.tap_name))), "ok");
    EXPECT_EQ(rules().find(rule), std::string::npos);
    EXPECT_EQ(outcome(rt.block_on(privnet_remove_tap_allow_rule(privnet, kNet.tap_name))), "ok");

    EXPECT_EQ(outcome(rt.block_on(privnet_add_tap_allow_rule(privnet, kNet.tap_name))), "ok");
    { TapAllowRuleGuard unarmed(kNet.tap_name, false); }
    EXPECT_NE(rules().find(rule), std::string::npos);
    {
      TapAllowRuleGuard armed(kNet.tap_name, true);
      TapAllowRuleGuard moved = std::move(armed);
    }
    EXPECT_EQ(rules().find(rule), std::string::npos);
  });
}

// A stand-in that logs its command line (and, for `nft -f -` and `ip -batch -`, what it read),
// then says "out:<args>" on standard output and "err:<args>" on standard error.
std::string logging_stand_in(const std::string& name, const std::filesystem::path& log) {
  return "echo \"" + name + " $*\" >> '" + log.string() + "'\n" +
         "case \"$*\" in '-f -'|'-batch -') cat >> '" + log.string() + "';; esac\n" +
         "echo \"out:" + name + " $*\"\n" + "echo \"err:" + name + " $*\" >&2\n";
}

// Runs `body` with the process's standard output and error going to files.
std::pair<std::string, std::string> capture_standard_streams(const std::function<void()>& body) {
  TempDir dir;
  std::fflush(nullptr);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  body();
  std::fflush(nullptr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, out, err}) ::close(fd);
  return {read_file(dir / "out"), read_file(dir / "err")};
}

TEST(PrivilegedNet, CommandLinesAndWhereTheirOutputGoes) {
  run_in_private_netns([] {
    StandInPath stand_ins(/*hide_system=*/true);
    auto log = stand_ins.dir() / "log";
    for (const char* name : {"ip", "iptables", "nft", "journalctl"}) stand_ins.add(name, logging_stand_in(name, log));

    Runtime rt(2);
    auto privnet = spawn_privileged_net();
    // Assertions wait until the standard streams are back.
    std::vector<std::string> outcomes;
    std::string journal_out;
    auto [out, err] = capture_standard_streams([&] {
      auto rules = rt.block_on(privnet_list_iptables_rules(privnet));
      outcomes.push_back(rules.ok() ? rules->value_or("absent") : outcome(rules));
      outcomes.push_back(outcome(rt.block_on(privnet_add_tap_allow_rule(privnet, "tap-t"))));
      outcomes.push_back(outcome(rt.block_on(privnet_remove_tap_allow_rule(privnet, "tap-t"))));
      outcomes.push_back(outcome(
          rt.block_on(privnet_create_tap(privnet, "tap-t", "alice", asio::ip::make_address_v4("169.254.0.5"), 30))));
      outcomes.push_back(outcome(rt.block_on(privnet_delete_tap(privnet, "tap-t"))));
      outcomes.push_back(outcome(rt.block_on(privnet_apply_nft(privnet, "table inet t {}\n"))));
      outcomes.push_back(outcome(rt.block_on(privnet_delete_nft_table(privnet, "retort-x"))));
      auto tail = rt.block_on(privnet_spawn_journal_tail(privnet));
      outcomes.push_back(outcome(tail));
      if (tail.ok()) {
        auto collected = collect_output_blocking(*tail);
        if (collected.ok()) journal_out = collected->out;
      }
      { TapGuard guard("tap-g"); }
      { TapAllowRuleGuard guard("tap-g", true); }
      { TapAllowRuleGuard guard("tap-h", false); }
    });

    EXPECT_EQ(outcomes, (std::vector<std::string>{"out:iptables -S\n", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}));
    EXPECT_EQ(read_file(log),
              "iptables -S\n"
              "iptables -I INPUT -i tap-t -j ACCEPT\n"
              "iptables -D INPUT -i tap-t -j ACCEPT\n"
              "ip -batch -\n"
              "tuntap add dev tap-t mode tap user alice\n"
              "link set tap-t up\n"
              "addr add 169.254.0.5/30 dev tap-t\n"
              "ip link del tap-t\n"
              "nft -f -\n"
              "table inet t {}\n"
              "nft delete table inet retort-x\n"
              "journalctl -k -f --output=cat --since=now\n"
              "ip link del tap-g\n"
              "iptables -D INPUT -i tap-g -j ACCEPT\n");
    EXPECT_EQ(journal_out, "out:journalctl -k -f --output=cat --since=now\n");
    // Standard output carries only the program's results: nothing of these.
    // A TAP removal that went is quiet.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "out:iptables -I INPUT -i tap-t -j ACCEPT\nerr:iptables -I INPUT -i tap-t -j ACCEPT\n"
              "out:ip -batch -\nerr:ip -batch -\n");
  });
}

TEST(PrivilegedNet, FailureTexts) {
  using Request = std::function<std::string(Runtime&, const PrivNetHandle&)>;
  const Request list = [](Runtime& rt, const PrivNetHandle& p) {
    auto r = rt.block_on(privnet_list_iptables_rules(p));
    return r.ok() ? r->value_or("absent") : outcome(r);
  };
  const Request add_rule = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_add_tap_allow_rule(p, "tap-t")));
  };
  const Request remove_rule = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_remove_tap_allow_rule(p, "tap-t")));
  };
  const Request create = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_create_tap(p, "tap-t", "alice", asio::ip::make_address_v4("169.254.0.5"), 30)));
  };
  const Request create_split_name = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(
        privnet_create_tap(p, "tap-t\nlink del eth0", "alice", asio::ip::make_address_v4("169.254.0.5"), 30)));
  };
  const Request create_spaced_user = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(
        privnet_create_tap(p, "tap-t", "alice link del eth0", asio::ip::make_address_v4("169.254.0.5"), 30)));
  };
  // An `ip -batch` that fails at the first line starting with `word`, as ip says it.
  const auto failing_batch_step = [](const std::string& word) {
    return "n=0; while read -r w rest; do n=$((n+1)); if [ \"$w\" = " + word +
           " ]; then echo \"Command failed -:$n\" >&2; exit 1; fi; done";
  };
  const Request delete_dev = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_delete_tap(p, "tap-t")));
  };
  const Request apply = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_apply_nft(p, "table inet t {}\n")));
  };
  const Request apply_big = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_apply_nft(p, std::string(1 << 20, '#'))));
  };
  const Request delete_table = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_delete_nft_table(p, "retort-x")));
  };
  const Request journal = [](Runtime& rt, const PrivNetHandle& p) {
    return outcome(rt.block_on(privnet_spawn_journal_tail(p)));
  };
  const std::string missing = "No such file or directory (os error 2)";
  const std::string killed = "kill -TERM $$";

  struct Case {
    const char* name;
    const char* program;  // the stand-in; nullptr: no such program at all
    std::string script;
    const Request& request;
    std::string expected;
  } cases[] = {
      {"iptables -S exit code", "iptables", "printf ' denied \\n' >&2; exit 4", list,
       "iptables -S exited with Some(4): denied"},
      {"iptables -S signal", "iptables", killed, list, "iptables -S exited with None: "},
      {"iptables -S invalid UTF-8", "iptables", "printf '%s\\377\\n' '-P INPUT DROP'", list, "-P INPUT DROP\uFFFD\n"},
      {"iptables not installed", nullptr, "", list, "absent"},
      {"iptables -I signal", "iptables", killed, add_rule, "iptables -I INPUT -i tap-t -j ACCEPT failed (exit None)"},
      {"iptables -I exit code", "iptables", "exit 2", add_rule,
       "iptables -I INPUT -i tap-t -j ACCEPT failed (exit Some(2))"},
      {"iptables -I missing", nullptr, "", add_rule, "spawn iptables -I: " + missing},
      {"iptables -D failing", "iptables", killed, remove_rule, "ok"},
      {"iptables -D missing", nullptr, "", remove_rule, "ok"},
      {"ip tuntap add failing", "ip", failing_batch_step("tuntap"), create,
       "ip tuntap add dev tap-t mode tap user alice failed"},
      {"ip link set failing", "ip", failing_batch_step("link"), create, "ip link set tap-t up failed"},
      {"ip addr add failing", "ip", failing_batch_step("addr"), create, "ip addr add 169.254.0.5/30 dev tap-t failed"},
      {"ip -batch killed", "ip", "cat >/dev/null; " + killed, create, "ip -batch - failed (exit None)"},
      {"ip missing", nullptr, "", create, "spawn ip -batch: " + missing},
      {"TAP name that would split the batch", "ip", "exit 0", create_split_name,
       R"(refusing TAP device "tap-t\nlink del eth0" for user "alice": not a plain name)"},
      {"user that would split the batch", "ip", "exit 0", create_spaced_user,
       R"(refusing TAP device "tap-t" for user "alice link del eth0": not a plain name)"},
      // A removal that leaves the object fails (and says so on standard
      // error); one of an object not there does not.
      {"ip link del failing", "ip", "exit 1", delete_dev, "TAP device tap-t is left"},
      {"ip link del missing", nullptr, "", delete_dev, "TAP device tap-t is left"},
      {"ip link del of no device", "ip", "echo 'Cannot find device \"tap-t\"' >&2; exit 1", delete_dev, "ok"},
      {"nft rejects the ruleset", "nft", "cat >/dev/null; printf 'Error: bad\\n  here\\n' >&2; exit 1", apply,
       "nft -f - failed (exit Some(1)): Error: bad\n  here\n"},
      // Reads the ruleset first: dying before that would make the outcome a race
      // between the write and the death.
      {"nft killed", "nft", "cat >/dev/null; " + killed, apply, "nft -f - failed (exit None): "},
      {"nft quits without reading", "nft", "exit 0", apply_big, "write nft rules: Broken pipe (os error 32)"},
      {"nft missing", nullptr, "", apply, "spawn nft: " + missing},
      {"nft delete failing", "nft", "exit 1", delete_table, "nftables table retort-x is left"},
      {"nft delete missing", nullptr, "", delete_table, "nftables table retort-x is left"},
      {"nft delete of no table", "nft", "echo 'Error: No such file or directory' >&2; exit 1", delete_table, "ok"},
      {"journalctl missing", nullptr, "", journal, "spawn journalctl -k -f for L3 drop-log tail: " + missing},
  };
  run_in_private_netns([&] {
    Runtime rt(2);
    auto privnet = spawn_privileged_net();
    for (const auto& c : cases) {
      StandInPath stand_ins(/*hide_system=*/true);
      if (c.program) stand_ins.add(c.program, c.script);
      std::string got;
      // The stand-ins' own noise on standard error is not what is checked here.
      capture_standard_streams([&] { got = c.request(rt, privnet); });
      EXPECT_EQ(got, c.expected) << c.name;
    }
  });
}

// Awaits `op` and reports its outcome into `slot`, then on `done`.
template <typename T>
awaitable<void> report(awaitable<Result<T>> op, std::optional<std::string>& slot, Channel<bool>& done) {
  slot = outcome(co_await std::move(op));
  done.try_send(asio::error_code{}, true);
}

// Yields until every task posted before this call has run up to its first wait
// (the runtime has one thread).
awaitable<void> let_posted_tasks_run() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

awaitable<void> receive_n(Channel<bool>& done, size_t n) {
  for (size_t i = 0; i < n; ++i) co_await done.async_receive(use_tuple);
}

// A stand-in `ip` whose `tuntap` step holds the worker until the test releases it.
struct BusyIp {
  StandInPath stand_ins;
  std::filesystem::path started = stand_ins.dir() / "started";
  std::filesystem::path release = stand_ins.dir() / "release";
  std::filesystem::path log = stand_ins.dir() / "log";
  BusyIp() {
    stand_ins.add("ip", "echo \"$*\" >> '" + log.string() + "'\n" + "if [ \"$1\" = -batch ]; then touch '" +
                            started.string() + "'; while [ ! -e '" + release.string() +
                            "' ]; do sleep 0.01; done; fi\n");
  }
  void let_go() const { testing::write_file(release, ""); }
};

awaitable<Result<void>> create_busy_tap(const PrivNetHandle& privnet) {
  return privnet_create_tap(privnet, "tap-busy", "root", asio::ip::make_address_v4("169.254.0.5"), 30);
}

TEST(PrivilegedNet, SixtyFifthWaitingRequestIsRefused) {
  run_in_private_netns([] {
    BusyIp ip;
    Runtime rt(1);
    auto privnet = spawn_privileged_net();
    Channel<bool> done(rt.executor(), 100);
    std::optional<std::string> busy;
    std::vector<std::optional<std::string>> results(65);
    spawn(rt.executor(), report(create_busy_tap(privnet), busy, done));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ip.started); }));

    rt.block_on([&]() -> awaitable<void> {
      for (size_t i = 0; i < results.size(); ++i) {
        spawn(rt.executor(), report(privnet_delete_tap(privnet, "tap-" + std::to_string(i)), results[i], done));
      }
      co_await let_posted_tasks_run();
    }());
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(results[i], std::nullopt) << i;
    EXPECT_EQ(results[64], "privileged-net actor: queue full or closed");

    ip.let_go();
    rt.block_on(receive_n(done, 1 + 64 + 1));
    EXPECT_EQ(busy, "ok");
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(results[i], "ok") << i;
  });
}

TEST(PrivilegedNet, LastHandleReleasedServesQueuedRequestsThenThreadEnds) {
  run_in_private_netns([] {
    BusyIp ip;
    Runtime rt(1);
    std::optional<PrivNetHandle> privnet = spawn_privileged_net();
    EXPECT_EQ(privileged_net_threads(), 1);
    Channel<bool> done(rt.executor(), 10);
    std::optional<std::string> busy;
    std::vector<std::optional<std::string>> results(3);
    spawn(rt.executor(), report(create_busy_tap(*privnet), busy, done));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ip.started); }));
    rt.block_on([&]() -> awaitable<void> {
      for (size_t i = 0; i < results.size(); ++i) {
        spawn(rt.executor(), report(privnet_delete_tap(*privnet, "tap-q" + std::to_string(i)), results[i], done));
      }
      co_await let_posted_tasks_run();
    }());

    // A copy keeps the worker alive; releasing the last one lets it finish.
    std::optional<PrivNetHandle> copy = *privnet;
    privnet.reset();
    copy.reset();
    EXPECT_EQ(privileged_net_threads(), 1);
    ip.let_go();
    rt.block_on(receive_n(done, 4));
    EXPECT_EQ(busy, "ok");
    for (const auto& r : results) EXPECT_EQ(r, "ok");
    EXPECT_EQ(read_file(ip.log),
              "-batch -\n"
              "link del tap-q0\nlink del tap-q1\nlink del tap-q2\n");
    EXPECT_TRUE(wait_until([] { return privileged_net_threads() == 0; }));
  });
}

TEST(PrivilegedNet, RequestsReleasedUnanswered) {
  struct Case {
    const char* name;
    std::function<void(PrivNetReceiver&)> worker;  // what the worker side does with the queued request
  } cases[] = {
      {"worker takes the request and releases it", [](PrivNetReceiver& rx) { (void)rx.receive(); }},
      {"worker ends with the request still queued", [](PrivNetReceiver& rx) { auto gone = std::move(rx); }},
  };
  for (const auto& c : cases) {
    Runtime rt(1);
    auto [privnet, receiver] = make_privnet_queue(kPrivNetQueueCapacity);
    Channel<bool> done(rt.executor(), 1);
    std::optional<std::string> result;
    rt.block_on([&]() -> awaitable<void> {
      spawn(rt.executor(), report(privnet_delete_nft_table(privnet, "retort-x"), result, done));
      co_await let_posted_tasks_run();
    }());
    EXPECT_EQ(result, std::nullopt) << c.name;
    std::thread(c.worker, std::ref(receiver)).join();
    rt.block_on(receive_n(done, 1));
    EXPECT_EQ(result, "privileged-net actor dropped reply") << c.name;
  }
}

}  // namespace
}  // namespace retort
