/*
 * Builds TLS records by nesting: extensions inside a ClientHello body, the body behind a handshake
 * header with a 24-bit length, then a record header of type 0x16 and version 0x0301. Two checks
 * inspect a server's handshake payload.
 */
#include "tls_hello.hpp"

namespace retort::testing {

namespace {
// Keeps only the low 8 bits; u16 and u24 build on it big-endian, so u16(0x0304) yields bytes 0x03
// 0x04.
std::string u8(std::size_t v) { return std::string(1, static_cast<char>(v & 0xFF)); }
std::string u16(std::size_t v) { return u8(v >> 8) + u8(v); }
std::string u24(std::size_t v) { return u8(v >> 16) + u16(v & 0xFFFF); }
std::string extension(std::size_t type, const std::string& data) { return u16(type) + u16(data.size()) + data; }
}  // namespace

std::string tls13_client_hello(const std::string& name, bool x25519_share) {
  // The x25519 base point as the public key: any valid point will do.
  const std::string shares = x25519_share ? u16(0x001d) + u16(32) + u8(9) + std::string(31, '\0') : "";
  // server_name holds a list length of name size + 3 (a type byte and two length bytes), then type
  // 0 and the name. For "a.b" the list length is 6.
  const std::string extensions =
      extension(0x0000, u16(name.size() + 3) + u8(0) + u16(name.size()) + name) +
      extension(0x002b, u8(2) + u16(0x0304)) +                                  // supported_versions
      extension(0x000a, u16(4) + u16(0x001d) + u16(0x0017)) +                   // supported_groups
      extension(0x000d, u16(6) + u16(0x0403) + u16(0x0804) + u16(0x0401)) +     // signature_algorithms
      extension(0x0033, u16(shares.size()) + shares);                            // key_share
  // Legacy version 0x0303, a 32-byte random, a 32-byte session id, a two-byte list with one cipher
  // suite, and the single compression method 0.
  const std::string body = u16(0x0303) + std::string(32, 'R') + u8(32) + std::string(32, 'S') + u16(2) +
                           u16(0x1301) + u8(1) + u8(0) + u16(extensions.size()) + extensions;
  const std::string handshake = u8(1) + u24(body.size()) + body;
  return "\x16\x03\x01" + u16(handshake.size()) + handshake;
}

// 38 bytes cover the 4-byte handshake header, the 2-byte version and the 32-byte random that
// is_hello_retry_request reads at offset 6.
bool is_server_hello(const std::string& payload) { return payload.size() >= 38 && payload[0] == '\x02'; }

bool is_hello_retry_request(const std::string& payload) {
  static const std::string kRetryRandom(
      "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91"
      "\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2\xC8\xA8\x33\x9C",
      32);
  return is_server_hello(payload) && payload.substr(6, 32) == kRetryRandom;
}

std::string tls_client_hello(const std::vector<std::string>& names, bool whole) {
  std::string extensions = u16(0x000b) + u16(2) + u8(1) + u8(0);  // ec_point_formats
  if (!names.empty()) {
    std::string list;
    for (const auto& name : names) list += u8(0) + u16(name.size()) + name;
    extensions += u16(0) + u16(list.size() + 2) + u16(list.size()) + list;
  }
  std::string body = u16(0x0303) + std::string(32, 'R') + u8(0) + u16(2) + u16(0x1301) + u8(1) + u8(0) +
                     u16(extensions.size()) + extensions;
  std::string handshake = u8(1) + u24(body.size()) + body;
  // Dropping three bytes while the 24-bit length still counts them makes the record end before the
  // hello does.
  if (!whole) handshake.resize(handshake.size() - 3);
  return "\x16\x03\x01" + u16(handshake.size()) + handshake;
}

}  // namespace retort::testing
