// A minimal HTTP/1.1 client for Firecracker's API socket: one PUT with a JSON
// body per connection, answered by a status line, a few headers and maybe a body.
//
// It is written for this one peer, which answers each request on a fresh
// connection. The head is read one byte at a time so nothing past it is
// consumed; no call has a time limit (a peer that never answers holds the call).
#pragma once

#include <asio/error_code.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace retort {

// Most bytes of a response head read before giving up on finding its end.
inline constexpr std::size_t kMaxResponseHead = 8192;

// Sends `PUT path` with `body` to the API socket at `api_sock`. Any status up to
// 399 is success; 400 and above fail with the body (or the whole head) as detail.
awaitable<Result<void>> fc_api_put(const std::filesystem::path& api_sock, std::string path, std::string body);

// The length a "Content-Length:" header line announces (any case of the name),
// nullopt for any other line or a value that is not a plain decimal number.
std::optional<std::size_t> parse_content_length(std::string_view line);

}  // namespace retort
