/*
 * Implements the pull reader as a cursor `pos_` over unowned text that each method moves past what
 * it consumes, every error placed by `error_at`'s line and column. The container methods leave
 * each separator to the next call, which learns whether it is reading the first member or element
 * by looking back for the opening bracket. `walk_value` recurses for both `read_value` and
 * `skip_value`, charging the memory budget only when the value is kept. `rewrite_json_strings`
 * reuses `lex_string` to find each string token's extent and rewrites those tokens and the numbers
 * between them.
 */
#include "base/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace retort {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes a code point as one to four UTF-8 bytes, e.g. 0xE9 becomes C3 A9; `lex_string` passes
// nothing above 0x10FFFF and no lone surrogate.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shortest form, with ".0" added when the text would read as an integer, so 2.0 shows as "2.0"
// rather than "2"; exponent forms and "nan" or "inf" (the "n") are left as they are.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Whether the previous non-blank byte is `open`, meaning no member or element
// has been read yet: every value ends in a byte other than "{" or "[".
bool just_opened(std::string_view text, size_t pos, char open) {
  while (pos > 0 && is_whitespace(text[pos - 1])) --pos;
  // At offset 0 there is no previous byte, so the answer is false.
  return pos > 0 && text[pos - 1] == open;
}

}  // namespace

// Floats go through `float_text` so a fraction-free double still reads as floating point, and
// strings are quoted with their escapes by `json_quote`.
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + json_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error JsonReader::error_at(std::string_view message, size_t offset) const {
  offset = std::min(offset, text_.size());
  std::string_view before = text_.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

// Every end-of-text error points at the text's end; the message names the innermost thing being
// read, and `Kind::Null` stands for a plain value.
Error JsonReader::eof_error(Kind container) const {
  switch (container) {
    case Kind::Object:
      return error_at("EOF while parsing an object", text_.size());
    case Kind::Array:
      return error_at("EOF while parsing a list", text_.size());
    case Kind::String:
      return error_at("EOF while parsing a string", text_.size());
    default:
      return error_at("EOF while parsing a value", text_.size());
  }
}

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// Classifies by the first byte alone; the value is checked only when read, so "nul" passes here
// and fails in `lex_literal`.
Result<JsonReader::Kind> JsonReader::peek_value() {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(eof_error(Kind::Null));
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::Number;
    default:
      // `pos_ + 1` makes the column that of the offending byte itself.
      return fail(error_at("expected value", pos_ + 1));
  }
}

// Leaves `pos_` just past the "{", which `next_key` relies on to recognise the first member.
Result<void> JsonReader::begin_object() {
  auto kind = peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Object) return fail(invalid_type("a map"));
  ++pos_;
  return {};
}

Result<void> JsonReader::begin_array() {
  auto kind = peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Array) return fail(invalid_type("a sequence"));
  ++pos_;
  return {};
}

// The look-back decides whether a comma is required: right after "{" the first key needs none,
// after a member's value it must come first.
Result<std::optional<std::string>> JsonReader::next_key() {
  bool first = just_opened(text_, pos_, '{');
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(eof_error(Kind::Object));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    return std::optional<std::string>();
  }
  if (!first) {
    if (c != ',') return fail(error_at("expected `,` or `}`", pos_ + 1));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return fail(eof_error(Kind::Object));
    c = text_[pos_];
    // A comma directly followed by "}" is refused rather than ending the object.
    if (c == '}') return fail(error_at("trailing comma", pos_ + 1));
  }
  if (c != '"') return fail(error_at("key must be a string", pos_ + 1));
  auto key = lex_string();
  if (!key) return fail(std::move(key).error());
  // Recorded before the white space and colon, so a duplicate is reported right after the key's
  // closing quote.
  key_end_ = pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(eof_error(Kind::Object));
  if (text_[pos_] != ':') return fail(error_at("expected `:`", pos_ + 1));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

// As in `next_key`, the first element follows "[" directly, while later ones need a comma,
// consumed here so that `pos_` is left at the element.
Result<bool> JsonReader::next_element() {
  bool first = just_opened(text_, pos_, '[');
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(eof_error(Kind::Array));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (first) return true;
  if (c != ',') return fail(error_at("expected `,` or `]`", pos_ + 1));
  ++pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(eof_error(Kind::Array));
  if (text_[pos_] == ']') return fail(error_at("trailing comma", pos_ + 1));
  return true;
}

// `from_chars` also accepts fewer digits, so `end` must land exactly four bytes on: "12\"x" stops
// after two and fails as an invalid escape.
Result<uint32_t> JsonReader::lex_hex4() {
  if (pos_ + 4 > text_.size()) return fail(eof_error(Kind::String));
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
  if (ec != std::errc() || end != text_.data() + pos_ + 4) {
    return fail(error_at("invalid escape", pos_ + 1));
  }
  pos_ += 4;
  return v;
}

// Copies runs of unescaped bytes whole and decodes one escape per turn of the loop. A run ends
// only at an ASCII byte, so a valid multi-byte sequence is never split between two runs when each
// is checked for UTF-8.
Result<std::string> JsonReader::lex_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    size_t run = pos_;
    pos_ = json_plain_run_end(text_, pos_, /*stop_at_non_ascii=*/false);
    std::string_view raw = text_.substr(run, pos_ - run);
    if (!is_valid_utf8(raw)) return fail(error_at("invalid unicode code point", pos_));
    out.append(raw);
    if (pos_ >= text_.size()) return fail(eof_error(Kind::String));
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      return fail(error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_));
    }
    if (pos_ >= text_.size()) return fail(eof_error(Kind::String));
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto cp = lex_hex4();
        if (!cp) return fail(std::move(cp).error());
        uint32_t code = *cp;
        // A low surrogate is accepted only as the second half of a pair, handled below.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return fail(error_at("lone trailing surrogate in hex escape", pos_));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return fail(error_at("lone leading surrogate in hex escape", pos_));
          }
          pos_ += 2;
          auto low = lex_hex4();
          if (!low) return fail(std::move(low).error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return fail(error_at("lone leading surrogate in hex escape", pos_));
          }
          // Combines the pair, e.g. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return fail(error_at("invalid escape", pos_));
    }
  }
}

// Scans the JSON number grammar by hand and only then converts, so what `from_chars` would accept
// beyond that grammar never reaches it.
Result<Json> JsonReader::lex_number() {
  size_t start = pos_;
  auto digit_at = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  // Running out of text where a digit is required reads as end of text; any other missing digit is
  // an invalid number at that byte.
  auto bad = [&]() {
    if (pos_ >= text_.size()) return eof_error(Kind::Null);
    return error_at("invalid number", pos_ + 1);
  };
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (!digit_at(pos_)) return fail(bad());
  // A leading zero must stand alone: "01" is refused at the column of the "1".
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) return fail(error_at("invalid number", pos_ + 1));
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digit_at(pos_)) return fail(bad());
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) return fail(bad());
    while (digit_at(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Integers become int64 when negative and uint64 otherwise; "18446744073709551616" overflows
  // uint64 and falls through to a double.
  if (integral) {
    if (negative) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      // "-0" has no integer form: it stays the floating-point negative zero.
      if (ec == std::errc() && end == last && v != 0) return Json(v);
    } else {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return Json(v);
    }
  }
  // Fractions, exponents and integers beyond 64 bits are floating point.
  double d = 0;
  auto [end, ec] = std::from_chars(first, last, d);
  // A value outside double's range, such as 1e400, is refused here rather than read as infinity.
  if (ec != std::errc() || end != last || !std::isfinite(d)) {
    return fail(error_at("number out of range", pos_));
  }
  return Json(d);
}

// Matches the word byte by byte without looking at what follows, so "nullx" reads null and leaves
// "x" for the caller to refuse.
Result<void> JsonReader::lex_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail(eof_error(Kind::Null));
    if (text_[pos_] != expected) return fail(error_at("expected ident", pos_ + 1));
    ++pos_;
  }
  return {};
}

// For Bool the first byte picks the word to expect, so "tru" fails inside `lex_literal`.
Result<Json> JsonReader::read_scalar() {
  auto kind = peek_value();
  if (!kind) return fail(std::move(kind).error());
  switch (*kind) {
    case Kind::Null: {
      auto r = lex_literal("null");
      if (!r) return fail(std::move(r).error());
      return Json(nullptr);
    }
    case Kind::Bool: {
      bool value = text_[pos_] == 't';
      auto r = lex_literal(value ? "true" : "false");
      if (!r) return fail(std::move(r).error());
      return Json(value);
    }
    case Kind::Number:
      return lex_number();
    case Kind::String: {
      auto s = lex_string();
      if (!s) return fail(std::move(s).error());
      return Json(std::move(*s));
    }
    default:
      return fail(error_at("expected value", pos_ + 1));
  }
}

// Subtracting only after the comparison keeps the unsigned budget from wrapping below zero.
bool JsonReader::spend(size_t bytes) {
  if (bytes > value_bytes_left_) return false;
  value_bytes_left_ -= bytes;
  return true;
}

namespace {

// Rough sizes of a read value in memory: its slot in its container (with room
// to grow), a container's own allocation, an object member's map node, and a
// string's characters.
constexpr size_t kValueSlotBytes = 32;
constexpr size_t kContainerBytes = 48;
constexpr size_t kMemberBytes = 64;

}  // namespace

// With `out` null the value is only checked and charges no budget, so `skip_value` is bounded by
// depth alone. Depth counts enclosing containers: with a maximum of 128, containers at depths 0 to
// 127 pass and the 129th nested bracket is refused.
Result<void> JsonReader::walk_value(Json* out, int depth) {
  auto kind = peek_value();
  if (!kind) return fail(std::move(kind).error());
  size_t start = pos_;
  if (*kind != Kind::Array && *kind != Kind::Object) {
    auto v = read_scalar();
    if (!v) return fail(std::move(v).error());
    if (out) {
      // A scalar costs a slot plus a string's characters, e.g. "abc" costs 35 bytes.
      if (!spend(kValueSlotBytes + (v->is_string() ? v->get_ref<const std::string&>().size() : 0))) {
        return fail(error_at("value too large", start + 1));
      }
      *out = std::move(*v);
    }
    return {};
  }
  if (depth >= max_depth_) return fail(error_at("recursion limit exceeded", pos_ + 1));
  // A container is charged 80 bytes for its slot and allocation before any of its contents are
  // read.
  if (out && !spend(kValueSlotBytes + kContainerBytes)) return fail(error_at("value too large", pos_ + 1));
  ++pos_;
  if (*kind == Kind::Array) {
    if (out) *out = Json::array();
    for (;;) {
      auto more = next_element();
      if (!more) return fail(std::move(more).error());
      if (!*more) return {};
      Json element;
      auto r = walk_value(out ? &element : nullptr, depth + 1);
      if (!r) return r;
      if (out) out->push_back(std::move(element));
    }
  }
  if (out) *out = Json::object();
  for (;;) {
    auto key = next_key();
    if (!key) return fail(std::move(key).error());
    if (!*key) return {};
    // Each member costs 64 bytes plus its key's length, charged before its value; a repeated key
    // is charged again even though its value replaces the earlier one below.
    if (out && !spend(kMemberBytes + (*key)->size())) return fail(error_at("value too large", pos_));
    Json member;
    auto r = walk_value(out ? &member : nullptr, depth + 1);
    if (!r) return r;
    if (out) (*out)[std::move(**key)] = std::move(member);
  }
}

Result<Json> JsonReader::read_value() {
  Json value;
  auto r = walk_value(&value, 0);
  if (!r) return fail(std::move(r).error());
  return value;
}

Result<void> JsonReader::skip_value() { return walk_value(nullptr, 0); }

// Peeks again, so it works with `pos_` before the value's white space. A scalar is read so the
// message can quote it, which leaves the error positioned just after that scalar.
Error JsonReader::invalid_type(std::string_view what) {
  auto kind = peek_value();
  if (!kind) return std::move(kind).error();
  if (*kind == Kind::Array || *kind == Kind::Object) {
    return error_at(fmt::format("invalid type: {}, expected {}",
                                *kind == Kind::Array ? "sequence" : "map", what),
                    pos_ + 1);
  }
  auto found = read_scalar();
  if (!found) return std::move(found).error();
  return error(fmt::format("invalid type: {}, expected {}", describe_json_value(*found), what));
}

Result<std::string> JsonReader::read_string() {
  auto kind = peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::String) return fail(invalid_type("a string"));
  return lex_string();
}

// Only null is handled here; any other kind goes to `read_string`, which names it in an invalid
// type error.
Result<std::optional<std::string>> JsonReader::read_optional_string() {
  auto kind = peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == Kind::Null) {
    auto r = lex_literal("null");
    if (!r) return fail(std::move(r).error());
    return std::optional<std::string>();
  }
  auto s = read_string();
  if (!s) return fail(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

// The first element that is not a string fails the whole list.
Result<std::vector<std::string>> JsonReader::read_string_list() {
  auto open = begin_array();
  if (!open) return fail(std::move(open).error());
  std::vector<std::string> out;
  for (;;) {
    auto more = next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) return out;
    auto s = read_string();
    if (!s) return fail(std::move(s).error());
    out.push_back(std::move(*s));
  }
}

Result<std::unordered_map<std::string, std::string>> JsonReader::read_string_map() {
  auto open = begin_object();
  if (!open) return fail(std::move(open).error());
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    auto key = next_key();
    if (!key) return fail(std::move(key).error());
    if (!*key) return out;
    auto value = read_string();
    if (!value) return fail(std::move(value).error());
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
}

// A negative integer parses as int64 and so fails the unsigned test as an invalid value, as 300
// does against a `max` of 255; 2.5 and 1e3 parse as doubles and are an invalid type.
Result<uint64_t> JsonReader::read_unsigned(uint64_t max, std::string_view type_name) {
  auto kind = peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != Kind::Number) return fail(invalid_type(type_name));
  auto number = lex_number();
  if (!number) return fail(std::move(number).error());
  if (number->is_number_float()) {
    return fail(error(fmt::format("invalid type: {}, expected {}", describe_json_value(*number), type_name)));
  }
  if (number->is_number_unsigned() && number->get<uint64_t>() <= max) return number->get<uint64_t>();
  return fail(error(fmt::format("invalid value: {}, expected {}", describe_json_value(*number), type_name)));
}

// `seen` marks the fields already given. A duplicate is refused before `on_field` runs, so its
// value is never read. Unknown members go through `skip_value`, which checks their depth but
// charges no byte budget.
Result<void> JsonReader::read_record(std::span<const std::string_view> fields,
                                     const std::function<Result<void>(size_t)>& on_field) {
  auto open = begin_object();
  if (!open) return open;
  std::vector<bool> seen(fields.size(), false);
  for (;;) {
    auto key = next_key();
    if (!key) return fail(std::move(key).error());
    if (!*key) return {};
    auto it = std::find(fields.begin(), fields.end(), **key);
    if (it == fields.end()) {
      auto skipped = skip_value();
      if (!skipped) return skipped;
      continue;
    }
    auto index = static_cast<size_t>(it - fields.begin());
    if (seen[index]) return fail(error_at(fmt::format("duplicate field `{}`", **key), key_end_));
    seen[index] = true;
    auto r = on_field(index);
    if (!r) return r;
  }
}

Result<void> JsonReader::expect_end() {
  skip_whitespace();
  if (pos_ < text_.size()) return fail(error_at("trailing characters", pos_ + 1));
  return {};
}

namespace {

// Appends `between`, text between string tokens, with its number tokens
// rewritten by `replace_number`.
void append_between_strings(std::string& out, std::string_view between, const JsonTokenRewrite& replace_number) {
  if (!replace_number) {
    out.append(between);
    return;
  }
  // A token starts at a minus or digit outside any string and runs over every byte a number may
  // contain, so "[1.5e3,-2]" yields "1.5e3" and "-2"; "true", "false" and "null" start with
  // letters and are copied.
  auto in_number = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
  size_t i = 0;
  while (i < between.size()) {
    char c = between[i];
    if (c != '-' && !(c >= '0' && c <= '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < between.size() && in_number(between[end])) ++end;
    std::string_view token = between.substr(i, end - i);
    // A replaced number is written as a JSON string, so it gains quotes in the output.
    if (auto replacement = replace_number(token)) {
      out.append(json_quote(*replacement));
    } else {
      out.append(token);
    }
    i = end;
  }
}

}  // namespace

// Each string is found as the next quote at or after `copied`: every earlier string was lexed
// through its closing quote, so that next quote opens a string token. A string without a
// replacement is copied byte for byte, escapes as written, not encoded anew.
Result<std::string> rewrite_json_strings(std::string_view text, const JsonTokenRewrite& replace,
                                         const JsonTokenRewrite& replace_number) {
  JsonReader reader(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (;;) {
    size_t quote = text.find('"', copied);
    if (quote == std::string_view::npos) break;
    append_between_strings(out, text.substr(copied, quote - copied), replace_number);
    // `lex_string` expects `pos_` at the opening quote, which it steps over.
    reader.seek(quote);
    auto decoded = reader.lex_string();
    if (!decoded) return fail(std::move(decoded).error());
    copied = reader.offset();
    if (auto replacement = replace(*decoded)) {
      out.append(json_quote(*replacement));
    } else {
      out.append(text.substr(quote, copied - quote));
    }
  }
  // The text after the last string, or all of it when there is none, still gets its numbers
  // rewritten.
  append_between_strings(out, text.substr(copied), replace_number);
  return out;
}

}  // namespace retort
