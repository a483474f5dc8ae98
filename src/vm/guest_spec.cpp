/*
 * Builds the compact JSON text the guest init reads: the command words, a composed environment,
 * the optional network addresses and the stop grace period. guest_environment merges the run's env
 * and secrets with the git identity, adapter and proxy variables into a map sorted by name, and
 * guest_spec_json writes that map out. Which value wins depends on how it is inserted: operator[]
 * lets secrets and proxy URLs replace earlier entries, while emplace fills in the identity,
 * adapter and no-proxy names only when they are still unset.
 */
#include "vm/guest_spec.hpp"

#include <fmt/format.h>

#include <asio/ip/tcp.hpp>

#include <map>
#include <stdexcept>

#include "base/json_out.hpp"

namespace retort {
namespace {

std::string proxy_url(const asio::ip::tcp::endpoint& proxy) {
  const auto& addr = proxy.address();
  if (addr.is_v6()) return fmt::format("http://[{}]:{}", addr.to_v6().to_string(), proxy.port());
  return fmt::format("http://{}:{}", addr.to_v4().to_string(), proxy.port());
}

// Ordered by name, so the document lists the variables in ascending byte order.
std::map<std::string, std::string> guest_environment(const RunSpec& spec,
                                                     const std::optional<asio::ip::tcp::endpoint>& proxy,
                                                     const std::optional<GitIdentity>& identity) {
  std::map<std::string, std::string> env(spec.env.begin(), spec.env.end());
  for (const auto& [name, value] : spec.secrets) env[name] = value;
  if (identity) {
    for (const char* role : {"AUTHOR", "COMMITTER"}) {
      env.emplace(fmt::format("GIT_{}_NAME", role), identity->name);
      env.emplace(fmt::format("GIT_{}_EMAIL", role), identity->email);
    }
  }
  if (spec.adapter == "pi") env.emplace("PI_CODING_AGENT_DIR", "/workspace/.pi");
  if (proxy) {
    std::string url = proxy_url(*proxy);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) env[name] = url;
    for (const char* name : {"NO_PROXY", "no_proxy"}) env.emplace(name, "localhost,127.0.0.1");
  }
  return env;
}

}  // namespace

std::string guest_spec_json(const RunSpec& spec, const std::optional<asio::ip::tcp::endpoint>& proxy,
                            const std::optional<GuestNetwork>& network, const std::optional<GitIdentity>& identity) {
  Json doc = Json::object();
  Json cmd = Json::array();
  // Each command word, and below each environment name and value, goes through utf8_lossy, so
  // bytes that are not valid UTF-8 never reach the JSON text.
  for (const auto& word : spec.cmd) cmd.push_back(utf8_lossy(word));
  doc["cmd"] = std::move(cmd);
  Json env = Json::object();
  for (const auto& [name, value] : guest_environment(spec, proxy, identity)) env[utf8_lossy(name)] = utf8_lossy(value);
  doc["env"] = std::move(env);
  if (network) {
    doc["network"] = Json{{"guest-ip", network->guest_ip.to_string()},
                          {"host-ip", network->host_ip.to_string()},
                          {"prefix-len", network->prefix_len}};
  }
  doc["stop-grace-seconds"] = spec.stop_grace_seconds;
  return dump_compact(doc);
}

}  // namespace retort
