#include "base/error.hpp"

#include <cstring>

namespace retort {

std::string Error::chain_text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

Error os_error(int err, std::string_view what) {
  Error e(os_error_text(err));
  if (what.empty()) return e;
  return std::move(e).context(std::string(what));
}

}  // namespace retort
