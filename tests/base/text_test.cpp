/*
 * Checks, case by case from tables, that decimal parsing takes only plain ASCII digits after at
 * most one plus sign and refuses any value past the target type, and that trimming strips Unicode
 * White_Space, not only ASCII, from both ends.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace retort {
namespace {

TEST(Text, ParseDecimal) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"0", 0},          {"+1000", 1000},      {"007", 7},           {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999999999999", {}}, {"", {}}, {"+", {}},
      {"-1", {}},        {" 1", {}},           {"1 ", {}},           {"0x10", {}},
      {"++1", {}},       {"+-1", {}},          {"１", {}},
  };
  // A failing case prints its text in quotes, so stray spaces stay visible.
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.expected) << "'" << c.text << "'";
  // The bound is the requested type's: 255 fits std::uint8_t, 256 is one past it and gives no
  // value.
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
}

TEST(Text, TrimWhiteSpace) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},          // line separator, next line
      {"\xC2\xA1x", "\xC2\xA1x"},              // inverted exclamation mark is no space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << "'" << c.text << "'";
}

}  // namespace
}  // namespace retort
