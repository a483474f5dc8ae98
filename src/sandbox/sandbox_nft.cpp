#include "sandbox/sandbox_nft.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/output_pump.hpp"
#include "base/error.hpp"
#include "base/std_streams.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "sandbox/egress_proxy.hpp"

namespace retort {
namespace {

constexpr std::size_t kTableIdBytes = 16;
constexpr std::string_view kDropPrefix = "retort-egress-drop[";

bool is_table_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The white space the kernel's log fields are separated by.
bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The log line's fields, cut at runs of white space.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_field_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_field_space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Sets `value` to what follows `key` when `field` begins with it.
bool take_field(std::string_view field, std::string_view key, std::optional<std::string_view>& value) {
  if (!field.starts_with(key)) return false;
  value = field.substr(key.size());
  return true;
}

// Owns the `journalctl` behind a drop-log stream: however its task ends, also
// when it is destroyed before it ever ran, the child is killed and reaped.
class JournalTail {
 public:
  explicit JournalTail(Child child) : child_(std::move(child)) {}
  JournalTail(JournalTail&&) noexcept = default;
  JournalTail& operator=(JournalTail&&) = delete;
  ~JournalTail() {
    // A moved-from child has no process: both calls then do nothing.
    (void)child_.kill(SIGKILL);
    (void)child_.wait_blocking();
  }

 private:
  Child child_;
};

bool stopped_from_outside(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

awaitable<void> read_drop_log(asio::posix::stream_descriptor journal, std::string table,
                              std::shared_ptr<EgressQueue> egress, JournalTail,
                              std::shared_ptr<std::atomic<std::uint64_t>> read) {
  // A stop from outside ends the read with an error code instead of an
  // exception, so it ends the task quietly like the end of the stream.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Bytes that are not UTF-8 are replaced rather than ending the reader: one
  // odd line must not silence every later drop of the run.
  LineSplitter splitter(kMaxDropLogLine, LineSplitter::Overflow::Drop);
  std::vector<SplitLine> lines;
  std::array<char, kReadBufferSize> buf;
  for (;;) {
    auto [ec, n] = co_await journal.async_read_some(asio::buffer(buf), use_tuple);
    splitter.feed(std::string_view(buf.data(), n), lines);
    if (ec == asio::error::eof) {
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    }
    for (const auto& [line, cut] : lines) {
      auto drop = parse_drop_log_line(std::string_view(line).substr(0, line.size() - 1));
      if (!drop || drop->tag != table) continue;
      if (!egress->is_open()) co_return;
      if (read) ++*read;
      send_egress_event(*egress, EgressEvent{std::move(drop->dest), fmt::format("L3 drop (proto={})", drop->proto),
                                             drop->protocol});
    }
    lines.clear();
    if (ec == asio::error::eof) co_return;
    auto state = co_await asio::this_coro::cancellation_state;
    if (stopped_from_outside(state)) co_return;
    if (ec) {
      print_stderr_line(fmt::format("[egress] drop-log pump exited with error: {}", os_error(ec).message()));
      co_return;
    }
  }
}

}  // namespace

std::string sanitize_nft_table_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_multibyte = false;
  for (char c : text) {
    if (in_multibyte && is_utf8_continuation(c)) continue;
    in_multibyte = (static_cast<unsigned char>(c) & 0x80) != 0;
    out.push_back(is_table_char(c) ? c : '_');
  }
  return out;
}

std::string nft_table_name(std::string_view run_id) {
  std::string_view head = run_id;
  if (run_id.size() > kTableIdBytes) {
    head = run_id.substr(0, kTableIdBytes);
    if (is_utf8_continuation(run_id[kTableIdBytes])) {
      throw std::logic_error("nftables table name cut falls inside a multi-byte character");
    }
  }
  return "retort-" + sanitize_nft_table_chars(head);
}

std::string nft_ruleset(std::string_view table, std::string_view tap, asio::ip::address_v4 proxy_addr,
                        std::uint16_t proxy_port, std::optional<std::uint16_t> dns_port) {
  // Every packet from the guest is judged as it arrives, before the routing
  // decision: a host that does not forward drops a packet for another address
  // in routing, where no input or forward hook would see it to log it, and
  // before conntrack and any NAT of the host could rewrite where it goes.
  std::string addr = proxy_addr.to_string();
  std::string dns_rule;
  if (dns_port) dns_rule = fmt::format("        ip daddr {} udp dport {} accept\n", addr, *dns_port);
  return fmt::format(
      "table inet {0} {{\n"
      "    chain prerouting {{\n"
      "        type filter hook prerouting priority raw; policy accept;\n"
      "        iifname \"{1}\" jump from-guest\n"
      "    }}\n"
      "    chain from-guest {{\n"
      "        ip daddr {2} tcp dport {3} accept\n"
      "{4}"
      "        limit rate {5}/second burst {6} packets log prefix \"retort-egress-drop[{0}]: \" level info\n"
      "        counter drop\n"
      "    }}\n"
      "}}\n",
      table, tap, addr, proxy_port, dns_rule, kDropLogLinesPerSecond, kDropLogBurst);
}

std::optional<DropEvent> parse_drop_log_line(std::string_view line) {
  std::size_t prefix = line.find(kDropPrefix);
  if (prefix == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(prefix + kDropPrefix.size());
  std::size_t close = rest.find(']');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  std::string_view tag = rest.substr(0, close);
  rest.remove_prefix(close + 1);
  if (rest.starts_with(':')) rest.remove_prefix(1);

  // The packet the guest sent is described first; an ICMP error quotes the
  // packet it answers after it, in brackets, with fields of the same names.
  std::optional<std::string_view> dst, dpt, proto;
  for (std::string_view field : split_fields(rest)) {
    if (field.starts_with('[')) break;
    if (!dst && take_field(field, "DST=", dst)) continue;
    if (!dpt && take_field(field, "DPT=", dpt)) continue;
    if (!proto) take_field(field, "PROTO=", proto);
  }
  if (!dst || dst->empty()) return std::nullopt;

  DropEvent drop;
  drop.tag = std::string(tag);
  drop.dest = dpt && !dpt->empty() ? fmt::format("{}:{}", *dst, *dpt) : std::string(*dst);
  drop.proto = proto ? std::string(*proto) : "UNKNOWN";
  drop.protocol = EgressProtocol::RawTcp;
  auto port = dpt ? parse_decimal<std::uint16_t>(*dpt) : std::nullopt;
  if (port && drop.proto == "TCP") drop.protocol = protocol_for_port(*port);
  if (port && drop.proto == "UDP" && *port == 53) drop.protocol = EgressProtocol::Dns;
  return drop;
}

awaitable<void> pump_drop_log(asio::posix::stream_descriptor journal, std::string table,
                              std::shared_ptr<EgressQueue> egress, Child journalctl,
                              std::shared_ptr<std::atomic<std::uint64_t>> read) {
  // Not a coroutine itself: the child goes into the task's frame at once, so
  // a task destroyed before it first ran still kills it.
  return read_drop_log(std::move(journal), std::move(table), std::move(egress), JournalTail(std::move(journalctl)),
                       std::move(read));
}

std::optional<std::uint64_t> nft_drop_count(std::string_view listing) {
  constexpr std::string_view kCounter = "counter packets ";
  for (std::size_t at = listing.find(kCounter); at != std::string_view::npos; at = listing.find(kCounter, at + 1)) {
    std::string_view rest = listing.substr(at + kCounter.size());
    std::size_t digits = rest.find(' ');
    if (digits == std::string_view::npos) return std::nullopt;
    auto packets = parse_decimal<std::uint64_t>(rest.substr(0, digits));
    std::size_t line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    if (packets && line.ends_with(" drop")) return packets;
  }
  return std::nullopt;
}

awaitable<std::optional<EgressEvent>> audit_drop_log(const PrivNetHandle& privnet, std::string table,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> read,
                                                     std::chrono::milliseconds catch_up) {
  auto listing = co_await privnet_list_nft_table(privnet, table);
  if (!listing) co_return std::nullopt;
  auto dropped = nft_drop_count(*listing);
  if (!dropped) co_return std::nullopt;
  const auto step = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0); read->load() < *dropped && waited < catch_up; waited += step) {
    co_await sleep_for(step);
  }
  const std::uint64_t seen = read->load();
  if (seen >= *dropped) co_return std::nullopt;
  co_return EgressEvent{"", fmt::format("{} L3 drops not recorded", *dropped - seen), EgressProtocol::RawTcp};
}

}  // namespace retort
