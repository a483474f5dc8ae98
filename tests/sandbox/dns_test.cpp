#include "sandbox/dns.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <functional>
#include <set>

#include "dns_wire.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

using testing::TempDir;
using testing::write_file;

using testing::u16;
using testing::wire_name;

std::string header(unsigned id, unsigned flags, unsigned qd, unsigned an = 0, unsigned ns = 0, unsigned ar = 0) {
  return testing::dns_header(id, flags, qd, an, ns, ar);
}

std::string question(const std::vector<std::string>& labels, unsigned qtype, unsigned qclass = 1) {
  return testing::dns_question(labels, qtype, qclass);
}

// An EDNS OPT record as a resolver appends it.
const std::string kOpt = std::string("\0", 1) + u16(41) + u16(1232) + u16(0) + u16(0) + u16(0);

std::string parse_outcome(std::string_view packet) {
  auto query = dns_question_names(packet);
  if (!query) return "error " + std::to_string(static_cast<int>(query.error()));
  std::string out = "id=" + std::to_string(query->id) + " flags=" + std::to_string(query->flags) +
                    " counts=" + std::to_string(query->qdcount) + "," + std::to_string(query->ancount) + "," +
                    std::to_string(query->nscount) + "," + std::to_string(query->arcount) +
                    " end=" + std::to_string(query->end);
  for (const auto& q : query->questions) {
    out += " [" + q.name + " " + std::to_string(q.qtype) + " " + std::to_string(q.qclass) + (q.plain ? "" : " !plain") + "]";
  }
  return out;
}

std::string error_text(DnsParseError e) { return "error " + std::to_string(static_cast<int>(e)); }

TEST(DnsQuestionNames, Packets) {
  const std::string label63(63, 'a');
  // Labels adding up (length + 1 each) to exactly 255: three of 63 and one of 62.
  const std::vector<std::string> longest = {label63, label63, label63, std::string(62, 'b')};
  std::vector<std::string> too_long = longest;
  too_long.back() += 'b';
  struct Case {
    std::string name;
    std::string packet;
    std::string outcome;
  };
  const Case cases[] = {
      {"A query", header(0xBEEF, 0x0100, 1) + question({"API", "OpenAI", "com"}, 1),
       "id=48879 flags=256 counts=1,0,0,0 end=32 [API.OpenAI.com 1 1]"},
      {"EDNS record after the question", header(7, 0x0120, 1, 0, 0, 1) + question({"a", "example"}, 28) + kOpt,
       "id=7 flags=288 counts=1,0,0,1 end=27 [a.example 28 1]"},
      {"two questions", header(1, 0, 2) + question({"a"}, 1) + question({"B"}, 16, 3),
       "id=1 flags=0 counts=2,0,0,0 end=26 [a 1 1] [B 16 3]"},
      {"root name", header(2, 0, 1) + question({}, 2), "id=2 flags=0 counts=1,0,0,0 end=17 [ 2 1]"},
      {"dot inside a label", header(3, 0, 1) + question({"a.b", "c"}, 1), "id=3 flags=0 counts=1,0,0,0 end=23 [a.b.c 1 1 !plain]"},
      {"bytes above 0x7F as Latin-1", header(4, 0, 1) + question({"\xC4\xFF" "A"}, 1),
       "id=4 flags=0 counts=1,0,0,0 end=21 [\xC3\x84\xC3\xBF" "A 1 1 !plain]"},
      {"padding of U+0085 and U+00A0 bytes", header(4, 0, 1) + question({"allowed\x85", "test\xA0"}, 1),
       "id=4 flags=0 counts=1,0,0,0 end=32 [allowed\xC2\x85.test\xC2\xA0 1 1 !plain]"},
      {"space, letters, digits, hyphen, underscore", header(4, 0, 1) + question({"_a-Z9", "b c"}, 1),
       "id=4 flags=0 counts=1,0,0,0 end=27 [_a-Z9.b c 1 1 !plain]"},
      {"name of 255", header(5, 0, 1) + question(longest, 1), "id=5 flags=0 counts=1,0,0,0 end=" +
       std::to_string(12 + 256 + 4) + " [" + label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b') + " 1 1]"},
      {"name of 256", header(5, 0, 1) + question(too_long, 1), error_text(DnsParseError::NameTooLong)},
      {"11 bytes", header(1, 0, 1).substr(0, 11), error_text(DnsParseError::TooShort)},
      {"no questions", header(1, 0, 0) + question({"a"}, 1), error_text(DnsParseError::NoQuestions)},
      {"header only", header(1, 0, 1), error_text(DnsParseError::Truncated)},
      {"compression pointer", header(1, 0, 1) + "\xC0\x0C" + u16(1) + u16(1), error_text(DnsParseError::LabelTooLong)},
      {"label of 64", header(1, 0, 1) + question({std::string(64, 'a')}, 1), error_text(DnsParseError::LabelTooLong)},
      {"label past the end", header(1, 0, 1) + "\x05" "ab", error_text(DnsParseError::Truncated)},
      {"name without its zero", header(1, 0, 1) + "\x01" "a", error_text(DnsParseError::Truncated)},
      {"type and class cut", header(1, 0, 1) + wire_name({"a"}) + u16(1) + std::string(1, '\0'), error_text(DnsParseError::Truncated)},
      {"second question missing", header(1, 0, 2) + question({"a"}, 1), error_text(DnsParseError::Truncated)},
      {"question count 65535", header(1, 0, 0xFFFF) + question({"a"}, 1), error_text(DnsParseError::Truncated)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.packet), c.outcome) << c.name;
}

// What goes upstream is built from the one question: nothing else the guest
// put in its datagram, nor its name's letter case, nor its OPT record's size
// and DO bit, travels on.
TEST(DnsForwardQuery, OnlyTheQuestionAndAFixedOptRecord) {
  const std::string q = question({"Allowed", "TEST"}, 28);
  const std::string sent = header(0x1234, 0x0100, 1, 0, 0, 1) + question({"allowed", "test"}, 28) + kOpt;
  const std::string opt_do = std::string("\0", 1) + u16(41) + u16(65535) + std::string("\x07\x01\x80\x00", 4) +
                             u16(6) + std::string(6, 'o');
  struct Case {
    std::string name;
    std::string packet;
  };
  const Case cases[] = {
      {"plain query", header(0x1234, 0x0100, 1) + q},
      {"flags reduced to RD", header(0x1234, 0x7FB0, 1) + q},
      {"trailing bytes dropped", header(0x1234, 0x0100, 1) + q + std::string(60000, 'S')},
      {"records claimed but not sent", header(0x1234, 0x0100, 1, 3, 4, 0) + q + "secret"},
      {"the guest's OPT record", header(0x1234, 0x0100, 1, 0, 0, 1) + q + kOpt},
      {"an OPT record with a size, DO, options and a version", header(0x1234, 0x0100, 1, 0, 0, 1) + q + opt_do},
      {"OPT after an answer record", header(0x1234, 0x0100, 1, 1, 0, 1) + q + kOpt},
  };
  for (const auto& c : cases) {
    auto parsed = dns_question_names(c.packet);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(dns_forward_query(*parsed, c.packet), sent) << c.name;
  }
}

TEST(DnsEdnsPayload, WhatTheGuestCanTake) {
  const std::string q = question({"a", "test"}, 1);
  const auto opt = [](unsigned size) { return std::string("\0", 1) + u16(41) + u16(size) + u16(0) + u16(0) + u16(0); };
  struct Case {
    std::string name;
    std::string packet;
    std::optional<std::uint16_t> payload;
  };
  const Case cases[] = {
      {"no OPT record", header(1, 0x0100, 1) + q, std::nullopt},
      {"OPT of 1232", header(1, 0x0100, 1, 0, 0, 1) + q + opt(1232), 1232},
      {"OPT below 512", header(1, 0x0100, 1, 0, 0, 1) + q + opt(100), 512},
      {"OPT claimed, not sent", header(1, 0x0100, 1, 0, 0, 1) + q, std::nullopt},
      {"a TXT record in place of OPT", header(1, 0x0100, 1, 0, 0, 1) + q + std::string("\0", 1) + u16(16) + u16(1) +
                                           u16(0) + u16(0) + u16(0),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = dns_question_names(c.packet);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(dns_edns_payload(*parsed, c.packet), c.payload) << c.name;
  }
}

// The upstream's answer as the guest gets it: its own question back, an OPT
// record only when it sent one, and no more than it can take.
TEST(DnsAnswerForGuest, Answers) {
  const std::string asked = question({"AlLoWeD", "tEsT"}, 1);
  const std::string sent = question({"allowed", "test"}, 1);
  const std::string a_record = u16(0xC00C) + u16(1) + u16(1) + u16(0) + u16(60) + u16(4) + "\xC6\x33\x64\x07";
  const std::string opt = std::string("\0", 1) + u16(41) + u16(1232) + u16(0) + u16(0) + u16(0);
  const std::string txt = u16(0xC00C) + u16(16) + u16(1) + u16(0) + u16(60) + u16(241) + static_cast<char>(240) +
                          std::string(240, 't');
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::uint16_t> payload;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"the guest's letter case", header(9, 0x8180, 1, 1) + sent + a_record, std::nullopt,
       header(9, 0x8180, 1, 1) + asked + a_record},
      {"OPT dropped for a guest without one", header(9, 0x8180, 1, 1, 0, 1) + sent + a_record + opt, std::nullopt,
       header(9, 0x8180, 1, 1) + asked + a_record},
      {"OPT kept for a guest with one", header(9, 0x8180, 1, 1, 0, 1) + sent + a_record + opt, 1232,
       header(9, 0x8180, 1, 1, 0, 1) + asked + a_record + opt},
      {"over 512 bytes for a guest without OPT", header(9, 0x8180, 1, 3, 0, 1) + sent + txt + txt + txt + opt,
       std::nullopt, header(9, 0x8380, 1) + asked},
      {"the same for a guest that takes 1232", header(9, 0x8180, 1, 3, 0, 1) + sent + txt + txt + txt + opt, 1232,
       header(9, 0x8180, 1, 3, 0, 1) + asked + txt + txt + txt + opt},
      {"records cut short", header(9, 0x8180, 1, 1, 0, 1) + sent + a_record.substr(0, 8), std::nullopt, std::nullopt},
      {"a record's data past the end", header(9, 0x8180, 1, 1) + sent + a_record.substr(0, 13), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_answer_for_guest(c.answer, asked, c.payload), c.reply) << c.name;
}

TEST(DnsRefusedReply, Packets) {
  struct Case {
    std::string name;
    std::string query;
    std::string reply;
  };
  const Case cases[] = {
      {"RD and EDNS: RD kept, RA clear, no additional record",
       header(0x1234, 0x0120, 1, 0, 0, 1) + question({"Evil", "example"}, 28) + kOpt,
       header(0x1234, 0x8105, 1) + question({"Evil", "example"}, 28)},
      {"opcode kept, AA TC RA Z and old rcode cleared", header(9, 0x7FFF & ~0x8000, 1) + question({"a"}, 1),
       header(9, 0xF905, 1) + question({"a"}, 1)},
      {"counts of other sections dropped, both questions kept",
       header(1, 0x0100, 2, 3, 4, 5) + question({"a"}, 1) + question({"b"}, 1) + "trailing",
       header(1, 0x8105, 2) + question({"a"}, 1) + question({"b"}, 1)},
  };
  for (const auto& c : cases) {
    auto reply = dns_refused_reply(c.query);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
  }
  auto bad = dns_refused_reply(header(1, 0, 1) + "\xC0\x0C" + u16(1) + u16(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), DnsParseError::LabelTooLong);
}

TEST(DnsUpstreamFromResolvConf, FirstUsableNameserver) {
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string upstream;
  };
  const Case cases[] = {
      {"# comment\n; nameserver 10.9.9.9\nnameserver fe80::1%eth0\r\nsearch x\nNameServer 192.0.2.53 # local\n"
       "nameserver 192.0.2.54\n",
       "192.0.2.53:53"},
      {"  nameserver\t2001:db8::53\n", "[2001:db8::53]:53"},
      {"nameserver\nnameserver not-an-address\nnameserver 192.0.2.1", "192.0.2.1:53"},
      {"domain x\n", "1.1.1.1:53"},
      {"nameserver 192.0.2.1\xff\n", "1.1.1.1:53"},
      {std::nullopt, "1.1.1.1:53"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) write_file(dir / "resolv.conf", *c.text);
    auto upstream = dns_upstream_from_resolv_conf(dir / "resolv.conf");
    std::string text = (upstream.address().is_v6() ? "[" + upstream.address().to_string() + "]"
                                                     : upstream.address().to_string()) +
                       ":" + std::to_string(upstream.port());
    EXPECT_EQ(text, c.upstream) << c.text.value_or("(missing)");
  }
}

// Upstream datagrams are hostile too: only the answer to a waiting query, by
// its ID and its question section, reaches the guest, under the guest's ID.
TEST(DnsPendingQueries, RelaysOnlyAnswersToWaitingQueries) {
  using Clock = DnsPendingQueries::Clock;
  const Clock::time_point t0{};
  const asio::ip::udp::endpoint guest(asio::ip::make_address("10.0.0.2"), 4242);
  const std::string q = question({"allowed", "test"}, 1);
  const std::string query = header(0x1234, 0x0100, 1) + q;
  const std::string answer_body = u16(0x8180) + u16(1) + u16(1) + u16(0) + u16(0) + q + u16(0xC00C) + u16(1) + u16(1) +
                                  u16(0) + u16(60) + u16(4) + "\xC6\x33\x64\x07";

  struct Case {
    const char* name;
    std::function<std::string(std::uint16_t id)> answer;  // from the ID the query went out under
    Clock::duration after;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"the answer", [&](std::uint16_t id) { return u16(id) + answer_body; }, std::chrono::seconds(1), true},
      {"another ID", [&](std::uint16_t id) { return u16(id ^ 1) + answer_body; }, std::chrono::seconds(1), false},
      {"the guest's own ID", [&](std::uint16_t) { return u16(0x1234) + answer_body; }, std::chrono::seconds(1), false},
      {"another name",
       [&](std::uint16_t id) {
         return u16(id) + u16(0x8180) + u16(1) + u16(0) + u16(0) + u16(0) + question({"evil", "test"}, 1);
       },
       std::chrono::seconds(1), false},
      {"another type",
       [&](std::uint16_t id) { return u16(id) + u16(0x8180) + u16(1) + u16(0) + u16(0) + u16(0) + question({"allowed", "test"}, 28); },
       std::chrono::seconds(1), false},
      {"no question", [&](std::uint16_t id) { return u16(id) + u16(0x8180) + u16(0) + u16(0) + u16(0) + u16(0); },
       std::chrono::seconds(1), false},
      {"header only", [&](std::uint16_t id) { return u16(id) + u16(0x8180); }, std::chrono::seconds(1), false},
      {"too late", [&](std::uint16_t id) { return u16(id) + answer_body; }, std::chrono::seconds(5), false},
  };
  for (const auto& c : cases) {
    DnsPendingQueries pending(4, std::chrono::seconds(5));
    auto forwarded = pending.admit(query, query.size(), {guest, q, std::nullopt}, t0);
    ASSERT_TRUE(forwarded) << c.name;
    ASSERT_EQ(forwarded->substr(2), query.substr(2)) << c.name;
    const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>((*forwarded)[0]) << 8) |
                                               static_cast<unsigned char>((*forwarded)[1]));
    auto relayed = pending.match(c.answer(id), t0 + c.after);
    EXPECT_EQ(relayed.has_value(), c.relayed) << c.name;
    if (relayed) {
      EXPECT_EQ(relayed->peer, guest) << c.name;
      EXPECT_EQ(relayed->reply, u16(0x1234) + answer_body) << c.name;
      EXPECT_FALSE(pending.match(c.answer(id), t0 + c.after)) << c.name << ": relayed twice";
    }
  }
}

TEST(DnsPendingQueries, BoundedUntilQueriesExpire) {
  using Clock = DnsPendingQueries::Clock;
  const Clock::time_point t0{};
  const asio::ip::udp::endpoint guest(asio::ip::make_address("10.0.0.2"), 4242);
  const std::string query = header(7, 0x0100, 1) + question({"slow", "test"}, 1);
  DnsPendingQueries pending(3, std::chrono::seconds(5));
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto forwarded = pending.admit(query, query.size(), {guest, query.substr(12), std::nullopt}, t0 + std::chrono::seconds(i));
    ASSERT_TRUE(forwarded);
    ids.insert(forwarded->substr(0, 2));
  }
  EXPECT_EQ(ids.size(), 3u) << "two waiting queries share an ID";
  EXPECT_FALSE(pending.admit(query, query.size(), {guest, query.substr(12), std::nullopt}, t0 + std::chrono::seconds(4)));
  // The first has expired: one place is free, and only one.
  EXPECT_TRUE(pending.admit(query, query.size(), {guest, query.substr(12), std::nullopt}, t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(pending.admit(query, query.size(), {guest, query.substr(12), std::nullopt}, t0 + std::chrono::seconds(5)));
  EXPECT_EQ(pending.size(), 3u);
}

}  // namespace
}  // namespace retort
