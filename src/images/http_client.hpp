// Blocking HTTP GET requests through libcurl, for the guest-image downloads.
//
// Every request verifies TLS certificates against the system's root set, follows
// redirects (http and https only), honours the proxy environment variables and
// speaks HTTP/2 where the server offers it. A Bearer token given with a request
// goes only to the origin (scheme, host and port) of the request's URL, never to
// a host that a redirect leads to.
//
// The calls block the calling thread for the whole transfer: run them on a
// blocking thread (`spawn_blocking`), not on a runtime worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace retort {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> bearer_token;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response (after redirects), in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, unless a sink took it.
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Where a request failed: before the response head arrived, while the body was
// read, or in the caller's sink.
struct HttpFailure {
  enum class Stage { Request, Body, Sink };
  Stage stage;
  Error error;
};

// Receives the body of a successful (2xx) response piece by piece; an error stops
// the transfer and comes back as a `Stage::Sink` failure.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

class HttpClient {
 public:
  // The error is the reason libcurl could not be set up.
  static Result<HttpClient> create(std::string user_agent = {});

  // Sends one GET. The body of a 2xx response goes to `sink` when one is given;
  // every other body is kept in `HttpResponse::body`. A 2xx body longer than
  // `max_body` bytes fails the transfer as a `Stage::Body` failure; the body of
  // any other status is cut at `max_body` bytes.
  Result<HttpResponse, HttpFailure> get(const HttpRequest& request, const BodySink& sink = {},
                                        std::uint64_t max_body = kDefaultMaxBody) const;

  static constexpr std::uint64_t kDefaultMaxBody = 8u << 20;

 private:
  std::string user_agent_;
};

// A status as "{number} {reason phrase}" ("404 Not Found"), or
// "{number} <unknown status code>" when the code has no standard phrase.
std::string http_status_text(long status);

// `text` with every byte other than unreserved URL characters percent-encoded.
std::string url_encode(std::string_view text);

}  // namespace retort
