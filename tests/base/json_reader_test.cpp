/*
 * Checks JsonReader against the Json library as a reference: generic values and string tokens must
 * parse to equal values, and text the library refuses must be refused too. It also covers the
 * reader's memory budget, which read_value enforces and skip_value ignores, and read_record's
 * duplicate-key rule and its line/column errors. Finally it covers rewrite_json_strings, which
 * replaces only the strings its callback picks and keeps the rest of the text as written.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <random>

namespace retort {
namespace {

TEST(JsonReader, ReadsGenericValuesAsTheJsonLibraryDoes) {
  for (std::string text : {R"({"b":[1,-2,3.5,1e3,18446744073709551615,true,null,"\u00e9\ud83d\ude00\n"],"a":{}})",
                           R"([])", R"("x")", R"(-0)", " { \"k\" : [ [ ] , { } ] } "}) {
    JsonReader r(text);
    auto value = r.read_value();
    ASSERT_TRUE(value) << text << ": " << value.error().message();
    // expect_end passes only if nothing but whitespace follows the value, as in the padded last
    // case.
    EXPECT_TRUE(r.expect_end());
    EXPECT_EQ(*value, Json::parse(text)) << text;
  }
}

TEST(JsonReader, ValuesPastTheMemoryBudgetAreRefused) {
  // Many small values cost many times their text; one long string about its own length.
  std::string empties = "[";
  // This gives about 300000 bytes of text, under the 1000000 budget, yet it must be refused
  // because each small value costs more than its text; the 900000-character string costs about its
  // length and fits.
  for (int i = 0; i < 100000; ++i) empties += i ? ",[]" : "[]";
  empties += "]";
  std::string members = "{";
  for (int i = 0; i < 20000; ++i) members += fmt::format("{}\"k{}\":0", i ? "," : "", i);
  members += "}";
  const std::string long_string = "\"" + std::string(900000, 'x') + "\"";
  struct Case {
    const std::string& text;
    bool fits;
  } cases[] = {{empties, false}, {members, false}, {long_string, true}};
  for (const auto& c : cases) {
    // Keeps every text under the budget, so a refusal comes from the parsed value's cost and not
    // from the text's length.
    EXPECT_LT(c.text.size(), 1000000u);
    JsonReader r(c.text, JsonReader::kDefaultMaxDepth, 1000000);
    auto value = r.read_value();
    EXPECT_EQ(value.ok(), c.fits) << c.text.substr(0, 20);
    if (!c.fits) {
      EXPECT_NE(value.error().message().find("value too large"), std::string::npos);
    }
    // Checking a value keeps nothing, so the budget does not apply.
    JsonReader skip(c.text, JsonReader::kDefaultMaxDepth, 1000000);
    EXPECT_TRUE(skip.skip_value().ok());
  }
}

TEST(JsonReader, StringsReadAsTheJsonLibraryReadsThem) {
  // String tokens built from plain runs, escapes, raw control characters and
  // stray bytes, at every offset of the sixteen-byte scan: accepted and refused
  // alike, with the same value.
  const std::vector<std::string> pieces = {"abcdefgh", "x", " ", "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00",
                                           "\xC3\xA9", "\xE2\x82\xAC", "\x7f", "/"};
  const std::vector<std::string> faults = {"\x01", "\n", "\xFF", "\xC3", "\\x", "\\ud800"};
  // A fixed seed makes the 4000 rounds repeatable, so a failure reproduces.
  std::mt19937 rng(5);
  for (int round = 0; round < 4000; ++round) {
    std::string text = "\"";
    for (size_t k = rng() % 24; k > 0; --k) text += pieces[rng() % pieces.size()];
    // Every third round inserts one fault somewhere after the opening quote.
    if (round % 3 == 0) text.insert(1 + rng() % text.size(), faults[rng() % faults.size()]);
    text += "\"";
    JsonReader r(text);
    auto value = r.read_value();
    bool whole = value && r.expect_end();
    // With no callback and exceptions off, a parse failure yields a discarded value, which stands
    // for "refused".
    Json expected = Json::parse(text, nullptr, false);
    ASSERT_EQ(whole, !expected.is_discarded()) << text;
    if (whole) {
      EXPECT_EQ(*value, expected) << text;
    }
  }
}

// Only keys listed in fields are checked for repeats; other keys like "x" may repeat, and their
// values are still parsed and checked.
TEST(JsonReader, RecordsRefuseRepeatedKnownKeysOnly) {
  const std::string_view fields[] = {"name", "count"};
  struct Case {
    std::string text, error;  // empty error: success
  } cases[] = {
      {R"({"x":1,"x":[2],"name":"n","count":3})", ""},
      {R"({"name":"n","name":})", "duplicate field `name` at line 1 column 18"},
      {R"({"count":1,"x":{"y":}})", "expected value at line 1 column 21"},
      {R"([1])", "invalid type: sequence, expected a map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    std::string name;
    uint64_t count = 0;
    // The callback gets the index into fields and must read that field's value itself from r.
    auto read = r.read_record(fields, [&](size_t i) -> Result<void> {
      if (i == 0) {
        auto v = r.read_string();
        if (!v) return fail(std::move(v).error());
        name = *v;
        return {};
      }
      // read_unsigned takes an upper bound and a type name used in its error text.
      auto v = r.read_unsigned(UINT64_MAX, "u64");
      if (!v) return fail(std::move(v).error());
      count = *v;
      return {};
    });
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(name, "n");
      EXPECT_EQ(count, 3u);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(RewriteJsonStrings, RewritesOnlyTheChosenStrings) {
  auto upper_x = [](std::string_view s) -> std::optional<std::string> {
    if (s.find('x') == std::string_view::npos) return std::nullopt;
    std::string out(s);
    for (auto& c : out) c = c == 'x' ? 'X' : c;
    return out;
  };
  auto out = rewrite_json_strings("{ \"\\u0078\": [\"a\\u00e9\", \"\\\"x\\n\"], \"n\": 12 }", upper_x);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{ \"X\": [\"a\\u00e9\", \"\\\"X\\n\"], \"n\": 12 }");
  // An unterminated string makes the whole rewrite fail.
  EXPECT_FALSE(rewrite_json_strings(R"({"open)", upper_x));
}

}  // namespace
}  // namespace retort
