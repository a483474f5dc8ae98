#include "sandbox/egress.hpp"

#include <unordered_set>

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
  return "raw_tcp";
}

namespace {

std::string normalise_host(std::string_view host) { return ascii_lower(trim_white_space(host)); }

}  // namespace

Allowlist build_allowlist(const std::vector<std::string>& defaults, const std::vector<std::string>& endpoints) {
  Allowlist list;
  std::unordered_set<std::string> seen;
  for (const auto* texts : {&defaults, &endpoints}) {
    for (const std::string& text : *texts) {
      std::string host = normalise_host(text);
      if (host.empty() || !seen.insert(host).second) continue;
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
  std::string wanted = normalise_host(host);
  for (const std::string& entry : allowlist.hosts()) {
    if (entry == wanted) return true;
  }
  return false;
}

Json egress_denied_payload(std::string_view destination, EgressProtocol protocol, std::string_view reason) {
  return Json{{"destination", utf8_lossy(destination)},
              {"protocol", egress_protocol_text(protocol)},
              {"reason", utf8_lossy(reason)}};
}

}  // namespace retort
