#include "sandbox/firewall.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/std_streams.hpp"
#include "base/text.hpp"

namespace retort {
namespace {

constexpr std::string_view kLinkLocalBlocked =
    "[retort-core] ERROR: host iptables INPUT policy is DROP and no allow rule covers 169.254.0.0/16, so the "
    "sandbox's L7 proxy will be unreachable from the guest. Re-run with --manage-firewall to let retort-core "
    "add a per-TAP allow rule for the lifetime of this run, or allow the link-local range yourself: "
    "iptables -I INPUT -s 169.254.0.0/16 -j ACCEPT";

constexpr std::uint32_t kLinkLocalNet = 0xA9FE0000u;  // 169.254.0.0
// An allow rule narrower than /16 cannot cover the whole link-local range.
constexpr unsigned kWidestUsefulPrefix = 16;

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Splits on runs of blanks, so leading, trailing or doubled blanks yield no empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = s.find_first_not_of(kBlanks, pos)) != std::string_view::npos) {
    size_t end = s.find_first_of(kBlanks, pos);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// An unsigned decimal of at most 255: digits, optionally after one "+".
std::optional<unsigned> parse_octet(std::string_view s) {
  auto value = parse_decimal<std::uint8_t>(s);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = parse_octet(s.substr(0, dot));
    if (!octet) return std::nullopt;
    addr = (addr << 8) | *octet;
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return addr;
}

// Whether the source "a.b.c.d/n" covers all of 169.254.0.0/16.
bool source_covers_link_local(std::string_view source) {
  size_t slash = source.find('/');
  if (slash == std::string_view::npos) return false;
  auto prefix = parse_octet(source.substr(slash + 1));
  // A prefix longer than 16, such as /24, fixes bits inside the range and so leaves part of it
  // uncovered.
  if (!prefix || *prefix > kWidestUsefulPrefix) return false;
  auto addr = parse_ipv4(source.substr(0, slash));
  if (!addr) return false;
  if (*prefix == 0) return true;
  std::uint32_t mask = ~std::uint32_t{0} << (32 - *prefix);
  return (*addr & mask) == (kLinkLocalNet & mask);
}

// An "-A" line counts when it jumps to ACCEPT from a source covering the range,
// on whatever chain it sits.
bool rule_accepts_link_local(const std::vector<std::string_view>& w) {
  // Yields the word after the first occurrence of a flag; a flag that ends the line yields none.
  auto after = [&](std::string_view flag) -> std::optional<std::string_view> {
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] == flag) return i + 1 < w.size() ? std::optional(w[i + 1]) : std::nullopt;
    }
    return std::nullopt;
  };
  auto target = after("-j");
  if (!target || *target != "ACCEPT") return false;
  auto source = after("-s");
  return source && source_covers_link_local(*source);
}

}  // namespace

bool iptables_blocks_link_local(std::string_view rules) {
  std::optional<std::string> input_policy;
  bool covered = false;
  while (!rules.empty()) {
    size_t nl = rules.find('\n');
    std::string_view line = rules.substr(0, nl);
    rules.remove_prefix(nl == std::string_view::npos ? rules.size() : nl + 1);
    line = trim_white_space(line);
    if (line.size() < 3) continue;
    if (line.starts_with("-P ")) {
      auto w = words(line.substr(3));
      // A later INPUT policy line replaces an earlier one.
      if (w.size() >= 2 && w[0] == "INPUT") input_policy = std::string(w[1]);
    } else if (line.starts_with("-A ")) {
      if (rule_accepts_link_local(words(line))) covered = true;
    }
  }
  // A listing with no INPUT policy line is never taken as blocking.
  return input_policy && *input_policy != "ACCEPT" && !covered;
}

awaitable<std::optional<std::string>> probe_host_firewall(const PrivNetHandle& privnet, bool manage_firewall) {
  auto rules = co_await privnet_list_iptables_rules(privnet);
  if (!rules) {
    print_stderr_line(fmt::format(
        "[firewall] WARNING: failed to probe iptables: {:#} — proceeding without firewall management", rules.error()));
    co_return std::nullopt;
  }
  // The worker returns an empty optional when the iptables program cannot be found.
  if (!*rules) co_return std::nullopt;  // no iptables on this host
  if (!manage_firewall && iptables_blocks_link_local(**rules)) co_return std::string(kLinkLocalBlocked);
  co_return std::nullopt;
}

}  // namespace retort
