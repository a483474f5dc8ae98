/*
 * Checks and repairs UTF-8 text. `utf8_sequence_length` judges one sequence at a time and is
 * shared by the validator and the repair. `utf8_lossy` rebuilds the text only after
 * `is_valid_utf8` has failed.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace retort {

// Needs i < s.size(). The first continuation byte gets narrowed bounds that refuse overlongs (E0,
// F0), surrogates (ED) and code points past U+10FFFF (F4). Lead bytes C0, C1, F5 and up, and stray
// continuation bytes, give -1. For "\xED\xA0\x80", A0 exceeds 9F, so -1 covers only ED.
int utf8_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A sequence cut off by the end gives -k, covering the lead and every continuation byte seen
    // so far.
    if (i + k >= s.size()) return -k;
    unsigned char c = byte(i + k);
    if (c < lo || c > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Most text is ASCII: pass eight such bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // Tests the top bit of all eight bytes, so byte order does not matter.
      if ((word & 0x8080808080808080) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int n = utf8_sequence_length(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    int n = utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append(kReplacement);
      // Skips the whole ill-formed subpart, so each subpart yields exactly one U+FFFD.
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace retort
