/*
 * Runs blocking HTTP GETs through libcurl, which is loaded by name and initialised once, on first
 * use. Each `get` builds an easy handle, sets its options and hands one `Transfer` record to both
 * callbacks. `on_header` tracks which response head is final. `on_body` routes the body to the
 * sink or into the response, within a size limit. After `curl_easy_perform` returns, the flags the
 * callbacks left decide which failure stage is reported. Status phrases and percent-encoding are
 * plain helpers beside it.
 */
#include "images/http_client.hpp"

// The functions are called through pointers, which the type-checking macros cannot wrap.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <strings.h>

#include "base/shared_library.hpp"
#include "base/text.hpp"

namespace retort {
namespace {

// Every libcurl function this file calls, each passed as X(name) to the table macro below; calling
// any other one means adding it here.
#define RETORT_CURL_FUNCTIONS(X)                                                                   \
  X(curl_global_init) X(curl_version_info) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) \
  X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append)               \
  X(curl_slist_free_all)

// libcurl pulls in some thirty shared libraries (TLS, LDAP, Kerberos, SSH, ...):
// only downloads need it, so it is opened on the first one.
RETORT_LIBRARY_TABLE(CurlApi, "libcurl.so.4", RETORT_CURL_FUNCTIONS)

Result<CurlApi> load_curl() {
  // A library that cannot be opened, or a symbol it lacks, comes back unchanged as the error.
  auto api = CurlApi::load();
  if (!api) return api;
  // The global initialisation must precede any easy handle; if it fails, the whole load counts as
  // failed.
  if (api->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("could not initialise libcurl");
  return api;
}

// Loaded and initialised once; every later call sees the same outcome.
const Result<CurlApi>& curl_api() {
  // A function-local static is initialised once, even with concurrent callers; a failed load is
  // kept too, so it is never retried within the process.
  static const Result<CurlApi> api = load_curl();
  return api;
}

// Only valid once `curl_api()` has succeeded, which every handle's creation implies.
const CurlApi& curl() { return *curl_api(); }

// Both deleters dereference `curl()` without checking, which holds because a handle or list only
// exists after the load succeeded.
struct EasyDeleter {
  void operator()(CURL* c) const { curl().curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // Points at the caller's sink; an empty sink means a 2xx body is kept in `response.body`
  // instead.
  const BodySink* sink = nullptr;
  // Byte cap for a body kept in `response.body`.
  std::uint64_t max_body = 0;
  HttpResponse response;
  // Whether the head now arriving carried a Location header, so that a 3xx that curl follows is
  // told apart from a final 3xx.
  bool current_has_location = false;
  bool head_complete = false;   // the final response's head has arrived
  // Set when a kept 2xx body passes `max_body`, so `get` can report the cause rather than curl's
  // generic write error.
  bool body_too_large = false;
  // The sink's own error, moved out here so `get` can return it as a `Stage::Sink` failure.
  std::optional<Error> sink_error;
};

// Called by libcurl for every header line, including the status line and the blank line that ends
// each head, for each response in a redirect chain; returning anything but the line's length
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): forget the last one's headers.
    t->response.headers.clear();
    t->current_has_location = false;
    auto sp = line.find(' ');
    // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404
    // and "HTTP/2 200" gives 200; a line with no space gives 0.
    t->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  std::string_view body = trim_white_space(line);
  // A blank line ends a head, and that head is final unless it is interim (1xx) or a 3xx with
  // Location that curl will follow; a 302 without Location is final.
  if (body.empty()) {
    long s = t->response.status;
    bool interim = s >= 100 && s <= 199;
    bool followed = s >= 300 && s <= 399 && t->current_has_location;
    if (!interim && !followed) t->head_complete = true;
    return line.size();
  }
  // Lines without a colon are dropped; names and values are stored trimmed, names in their
  // original case.
  auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    std::string name(trim_white_space(body.substr(0, colon)));
    if (strcasecmp(name.c_str(), "location") == 0) t->current_has_location = true;
    t->response.headers.emplace_back(std::move(name), std::string(trim_white_space(body.substr(colon + 1))));
  }
  return line.size();
}

// Called by libcurl for each piece of body; any return other than `n` stops the transfer and makes
// `curl_easy_perform` fail.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Body bytes only arrive after the final head, so this marks a failure from here on as a
  // body-stage failure.
  t->head_complete = true;
  // Only 2xx bodies reach the sink, and only when a non-empty sink was given; other bodies fall
  // through to be kept.
  if (t->sink && *t->sink && t->response.success()) {
    auto r = (*t->sink)(std::string_view(data, n));
    if (!r) {
      t->sink_error = std::move(r).error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Bytes still allowed under `max_body`, or 0 once it is reached: with 100 bytes of room left and
  // a 4096-byte piece, only the 100 are appended.
  size_t room = t->response.body.size() < t->max_body ? t->max_body - t->response.body.size() : 0;
  if (n > room) {
    // An error page only serves a message: keep its beginning and read on.
    if (!t->response.success()) {
      // Reporting all `n` bytes as taken lets a non-2xx transfer finish, with its body cut at the
      // limit.
      t->response.body.append(data, room);
      return n;
    }
    // A 2xx body with no sink that overflows the limit is abandoned instead.
    t->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(data, n);
  return n;
}

}  // namespace

// A linear scan that returns the first match; `wanted` is a copy because `strcasecmp` needs a
// NUL-terminated string, which a string_view need not be.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted(name);
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), wanted.c_str()) == 0) return v;
  return std::nullopt;
}

// Fails when libcurl cannot be loaded or initialised, or when its feature bits show no TLS
// support.
Result<HttpClient> HttpClient::create(std::string user_agent) {
  const auto& api = curl_api();
  if (!api) return fail(api.error());
  curl_version_info_data* info = api->curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) return fail("libcurl was built without TLS support");
  HttpClient c;
  c.user_agent_ = std::move(user_agent);
  return c;
}

// One transfer per call on a fresh easy handle; the response is built from the callbacks'
// `Transfer` record, and its status is then taken from curl.
Result<HttpResponse, HttpFailure> HttpClient::get(const HttpRequest& request, const BodySink& sink,
                                                  std::uint64_t max_body) const {
  auto request_failure = [](std::string msg) {
    return fail(HttpFailure{HttpFailure::Stage::Request, Error(std::move(msg))});
  };
  const auto& api = curl_api();
  if (!api) return fail(HttpFailure{HttpFailure::Stage::Request, api.error()});
  std::unique_ptr<CURL, EasyDeleter> easy(api->curl_easy_init());
  if (!easy) return request_failure("could not create an HTTP transfer");
  CURL* c = easy.get();

  Transfer t;
  t.sink = &sink;
  t.max_body = max_body;
  // Zero-filled so that an empty first byte means curl wrote no detailed message; it must outlive
  // `curl_easy_perform`, as it does here on the stack.
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    // `curl_slist_append` returns the head of the whole list, old nodes included; the old pointer
    // is released before `reset`, so that `reset` does not free the list it has just been given.
    curl_slist* next = api->curl_slist_append(headers.get(), h.c_str());
    if (!next) return request_failure("out of memory building request headers");
    (void)headers.release();
    headers.reset(next);
  }

  // Only GET, only http and https for the first URL and for every redirect, followed up to ten
  // hops.
  api->curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api->curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  api->curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api->curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Credentials stay with the origin that was asked; a redirect elsewhere loses them.
  api->curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // The peer's certificate must verify, and with 2 the host name must match it.
  api->curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // HTTP/2 is tried only over TLS; plain http stays on HTTP/1.1.
  api->curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Stops libcurl from using signals, which would reach whatever thread happens to receive them.
  api->curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A connection that stalls completely for two minutes is given up rather than
  // holding a run forever; a slow but moving download is never cut off.
  api->curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
  api->curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api->curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  api->curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!user_agent_.empty()) api->curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  if (headers) api->curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.bearer_token) {
    api->curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    api->curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, request.bearer_token->c_str());
  }
  // Both callbacks get `&t`, which lives until this function returns, after the transfer has
  // ended.
  api->curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api->curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api->curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api->curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = api->curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // A sink error or an oversized body both surface from curl only as a write error, so the flags
    // are checked first to name the real cause.
    if (t.sink_error) return fail(HttpFailure{HttpFailure::Stage::Sink, std::move(*t.sink_error)});
    if (t.body_too_large)
      return fail(HttpFailure{HttpFailure::Stage::Body,
                              Error(fmt::format("response body exceeds {} bytes", t.max_body))});
    // Prefers curl's detailed message and falls back to the generic text for the code.
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(api->curl_easy_strerror(rc));
    // A failure after the final head counts as `Body`; before it, as `Request`.
    auto stage = t.head_complete ? HttpFailure::Stage::Body : HttpFailure::Stage::Request;
    return fail(HttpFailure{stage, Error(std::move(msg))});
  }
  long code = 0;
  // Replaces the status parsed from the headers with curl's own code for the last response.
  api->curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = code;
  return std::move(t.response);
}

// Maps a code to its phrase through a switch: 404 gives "404 Not Found", and 299 gives "299
// <unknown status code>".
std::string http_status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

// Keeps letters, digits and "-_.~" as they are and writes every other byte as %XX: "a b/c" becomes
// "a%20b%2Fc", where the space (0x20) gives the digits 2 and 0.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The output is at least as long as the input, so this reserve avoids most reallocations.
  out.reserve(text.size());
  for (unsigned char ch : text) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace retort
