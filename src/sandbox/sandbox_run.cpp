#include "sandbox/sandbox_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "agent/stop_signals.hpp"
#include "base/bounded_run.hpp"
#include "base/channels.hpp"
#include "base/cut_off.hpp"
#include "base/dirs.hpp"
#include "base/endpoint.hpp"
#include "base/json_out.hpp"
#include "base/std_streams.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/target_user.hpp"
#include "session/run_warnings.hpp"
#include "session/workspace_materializer.hpp"
#include "sandbox/dns.hpp"
#include "sandbox/egress.hpp"
#include "sandbox/egress_proxy.hpp"
#include "sandbox/sandbox_net.hpp"
#include "sandbox/sandbox_nft.hpp"
#include "sandbox/sandbox_supervisor.hpp"
#include "vm/fc_api.hpp"
#include "vm/firecracker.hpp"
#include "vm/guest_spec.hpp"
#include "vm/harvest_budget.hpp"
#include "vm/harvest_child.hpp"
#include "vm/harvest_fetch.hpp"
#include "vm/harvest_kept.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;

void say(const std::string& line) { print_stderr_line(line); }

// The DNS filter's upstream: RETORT_DNS_UPSTREAM when it holds an address with
// a port, else the host's resolver.
udp::endpoint dns_upstream() {
  const char* value = std::getenv("RETORT_DNS_UPSTREAM");
  if (!value || !is_valid_utf8(value)) return dns_upstream_from_resolv_conf();
  std::string_view text = value;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close != std::string_view::npos) {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  bool v6_bracketed = text.starts_with('[');
  unsigned long number = 0;
  bool port_ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (port_ok) number = std::stoul(std::string(port));
  if (!ec && port_ok && number <= 65535 && address.is_v6() == v6_bracketed) {
    return udp::endpoint(address, static_cast<unsigned short>(number));
  }
  udp::endpoint fallback = dns_upstream_from_resolv_conf();
  say(fmt::format("[egress] WARNING: invalid RETORT_DNS_UPSTREAM={}, falling back to {}", json_quote(text),
                  endpoint_text(fallback)));
  return fallback;
}

// What the egress side of a run has started.
struct Egress {
  std::shared_ptr<EgressQueue> queue;
  EgressTasks tasks;
  std::optional<tcp::endpoint> proxy;
  std::optional<std::uint16_t> dns_port;
  std::shared_ptr<std::atomic<std::uint64_t>> drops_read = std::make_shared<std::atomic<std::uint64_t>>(0);
};

awaitable<Result<tcp::endpoint>> start_proxy(const SandboxNet& net, const Allowlist& allowlist, Egress& egress) {
  const Executor ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  tcp::endpoint at(net.host_ip, 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) co_return fail(Error(os_error(ec).message()));
  // Read after the TAP exists, so its own host address is among them.
  auto task = run_proxy_listener(std::move(acceptor), allowlist, egress.queue, net.guest_ip, read_address_floor());
  egress.tasks.proxy = TaskHandle::spawn(ex, std::move(task), "egress proxy");
  co_return local;
}

// The DNS filter; every failure only warns, since the table refuses the
// guest's other traffic with or without it.
awaitable<void> start_dns(const SandboxNet& net, const Allowlist& allowlist, const PrivNetHandle& privnet,
                          Egress& egress) {
  const char* tail = " \u2014 DNS-only egress attempts will surface as raw_tcp drops";
  udp::endpoint at(net.host_ip, 53);
  DnsConfig config{dns_upstream(), std::chrono::seconds(5)};
  auto bound = co_await privnet_bind_udp(privnet, at);
  if (!bound) {
    say(fmt::format("[egress] failed to bind DNS listener on {}: {}{}", endpoint_text(at), bound.error().message(), tail));
    co_return;
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(ex);
  asio::error_code ec;
  socket->assign(udp::v4(), bound->get(), ec);
  if (ec) {
    say(fmt::format("[egress] failed to convert DNS fd to asio::ip::udp::socket: {}{}", os_error(ec).message(), tail));
    co_return;
  }
  (void)bound->release();
  auto local = socket->local_endpoint(ec);
  if (ec) {
    say(fmt::format("[egress] failed to start DNS listener loop: {}{}", os_error(ec).message(), tail));
    co_return;
  }
  say(fmt::format("[egress] DNS listener bound on {} (upstream {})", endpoint_text(local), endpoint_text(config.upstream)));
  egress.dns_port = local.port();
  auto shared_config = std::make_shared<const DnsConfig>(config);
  auto task = run_dns_listener(std::move(socket), allowlist, std::move(shared_config), egress.queue, net.guest_ip);
  egress.tasks.dns = TaskHandle::spawn(ex, std::move(task), "DNS filter");
}

// The drop-log reader; without it drops still happen, unrecorded.
awaitable<void> start_drop_log(const std::string& table, const PrivNetHandle& privnet, Egress& egress) {
  const char* tail = " \u2014 L3 drops will not produce egress_denied events";
  auto child = co_await privnet_spawn_journal_tail(privnet);
  if (!child) {
    say(fmt::format("[egress] WARNING: failed to spawn journalctl: {:#}{}", child.error(), tail));
    co_return;
  }
  UniqueFd out = std::move(child->stdout_pipe());
  if (!out) {
    say(fmt::format("[egress] WARNING: journalctl child has no stdout pipe{}", tail));
    co_return;
  }
  const Executor ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(ex);
  asio::error_code ec;
  stream.assign(out.get(), ec);
  if (ec) {
    say(fmt::format("[egress] WARNING: failed to adapt journalctl stdout: {}{}", os_error(ec).message(), tail));
    co_return;
  }
  (void)out.release();
  say(fmt::format("[egress] drop-log emitter watching table {}", table));
  auto task = pump_drop_log(std::move(stream), table, egress.queue, std::move(*child), egress.drops_read);
  egress.tasks.drop_log = TaskHandle::spawn(ex, std::move(task), "drop-log pump");
}

// The proxy, the DNS filter, the table and the drop-log reader. The guest's
// network is never left open: a proxy that cannot listen or a table that
// cannot be loaded fails the run before the microVM starts.
awaitable<Result<void>> start_egress(const SandboxNet& net, const std::string& table, const RunSpec& spec,
                                     const PrivNetHandle& privnet, Egress& egress) {
  const Allowlist allowlist = default_egress_hosts(spec);
  auto proxy = co_await start_proxy(net, allowlist, egress);
  if (!proxy) {
    say(fmt::format("[egress] failed to start proxy listener: {}", proxy.error()));
    co_return fail(std::move(proxy).error().context("start the egress proxy listener"));
  }
  egress.proxy = *proxy;
  say(fmt::format("[egress] L7 proxy listening on {}", endpoint_text(*proxy)));

  co_await start_dns(net, allowlist, privnet, egress);

  say(fmt::format("[egress] loading nftables table {}", table));
  // A leftover table of the name is replaced in the same transaction: adding
  // the table first makes its deletion succeed whether or not one was there.
  auto rules = fmt::format("table inet {0}\ndelete table inet {0}\n", table) +
               nft_ruleset(table, net.tap_name, net.host_ip, proxy->port(), egress.dns_port);
  if (auto applied = co_await privnet_apply_nft(privnet, std::move(rules)); !applied) {
    say(fmt::format("[egress] failed to load L3 nftables rules: {:#}", applied.error()));
    co_return fail(std::move(applied).error().context(fmt::format("load nftables table {}", table)));
  }
  egress.tasks.audit_drops = [privnet, table, read = egress.drops_read] {
    return audit_drop_log(privnet, table, read);
  };
  co_await start_drop_log(table, privnet, egress);
  co_return Result<void>{};
}

// The TAP device, the host firewall rule when the run manages it, and the
// egress side; each made thing is left in its guard for the teardown.
awaitable<Result<void>> set_up_network(const SandboxNet& net, const std::string& table, const RunSpec& spec,
                                       const PrivNetHandle& privnet, const std::string& tap_owner,
                                       bool manage_firewall, std::optional<TapGuard>& tap_guard,
                                       std::optional<TapAllowRuleGuard>& rule_guard, Egress& egress) {
  // A device of this name that no live run holds is a leftover.
  (void)co_await privnet_delete_tap(privnet, net.tap_name);
  say(fmt::format("[fc] creating TAP device {} (host {}/{}, guest {})", net.tap_name, net.host_ip.to_string(),
                  net.prefix_len, net.guest_ip.to_string()));
  if (auto tap = co_await privnet_create_tap(privnet, net.tap_name, tap_owner, net.host_ip, net.prefix_len); !tap)
    co_return tap;
  tap_guard.emplace(net.tap_name);
  if (manage_firewall) {
    (void)co_await privnet_remove_tap_allow_rule(privnet, net.tap_name);
    if (auto rule = co_await privnet_add_tap_allow_rule(privnet, net.tap_name); !rule) co_return rule;
    say(fmt::format("[firewall] installed per-TAP allow rule for {}", net.tap_name));
    rule_guard.emplace(net.tap_name, true);
  }
  co_return co_await start_egress(net, table, spec, privnet, egress);
}

template <typename T>
awaitable<void> deliver(awaitable<T> task, OneShotSender<T> done) {
  done.send(co_await std::move(task));
}

// Starts `task` at once on `ex`; the receiver gets its value when it ends, or
// none when it ended by an exception (which `spawn` reports).
template <typename T>
OneShotReceiver<T> start_now(const Executor& ex, awaitable<T> task, std::string_view name) {
  auto [done, result] = oneshot<T>();
  spawn(ex, deliver(std::move(task), std::move(done)), name);
  return std::move(result);
}

// A value of the user's git identity the guest can take: one line of
// printable text of a sensible length.
bool usable_identity_value(std::string_view value) {
  return !value.empty() && value.size() <= 256 && is_valid_utf8(value) &&
         std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The identity the agent's commits carry: the user.name and user.email that
// git gives the acted-for user outside any repository, read as that user and
// with that user's home; the neutral identity for what is not set. Reading it
// runs no program the configuration names.
awaitable<GitIdentity> host_git_identity(const std::string& run_id) {
  GitIdentity identity{std::string(kNeutralGitName), std::string(kNeutralGitEmail)};
  Command cmd("git", {"config", "-z", "--get-regexp", "^user\\.(name|email)$"});
  cmd.clear_env = true;
  cmd.set_env("PATH", env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin")).set_env("LC_ALL", "C");
  const auto& user = acting_user();
  std::optional<std::string> home = user ? std::optional<std::string>(user->home.native()) : env_text("HOME");
  if (home) cmd.set_env("HOME", *home);
  cmd.cwd = "/";
  cmd.in = Stdio::Null;
  if (user) cmd.user = user->ids;
  OutputBounds bounds;
  bounds.time = std::chrono::seconds(10);
  bounds.max_output = 64 << 10;
  auto out = co_await run_bounded(std::move(cmd), fmt::format("retort-{}-identity", run_id), bounds);
  if (!out || !out->success()) co_return identity;
  // "key\nvalue\0" for each value set; the last one of a key wins, as in git.
  std::string_view rest = out->out;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    const size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, nl), value = entry.substr(nl + 1);
    if (!usable_identity_value(value)) continue;
    if (key == "user.name") identity.name = value;
    if (key == "user.email") identity.email = value;
  }
  co_return identity;
}

// HEAD of the workspace seed before the guest starts, which the guest's work
// is measured against; none when the seed holds no repository.
awaitable<std::optional<std::string>> seed_head(const fs::path& workspace, const std::string& run_id) {
  auto found = as_acting_user([&]() -> Result<bool> {
    struct stat st;
    return ::lstat((workspace / ".git").c_str(), &st) == 0;
  });
  if (!found || !*found) co_return std::nullopt;
  std::vector<std::string> args = {"rev-parse", "--verify", "HEAD"};
  Command cmd = workspace_git_command(std::move(args));
  cmd.cwd = workspace.native();
  OutputBounds bounds;
  bounds.max_output = 4096;
  auto out = co_await run_bounded(std::move(cmd), fmt::format("retort-{}-seed", run_id), bounds);
  if (!out || !out->success()) co_return std::nullopt;
  co_return std::string(trim_white_space(utf8_lossy(out->out)));
}

// The guest's HEAD has come into the pool as the run's branch (or nothing
// has, when the guest left no repository). What the run made is told as a
// host run tells it: no repository; or the files left uncommitted, as the
// guest listed them; no commit beyond where the guest started, and then the
// branch goes again and no output branch is made; or commits, which the
// output branch then names.
awaitable<Result<void>> settle_run_branch(const HarvestTarget& target, const std::string& run_id,
                                          const std::optional<std::string>& base,
                                          const std::optional<UncommittedReport>& uncommitted, Encoder& encoder) {
  const BranchPool pool = pool_for_user(target.pool, target.fetch_user);
  const std::string run_ref = run_ref_name(run_id);
  std::vector<std::string> args = {"rev-parse", "--verify", "--quiet", run_ref};
  auto head = co_await run_pool_git(pool.path, std::move(args), pool.owner, pool.bounds());
  if (!head) {
    if (std::holds_alternative<BranchPoolError::Io>(head.error().value)) {
      co_return fail(fmt::format("read the run's branch: {}", head.error().to_string()));
    }
    co_return warn_no_git_in_workspace(encoder);
  }
  if (uncommitted && uncommitted->count > 0) {
    if (auto warned = warn_uncommitted_changes(encoder, uncommitted->count, uncommitted->paths); !warned)
      co_return warned;
    if (target.uncommitted_paths) *target.uncommitted_paths = uncommitted->paths;
  }
  const std::string sha(trim_white_space(utf8_lossy(head->out)));
  if (base && sha == *base) {
    std::vector<std::string> drop = {"update-ref", "-d", run_ref, sha};
    if (auto dropped = co_await run_pool_git(pool.path, std::move(drop), pool.owner, pool.bounds()); !dropped) {
      co_return fail(fmt::format("remove the run's branch without commits: {}", dropped.error().to_string()));
    }
    co_return warn_no_commits(encoder);
  }
  if (target.output_branch) {
    auto made = co_await create_pool_branch(pool, *target.output_branch, sha);
    if (!made) co_return fail(fmt::format("sandbox fetch into pool failed: pool error: {}", made.error().to_string()));
  }
  co_return Result<void>{};
}

// A stop or a kill, by a signal or a control line, ends the harvest.
awaitable<void> stop_harvest_on_control(LateControl late, std::shared_ptr<HarvestStop> stop) {
  for (;;) {
    while (auto op = late.queue->try_receive()) {
      if (*op == ControlOp::Stop) stop->request("stop requested");
      if (*op == ControlOp::Kill) stop->request("kill requested");
    }
    if (late.closed->load()) co_return;
    co_await late.bell->wait();
  }
}

// Reads the run's results back out of the workspace disk, only for a run
// that names a pool; the run's stop signals and control lines can end it.
awaitable<Result<void>> harvest(const std::optional<HarvestTarget>& target, const VmHandle& vm,
                                const std::string& run_id, const RunSpec& spec, Encoder& encoder,
                                const LateControl& late, const std::optional<std::string>& base,
                                const std::optional<UncommittedReport>& uncommitted) {
  if (!target) co_return Result<void>{};
  HarvestContext ctx;
  if (late.queue) {
    const Executor ex = co_await asio::this_coro::executor;
    auto watch = stop_harvest_on_control(late, ctx.stop);
    spawn(ex, std::move(watch), "harvest stop");
  }
  const fs::path image = workspace_image_in(vm.run_dir);
  // The history copy goes through the run's redactor, as the transcript does.
  std::shared_ptr<const Redactor> redactor = encoder.redactor();
  // The output branch is made only once the guest's HEAD proves to be new.
  auto harvested = co_await harvest_guest_results(image, target->pool, run_id, spec.adapter, std::nullopt,
                                                  target->agent_history_dir, target->fetch_user, redactor, ctx);
  if (!harvested) co_return harvested;
  co_return co_await settle_run_branch(*target, run_id, base, uncommitted, encoder);
}

// How long the look for the run's branch after a failed harvest may take: it
// comes after a stop too, and must end well within the grace.
constexpr auto kKeptLookBound = std::chrono::seconds(3);

// After a harvest that failed: whether the workspace disk still holds commits
// the pool does not have, so that it must be kept for the session's next run.
// A disk whose file system the harvest refuses as it stands is not kept: no
// later harvest would read it either.
awaitable<bool> disk_holds_unharvested_work(const HarvestTarget& target, const fs::path& image,
                                            const std::string& run_id) {
  struct stat st;
  if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return false;
  if (auto budget = ResultBudget::of_image(image); !budget && budget.error().by_guest) co_return false;
  const BranchPool pool = pool_for_user(target.pool, target.fetch_user);
  // Not the run's own bounds: a stop has cut those.
  OutputBounds bounds;
  bounds.time = kKeptLookBound;
  std::vector<std::string> args = {"rev-parse", "--verify", "--quiet", run_ref_name(run_id)};
  auto looking = run_pool_git(pool.path, std::move(args), pool.owner, std::move(bounds));
  auto found = co_await std::move(looking);
  // A look that failed keeps the disk: better a disk too many than commits lost.
  co_return !found;
}

// The run's error as its callers show it: the whole chain as one message.
Error flattened(const Error& e) { return Error(e.chain_text()); }

// Returns once `cut_off` is cut (at once when it is already).
awaitable<void> until_cut(std::shared_ptr<CutOff> cut_off) {
  const Executor ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(ex);
  // The cut comes on whatever thread made it; the bell is rung on its own.
  auto registration = CutOff::on_cut(cut_off, [ex, bell] { asio::post(ex, [bell] { bell->ring(); }); });
  co_await bell->wait();
}

awaitable<Result<VmHandle>> launch(VmDisk disk, VmConfig config, fs::path fc_program) {
  co_return co_await launch_vm(std::move(disk), config, fc_program);
}

// The launch, unless a stop signal comes first (or came already, since the
// run began): a monitor that never answers must not hold the program for the
// launch's own time limits. The launch is then cancelled where it stands, which
// kills and reaps the monitor. Nullopt when a signal came first.
awaitable<std::optional<Result<VmHandle>>> launch_unless_stopped(VmDisk disk, const VmConfig& config,
                                                                 const fs::path& fc_program,
                                                                 const StopSignals& signals) {
  using namespace asio::experimental::awaitable_operators;
  if (signals.asked()->is_cut()) co_return std::nullopt;
  auto race = on_one_strand(launch(std::move(disk), config, fc_program) || until_cut(signals.asked()));
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Copies the monitor's log (its kept tail) into the run directory, with the
// acting user's ids: the directory is the user's, and nothing planted there
// may lead this program's writes elsewhere.
void keep_monitor_log(const VmHandle& vm, const std::optional<fs::path>& run_dir) {
  if (!run_dir) return;
  const fs::path from = vm.run_dir / kMonitorLogName;
  const fs::path to = *run_dir / kMonitorLogName;
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return;
  auto copied = as_acting_user([&]() -> Result<void> {
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return fail(last_os_error());
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(source.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_os_error());
      if (n == 0) return {};
      if (auto w = write_all(target.get(), std::string_view(buf, static_cast<size_t>(n))); !w) return w;
    }
  });
  if (copied)
    say(fmt::format("[fc] the monitor's log is kept at {}", path_text(to)));
  else
    say(fmt::format("[fc] could not keep the monitor's log at {}: {}", path_text(to), copied.error()));
}

// Removes what runs that died (killed, crashed, their host process gone)
// left in this network namespace: their TAP devices, tables and VM
// directories, as each recorded them. A run whose lock is still held lives,
// and nothing of it is touched; nothing a run did not record is either.
awaitable<void> reclaim_dead_runs(const PrivNetHandle& privnet) {
  for (auto& dead : take_dead_runs()) {
    std::string what = fmt::format("TAP device {}", dead.tap);
    bool gone = (co_await privnet_delete_tap(privnet, dead.tap)).ok();
    if (auto table = dead.entry("table"); !table.empty()) {
      gone = (co_await privnet_delete_nft_table(privnet, table)).ok() && gone;
      what += fmt::format(", nftables table {}", table);
    }
    // Only a VM directory of the program's naming; one holding a dead run's
    // work not yet harvested is never recorded.
    if (fs::path dir = dead.entry("vm-dir");
        dir.is_absolute() && dir.filename().string().starts_with("retort-fc-") && dir.filename() != "retort-fc-") {
      remove_vm_dir(dir);
      what += fmt::format(", VM directory {}", path_text(dir));
    }
    // What could not be removed stays recorded for the next run.
    if (!gone) continue;
    dead.claim.finish();
    say(fmt::format("[fc] removed what a run that died left: {}", what));
  }
  // A harvest's scratch names its program, so a dead one's is told without a lock.
  auto scratch = co_await spawn_blocking([] { return remove_dead_harvest_scratch(temp_dir()); });
  for (const auto& dir : scratch)
    say(fmt::format("[fc] removed what a run that died left: harvest scratch directory {}", path_text(dir)));
}

}  // namespace

awaitable<Result<void>> run_sandboxed_agent(const SandboxRunInputs& in, const RunSpec& spec, Encoder& encoder,
                                            const PrivNetHandle& privnet, StopSignals& signals) {
  const fs::path fc_program = in.firecracker.value_or("firecracker");
  const std::string& run_id = in.run_id;
  co_await reclaim_dead_runs(privnet);
  auto claimed = claim_sandbox_net(run_id);
  if (!claimed) co_return fail(flattened(claimed.error().context("claim a sandbox network slot")));
  const SandboxNet net = claimed->first;
  const std::string table = nft_table_name(run_id);
  // Before anything is made: should this program die, the next run removes it.
  // A VM directory whose work a harvest would bring back is not for removal.
  std::string record = fmt::format("run {}\ntable {}\n", run_id, table);
  if (const std::string vm_dir = vm_dir_path(run_id).native(); !in.harvest && vm_dir.find('\n') == std::string::npos)
    record += fmt::format("vm-dir {}\n", vm_dir);
  NetSlotClaim claim = std::move(claimed->second);
  if (auto recorded = claim.record(record); !recorded)
    co_return fail(flattened(recorded.error().context("claim a sandbox network slot")));
  const Executor ex = co_await asio::this_coro::executor;

  VmConfig config;
  config.kernel = in.kernel;
  config.rootfs = in.rootfs;
  config.workspace_dir = in.workspace;
  config.vm_id = run_id;
  config.tap = net.tap_name;
  config.vcpus = spec.vcpus;
  config.memory_mib = spec.memory_mb;
  config.workspace_disk_mib = spec.workspace_disk_mb;
  // The workspace disk is built while the network is set up. Every way on
  // awaits it, so no mkfs outlives the run, and a disk not handed to the
  // launch takes its VM directory with it.
  auto disk_built = start_now(ex, prepare_vm_disk(config), "workspace disk");

  std::optional<TapGuard> tap_guard;
  std::optional<TapAllowRuleGuard> rule_guard;
  Egress egress;
  egress.queue = make_egress_queue(ex);
  // Everything the set-up made goes, the egress tasks first; the table and the
  // devices do not depend on each other and go at once.
  // Once all of it is gone the run's claim goes too; what is left stays
  // recorded in it, for the next run to remove.
  auto tear_down = [&](std::optional<VmHandle>& vm) -> awaitable<void> {
    co_await egress.tasks.abort_all();
    vm.reset();
    auto table_gone = start_now(ex, privnet_delete_nft_table(privnet, table), "delete nftables table");
    bool tap_gone = true;
    co_await spawn_blocking([&] {
      rule_guard.reset();
      if (tap_guard) tap_gone = tap_guard->remove();
    });
    auto table_removed = co_await table_gone.receive();
    if (tap_gone && table_removed && *table_removed)
      claim.finish();
    else
      say("[fc] what could not be removed is left recorded for the next sandboxed run to remove");
  };
  std::optional<VmHandle> vm;

  auto network = co_await set_up_network(net, table, spec, privnet, in.tap_owner, in.manage_firewall, tap_guard,
                                         rule_guard, egress);
  auto disk = co_await disk_built.receive();
  if (!network || !disk || !*disk) {
    co_await tear_down(vm);
    if (!network) co_return fail(flattened(network.error()));
    if (!disk) co_return fail(Error("build the workspace disk: the task ended without a result"));
    co_return fail(flattened(disk->error()));
  }

  // Before the guest writes it, the disk is marked as the session's: should
  // the harvest fail or this program die before it, the session's next run
  // finds the disk here and brings its commits back.
  std::optional<std::string> base;
  if (in.harvest) {
    base = co_await seed_head(in.workspace, run_id);
    if (auto marked = mark_vm_dir_for_pool((**disk).run_dir(), in.harvest->pool.path, base); !marked) {
      co_await tear_down(vm);
      co_return fail(flattened(marked.error()));
    }
  }

  const GitIdentity identity = co_await host_git_identity(run_id);
  config.spec_json =
      guest_spec_json(spec, egress.proxy, GuestNetwork{net.host_ip, net.guest_ip, net.prefix_len}, identity);
  // A stop signal caught since the run began, the launch's time included, ends
  // the launch (the program's own handling of it takes over once the guest runs).
  auto launching = launch_unless_stopped(std::move(**disk), config, fc_program, signals);
  auto launch_or_stop = co_await std::move(launching);
  if (!launch_or_stop) {
    say("[fc] stopped during the launch");
    remove_vm_dir(vm_dir_path(run_id));
    co_await tear_down(vm);
    Json payload = {{"reason", "stopped"}};
    co_return emit_event(encoder, "run_ended", std::move(payload));
  }
  auto& launched = *launch_or_stop;
  if (!launched) {
    // A failed launch leaves its directory, the workspace disk (a copy of the
    // user's files) included; no later run reuses this run's id to clear it.
    // The logs stay for the user to read why.
    remove_vm_dir_but_logs(vm_dir_path(run_id));
    co_await tear_down(vm);
    co_return fail(flattened(launched.error()));
  }
  vm.emplace(std::move(*launched));

  LateControl late;
  std::optional<UncommittedReport> uncommitted;
  auto supervised =
      co_await supervise_guest(*vm, spec, encoder, egress.queue, egress.tasks, &signals, &late, &uncommitted,
                               !in.harvest);
  auto harvested = co_await harvest(in.harvest, *vm, run_id, spec, encoder, late, base, uncommitted);
  late.close();
  if (!supervised) keep_monitor_log(*vm, in.run_dir);
  // The agent's commits are never thrown away with the VM directory: when they
  // did not reach the pool, the directory stays, its disk marked as the
  // session's, for the session's next run.
  std::string kept;
  if (in.harvest && !harvested) {
    const fs::path image = workspace_image_in(vm->run_dir);
    auto judging = disk_holds_unharvested_work(*in.harvest, image, run_id);
    const bool work_left = co_await std::move(judging);
    if (work_left) {
      vm->run_dir.clear();
      if (in.harvest->kept_disk) *in.harvest->kept_disk = image;
      kept = fmt::format(
          "; the agent's work is kept in {}: the session's next run brings its commits into the pool as runs/{}",
          path_text(image), run_id);
    }
  }
  co_await tear_down(vm);
  if (!supervised) co_return fail(Error(supervised.error().chain_text() + kept));
  if (!harvested) co_return fail(Error(harvested.error().chain_text() + kept));
  co_return Result<void>{};
}

}  // namespace retort
