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
      // A name from the guest is taken as it came: padding is part of it.
      {" \texample.org\t ", false},
      {"example.org\u00a0", false},
      {"example.org\u0085", false},
      {"sub.example.org", false},
      {"org", false},
      {"example.org.", false},
      {"name", true},
      {"name:443", false},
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

TEST(DestinationAllowed, EntryPortOrTheWebPorts) {
  const Allowlist list = build_allowlist(
      {"api.example"}, {"ssh.example:2222", "Both.example", "both.example:8443", "[2001:db8::7]:8443",
                        "2001:db8::9", "odd.example:0", "odd2.example:99999"});
  EXPECT_EQ(list.entries()[1], (AllowEntry{"ssh.example", 2222}));
  EXPECT_EQ(list.entries()[5], (AllowEntry{"2001:db8::9", std::nullopt}));
  struct Case {
    std::string host;
    std::uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"api.example", 443, true},          {"API.example", 80, true},         {"api.example", 8081, false},
      {"api.example", 22, false},          {"api.example", 0, false},         {"ssh.example", 2222, true},
      {"ssh.example", 443, false},         {"ssh.example", 22, false},        {"both.example", 443, true},
      {"both.example", 8443, true},        {"both.example", 8444, false},     {"[2001:db8::7]", 8443, true},
      {"[2001:db8::7]", 443, false},       {"2001:db8::9", 443, true},        {"odd.example:0", 443, true},
      {"odd.example", 0, false},           {"odd2.example:99999", 80, true},  {"other.example", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destination_allowed(list, c.host, c.port), c.allowed) << c.host << " port " << c.port;
  }
}

// Refusals beyond the rate are counted, the count is recorded once a second and
// at the end, and no refusal is neither recorded nor counted.
TEST(EgressQueue, RateAndBoundKeepEveryRefusalAccountedFor) {
  Runtime rt(1);
  const auto t0 = EgressQueue::Clock::now();
  auto count = [](EgressQueue& queue, std::uint64_t& unrecorded) {
    std::size_t recorded = 0;
    while (queue.try_receive([&](asio::error_code, EgressEvent e) {
      if (e.destination.empty()) {
        unrecorded += std::stoull(e.reason);
        EXPECT_TRUE(e.reason.ends_with(" further refusals not recorded")) << e.reason;
      } else {
        ++recorded;
      }
    })) {
    }
    return recorded;
  };

  auto queue = make_egress_queue(rt.executor());
  std::uint64_t unrecorded = 0;
  for (int i = 0; i < 1000; ++i) queue->offer(EgressEvent{"d" + std::to_string(i), "r", EgressProtocol::Dns}, t0);
  EXPECT_EQ(count(*queue, unrecorded), static_cast<std::size_t>(kRefusalBurst));
  EXPECT_EQ(unrecorded, 0u) << "the count waits for its second";
  // Half a second refills 50; a second after the first refusal counted, the count goes out.
  for (int i = 0; i < 100; ++i) queue->offer(EgressEvent{"e", "r", EgressProtocol::Dns}, t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(count(*queue, unrecorded), 50u);
  queue->offer(EgressEvent{"f", "r", EgressProtocol::Dns}, t0 + std::chrono::seconds(1));
  EXPECT_EQ(count(*queue, unrecorded), 1u);
  EXPECT_EQ(unrecorded, 850u);
  EXPECT_FALSE(queue->take_unrecorded_summary());

  // A reader that takes nothing: the queue stays at its bound and the rest is counted.
  auto small = make_egress_queue(rt.executor(), 10);
  for (int i = 0; i < 30; ++i) small->offer(EgressEvent{"g", "r", EgressProtocol::RawTcp}, t0);
  auto summary = small->take_unrecorded_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->reason, "20 further refusals not recorded");
  std::uint64_t ignored = 0;
  EXPECT_EQ(count(*small, ignored), 10u);

  // A closed queue counts nothing.
  small->close();
  small->offer(EgressEvent{"h", "r", EgressProtocol::RawTcp}, t0 + std::chrono::seconds(5));
  EXPECT_FALSE(small->take_unrecorded_summary());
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
