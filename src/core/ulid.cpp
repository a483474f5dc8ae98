#include "core/ulid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/time_text.hpp"

namespace retort {

std::string new_ulid() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto since_epoch = checked_now().time_since_epoch();
  auto millis = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

  // The kernel's generator: OpenSSL's would first read its configuration and seed
  // a generator of its own, some milliseconds at the start of every run.
  uint64_t draws[2];
  auto* bytes = reinterpret_cast<unsigned char*>(draws);
  for (size_t got = 0; got < sizeof draws;) {
    ssize_t n = ::getrandom(bytes + got, sizeof draws - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("random generator failed");
    got += static_cast<size_t>(n);
  }
  unsigned __int128 random = (static_cast<unsigned __int128>(draws[0] & ((uint64_t{1} << 48) - 1)) << 32) |
                             (draws[1] >> 32);
  unsigned __int128 value =
      (static_cast<unsigned __int128>(millis & ((uint64_t{1} << 48) - 1)) << 80) | random;

  std::string id(26, '0');
  for (int i = 25; i >= 0; --i) {
    id[static_cast<size_t>(i)] = kAlphabet[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return id;
}

}  // namespace retort
