// Secret redaction: every occurrence of a secret value becomes
// "<redacted:NAME>".
//
// A value is also looked for in the forms in which it reaches a transcript in
// pieces or disguised: each line of a value that spans lines (an agent prints a
// key file one line at a time, and each line becomes its own event) when the
// line is at least eight bytes long, and the spellings JSON writers give the
// value and those lines: escaped as this program's writer does (an agent that
// prints JSON inside a string escapes it), and with \uXXXX escapes, in either
// case of hex digit, for every character beyond ASCII, for those and "<", ">"
// and "&", or for every character. Each form is replaced under the secret's
// own name.
//
// All forms are compiled once into one multi-pattern automaton, so a text is
// scanned in one pass whatever the number of secrets. Matches are chosen
// leftmost-longest; where occurrences overlap, the whole span they cover is
// replaced by one marker, named after the secret that starts it, so no part of
// any of them stays in the clear. Replacement texts are never searched again.
//
// A `Redactor` has one owner; `redact_chunk` changes its carry, so calls must
// not overlap. `redact` and `redact_append` leave it alone and may run from
// several threads at once. A `RedactingStream` redacts one text of any length
// in bounded memory, a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace retort {

// Exact, case-sensitive search for many byte strings at once.
class LiteralMatcher {
 public:
  struct Match {
    size_t start;
    size_t end;
    uint32_t pattern;  // position in the list the matcher was built from
    bool operator==(const Match&) const = default;
  };

  // Patterns must be non-empty.
  static Result<LiteralMatcher> build(const std::vector<std::string>& patterns);

  // The next match that starts at or after `from`: the smallest start at which
  // any pattern occurs, and of the patterns there the longest (the lowest
  // position among equal ones).
  std::optional<Match> find(std::string_view text, size_t from) const;

  // Where the span of `first`, a match that `find` returned, ends once every
  // occurrence overlapping it, and then every one overlapping those, is taken in.
  size_t span_end(std::string_view text, const Match& first) const;

  // The length of the longest end of `text` that some pattern begins with (a
  // whole pattern included): where text that goes on past `text` may still
  // hold an occurrence, at the earliest.
  size_t open_tail(std::string_view text) const;

 private:
  // When every pattern is at least kMinSampledLength bytes long, most of the
  // text is never looked at: a pattern of length >= m covers a four-byte gram
  // at every one of m-3 consecutive positions, so testing the gram at every
  // (m-3)th position against the set of grams the patterns' first m bytes hold
  // finds every place where a pattern can start. Only from there on does the
  // automaton run, until nothing is in progress again.
  static constexpr size_t kGram = 4;
  static constexpr size_t kMinSampledLength = 8;
  std::vector<uint64_t> gram_set_;  // a bit per gram_hash value; empty when not sampling
  size_t shortest_ = 0;

  // Away from any partial match the scan skips ahead to the next pair of bytes
  // that some pattern begins with (any pair after a one-byte pattern).
  std::vector<uint8_t> pair_starts_;   // 65536 entries, indexed by first | second << 8
  std::vector<uint8_t> single_;        // 256 entries: 1 where a one-byte pattern is that byte
  // A pair is confirmed by its third byte before the automaton starts: a hash of
  // the first three bytes of every pattern (all thirds after a two-byte one).
  // Without one-byte patterns only.
  std::vector<uint8_t> triple_starts_;  // 65536 entries
  bool use_triples_ = false;

  // The automaton. States are numbered: the start state 0, then the states one
  // byte deep, then deeper ones, then those that end a pattern; the scan tells
  // them apart with comparisons against the premultiplied bounds below.
  std::vector<uint8_t> byte_class_;    // 256 entries
  std::vector<uint32_t> next_;         // states x classes, entries premultiplied by the class count
  std::vector<uint32_t> depth_;        // per state: length of the text the state stands for
  std::vector<uint32_t> out_len_;      // per state: longest pattern ending here, 0 for none
  std::vector<uint32_t> out_pattern_;
  uint32_t classes_ = 1;
  uint32_t deep_states_ = 0;           // first state more than one byte deep
  uint32_t first_match_state_ = 0;     // first state that ends a pattern
  size_t longest_ = 0;
};

class Redactor {
 public:
  // `text` with every secret value replaced, as one whole.
  std::string redact(std::string_view text) const;
  // Appends `text`, redacted, to `out`.
  void redact_append(std::string_view text, std::string& out) const;
  // Whether `text` holds any secret value.
  bool finds_any(std::string_view text) const;
  // The replacement text when the JSON number `text` equals in value a secret
  // that reads as a number (a PIN in a tool's input), however either is
  // spelt: 1e3, 1000.0 and 1000 are one number. nullopt otherwise.
  std::optional<std::string_view> number_marker(std::string_view text) const;

  // Redacts the carry followed by `chunk`, holding back as the new carry the
  // last bytes (up to the longest value's length minus one) that a value split
  // across this chunk and the next could begin with.
  std::string redact_chunk(std::string_view chunk);
  std::string take_carry() { return std::exchange(carry_, {}); }

  // Where to cut, at or before `at`, a text of which `text` is the start, so
  // that the two sides redacted apart give what the whole would: no occurrence
  // of any form starts before the cut and ends after it, in `text` or in what
  // may follow it. A cut is looked for up to a few times the longest form's
  // length back; where overlapping occurrences chain further than that (a value
  // that overlaps itself, written over and over) or the cut would come to the
  // start of `text`, `at` is returned as it is.
  size_t clear_cut(std::string_view text, size_t at) const;

 private:
  friend Result<Redactor> new_redactor(TextMap secrets);
  friend class RedactingStream;
  Redactor() = default;
  // Appends `buf` up to the end of its last match, with the replacements, to
  // `out`; returns where the unmatched tail begins.
  size_t replace_matches(std::string_view buf, std::string& out) const;

  std::optional<LiteralMatcher> matcher_;
  std::vector<std::string> replacements_;  // one per secret, in name order
  std::vector<uint32_t> replacement_of_;   // per matcher pattern: its secret
  std::string carry_;
  size_t longest_ = 0;   // of all forms
  size_t shortest_ = 0;  // texts shorter than the shortest form need no search
  // The secrets that read as numbers, by value: each integer (leading zeros
  // and sign dropped) by its digits, since 64 bits hold more than a double
  // does, and every one by its value as a double. Each to its secret.
  std::unordered_map<std::string, uint32_t> integer_values_;
  std::unordered_map<double, uint32_t> number_values_;
};

// One text redacted as it comes, a piece at a time: what it hands out, joined,
// is what `Redactor::redact` gives the whole text, however the text is cut into
// pieces. It holds back only what an occurrence may still be part of: the
// start of one that the pieces so far end inside (less than twice the longest
// form's length). Where overlapping occurrences chain on and on, their one
// marker goes out before the chain has ended, and the rest of the chain is
// taken in without a second one. The `Redactor` must outlive the stream.
class RedactingStream {
 public:
  explicit RedactingStream(const Redactor& redactor) : redactor_(redactor) {}
  // Appends to `out` what of the text so far, `piece` its next bytes, is settled.
  void feed(std::string_view piece, std::string& out);
  // The text has ended: appends the rest to `out`. The stream may then begin
  // another text.
  void finish(std::string& out);

 private:
  void settle(std::string& out, bool at_end);

  const Redactor& redactor_;
  std::string held_;     // bytes not yet handed out
  size_t replaced_ = 0;  // how many of held_'s first bytes end a span whose marker has gone out
};

// Builds the redactor for a run's "secrets" (name to value). Fails with
// "secret '{}' has empty value" when a value is empty.
Result<Redactor> new_redactor(TextMap secrets);

}  // namespace retort
