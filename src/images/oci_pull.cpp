/*
 * Pulls a digest-pinned image from a registry over HTTP and unpacks its layers, in order, into one
 * destination directory. `parse_image_ref` splits the reference into registry, repository and
 * digest, and `pull_and_flatten` runs the synchronous pull through `spawn_blocking`. `Puller::run`
 * fetches the top manifest, retrying once with a Bearer token after a 401, and checks it against
 * the pinned digest. If that manifest is an index, it descends into the linux/amd64 child. Each
 * layer blob then goes to an unnamed temporary file, where its size and digest are checked, and
 * `apply_layer` unpacks it. The token obtained for the first manifest is kept in the puller and
 * sent with every later manifest and blob request.
 */
#include "images/oci_pull.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/digest.hpp"
#include "base/dirs.hpp"
#include "base/json_out.hpp"
#include "base/std_streams.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "images/http_client.hpp"
#include "images/oci_layer.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// All four types go in one Accept header, so the registry may answer with a single manifest or
// with an index; `run` tells them apart by the answer's mediaType.
constexpr std::array<std::string_view, 4> MANIFEST_ACCEPT_TYPES = {
    "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json",
    "application/vnd.docker.distribution.manifest.list.v2+json",
    "application/vnd.oci.image.index.v1+json",
};

// Manifests and token answers are small documents; anything larger is refused
// rather than held in memory.
constexpr std::uint64_t kMaxDocument = 4u << 20;

// Accepts upper-case hex as well; callers lower-case the whole digest afterwards, so comparisons
// see one form.
bool is_hex64(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A descriptor's digest in the form the checks compare with ("sha256:" and
// lower-case hex), or nullopt when it is not a well-formed SHA-256 digest.
std::optional<std::string> normalized_digest(std::string_view digest) {
  // The prefix test is case-sensitive, while the returned copy is lower-cased as a whole, hex
  // included.
  if (!digest.starts_with(kSha256Prefix) || !is_hex64(digest.substr(kSha256Prefix.size()))) return std::nullopt;
  return ascii_lower(digest);
}

// Produces one comma-separated header line in the array's order.
std::string accept_header() {
  std::string out = "Accept: ";
  for (size_t i = 0; i < MANIFEST_ACCEPT_TYPES.size(); ++i) {
    if (i) out += ", ";
    out += MANIFEST_ACCEPT_TYPES[i];
  }
  return out;
}

// A header value usable as a challenge: plain visible ASCII, tabs allowed.
std::string usable_header(const std::optional<std::string>& value) {
  // An absent header and one with control or non-ASCII bytes both give an empty string, which
  // `top_manifest` treats as "no challenge".
  if (!value) return {};
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
  return *value;
}

Result<Json> parse_json(std::string_view text) {
  // Converts the JSON library's parse exception into a failed Result, so callers never see an
  // exception.
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
}

std::string string_member(const Json& obj, const char* key) {
  // A missing key, a non-object or a non-string member all yield an empty string, so comparisons
  // with expected values simply fail.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns a failed request into the pull's error texts: `request_context` when no
// answer came, `body_context` when the answer broke off.
Error request_error(HttpFailure f, std::string_view request_context, std::string_view body_context) {
  // A failure at the Request stage means no answer arrived; any other stage means the body broke
  // off.
  return std::move(f.error).context(
      std::string(f.stage == HttpFailure::Stage::Request ? request_context : body_context));
}

// A pull in progress: the client, and the Bearer token once one was obtained.
class Puller {
 public:
  // Holds `ref` by reference, so the ImageRef must outlive the puller; the scheme is worked out
  // once from the registry host.
  Puller(const ImageRef& ref, HttpClient client)
      : ref_(ref), client_(std::move(client)), scheme_(registry_scheme(ref.registry)) {}

  Result<void> run(const fs::path& dest);

 private:
  std::string manifest_url(std::string_view digest) const {
    return fmt::format("{}://{}/v2/{}/manifests/{}", scheme_, ref_.registry, ref_.repository, digest);
  }
  HttpRequest manifest_request(std::string_view digest) const {
    // Sends `token_` once it is set, so child manifest requests after a 401 reuse the same Bearer
    // token.
    return HttpRequest{manifest_url(digest), {accept_header()}, token_};
  }
  Result<Json> top_manifest();
  Result<std::string> obtain_token(const std::string& challenge);
  Result<Json> child_manifest(const Json& list);
  Result<void> pull_layer(const Json& layers, size_t i, const fs::path& dest);
  Result<UniqueFd> download_blob(const std::string& digest, std::optional<std::uint64_t> size);

  const ImageRef& ref_;
  HttpClient client_;
  std::string scheme_;
  std::optional<std::string> token_;
};

Result<Json> Puller::top_manifest() {
  // The first attempt has no token, because `token_` starts empty.
  auto first = client_.get(manifest_request(ref_.digest), {}, kMaxDocument);
  if (!first) return fail(request_error(std::move(first).error(), "pull manifest", "read manifest body"));
  HttpResponse response = std::move(*first);
  // A 401 without a usable challenge is not retried; it falls through to the failure below as
  // "manifest pull returned 401".
  if (response.status == 401) {
    std::string challenge = usable_header(response.header("www-authenticate"));
    if (!challenge.empty()) {
      auto token = obtain_token(challenge);
      if (!token) return fail(std::move(token), "obtain Bearer token from manifest www-authenticate challenge");
      token_ = std::move(*token);
      auto retry = client_.get(manifest_request(ref_.digest), {}, kMaxDocument);
      if (!retry)
        return fail(request_error(std::move(retry).error(), "pull manifest (authenticated)", "read manifest body"));
      response = std::move(*retry);
    }
  }
  // A 404 gets its own message because the digest-pinned image is most likely simply absent from
  // that registry.
  if (response.status == 404) {
    return fail(fmt::format("manifest pull returned {}: {}; the registry {} has no image {}@{}: check the "
                            "reference, or push the image there (scripts/guest-image.sh prints the digest of the "
                            "image it builds)",
                            http_status_text(response.status), utf8_lossy(response.body), ref_.registry,
                            ref_.repository, ref_.digest));
  }
  if (!response.success())
    return fail(fmt::format("manifest pull returned {}: {}", http_status_text(response.status),
                            utf8_lossy(response.body)));
  // The digest is computed over the exact body bytes and compared with the reference's digest,
  // which `parse_image_ref` lower-cased.
  auto manifest = read_manifest(std::move(response.body));
  if (!manifest) return fail(std::move(manifest).error());
  if (manifest->digest != ref_.digest)
    return fail(fmt::format("OCI digest mismatch: expected {}, got {}", ref_.digest, manifest->digest));
  auto json = parse_json(manifest->text);
  if (!json) return fail(std::move(json), "parse OCI manifest JSON");
  return json;
}

Result<std::string> Puller::obtain_token(const std::string& header) {
  auto challenge = parse_www_authenticate(header);
  if (!challenge) return fail(std::move(challenge).error());
  // The realm comes from the registry's answer: follow it only as a web URL.
  std::string realm_scheme = ascii_lower(challenge->realm.substr(0, challenge->realm.find(':')));
  if (realm_scheme != "http" && realm_scheme != "https")
    return fail(fmt::format("token realm is not an http or https URL: {}", challenge->realm));
  // Appends with '&' when the realm already carries a query; the scope is
  // "repository:<repository>:pull", URL-encoded, and an absent service is sent empty.
  std::string url = fmt::format("{}{}scope={}&service={}", challenge->realm,
                                challenge->realm.find('?') == std::string::npos ? '?' : '&',
                                url_encode(fmt::format("repository:{}:pull", ref_.repository)),
                                url_encode(challenge->service));
  auto answer = client_.get(HttpRequest{url, {}, std::nullopt}, {}, kMaxDocument);
  if (!answer) return fail(request_error(std::move(answer).error(), "fetch registry token", "parse token response"));
  if (!answer->success()) return fail(fmt::format("token endpoint returned {}", http_status_text(answer->status)));
  auto json = parse_json(answer->body);
  if (!json) return fail(std::move(json), "parse token response");
  if (json->is_object()) {
    // "token" is preferred over "access_token" when both are present.
    for (const char* key : {"token", "access_token"}) {
      auto it = json->find(key);
      if (it != json->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return fail("no token in response");
}

Result<Json> Puller::child_manifest(const Json& list) {
  auto manifests = list.find("manifests");
  if (manifests == list.end() || !manifests->is_array()) return fail("manifest list has no 'manifests' array");
  const Json* chosen = nullptr;
  for (const auto& entry : *manifests) {
    if (!entry.is_object()) continue;
    auto platform = entry.find("platform");
    if (platform == entry.end() || !platform->is_object()) continue;
    // The first linux/amd64 entry wins; entries without an object platform, and all other
    // platforms, are skipped.
    if (string_member(*platform, "os") == "linux" && string_member(*platform, "architecture") == "amd64") {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) return fail("no linux/amd64 manifest in manifest list");
  auto digest_it = chosen->find("digest");
  if (digest_it == chosen->end() || !digest_it->is_string()) return fail("child manifest missing digest");
  std::string listed = digest_it->get<std::string>();
  auto digest = normalized_digest(listed);
  if (!digest) return fail(fmt::format("child manifest digest is not a sha256 digest: {}", listed));

  // The child is fetched by its normalized digest, so the request and the check below use the same
  // lower-case form.
  auto response = client_.get(manifest_request(*digest), {}, kMaxDocument);
  if (!response) return fail(request_error(std::move(response).error(), "pull child manifest", "read child manifest"));
  if (!response->success())
    return fail(fmt::format("child manifest returned {}", http_status_text(response->status)));
  // The hash covers the raw body before the lossy UTF-8 conversion used for parsing, so
  // substituted bytes cannot change what was verified.
  std::string got = fmt::format("sha256:{}", sha256_hex(response->body));
  if (got != *digest) return fail(fmt::format("child manifest digest mismatch: expected {}, got {}", *digest, got));
  auto json = parse_json(utf8_lossy(response->body));
  if (!json) return fail(std::move(json), "parse child manifest");
  return json;
}

// An unnamed file in the system temporary directory, gone once closed.
Result<UniqueFd> anonymous_temp_file() {
  fs::path dir = temp_dir();
  // O_TMPFILE creates a file with no name in `dir`, so nothing is left behind if the process dies
  // mid-download.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Some file systems cannot hold unnamed files: make a named one and unlink it.
  std::string tmpl = (dir / "retort-blob-XXXXXX").string();
  // Fallback: mkostemp fills in the XXXXXX and the name is unlinked at once, so only the
  // descriptor keeps the file alive.
  fd.reset(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return fail(last_os_error("create temporary blob file"));
  ::unlink(tmpl.c_str());
  return fd;
}

Result<UniqueFd> Puller::download_blob(const std::string& digest, std::optional<std::uint64_t> size) {
  auto file = anonymous_temp_file();
  if (!file) return fail(std::move(file), "read blob");
  Sha256 hash;
  std::uint64_t received = 0;
  // Counts bytes before hashing and writing, so a blob that exceeds its descriptor's size stops at
  // the first excess chunk rather than filling the disk.
  auto sink = [&](std::string_view chunk) -> Result<void> {
    received += chunk.size();
    if (size && received > *size)
      return fail(fmt::format("blob is larger than its descriptor's {} bytes", *size));
    hash.update(chunk);
    if (auto written = write_all(file->get(), chunk); !written)
      return fail(std::move(written), "write temporary blob file");
    return {};
  };
  std::string url = fmt::format("{}://{}/v2/{}/blobs/{}", scheme_, ref_.registry, ref_.repository, digest);
  // No size cap is passed here, unlike manifests; the descriptor size checked in `sink` is the
  // only limit, and only when the size was given.
  auto response = client_.get(HttpRequest{url, {}, token_}, sink);
  if (!response) return fail(request_error(std::move(response).error(), "pull blob", "read blob"));
  if (!response->success()) return fail(fmt::format("blob pull returned {}", http_status_text(response->status)));
  // Catches a blob that ends short, e.g. 1000 bytes received against a descriptor size of 1024.
  if (size && received != *size)
    return fail(fmt::format("blob size mismatch: expected {} bytes, got {}", *size, received));
  std::string got = fmt::format("sha256:{}", hash.finish_hex());
  if (got != digest) return fail(fmt::format("blob digest mismatch: expected {}, got {}", digest, got));
  // `apply_layer` reads from the current offset, and the writes left it at the end of the file.
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return fail(last_os_error("read blob"));
  return std::move(*file);
}

Result<void> Puller::pull_layer(const Json& layers, size_t i, const fs::path& dest) {
  const Json& layer = layers[i];
  auto digest_it = layer.find("digest");
  if (digest_it == layer.end() || !digest_it->is_string()) return fail(fmt::format("layer {} has no digest", i));
  std::string listed = digest_it->get<std::string>();
  std::optional<std::uint64_t> size;
  // A missing, negative or non-integer size leaves `size` empty; the log line then prints 0 and no
  // size check happens.
  if (auto it = layer.find("size"); it != layer.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
  print_stderr_line(
      fmt::format("[oci] layer {}/{}: {} ({} bytes compressed)", i + 1, layers.size(), listed, size.value_or(0)));
  auto digest = normalized_digest(listed);
  if (!digest)
    return fail(Error(fmt::format("layer digest is not a sha256 digest: {}", listed)).context(fmt::format("pull layer {}", listed)));
  auto blob = download_blob(*digest, size);
  if (!blob) return fail(std::move(blob), fmt::format("pull layer {}", listed));
  // Layers are applied in manifest order onto the same directory, so whiteouts in later layers
  // remove files written by earlier ones.
  auto applied = apply_layer(dest, blob->get());
  if (!applied) return fail(std::move(applied), fmt::format("apply layer {}", i));
  return {};
}

Result<void> Puller::run(const fs::path& dest) {
  auto manifest = top_manifest();
  if (!manifest) return fail(std::move(manifest).error());
  // A manifest without a mediaType is treated as a single image manifest and goes straight to its
  // layers.
  std::string media_type = string_member(*manifest, "mediaType");
  if (media_type == "application/vnd.oci.image.index.v1+json" ||
      media_type == "application/vnd.docker.distribution.manifest.list.v2+json") {
    auto child = child_manifest(*manifest);
    if (!child) return fail(std::move(child).error());
    // The child replaces the index; a child that is itself an index has no 'layers' array and
    // fails at the check below.
    manifest = std::move(child);
  }
  const Json* layers = nullptr;
  if (manifest->is_object()) {
    auto it = manifest->find("layers");
    if (it != manifest->end() && it->is_array()) layers = &*it;
  }
  if (!layers) return fail("OCI manifest has no 'layers' field");
  print_stderr_line(fmt::format("[oci] {} layer(s)", layers->size()));
  for (size_t i = 0; i < layers->size(); ++i)
    if (auto r = pull_layer(*layers, i, dest); !r) return r;
  return {};
}

Result<void> pull_and_flatten_blocking(const ImageRef& ref, const fs::path& dest) {
  // Each pull builds its own client, so no connection or token is shared between pulls.
  auto client = HttpClient::create("retort-core/0.1");
  if (!client) return fail(std::move(client), "build HTTP client");
  Puller puller(ref, std::move(*client));
  return puller.run(dest);
}

}  // namespace

Result<ImageRef> parse_image_ref(std::string_view reference) {
  // The last '@' splits name from digest, so any '@' before it stays part of the name.
  size_t at = reference.rfind('@');
  if (at == std::string_view::npos)
    return fail(fmt::format("OCI reference must be digest-pinned (missing '@'): {}", reference));
  std::string_view name = reference.substr(0, at);
  std::string_view digest = reference.substr(at + 1);
  if (!digest.starts_with(kSha256Prefix)) return fail(fmt::format("OCI digest must use sha256 algorithm: {}", digest));
  std::string_view hex = digest.substr(kSha256Prefix.size());
  if (hex.size() != 64) return fail(fmt::format("OCI sha256 digest must be exactly 64 hex chars, got {}: {}", hex.size(), hex));
  if (!is_hex64(hex)) return fail(fmt::format("OCI sha256 digest contains non-hex chars: {}", hex));

  ImageRef ref;
  // The first component counts as a registry only if it has '.' or ':' or is "localhost":
  // "localhost:5000/app" gives registry "localhost:5000" and repository "app", while "team/app"
  // goes to DEFAULT_REGISTRY with repository "team/app".
  size_t slash = name.find('/');
  std::string_view first = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  if (slash != std::string_view::npos &&
      (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost")) {
    ref.registry = std::string(first);
    ref.repository = std::string(name.substr(slash + 1));
  } else {
    ref.registry = std::string(DEFAULT_REGISTRY);
    ref.repository = std::string(name);
  }
  // Lower-cases the digest so comparisons with computed hashes and normalized descriptor digests
  // match regardless of the reference's case.
  ref.digest = ascii_lower(digest);
  return ref;
}

std::string registry_scheme(std::string_view registry) {
  std::string_view host = registry.substr(0, registry.find(':'));
  return host == "localhost" || host == "127.0.0.1" ? "http" : "https";
}

Result<std::string> www_authenticate_param(std::string_view header, std::string_view key) {
  // The value runs from the first `key="` to the next double quote.
  std::string needle = fmt::format("{}=\"", key);
  size_t pos = header.find(needle);
  if (pos == std::string_view::npos) return fail(fmt::format("no {}= in Www-Authenticate: {}", key, header));
  size_t start = pos + needle.size();
  size_t end = header.find('"', start);
  if (end == std::string_view::npos) return fail(fmt::format("unterminated {} value in Www-Authenticate", key));
  return std::string(header.substr(start, end - start));
}

Result<BearerChallenge> parse_www_authenticate(std::string_view header) {
  auto realm = www_authenticate_param(header, "realm");
  if (!realm) return fail(std::move(realm).error());
  auto service = www_authenticate_param(header, "service");
  // Only the realm is required; a missing service becomes an empty string.
  return BearerChallenge{std::move(*realm), service ? std::move(*service) : std::string()};
}

Result<ManifestBody> read_manifest(std::string body) {
  // The digest is taken before the UTF-8 check, over the unmodified bytes the registry sent.
  std::string digest = fmt::format("sha256:{}", sha256_hex(body));
  if (!is_valid_utf8(body))
    return fail(Error("invalid UTF-8 in manifest body").context("manifest is not valid UTF-8"));
  return ManifestBody{std::move(body), std::move(digest)};
}

awaitable<Result<void>> pull_and_flatten(const ImageRef& ref, const fs::path& dest) {
  // The lambda captures `ref` and `dest` by reference; both must stay alive until the awaited
  // result arrives.
  co_return co_await spawn_blocking([&] { return pull_and_flatten_blocking(ref, dest); });
}

}  // namespace retort
