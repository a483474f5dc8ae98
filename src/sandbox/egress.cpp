/*
 * Builds the run's allow-list, answers whether a host or a host and port may be reached, and
 * rate-limits the refusal events sent to the supervision loop. `build_allowlist` normalises and
 * merges entries, and the two lookups compare a lowercased host against them. `EgressQueue::offer`
 * keeps a token bucket under its mutex: a refusal with a token goes on the channel, and any other
 * is counted. Counted refusals leave as one summary event, at most once a second or through
 * `take_unrecorded_summary` at the end.
 */
#include "sandbox/egress.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/adapter.hpp"
#include "agent/agent_line.hpp"
#include "base/text.hpp"

namespace retort {

std::string_view egress_protocol_text(EgressProtocol protocol) {
  switch (protocol) {
    case EgressProtocol::Http: return "http";
    case EgressProtocol::Https: return "https";
    case EgressProtocol::RawTcp: return "raw_tcp";
    case EgressProtocol::Dns: return "dns";
  }
  // Reached only for a value outside the four enumerators.
  return "raw_tcp";
}

namespace {

std::string normalise_entry(std::string_view text) { return ascii_lower(trim_white_space(text)); }

std::optional<std::uint16_t> entry_port(std::string_view text) {
  // Accepts digits only, so a sign such as "+443" is refused; port 0 is refused too.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto port = parse_decimal<std::uint16_t>(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

// "host:port", "[v6]:port", or a host text alone (a bare IPv6 literal has many colons).
AllowEntry parse_entry(const std::string& text) {
  // Takes the last colon. "[::1]:8080" gives host "[::1]" and port 8080, while "::1" leaves host
  // ":", which has a colon and no brackets, so the whole text stays as the host. A text whose port
  // does not parse is also kept whole, with no port.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return {text, std::nullopt};
  std::string_view host = std::string_view(text).substr(0, colon);
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (!bracketed && host.find(':') != std::string_view::npos) return {text, std::nullopt};
  auto port = entry_port(std::string_view(text).substr(colon + 1));
  if (!port) return {text, std::nullopt};
  return {std::string(host), port};
}

}  // namespace

Allowlist build_allowlist(const std::vector<std::string>& defaults, const std::vector<std::string>& endpoints) {
  Allowlist list;
  std::unordered_set<std::string> seen;
  // Defaults come first, so they keep their place. Duplicates are dropped after normalising, so "
  // A.com" and "a.com" make one entry, but "a.com:8443" is another.
  for (const auto* texts : {&defaults, &endpoints}) {
    for (const std::string& text : *texts) {
      std::string host = normalise_entry(text);
      if (host.empty() || !seen.insert(host).second) continue;
      list.entries_.push_back(parse_entry(host));
      list.hosts_.push_back(std::move(host));
    }
  }
  return list;
}

Allowlist default_egress_hosts(const RunSpec& spec) {
  // The providers' hosts come from the adapters' own table: a model of each
  // provider names it.
  std::vector<std::string> defaults;
  if (spec.adapter == "claude-code") {
    defaults = model_provider_hosts("anthropic/");
  } else if (spec.adapter == "codex") {
    defaults = model_provider_hosts("openai/");
  } else if (spec.adapter == "aider") {
    if (auto model = aider_model_arg(spec.cmd)) defaults = model_provider_hosts(*model);
  } else if (spec.adapter == "pi") {
    defaults = pi_egress_hosts(spec.cmd);
  }
  return build_allowlist(defaults, spec.egress_endpoints);
}

bool host_allowed(const Allowlist& allowlist, std::string_view host) {
  const std::string wanted = ascii_lower(host);
  for (const AllowEntry& entry : allowlist.entries()) {
    if (entry.host == wanted) return true;
  }
  return false;
}

bool destination_allowed(const Allowlist& allowlist, std::string_view host, std::uint16_t port) {
  const std::string wanted = ascii_lower(host);
  for (const AllowEntry& entry : allowlist.entries()) {
    if (entry.host != wanted) continue;
    // Checks every entry, since one host may appear with several ports.
    if (entry.port ? *entry.port == port : (port == 443 || port == 80)) return true;
  }
  return false;
}

EgressEvent unrecorded_refusals_event(std::uint64_t count, EgressProtocol protocol) {
  return EgressEvent{"", fmt::format("{} further refusals not recorded", count), protocol};
}

void EgressQueue::offer(EgressEvent event, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // On the first call only the time is recorded. Tokens grow by 100 a second up to 200: 10 tokens
  // and 0.5 s later make 60.
  if (refilled_) {
    const double seconds = std::chrono::duration<double>(now - *refilled_).count();
    if (seconds > 0) tokens_ = std::min(kRefusalBurst, tokens_ + seconds * kRefusalsPerSecond);
  }
  refilled_ = now;
  const EgressProtocol protocol = event.protocol;
  // The count is cleared only if the summary actually entered the queue; otherwise it keeps
  // growing.
  if (unrecorded_ > 0 && now - unrecorded_since_ >= std::chrono::seconds(1)) {
    if (try_send(asio::error_code{}, unrecorded_refusals_event(unrecorded_, unrecorded_protocol_))) {
      unrecorded_ = 0;
    }
  }
  // A token is spent only when the event was sent, so a full queue costs none.
  if (tokens_ >= 1 && try_send(asio::error_code{}, std::move(event))) {
    tokens_ -= 1;
    return;
  }
  // Once the receiver has closed the queue, refusals are not even counted.
  if (!is_open()) return;
  // The one-second wait starts at the first refusal counted. The summary carries the protocol of
  // the last one.
  if (unrecorded_++ == 0) unrecorded_since_ = now;
  unrecorded_protocol_ = protocol;
}

std::optional<EgressEvent> EgressQueue::take_unrecorded_summary() {
  std::lock_guard lock(mu_);
  if (unrecorded_ == 0) return std::nullopt;
  auto summary = unrecorded_refusals_event(unrecorded_, unrecorded_protocol_);
  unrecorded_ = 0;
  return summary;
}

Json egress_denied_payload(std::string_view destination, EgressProtocol protocol, std::string_view reason) {
  return Json{{"destination", utf8_lossy(destination)},
              {"protocol", egress_protocol_text(protocol)},
              {"reason", utf8_lossy(reason)}};
}

}  // namespace retort
