#include "sandbox/privileged_net.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/endpoint.hpp"
#include "base/json_out.hpp"
#include "base/text.hpp"
#include "base/std_streams.hpp"
#include "base/utf8.hpp"
#include "vm/firecracker.hpp"

namespace retort {

Error actor_queue_error(PrivNetRequest refused) {
  (void)refused;
  return Error("privileged-net actor: queue full or closed");
}

namespace {

// How the worker's messages write an exit code: Some(n), or None after a signal.
std::string exit_code_text(const ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

bool is_missing_program(const Error& spawn_error) { return spawn_error.os_code() == ENOENT; }

// `ip` and `iptables -I` would write to the program's own standard output, which
// carries only transcript and result lines; their output goes to standard error.
Command with_output_on_stderr(Command cmd) {
  cmd.out = Stdio::Stderr;
  return cmd;
}

// Runs `cmd` and waits for it; a failure to start (or to wait) is wrapped in
// `spawn_what`.
Result<ExitStatus> run_waited(const Command& cmd, std::string_view spawn_what) {
  auto child = spawn_process(cmd);
  if (!child) return fail(std::move(child), std::string(spawn_what));
  auto status = child->wait_blocking();
  if (!status) return fail(std::move(status), std::string(spawn_what));
  return status;
}

// Runs `cmd` and waits for it, ignoring every outcome.
void run_ignored(const Command& cmd) { (void)run_waited(cmd, {}); }

Result<std::optional<std::string>> list_iptables_rules() {
  auto out = run_output_blocking(Command("iptables", {"-S"}));
  if (!out) {
    if (is_missing_program(out.error())) return std::optional<std::string>();
    return fail(std::move(out), "running iptables -S");
  }
  if (!out->status.success()) {
    return fail(fmt::format("iptables -S exited with {}: {}", exit_code_text(out->status),
                            trim_white_space(utf8_lossy(out->err))));
  }
  return std::optional<std::string>(utf8_lossy(out->out));
}

Result<void> add_tap_allow_rule(const std::string& tap) {
  Command cmd("iptables", {"-I", "INPUT", "-i", tap, "-j", "ACCEPT"});
  auto status = run_waited(with_output_on_stderr(std::move(cmd)), "spawn iptables -I");
  if (!status) return fail(std::move(status).error());
  if (!status->success()) {
    return fail(fmt::format("iptables -I INPUT -i {} -j ACCEPT failed (exit {})", tap, exit_code_text(*status)));
  }
  return {};
}

// Runs `cmd` with `input` on its standard input (a pipe) and collects what it
// writes on the streams that are pipes. `what` names the program in errors,
// `input_what` its input.
Result<Output> run_fed(Command cmd, std::string_view input, std::string_view what, std::string_view input_what) {
  cmd.in = Stdio::Pipe;
  auto child = spawn_process(cmd);
  if (!child) return fail(std::move(child), fmt::format("spawn {}", what));
  if (auto written = write_all(child->stdin_pipe().get(), input); !written)
    return fail(std::move(written), fmt::format("write {}", input_what));
  child->stdin_pipe().reset();
  auto out = collect_output_blocking(*child);
  if (!out) return fail(std::move(out), fmt::format("wait {}", what));
  return out;
}

// A word that `ip -batch` reads back as itself: nothing that could split it,
// end its line, quote, escape or start a comment.
bool is_plain_batch_word(std::string_view word) {
  return !word.empty() && std::ranges::none_of(word, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#';
  });
}

// The 1-based line of "Command failed -:<n>", the last that `ip -batch` names.
std::optional<std::size_t> failed_batch_line(std::string_view err) {
  constexpr std::string_view marker = "Command failed -:";
  auto at = err.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = err.substr(at + marker.size());
  return parse_decimal<std::size_t>(rest.substr(0, rest.find_first_not_of("0123456789")));
}

// The three steps go to one `ip -batch`, which stops at the first that fails.
Result<void> create_tap(const PrivNetRequest::CreateTap& req) {
  if (!is_plain_batch_word(req.name) || !is_plain_batch_word(req.user))
    return fail(fmt::format("refusing TAP device {} for user {}: not a plain name", json_quote(req.name),
                            json_quote(req.user)));
  std::string cidr = fmt::format("{}/{}", req.ipv4.to_string(), req.prefix_len);
  const std::string steps[] = {
      fmt::format("tuntap add dev {} mode tap user {}", req.name, req.user),
      fmt::format("link set {} up", req.name),
      fmt::format("addr add {} dev {}", cidr, req.name),
  };
  std::string batch;
  for (const auto& step : steps) batch += step + '\n';
  Command cmd("ip", {"-batch", "-"});
  cmd.out = Stdio::Stderr;
  cmd.err = Stdio::Pipe;
  auto out = run_fed(std::move(cmd), batch, "ip -batch", "ip batch");
  if (!out) return fail(std::move(out).error());
  // ip's own complaints still reach standard error.
  (void)write_all(STDERR_FILENO, out->err);
  if (out->status.success()) return {};
  // A failing step leaves what the earlier ones made; the caller's TAP clean-up
  // (delete before create, and the guard) deals with a half-made device.
  auto line = failed_batch_line(out->err);
  if (line && *line >= 1 && *line <= std::size(steps)) return fail(fmt::format("ip {} failed", steps[*line - 1]));
  return fail(fmt::format("ip -batch - failed (exit {})", exit_code_text(out->status)));
}

Result<void> apply_nft_ruleset(const std::string& rules) {
  Command cmd("nft", {"-f", "-"});
  cmd.out = cmd.err = Stdio::Pipe;
  auto out = run_fed(std::move(cmd), rules, "nft", "nft rules");
  if (!out) return fail(std::move(out).error());
  if (!out->status.success()) {
    return fail(fmt::format("nft -f - failed (exit {}): {}", exit_code_text(out->status), utf8_lossy(out->err)));
  }
  return {};
}

}  // namespace

bool run_removal(Command cmd, const std::string& what, std::string_view absent, const std::string& by_hand) {
  auto out = run_output_blocking(std::move(cmd));
  if (out && (out->status.success() || out->err.find(absent) != std::string::npos)) return true;
  std::string why = !out ? out.error().chain_text() : std::string(trim_white_space(utf8_lossy(out->err)));
  if (why.empty()) why = out->status.to_string();
  print_stderr_line(fmt::format("[fc] could not remove {}: {}; it is left: remove it with \"{}\"", what, why, by_hand));
  return false;
}

namespace {

bool delete_nft_table(const std::string& table) {
  return run_removal(Command("nft", {"delete", "table", "inet", table}), "nftables table " + table,
                     "No such file or directory", "nft delete table inet " + table);
}

Result<std::string> list_nft_table(const std::string& table) {
  auto out = run_output_blocking(Command("nft", {"list", "table", "inet", table}));
  if (!out) return fail(std::move(out), "running nft list table");
  if (!out->status.success()) {
    return fail(fmt::format("nft list table inet {} exited with {}: {}", table, exit_code_text(out->status),
                            trim_white_space(utf8_lossy(out->err))));
  }
  return utf8_lossy(out->out);
}

Result<UniqueFd> bind_udp(const asio::ip::udp::endpoint& addr) {
  auto bind_error = [&](int err) { return os_error(err, fmt::format("bind UDP {}", endpoint_text(addr))); };
  UniqueFd fd(::socket(addr.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(bind_error(errno));
  if (::bind(fd.get(), addr.data(), static_cast<socklen_t>(addr.size())) != 0) return fail(bind_error(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(last_os_error("set DNS socket non-blocking"));
  }
  return fd;
}

Result<Child> spawn_journal_tail() {
  Command cmd("journalctl", {"-k", "-f", "--output=cat", "--since=now"});
  cmd.in = Stdio::Null;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Null;
  // A terminal's Ctrl-C is the program's to act on; the tail must outlive it.
  cmd.new_process_group = true;
  auto child = spawn_process(cmd);
  if (!child) return fail(std::move(child), "spawn journalctl -k -f for L3 drop-log tail");
  return std::move(*child);
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void serve(PrivNetRequest& request) {
  std::visit(Overloaded{
                 [](PrivNetRequest::ListIptablesRules& r) { r.reply.send(list_iptables_rules()); },
                 [](PrivNetRequest::AddTapAllowRule& r) { r.reply.send(add_tap_allow_rule(r.tap)); },
                 [](PrivNetRequest::RemoveTapAllowRule& r) {
                   remove_tap_input_rule(r.tap);
                   r.reply.send(Result<void>());
                 },
                 [](PrivNetRequest::CreateTap& r) { r.reply.send(create_tap(r)); },
                 [](PrivNetRequest::DeleteTap& r) {
                   Result<void> done;
                   if (!delete_tap(r.tap)) done = fail(fmt::format("TAP device {} is left", r.tap));
                   r.reply.send(std::move(done));
                 },
                 [](PrivNetRequest::ApplyNftRuleset& r) { r.reply.send(apply_nft_ruleset(r.rules)); },
                 [](PrivNetRequest::DeleteNftTable& r) {
                   Result<void> done;
                   if (!delete_nft_table(r.table)) done = fail(fmt::format("nftables table {} is left", r.table));
                   r.reply.send(std::move(done));
                 },
                 [](PrivNetRequest::ListNftTable& r) { r.reply.send(list_nft_table(r.table)); },
                 [](PrivNetRequest::BindUdp& r) { r.reply.send(bind_udp(r.addr)); },
                 [](PrivNetRequest::SpawnJournalTail& r) { r.reply.send(spawn_journal_tail()); },
             },
             request.op);
}

void privileged_net_thread_main(PrivNetReceiver receiver) {
  // Writing a ruleset to an `nft` that already quit must fail with EPIPE, not end
  // the process, whatever the program's own SIGPIPE disposition.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  privileged_net_loop(std::move(receiver));
}

template <typename Sender>
struct ReplyOf;
template <typename T>
struct ReplyOf<OneShotSender<T>> {
  using type = T;
};

// Builds a `Req` from `fields` and a fresh reply slot, offers it and awaits the reply.
template <typename Req, typename... Fields>
awaitable<typename ReplyOf<decltype(Req::reply)>::type> ask(const PrivNetHandle& privnet, Fields... fields) {
  using Reply = typename ReplyOf<decltype(Req::reply)>::type;
  auto slot = oneshot<Reply>();
  if (auto refused = privnet.offer(PrivNetRequest{Req{std::move(fields)..., std::move(slot.first)}})) {
    co_return fail(actor_queue_error(std::move(*refused)));
  }
  auto reply = co_await slot.second.receive();
  if (!reply) co_return fail(Error("privileged-net actor dropped reply"));
  co_return std::move(*reply);
}

}  // namespace

void privileged_net_loop(PrivNetReceiver receiver) {
  while (auto request = receiver.receive()) {
    // A request whose handling throws is released unanswered (its caller sees a
    // dropped reply); the worker goes on with the next one.
    try {
      serve(*request);
    } catch (...) {
    }
  }
}

PrivNetHandle spawn_privileged_net() {
  auto [handle, receiver] = make_privnet_queue(kPrivNetQueueCapacity);
  try {
    std::thread worker(privileged_net_thread_main, std::move(receiver));
    pthread_setname_np(worker.native_handle(), "privileged-net");
    worker.detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn privileged-net thread");
  }
  return handle;
}

awaitable<Result<std::optional<std::string>>> privnet_list_iptables_rules(const PrivNetHandle& privnet) {
  return ask<PrivNetRequest::ListIptablesRules>(privnet);
}

awaitable<Result<void>> privnet_add_tap_allow_rule(const PrivNetHandle& privnet, std::string tap) {
  return ask<PrivNetRequest::AddTapAllowRule>(privnet, std::move(tap));
}

awaitable<Result<void>> privnet_remove_tap_allow_rule(const PrivNetHandle& privnet, std::string tap) {
  return ask<PrivNetRequest::RemoveTapAllowRule>(privnet, std::move(tap));
}

awaitable<Result<void>> privnet_create_tap(const PrivNetHandle& privnet, std::string name, std::string user,
                                           asio::ip::address_v4 ipv4, std::uint8_t prefix_len) {
  return ask<PrivNetRequest::CreateTap>(privnet, std::move(name), std::move(user), ipv4, prefix_len);
}

awaitable<Result<void>> privnet_delete_tap(const PrivNetHandle& privnet, std::string tap) {
  return ask<PrivNetRequest::DeleteTap>(privnet, std::move(tap));
}

awaitable<Result<void>> privnet_apply_nft(const PrivNetHandle& privnet, std::string rules) {
  return ask<PrivNetRequest::ApplyNftRuleset>(privnet, std::move(rules));
}

awaitable<Result<void>> privnet_delete_nft_table(const PrivNetHandle& privnet, std::string table) {
  return ask<PrivNetRequest::DeleteNftTable>(privnet, std::move(table));
}

awaitable<Result<std::string>> privnet_list_nft_table(const PrivNetHandle& privnet, std::string table) {
  return ask<PrivNetRequest::ListNftTable>(privnet, std::move(table));
}

awaitable<Result<UniqueFd>> privnet_bind_udp(const PrivNetHandle& privnet, asio::ip::udp::endpoint addr) {
  return ask<PrivNetRequest::BindUdp>(privnet, addr);
}

awaitable<Result<Child>> privnet_spawn_journal_tail(const PrivNetHandle& privnet) {
  return ask<PrivNetRequest::SpawnJournalTail>(privnet);
}

bool delete_tap(const std::string& tap) {
  // Most removals are of a leftover that is not there: only another failure is shown.
  return run_removal(Command("ip", {"link", "del", tap}), "TAP device " + tap, "Cannot find device",
                     "ip link del " + tap);
}

bool TapGuard::remove() {
  if (!std::exchange(active_, false)) return true;
  return delete_tap(tap_);
}

void remove_tap_input_rule(const std::string& tap) {
  Command cmd("iptables", {"-D", "INPUT", "-i", tap, "-j", "ACCEPT"});
  cmd.out = cmd.err = Stdio::Null;
  run_ignored(cmd);
}

}  // namespace retort
