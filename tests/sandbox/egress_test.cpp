#include "sandbox/egress.hpp"

#include <gtest/gtest.h>

namespace retort {
namespace {

RunSpec spec_of(std::string adapter, std::vector<std::string> cmd, std::vector<std::string> endpoints) {
  RunSpec spec;
  spec.adapter = std::move(adapter);
  spec.cmd = std::move(cmd);
  spec.egress_endpoints = std::move(endpoints);
  return spec;
}

TEST(DefaultEgressHosts, AdapterDefaultsThenNormalisedEndpoints) {
  struct Case {
    RunSpec spec;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {spec_of("codex", {"codex"}, {"Example.ORG ", "example.org", ""}), {"api.openai.com", "example.org"}},
      {spec_of("claude-code", {"claude"}, {"\tAPI.Anthropic.com\u3000", "pypi.org"}),
       {"api.anthropic.com", "pypi.org"}},
      {spec_of("aider", {"aider", "--model", "gpt-4o"}, {"github.com"}), {"api.openai.com", "github.com"}},
      {spec_of("aider", {"aider", "--model=gemini/gemini-2.5-pro"}, {}), {"generativelanguage.googleapis.com"}},
      {spec_of("aider", {"aider"}, {}), {}},
      {spec_of("aider", {"aider", "--model", "llama3"}, {}), {}},
      {spec_of("pi", {"pi", "--provider", "anthropic"}, {" ", "api.anthropic.com"}), {"api.anthropic.com"}},
      {spec_of("Claude-Code", {"claude"}, {"x.example", "X.example"}), {"x.example"}},
      {spec_of("", {}, {"name:443", "*.Example.org", "https://a.example", "Ä.example"}),
       {"name:443", "*.example.org", "https://a.example", "Ä.example"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_egress_hosts(c.spec).hosts(), c.hosts) << c.spec.adapter << " " << c.hosts.size();
  }
}

TEST(HostAllowed, WholeTextAfterTrimAndAsciiCase) {
  const Allowlist list = build_allowlist(
      {"api.openai.com"}, {"example.org", "name:443", "*.wild.example", "https://scheme.example", "198.51.100.7",
                           "[2001:db8::7]", "Ä.example"});
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"api.openai.com", true},
      {"API.OpenAI.com", true},
      {" \texample.org\t ", true},
      {"example.org\u00a0", true},
      {"sub.example.org", false},
      {"org", false},
      {"example.org.", false},
      {"name", false},
      {"name:443", true},
      {"a.wild.example", false},
      {"wild.example", false},
      {"scheme.example", false},
      {"198.51.100.7", true},
      {"198.51.100.8", false},
      {"[2001:db8::7]", true},
      {"2001:db8::7", false},
      {"Ä.example", true},
      {"ä.example", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(list, c.host), c.allowed) << '"' << c.host << '"';
  EXPECT_FALSE(host_allowed(build_allowlist({}, {}), "example.org"));
}

TEST(EgressDeniedPayload, ByteForByte) {
  struct Case {
    EgressEvent event;
    std::string json;
  };
  const Case cases[] = {
      {{"example.org", "not in allowlist", EgressProtocol::Https},
       R"j({"destination":"example.org","protocol":"https","reason":"not in allowlist"})j"},
      {{"ipv6.example", "DNS query denied (qtype=28)", EgressProtocol::Dns},
       R"j({"destination":"ipv6.example","protocol":"dns","reason":"DNS query denied (qtype=28)"})j"},
      {{"", "DNS query denied (qtype=1)", EgressProtocol::Dns},
       R"j({"destination":"","protocol":"dns","reason":"DNS query denied (qtype=1)"})j"},
      {{"198.51.100.9:22", "L3 drop (proto=TCP)", EgressProtocol::RawTcp},
       R"j({"destination":"198.51.100.9:22","protocol":"raw_tcp","reason":"L3 drop (proto=TCP)"})j"},
      {{"a\"b\\\x01\xc3\xbf", "not in allowlist", EgressProtocol::Http},
       R"j({"destination":"a\"b\\\u0001ÿ","protocol":"http","reason":"not in allowlist"})j"},
  };
  for (const auto& c : cases) {
    const EgressEvent& e = c.event;
    EXPECT_EQ(dump_compact(egress_denied_payload(e.destination, e.protocol, e.reason)), c.json) << c.json;
  }
}

}  // namespace
}  // namespace retort
