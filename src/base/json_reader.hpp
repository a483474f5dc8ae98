// A pull reader of JSON text for the records the program reads from users and
// from disk (the run specification, session records).
//
// It exists because those records need what a generic parser does not give:
// every message ends in "at line {} column {}", a repeated field is refused as
// soon as its key has been read (before its value), and unknown members are
// skipped while still being checked for well-formed JSON. Type mismatches read
// "invalid type: {found}, expected {what}", with the found value described as
// "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"x\"", "sequence" or "map".
//
// Positions: lines count from 1; the column is the number of bytes consumed on
// the current line, so an error at a byte names that byte's 1-based column and
// an error at the end of the text names the line's length.
//
// A reader works over text it does not own; it is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json_out.hpp"

namespace retort {

// A token's text in, its replacement out (nullopt: the token stays).
using JsonTokenRewrite = std::function<std::optional<std::string>(std::string_view)>;

class JsonReader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Arrays and objects nested deeper than this are refused with "recursion
  // limit exceeded": reading and everything done with the value afterwards
  // recurse per level.
  static constexpr int kDefaultMaxDepth = 128;

  // Values read whole (`read_value`) whose estimated size in memory would pass
  // `max_value_bytes` are refused with "value too large": a short text of many
  // small values takes many times its own size once read.
  explicit JsonReader(std::string_view text, int max_depth = kDefaultMaxDepth,
                      size_t max_value_bytes = SIZE_MAX)
      : text_(text), max_depth_(max_depth), value_bytes_left_(max_value_bytes) {}

  // Skips white space and tells what kind of value comes next. Fails with
  // "EOF while parsing a value" at the end of the text, "expected value" at a
  // byte that starts no value.
  Result<Kind> peek_value();

  // Objects: `begin_object` consumes the "{"; each `next_key` gives the next
  // member's key with its escapes decoded and the ":" consumed, or nullopt once
  // the "}" has been consumed.
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key();

  // Arrays: `begin_array` consumes the "["; `next_element` is true when another
  // element follows (its "," consumed), false once the "]" has been consumed.
  Result<void> begin_array();
  Result<bool> next_element();

  // Typed values. Each refuses a value of another kind with "invalid type".
  Result<std::string> read_string();
  // null reads as nullopt; anything else as a string.
  Result<std::optional<std::string>> read_optional_string();
  Result<std::vector<std::string>> read_string_list();
  // Later members replace earlier ones with the same key.
  Result<std::unordered_map<std::string, std::string>> read_string_map();
  // An unsigned integer no larger than `max`; `type_name` ("u32", "u64") names it
  // in the messages. A negative or too large integer is an "invalid value"; a
  // fraction, an exponent or an integer beyond 64 bits is an "invalid type".
  Result<uint64_t> read_unsigned(uint64_t max, std::string_view type_name);

  // Any value, as a generic JSON value (later duplicate keys win).
  Result<Json> read_value();
  // Checks one value of any kind without keeping it.
  Result<void> skip_value();

  // Reads the object of a declared record whose member keys are `fields`. For
  // each known key `on_field(i)` is called with the reader at its value, which it
  // must consume; unknown members are skipped. A known key given a second time
  // fails with "duplicate field `{}`" right after the key. Returns once the "}"
  // has been consumed, so missing fields are reported at the object's end.
  Result<void> read_record(std::span<const std::string_view> fields,
                           const std::function<Result<void>(size_t)>& on_field);

  // "invalid type: {found}, expected {what}" for the value at the current
  // position. A scalar is consumed to describe it (its syntax error wins when it
  // is malformed); an array or object is named at its opening bracket.
  Error invalid_type(std::string_view what);

  // Fails with "trailing characters" unless only white space is left.
  Result<void> expect_end();

  // `message` followed by " at line {} column {}" for the current position, or
  // for the position after `offset` bytes.
  Error error(std::string_view message) const { return error_at(message, pos_); }
  Error error_at(std::string_view message, size_t offset) const;

  size_t offset() const { return pos_; }
  // Just past the closing quote of the last key `next_key` read.
  size_t key_end() const { return key_end_; }
  void seek(size_t offset) { pos_ = offset; }

 private:
  friend Result<std::string> rewrite_json_strings(std::string_view, const JsonTokenRewrite&, const JsonTokenRewrite&);

  void skip_whitespace();
  Result<Json> read_scalar();
  Result<std::string> lex_string();  // at the opening quote
  Result<Json> lex_number();
  Result<void> lex_literal(std::string_view word);
  Result<uint32_t> lex_hex4();
  Result<void> walk_value(Json* out, int depth);
  Error eof_error(Kind container) const;
  // Counts `bytes` against the value budget; false once it is spent.
  bool spend(size_t bytes);

  std::string_view text_;
  size_t pos_ = 0;
  size_t key_end_ = 0;  // just past the last key read, where a duplicate is reported
  int max_depth_;
  size_t value_bytes_left_;
};

// How a found value is named in "invalid type" and "invalid value" messages.
std::string describe_json_value(const Json& value);

// `text` with every JSON string token (keys and values) for which `replace`
// returns a text written anew as that text's JSON string, and with
// `replace_number`, every number token for which it returns a text written as
// that text's JSON string; all other bytes stay as they are. Fails when a
// string token is malformed.
Result<std::string> rewrite_json_strings(std::string_view text, const JsonTokenRewrite& replace,
                                         const JsonTokenRewrite& replace_number = nullptr);

}  // namespace retort
