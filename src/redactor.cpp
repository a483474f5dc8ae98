#include "redactor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace retort {
namespace {

// The largest transition table the matcher builds (entries), about 1 GiB.
constexpr uint64_t kMaxTableEntries = uint64_t{1} << 28;
constexpr int32_t kNone = -1;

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

  // Renumber so the states that end a pattern come last: the scan then tests
  // for a match with one comparison. The start state stays 0.
  std::vector<uint32_t> renumber(states);
  uint32_t next_id = 0;
  for (uint32_t s : order) {
    if (out_len[s] == 0) renumber[s] = next_id++;
  }
  m.first_match_state_ = next_id * classes;
  for (uint32_t s : order) {
    if (out_len[s] != 0) renumber[s] = next_id++;
  }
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
  m.starts_.assign(256, 0);
  for (int b = 0; b < 256; ++b) m.starts_[b] = m.next_[m.byte_class_[b]] != 0;
  return m;
}

std::optional<LiteralMatcher::Match> LiteralMatcher::find(std::string_view text, size_t from) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint32_t* next = next_.data();
  const uint8_t* cls = byte_class_.data();
  const uint8_t* starts = starts_.data();
  size_t pos = from;
  uint32_t s = 0;
  for (;;) {
    // At the start state nothing is in progress: skip bytes no pattern begins with.
    while (pos < n && !starts[bytes[pos]]) ++pos;
    if (pos >= n) return std::nullopt;
    do {
      s = next[s + cls[bytes[pos++]]];
    } while (s != 0 && s < first_match_state_ && pos < n);
    if (s >= first_match_state_) break;
    if (s != 0) return std::nullopt;  // the text ended inside a partial match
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

size_t Redactor::replace_matches(std::string_view buf, std::string& out) const {
  size_t done = 0;
  if (!matcher_) return done;
  while (auto m = matcher_->find(buf, done)) {
    out.append(buf.substr(done, m->start - done));
    out.append(replacements_[m->pattern]);
    done = m->end;
  }
  return done;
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

Result<Redactor> new_redactor(TextMap secrets) {
  for (const auto& [name, value] : secrets) {
    if (value.empty()) return fail(fmt::format("secret '{}' has empty value", name));
  }
  std::vector<std::pair<std::string, std::string>> sorted(std::make_move_iterator(secrets.begin()),
                                                          std::make_move_iterator(secrets.end()));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Redactor r;
  std::vector<std::string> patterns;
  for (auto& [name, value] : sorted) {
    r.longest_ = std::max(r.longest_, value.size());
    r.replacements_.push_back(fmt::format("<redacted:{}>", name));
    patterns.push_back(std::move(value));
  }
  if (!patterns.empty()) {
    auto matcher = LiteralMatcher::build(patterns);
    if (!matcher) return fail(std::move(matcher).error());
    r.matcher_ = std::move(*matcher);
  }
  return r;
}

}  // namespace retort
