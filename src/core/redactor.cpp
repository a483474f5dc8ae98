#include "core/redactor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>

#include "base/json_out.hpp"
#include "base/utf8.hpp"

namespace retort {
namespace {

// The largest transition table the matcher builds (entries), about 1 GiB.
constexpr uint64_t kMaxTableEntries = uint64_t{1} << 28;
constexpr int32_t kNone = -1;

unsigned triple_hash(unsigned a, unsigned b, unsigned c) {
  return ((a | b << 8 | c << 16) * 0x9E3779B1u) >> 16;
}

// 20 bits: the set stays sparse (and its false hits rare) with hundreds of
// long values, at 128 KiB.
unsigned gram_hash(const char* at) {
  uint32_t gram;
  std::memcpy(&gram, at, sizeof gram);
  return (gram * 0x9E3779B1u) >> 12;
}

bool has_gram(const std::vector<uint64_t>& set, unsigned hash) { return (set[hash >> 6] >> (hash & 63)) & 1; }

}  // namespace

Result<LiteralMatcher> LiteralMatcher::build(const std::vector<std::string>& patterns) {
  LiteralMatcher m;
  // Bytes that occur in no pattern all behave alike and share class 0.
  m.byte_class_.assign(256, 0);
  uint32_t classes = 1;
  uint64_t total = 0;
  for (const auto& p : patterns) {
    total += p.size();
    for (char c : p) {
      auto b = static_cast<uint8_t>(c);
      if (m.byte_class_[b] == 0) m.byte_class_[b] = static_cast<uint8_t>(classes++ & 0xFF);
    }
  }
  // With all 256 bytes in use class 0 would be taken twice; give up the spare class.
  if (classes > 256) {
    for (int b = 0; b < 256; ++b) m.byte_class_[b] = static_cast<uint8_t>(b);
    classes = 256;
  }
  uint64_t states_bound = total + 1;
  if (states_bound * classes > kMaxTableEntries) {
    return fail(fmt::format("secret values too large for the matcher: {} bytes in total", total));
  }

  // The trie, in BFS-friendly form: goto[state * classes + class], kNone when absent.
  std::vector<int32_t> go(classes, kNone);
  std::vector<uint32_t> depth{0}, own_len{0}, own_pattern{0};
  for (uint32_t index = 0; index < patterns.size(); ++index) {
    uint32_t s = 0;
    for (char c : patterns[index]) {
      uint32_t cls = m.byte_class_[static_cast<uint8_t>(c)];
      if (go[s * classes + cls] == kNone) {
        auto fresh = static_cast<uint32_t>(depth.size());
        go[s * classes + cls] = static_cast<int32_t>(fresh);
        go.resize(go.size() + classes, kNone);
        depth.push_back(depth[s] + 1);
        own_len.push_back(0);
        own_pattern.push_back(0);
      }
      s = static_cast<uint32_t>(go[s * classes + cls]);
    }
    // Identical patterns end in one state, which keeps the lowest position.
    if (own_len[s] == 0) {
      own_len[s] = static_cast<uint32_t>(patterns[index].size());
      own_pattern[s] = index;
    }
  }
  const auto states = static_cast<uint32_t>(depth.size());

  // Failure links in breadth-first order turn the trie into a complete
  // automaton; each state also learns the longest pattern that ends there.
  std::vector<uint32_t> fail_link(states, 0), out_len(states, 0), out_pattern(states, 0);
  std::vector<uint32_t> order;
  order.reserve(states);
  std::deque<uint32_t> queue{0};
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    if (own_len[s] != 0) {
      out_len[s] = own_len[s];
      out_pattern[s] = own_pattern[s];
    } else if (s != 0) {
      out_len[s] = out_len[fail_link[s]];
      out_pattern[s] = out_pattern[fail_link[s]];
    }
    for (uint32_t cls = 0; cls < classes; ++cls) {
      int32_t child = go[s * classes + cls];
      uint32_t via_fail = s == 0 ? 0 : static_cast<uint32_t>(go[fail_link[s] * classes + cls]);
      if (child == kNone) {
        go[s * classes + cls] = static_cast<int32_t>(via_fail);
      } else {
        fail_link[static_cast<uint32_t>(child)] = s == 0 ? 0 : via_fail;
        queue.push_back(static_cast<uint32_t>(child));
      }
    }
  }

  // Renumber so one comparison tells the kind of a state (see the header).
  std::vector<uint32_t> renumber(states);
  uint32_t next_id = 0;
  auto number = [&](auto&& wanted) {
    for (uint32_t s : order) {
      if (wanted(s)) renumber[s] = next_id++;
    }
  };
  number([&](uint32_t s) { return out_len[s] == 0 && depth[s] <= 1; });
  m.deep_states_ = next_id * classes;
  number([&](uint32_t s) { return out_len[s] == 0 && depth[s] > 1; });
  m.first_match_state_ = next_id * classes;
  number([&](uint32_t s) { return out_len[s] != 0; });
  m.classes_ = classes;
  m.next_.assign(static_cast<size_t>(states) * classes, 0);
  m.depth_.assign(states, 0);
  m.out_len_.assign(states, 0);
  m.out_pattern_.assign(states, 0);
  for (uint32_t s = 0; s < states; ++s) {
    uint32_t id = renumber[s];
    for (uint32_t cls = 0; cls < classes; ++cls) {
      m.next_[id * classes + cls] = renumber[static_cast<uint32_t>(go[s * classes + cls])] * classes;
    }
    m.depth_[id] = depth[s];
    m.out_len_[id] = out_len[s];
    m.out_pattern_[id] = out_pattern[s];
  }

  m.pair_starts_.assign(65536, 0);
  m.single_.assign(256, 0);
  auto set_pair = [&](unsigned first, unsigned second) { m.pair_starts_[first | second << 8] = 1; };
  for (const auto& p : patterns) {
    auto first = static_cast<uint8_t>(p[0]);
    if (p.size() >= 2) {
      set_pair(first, static_cast<uint8_t>(p[1]));
      continue;
    }
    m.single_[first] = 1;
    for (unsigned second = 0; second < 256; ++second) set_pair(first, second);
  }
  m.use_triples_ = std::all_of(patterns.begin(), patterns.end(), [](const auto& p) { return p.size() >= 2; });
  if (m.use_triples_) {
    m.triple_starts_.assign(65536, 0);
    for (const auto& p : patterns) {
      auto first = static_cast<uint8_t>(p[0]), second = static_cast<uint8_t>(p[1]);
      if (p.size() >= 3) {
        m.triple_starts_[triple_hash(first, second, static_cast<uint8_t>(p[2]))] = 1;
        continue;
      }
      for (unsigned third = 0; third < 256; ++third) m.triple_starts_[triple_hash(first, second, third)] = 1;
    }
  }

  for (const auto& p : patterns) m.longest_ = std::max(m.longest_, p.size());
  m.shortest_ = std::min_element(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) {
                  return a.size() < b.size();
                })->size();
  if (m.shortest_ >= kMinSampledLength) {
    m.gram_set_.assign((1u << 20) / 64, 0);
    for (const auto& p : patterns) {
      for (size_t i = 0; i + kGram <= m.shortest_; ++i) {
        unsigned h = gram_hash(p.data() + i);
        m.gram_set_[h >> 6] |= uint64_t{1} << (h & 63);
      }
    }
  }
  return m;
}

std::optional<LiteralMatcher::Match> LiteralMatcher::find(std::string_view text, size_t from) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint32_t* next = next_.data();
  const uint8_t* cls = byte_class_.data();
  const uint8_t* pairs = pair_starts_.data();
  // A pattern starting at i covers the grams at i .. i+reach, and every `stride`
  // consecutive positions hold one sample.
  const size_t reach = shortest_ - kGram, stride = reach + 1;
  size_t pos = from;
  uint32_t s = 0;
  for (;;) {
    size_t last_start = n;  // where the skipping below hands back to the sampling
    if (!gram_set_.empty()) {
      // Nothing is in progress: a pattern can start no earlier than `reach`
      // before the first sample that hits, or an earlier sample would have hit.
      // The automaton never goes back, so the scan stays linear.
      size_t sample = pos + reach;
      while (sample + kGram <= n && !has_gram(gram_set_, gram_hash(text.data() + sample))) sample += stride;
      if (sample + kGram > n) return std::nullopt;
      pos = sample - reach;
      last_start = sample;
    }
    // Nothing is in progress: skip to the next pair of bytes a pattern starts
    // with (and, when it has one, whose third byte fits too), eight pairs per
    // round while ten bytes remain.
    while (pos + 10 <= n && pos <= last_start) {
      uint64_t here, after;
      std::memcpy(&here, bytes + pos, 8);  // little-endian: byte i is bits 8i..8i+7
      std::memcpy(&after, bytes + pos + 1, 8);
      unsigned hits = 0;
      for (unsigned i = 0; i < 8; ++i) {
        unsigned key = static_cast<unsigned>((here >> (8 * i)) & 0xFF) |
                       static_cast<unsigned>((after >> (8 * i)) & 0xFF) << 8;
        hits |= static_cast<unsigned>(pairs[key]) << i;
      }
      while (hits != 0 && use_triples_) {
        auto i = static_cast<size_t>(__builtin_ctz(hits));
        if (triple_starts_[triple_hash(bytes[pos + i], bytes[pos + i + 1], bytes[pos + i + 2])]) break;
        hits &= hits - 1;
      }
      if (hits != 0) {
        pos += static_cast<size_t>(__builtin_ctz(hits));
        break;
      }
      pos += 8;
    }
    while (pos + 1 < n && pos <= last_start && !pairs[bytes[pos] | static_cast<unsigned>(bytes[pos + 1]) << 8]) {
      ++pos;
    }
    if (pos > last_start) continue;
    if (pos + 1 >= n) {
      // One byte left: only a one-byte pattern can still match.
      if (pos >= n || !single_[bytes[pos]]) return std::nullopt;
      s = next[cls[bytes[pos++]]];
      break;
    }
    if (use_triples_ && pos + 2 < n &&
        !triple_starts_[triple_hash(bytes[pos], bytes[pos + 1], bytes[pos + 2])]) {
      ++pos;
      continue;
    }
    // The pair leads two bytes deep (or ends a one-byte pattern). From there
    // the automaton runs until a pattern ends, or until at most one byte is
    // live again, when the skipping takes over from that byte.
    s = next[cls[bytes[pos++]]];
    if (s >= first_match_state_) break;
    do {
      if (pos >= n) return std::nullopt;
      s = next[s + cls[bytes[pos++]]];
    } while (s >= deep_states_ && s < first_match_state_);
    if (s >= first_match_state_) break;
    if (s != 0) --pos;
  }

  // A first candidate. A later one replaces it when it starts no later (so it
  // is longer, or further left); the search stops once nothing still in
  // progress can start at or before the candidate's start.
  uint32_t id = s / classes_;
  Match best{pos - out_len_[id], pos, out_pattern_[id]};
  while (pos < n) {
    s = next[s + cls[bytes[pos++]]];
    id = s / classes_;
    if (s >= first_match_state_ && pos - out_len_[id] <= best.start) {
      best = {pos - out_len_[id], pos, out_pattern_[id]};
    }
    if (pos - depth_[id] > best.start) break;
  }
  return best;
}

size_t LiteralMatcher::span_end(std::string_view text, const Match& first) const {
  // Runs the automaton again from the start of `first`: at each position the
  // state's longest output is the earliest-starting occurrence that ends there,
  // and its depth says how far back an occurrence still in progress began. Once
  // that lies at or past the span's end, nothing later can overlap it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t end = first.end;
  uint32_t s = 0;
  for (size_t pos = first.start; pos < text.size();) {
    s = next_[s + byte_class_[bytes[pos++]]];
    uint32_t id = s / classes_;
    if (out_len_[id] != 0 && pos - out_len_[id] < end) end = std::max(end, pos);
    if (pos >= end && pos - depth_[id] >= end) break;
  }
  return end;
}

size_t LiteralMatcher::open_tail(std::string_view text) const {
  // The state after the text is the longest end of it that the trie holds; no
  // trie path is longer than the longest pattern, so the scan starts there.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t s = 0;
  for (size_t pos = text.size() - std::min(text.size(), longest_); pos < text.size(); ++pos) {
    s = next_[s + byte_class_[bytes[pos]]];
  }
  return depth_[s / classes_];
}

size_t Redactor::replace_matches(std::string_view buf, std::string& out) const {
  size_t done = 0;
  if (!matcher_ || buf.size() < shortest_) return done;
  while (auto m = matcher_->find(buf, done)) {
    out.append(buf.substr(done, m->start - done));
    out.append(replacements_[replacement_of_[m->pattern]]);
    done = matcher_->span_end(buf, *m);
  }
  return done;
}

namespace {

// A number as its text gives it: its value as a double, and for a text without
// fraction or exponent its digits in canonical form ("-" and no leading zeros).
struct NumberText {
  double value;
  std::optional<std::string> integer;
};

// Reads `text` as a decimal number, JSON's spelling or a looser one (a leading
// "+", leading zeros, "5." or ".5"): a PIN "0042" is the number 42 to an agent
// that reads it. nullopt for anything else, and for a value no double holds.
std::optional<NumberText> read_number(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits_start = i;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  size_t whole = digits();
  size_t whole_end = i;
  size_t fraction = 0;
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
    integral = false;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
    integral = false;
  }
  if (i != text.size()) return std::nullopt;
  std::string plain(text.substr(digits_start));
  if (negative) plain.insert(0, "-");
  NumberText n{};
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), n.value);
  if (ec != std::errc() || end != plain.data() + plain.size() || !std::isfinite(n.value)) return std::nullopt;
  if (integral) {
    std::string_view digits_text = text.substr(digits_start, whole_end - digits_start);
    size_t first = std::min(digits_text.find_first_not_of('0'), digits_text.size() - 1);
    n.integer = std::string(negative && digits_text.substr(first) != "0" ? "-" : "") +
                std::string(digits_text.substr(first));
  }
  return n;
}

}  // namespace

std::optional<std::string_view> Redactor::number_marker(std::string_view text) const {
  if (number_values_.empty()) return std::nullopt;
  auto number = read_number(text);
  if (!number) return std::nullopt;
  // Of several secrets equal to it, the one whose name sorts first.
  std::optional<uint32_t> secret;
  if (number->integer) {
    if (auto it = integer_values_.find(*number->integer); it != integer_values_.end()) secret = it->second;
  }
  // A double stands for a whole number exactly only below 2^53: from there on
  // an integer is equal only digit for digit.
  constexpr double kExact = 9007199254740992.0;
  if (!number->integer || std::fabs(number->value) < kExact) {
    if (auto it = number_values_.find(number->value); it != number_values_.end()) {
      secret = std::min(secret.value_or(it->second), it->second);
    }
  }
  if (!secret) return std::nullopt;
  return replacements_[*secret];
}

bool Redactor::finds_any(std::string_view text) const {
  return matcher_ && text.size() >= shortest_ && matcher_->find(text, 0).has_value();
}

void Redactor::redact_append(std::string_view text, std::string& out) const {
  size_t tail = replace_matches(text, out);
  out.append(text.substr(tail));
}

std::string Redactor::redact(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  redact_append(text, out);
  return out;
}

std::string Redactor::redact_chunk(std::string_view chunk) {
  if (longest_ == 0) return std::string(chunk);
  std::string buf = std::exchange(carry_, {});
  buf.append(chunk);
  std::string out;
  out.reserve(buf.size());
  size_t tail = replace_matches(buf, out);
  size_t keep = std::min(buf.size() - tail, longest_ - 1);
  out.append(std::string_view(buf).substr(tail, buf.size() - tail - keep));
  carry_ = buf.substr(buf.size() - keep);
  return out;
}

size_t Redactor::clear_cut(std::string_view text, size_t at) const {
  if (!matcher_) return at;
  // What may go on past the text begins no earlier than its open tail.
  size_t cut = std::min(at, text.size() - matcher_->open_tail(text));
  // Every occurrence that starts at or after `from` lies in one of the spans
  // found from there; one that starts earlier ends before `from + longest_`.
  size_t from = cut - std::min(cut, 4 * longest_);
  size_t done = from;
  while (auto m = matcher_->find(text, done)) {
    if (m->start >= cut) break;
    done = matcher_->span_end(text, *m);
    if (done <= cut) continue;
    // The cut falls inside a span: before it, unless the span may begin further back.
    bool whole = from == 0 || m->start >= from + longest_;
    if (whole && m->start > 0) cut = m->start;
    else cut = at;
    break;
  }
  return cut == 0 ? at : cut;
}

void RedactingStream::feed(std::string_view piece, std::string& out) {
  held_.append(piece);
  settle(out, false);
}

void RedactingStream::finish(std::string& out) {
  settle(out, true);
  held_.clear();
  replaced_ = 0;
}

void RedactingStream::settle(std::string& out, bool at_end) {
  const Redactor& r = redactor_;
  if (!r.matcher_) {
    out.append(held_);
    held_.clear();
    return;
  }
  const LiteralMatcher& m = *r.matcher_;
  const size_t longest = r.longest_;
  std::string_view buf(held_);
  // Keeps the bytes from `from` on, the first `replaced` of them already
  // stood for by a marker that has gone out.
  auto keep_from = [&](size_t from, size_t replaced) {
    held_.erase(0, from);
    replaced_ = replaced;
  };

  // An occurrence that starts inside the span already replaced and goes on
  // past it belongs to that span: its bytes are taken in, with no marker.
  size_t done = replaced_;
  if (replaced_ > 0) {
    std::string_view near = buf.substr(0, std::min(buf.size(), replaced_ + longest));
    for (size_t s = 0; s < replaced_;) {
      auto occurrence = m.find(near, s);
      if (!occurrence || occurrence->start >= replaced_) break;
      if (occurrence->end > replaced_) done = std::max(done, m.span_end(buf, *occurrence));
      s = occurrence->start + 1;
    }
    // Until the bytes after the span are enough to end any occurrence that
    // starts inside it, the span may still grow.
    if (!at_end && done + longest - 1 > buf.size()) {
      size_t context = std::min(longest - 1, done);
      return keep_from(done - context, context);
    }
  }

  while (auto occurrence = m.find(buf, done)) {
    size_t end = m.span_end(buf, *occurrence);
    // The span, or a longer occurrence at its start or before it, may go on
    // past what has come so far.
    bool open = !at_end && end + longest - 1 > buf.size();
    if (open && buf.size() - occurrence->start <= 2 * longest) {
      size_t from = std::min(occurrence->start, buf.size() - m.open_tail(buf.substr(done)));
      out.append(buf.substr(done, from - done));
      return keep_from(from, 0);
    }
    out.append(buf.substr(done, occurrence->start - done));
    out.append(r.replacements_[r.replacement_of_[occurrence->pattern]]);
    if (open) {
      // A long chain: its marker is out, and its end is kept to recognise
      // what still belongs to it.
      size_t context = std::min(longest - 1, end - occurrence->start);
      return keep_from(end - context, context);
    }
    done = end;
  }
  size_t hold = at_end ? 0 : m.open_tail(buf.substr(done));
  out.append(buf.substr(done, buf.size() - done - hold));
  keep_from(buf.size() - hold, 0);
}

namespace {

// The shortest line of a multi-line value that is looked for on its own: blank
// lines and lone braces must not turn into markers wherever they stand.
constexpr size_t kMinLineLength = 8;

// The text between the quotes of `s` written as a JSON string.
std::string json_escaped(std::string_view s) {
  std::string quoted = json_quote(s);
  return quoted.substr(1, quoted.size() - 2);
}

// `s` as a JSON writer that writes ASCII only spells it: what JSON must
// escape, and every character beyond ASCII as \\uXXXX (beyond 16 bits as a
// surrogate pair), with `html` also "<", ">" and "&" (as Go's writer does);
// hex digits in upper or lower case. Bytes that are not UTF-8 stay as they are.
std::string json_ascii_escaped(std::string_view s, bool html_too, bool upper) {
  std::string out;
  auto unit = [&](unsigned u) { out += upper ? fmt::format("\\u{:04X}", u) : fmt::format("\\u{:04x}", u); };
  for (size_t i = 0; i < s.size();) {
    int len = utf8_sequence_length(s, i);
    if (len < 0) {
      out.append(s.substr(i, static_cast<size_t>(-len)));
      i += static_cast<size_t>(-len);
      continue;
    }
    auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[i + k])); };
    unsigned cp = len == 1   ? b(0)
                  : len == 2 ? (b(0) & 0x1F) << 6 | (b(1) & 0x3F)
                  : len == 3 ? (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)
                             : (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    i += static_cast<size_t>(len);
    const bool html = html_too && (cp == '<' || cp == '>' || cp == '&');
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (cp >= 0x80 || html) {
      unit(cp);
    } else {
      out += json_escaped(std::string(1, static_cast<char>(cp)));
    }
  }
  return out;
}

// Every form of `value` to look for: the value, each long enough line of it, and
// for each of those the spellings JSON writers give it where they differ.
std::vector<std::string> value_forms(const std::string& value) {
  std::vector<std::string> forms{value};
  if (value.find('\n') != std::string::npos) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t nl = std::min(value.find('\n', start), value.size());
      std::string_view line(value.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= kMinLineLength) forms.emplace_back(line);
      start = nl + 1;
    }
  }
  size_t plain = forms.size();
  auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  for (size_t i = 0; i < plain; ++i) {
    std::string form = forms[i];
    add(json_escaped(form));
    for (bool upper : {false, true}) {
      for (bool html : {false, true}) {
        // A spelling in the agent's output is escaped once more in a transcript line.
        std::string spelt = json_ascii_escaped(form, html, upper);
        add(json_escaped(spelt));
        add(std::move(spelt));
      }
    }
  }
  return forms;
}

}  // namespace

Result<Redactor> new_redactor(TextMap secrets) {
  for (const auto& [name, value] : secrets) {
    if (value.empty()) return fail(fmt::format("secret '{}' has empty value", name));
  }
  std::vector<std::pair<std::string, std::string>> sorted(std::make_move_iterator(secrets.begin()),
                                                          std::make_move_iterator(secrets.end()));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Redactor r;
  // The values themselves come first, in name order, so that of two secrets
  // with one value the name that sorts first is the one shown; the other forms
  // follow.
  std::vector<std::string> patterns;
  std::vector<std::vector<std::string>> other_forms;
  for (uint32_t i = 0; i < sorted.size(); ++i) {
    auto& [name, value] = sorted[i];
    r.replacements_.push_back(fmt::format("<redacted:{}>", name));
    // In name order, so that of two secrets of one value the first name is shown.
    if (auto number = read_number(value)) {
      if (number->integer) r.integer_values_.emplace(*number->integer, i);
      r.number_values_.emplace(number->value, i);
    }
    auto forms = value_forms(value);
    patterns.push_back(std::move(forms.front()));
    r.replacement_of_.push_back(i);
    forms.erase(forms.begin());
    other_forms.push_back(std::move(forms));
  }
  for (uint32_t i = 0; i < other_forms.size(); ++i) {
    for (auto& form : other_forms[i]) {
      patterns.push_back(std::move(form));
      r.replacement_of_.push_back(i);
    }
  }
  for (const auto& p : patterns) {
    r.longest_ = std::max(r.longest_, p.size());
    r.shortest_ = r.shortest_ == 0 ? p.size() : std::min(r.shortest_, p.size());
  }
  if (!patterns.empty()) {
    auto matcher = LiteralMatcher::build(patterns);
    if (!matcher) return fail(std::move(matcher).error());
    r.matcher_ = std::move(*matcher);
  }
  return r;
}

}  // namespace retort
