#include "base/json_out.hpp"

#include <gtest/gtest.h>

namespace retort {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + R + "z"},
      {"\xC3", R},                          // truncated two-byte sequence
      {"\xE2\x82", R},                      // truncated three-byte sequence: one subpart
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x98", R},                  // truncated four-byte sequence
      {"\xC0\xAF", R + R},                  // overlong lead byte, then a lone continuation
      {"\xED\xA0\x80", R + R + R},          // surrogate: ED then two lone continuations
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xFF\xFE", R + R},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(DumpCompact, SortsKeysAtEveryLevelAndKeepsRecordOrder) {
  Json v = Json::parse(R"({"b":1,"a":{"z":true,"y":[{"d":null,"c":"x"}]},"B":2})");
  EXPECT_EQ(dump_compact(v), R"({"B":2,"a":{"y":[{"c":"x","d":null}],"z":true},"b":1})");
  OrderedJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(dump_compact(rec), R"({"zeta":1,"alpha":2})");
  // Keys compare as unsigned bytes: non-ASCII sorts after ASCII.
  Json u;
  u["\xC3\xA9"] = 1;
  u["z"] = 2;
  EXPECT_EQ(dump_compact(u), "{\"z\":2,\"\xC3\xA9\":1}");
}

TEST(DumpCompact, NeverThrowsOnIllFormedText) {
  Json v = std::string("bad\xFF");
  EXPECT_NO_THROW(dump_compact(v));
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
}

}  // namespace
}  // namespace retort
