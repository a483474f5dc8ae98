/*
 * Implements the shared JSON output helpers: a scan that finds how far a string's bytes can go
 * into a JSON literal unescaped, sixteen bytes at a time with SSE2 and then byte by byte, plus
 * compact dumps that replace bad UTF-8 instead of throwing.
 */
#include "base/json_out.hpp"

#include <emmintrin.h>

namespace retort {

size_t json_plain_run_end(std::string_view s, size_t pos, bool stop_at_non_ascii) {
  const char* p = s.data();
  const size_t n = s.size();
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1F);
  // A byte of a multi-byte sequence is negative as a signed byte.
  const __m128i ascii_limit = _mm_set1_epi8(stop_at_non_ascii ? 0 : -128);
  while (pos + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);  // v <= 0x1F, unsigned
    // With a limit of -128 no signed byte compares less, so non-ASCII bytes end the run only when
    // `stop_at_non_ascii` is set.
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                _mm_or_si128(control, _mm_cmplt_epi8(v, ascii_limit)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    // The lowest set bit of the mask is the first stopping byte in the block, e.g. a mask of
    // 0b1000 gives pos + 3.
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 16;
  }
  // Fewer than 16 bytes remain here; the same four rules are applied one byte at a time.
  for (; pos < n; ++pos) {
    auto c = static_cast<unsigned char>(p[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) break;
  }
  return pos;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string json_quote(std::string_view s) { return dump_compact(Json(std::string(s))); }

}  // namespace retort
