/*
 * Matches Unicode White_Space in UTF-8 by one- to three-byte patterns at or just before a position
 * and trims it from both ends; also lowercases ASCII, escapes and quotes text, and trims ASCII
 * space.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace retort {
namespace {

bool is_ascii_white_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

// U+0085 and U+00A0.
bool is_two_byte_white_space(unsigned char b0, unsigned char b1) {
  return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);
}

// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_three_byte_white_space(unsigned char b0, unsigned char b1, unsigned char b2) {
  switch (b0) {
    case 0xE1:
      return b1 == 0x9A && b2 == 0x80;
    case 0xE2:
      // After E2 80, third bytes 80 to 8A form one run; A8, A9 and AF are single cases.
      if (b1 == 0x80) return b2 <= 0x8A ? b2 >= 0x80 : (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF);
      return b1 == 0x81 && b2 == 0x9F;
    case 0xE3:
      return b1 == 0x80 && b2 == 0x80;
    default:
      return false;
  }
}

unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

size_t white_space_at(std::string_view s, size_t pos) {
  // pos must not exceed s.size().
  size_t left = s.size() - pos;
  if (left == 0) return 0;
  if (is_ascii_white_space(byte_at(s, pos))) return 1;
  if (left >= 2 && is_two_byte_white_space(byte_at(s, pos), byte_at(s, pos + 1))) return 2;
  if (left >= 3 && is_three_byte_white_space(byte_at(s, pos), byte_at(s, pos + 1), byte_at(s, pos + 2))) {
    return 3;
  }
  return 0;
}

size_t white_space_before(std::string_view s, size_t end) {
  if (end == 0) return 0;
  if (is_ascii_white_space(byte_at(s, end - 1))) return 1;
  if (end >= 2 && is_two_byte_white_space(byte_at(s, end - 2), byte_at(s, end - 1))) return 2;
  if (end >= 3 && is_three_byte_white_space(byte_at(s, end - 3), byte_at(s, end - 2), byte_at(s, end - 1))) {
    return 3;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (size_t n = white_space_at(s, begin)) begin += n;
  size_t end = s.size();
  // end > begin stops the backward scan at the forward one, so all-blank text gives an empty view.
  while (end > begin) {
    size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}


std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of 0x80 and above stay as they are, so UTF-8 sequences pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = text.find_first_not_of(kSpace);
  // Empty or all-blank text ends here; else, say for "  ab ", begin 2 and last 3 give length 2.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace retort
