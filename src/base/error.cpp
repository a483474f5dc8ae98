#include "base/error.hpp"

#include <asio/error.hpp>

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

std::string os_error_name_text(int err) {
  const char* name = ::strerrorname_np(err);
  return fmt::format("{}: {}", name != nullptr ? name : fmt::format("Unknown errno {}", err), std::strerror(err));
}

Error os_error(int err, std::string_view what) {
  Error e(os_error_text(err), err);
  if (what.empty()) return e;
  return std::move(e).context(std::string(what));
}

Error os_error(const std::error_code& ec, std::string_view what) {
  // Asio's system category is its own, not the standard library's.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::system_category())
    return os_error(ec.value(), what);
  Error e(ec == asio::error::eof ? std::string("early eof") : ec.message());
  if (what.empty()) return e;
  return std::move(e).context(std::string(what));
}

}  // namespace retort
