// DNS messages in wire form, built by hand so a test controls every byte.
#pragma once

#include <string>
#include <vector>

namespace retort::testing {

// A 16-bit field, most significant byte first.
inline std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

inline std::string dns_header(unsigned id, unsigned flags, unsigned qd, unsigned an = 0, unsigned ns = 0,
                              unsigned ar = 0) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// A name from its labels.
inline std::string wire_name(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& label : labels) out += static_cast<char>(label.size()) + label;
  return out + '\0';
}

inline std::string dns_question(const std::vector<std::string>& labels, unsigned qtype, unsigned qclass = 1) {
  return wire_name(labels) + u16(qtype) + u16(qclass);
}

}  // namespace retort::testing
