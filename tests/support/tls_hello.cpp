#include "tls_hello.hpp"

namespace retort::testing {

std::string tls_client_hello(const std::vector<std::string>& names, bool whole) {
  auto u8 = [](std::size_t v) { return std::string(1, static_cast<char>(v & 0xFF)); };
  auto u16 = [](std::size_t v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; };
  auto u24 = [&](std::size_t v) { return u8(v >> 16) + u16(v & 0xFFFF); };
  std::string extensions = u16(0x000b) + u16(2) + u8(1) + u8(0);  // ec_point_formats
  if (!names.empty()) {
    std::string list;
    for (const auto& name : names) list += u8(0) + u16(name.size()) + name;
    extensions += u16(0) + u16(list.size() + 2) + u16(list.size()) + list;
  }
  std::string body = u16(0x0303) + std::string(32, 'R') + u8(0) + u16(2) + u16(0x1301) + u8(1) + u8(0) +
                     u16(extensions.size()) + extensions;
  std::string handshake = u8(1) + u24(body.size()) + body;
  if (!whole) handshake.resize(handshake.size() - 3);
  return "\x16\x03\x01" + u16(handshake.size()) + handshake;
}

}  // namespace retort::testing
