#include "vm/guest_spec.hpp"

#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace retort {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

RunSpec spec_of(std::string adapter, std::vector<std::string> cmd, TextMap env, TextMap secrets,
                uint64_t grace = 10) {
  RunSpec spec;
  spec.adapter = std::move(adapter);
  spec.cmd = std::move(cmd);
  spec.env = std::move(env);
  spec.secrets = std::move(secrets);
  spec.stop_grace_seconds = grace;
  return spec;
}

TEST(GuestSpecJson, Documents) {
  const auto v4 = tcp::endpoint(make_address("169.254.225.37"), 8080);
  const auto v6 = tcp::endpoint(make_address("fe80::1"), 3128);
  const GuestNetwork net{make_address("169.254.225.37").to_v4(), make_address("169.254.225.38").to_v4(), 30};
  struct Case {
    std::string name;
    RunSpec spec;
    std::optional<tcp::endpoint> proxy;
    std::optional<GuestNetwork> network;
    std::string json;
  } cases[] = {
      {"empty", RunSpec{}, std::nullopt, std::nullopt, R"({"cmd":[],"env":{},"stop-grace-seconds":10})"},
      {"secret wins over env, names ascending",
       spec_of("x", {"sh", "-c", "echo \"hi\""}, {{"b", "1"}, {"TOKEN", "env"}, {"_u", "2"}}, {{"TOKEN", "secret"}}, 3),
       std::nullopt, std::nullopt,
       R"({"cmd":["sh","-c","echo \"hi\""],"env":{"TOKEN":"secret","_u":"2","b":"1"},"stop-grace-seconds":3})"},
      {"pi gets its agent dir", spec_of("pi", {}, {}, {}), std::nullopt, std::nullopt,
       R"({"cmd":[],"env":{"PI_CODING_AGENT_DIR":"/workspace/.pi"},"stop-grace-seconds":10})"},
      {"pi keeps the run's own dir", spec_of("pi", {}, {}, {{"PI_CODING_AGENT_DIR", "/s"}}),
       std::nullopt, std::nullopt, R"({"cmd":[],"env":{"PI_CODING_AGENT_DIR":"/s"},"stop-grace-seconds":10})"},
      {"only exactly pi", spec_of("Pi", {}, {}, {}), std::nullopt, std::nullopt,
       R"({"cmd":[],"env":{},"stop-grace-seconds":10})"},
      {"proxy replaces, NO_PROXY kept", spec_of("", {}, {{"HTTP_PROXY", "http://mine"}, {"NO_PROXY", "corp"}}, {}), v4,
       std::nullopt,
       R"({"cmd":[],"env":{"HTTPS_PROXY":"http://169.254.225.37:8080","HTTP_PROXY":"http://169.254.225.37:8080","NO_PROXY":"corp","http_proxy":"http://169.254.225.37:8080","https_proxy":"http://169.254.225.37:8080","no_proxy":"localhost,127.0.0.1"},"stop-grace-seconds":10})"},
      {"ipv6 proxy", RunSpec{}, v6, std::nullopt,
       R"({"cmd":[],"env":{"HTTPS_PROXY":"http://[fe80::1]:3128","HTTP_PROXY":"http://[fe80::1]:3128","NO_PROXY":"localhost,127.0.0.1","http_proxy":"http://[fe80::1]:3128","https_proxy":"http://[fe80::1]:3128","no_proxy":"localhost,127.0.0.1"},"stop-grace-seconds":10})"},
      {"no proxy leaves the run's proxy names alone", spec_of("", {}, {{"https_proxy", "x"}}, {}), std::nullopt,
       std::nullopt, R"({"cmd":[],"env":{"https_proxy":"x"},"stop-grace-seconds":10})"},
      {"network", RunSpec{}, std::nullopt, net,
       R"({"cmd":[],"env":{},"network":{"guest-ip":"169.254.225.38","host-ip":"169.254.225.37","prefix-len":30},"stop-grace-seconds":10})"},
  };
  for (const auto& c : cases) EXPECT_EQ(guest_spec_json(c.spec, c.proxy, c.network), c.json) << c.name;
}

// The user's git identity names the agent's commits, unless the run's own
// "env" or "secrets" name a variable of it.
TEST(GuestSpecJson, GitIdentityUnlessTheSpecSetsIt) {
  const GitIdentity who{"Ada L", "ada@example.org"};
  const std::string all =
      R"("GIT_AUTHOR_EMAIL":"ada@example.org","GIT_AUTHOR_NAME":"Ada L","GIT_COMMITTER_EMAIL":"ada@example.org",)"
      R"("GIT_COMMITTER_NAME":"Ada L")";
  EXPECT_EQ(guest_spec_json(RunSpec{}, std::nullopt, std::nullopt, who),
            R"({"cmd":[],"env":{)" + all + R"(},"stop-grace-seconds":10})");
  EXPECT_EQ(guest_spec_json(spec_of("", {}, {{"GIT_AUTHOR_NAME", "bot"}}, {{"GIT_COMMITTER_EMAIL", "s@x"}}),
                            std::nullopt, std::nullopt, who),
            R"({"cmd":[],"env":{"GIT_AUTHOR_EMAIL":"ada@example.org","GIT_AUTHOR_NAME":"bot",)"
            R"("GIT_COMMITTER_EMAIL":"s@x","GIT_COMMITTER_NAME":"Ada L"},"stop-grace-seconds":10})");
}

}  // namespace
}  // namespace retort
