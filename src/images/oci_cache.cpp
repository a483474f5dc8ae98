#include "images/oci_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/digest.hpp"
#include "base/dirs.hpp"
#include "base/json_out.hpp"
#include "base/process.hpp"
#include "base/std_streams.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "core/target_user.hpp"
#include "core/user_dirs.hpp"
#include "images/http_client.hpp"
#include "images/oci_layer.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> MANIFEST_ACCEPT_TYPES = {
    "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json",
    "application/vnd.docker.distribution.manifest.list.v2+json",
    "application/vnd.oci.image.index.v1+json",
};

// Manifests and token answers are small documents; anything larger is refused
// rather than held in memory.
constexpr std::uint64_t kMaxDocument = 4u << 20;

constexpr std::string_view kSha256Prefix = "sha256:";

bool is_hex64(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A descriptor's digest in the form the checks compare with ("sha256:" and
// lower-case hex), or nullopt when it is not a well-formed SHA-256 digest.
std::optional<std::string> normalized_digest(std::string_view digest) {
  if (!digest.starts_with(kSha256Prefix) || !is_hex64(digest.substr(kSha256Prefix.size()))) return std::nullopt;
  return ascii_lower(digest);
}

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
  if (!value) return {};
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return {};
  return *value;
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
}

std::string string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns a failed request into the pull's error texts: `request_context` when no
// answer came, `body_context` when the answer broke off.
Error request_error(HttpFailure f, std::string_view request_context, std::string_view body_context) {
  return std::move(f.error).context(
      std::string(f.stage == HttpFailure::Stage::Request ? request_context : body_context));
}

// A pull in progress: the client, and the Bearer token once one was obtained.
class Puller {
 public:
  Puller(const ImageRef& ref, HttpClient client)
      : ref_(ref), client_(std::move(client)), scheme_(registry_scheme(ref.registry)) {}

  Result<void> run(const fs::path& dest);

 private:
  std::string manifest_url(std::string_view digest) const {
    return fmt::format("{}://{}/v2/{}/manifests/{}", scheme_, ref_.registry, ref_.repository, digest);
  }
  HttpRequest manifest_request(std::string_view digest) const {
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
  auto first = client_.get(manifest_request(ref_.digest), {}, kMaxDocument);
  if (!first) return fail(request_error(std::move(first).error(), "pull manifest", "read manifest body"));
  HttpResponse response = std::move(*first);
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
  if (!response.success())
    return fail(fmt::format("manifest pull returned {}: {}", http_status_text(response.status),
                            utf8_lossy(response.body)));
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

  auto response = client_.get(manifest_request(*digest), {}, kMaxDocument);
  if (!response) return fail(request_error(std::move(response).error(), "pull child manifest", "read child manifest"));
  if (!response->success())
    return fail(fmt::format("child manifest returned {}", http_status_text(response->status)));
  std::string got = fmt::format("sha256:{}", sha256_hex(response->body));
  if (got != *digest) return fail(fmt::format("child manifest digest mismatch: expected {}, got {}", *digest, got));
  auto json = parse_json(utf8_lossy(response->body));
  if (!json) return fail(std::move(json), "parse child manifest");
  return json;
}

// An unnamed file in the system temporary directory, gone once closed.
Result<UniqueFd> anonymous_temp_file() {
  fs::path dir = temp_dir();
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Some file systems cannot hold unnamed files: make a named one and unlink it.
  std::string tmpl = (dir / "retort-blob-XXXXXX").string();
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
  auto response = client_.get(HttpRequest{url, {}, token_}, sink);
  if (!response) return fail(request_error(std::move(response).error(), "pull blob", "read blob"));
  if (!response->success()) return fail(fmt::format("blob pull returned {}", http_status_text(response->status)));
  if (size && received != *size)
    return fail(fmt::format("blob size mismatch: expected {} bytes, got {}", *size, received));
  std::string got = fmt::format("sha256:{}", hash.finish_hex());
  if (got != digest) return fail(fmt::format("blob digest mismatch: expected {}, got {}", digest, got));
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return fail(last_os_error("read blob"));
  return std::move(*file);
}

Result<void> Puller::pull_layer(const Json& layers, size_t i, const fs::path& dest) {
  const Json& layer = layers[i];
  auto digest_it = layer.find("digest");
  if (digest_it == layer.end() || !digest_it->is_string()) return fail(fmt::format("layer {} has no digest", i));
  std::string listed = digest_it->get<std::string>();
  std::optional<std::uint64_t> size;
  if (auto it = layer.find("size"); it != layer.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
  print_stderr_line(
      fmt::format("[oci] layer {}/{}: {} ({} bytes compressed)", i + 1, layers.size(), listed, size.value_or(0)));
  auto digest = normalized_digest(listed);
  if (!digest)
    return fail(Error(fmt::format("layer digest is not a sha256 digest: {}", listed)).context(fmt::format("pull layer {}", listed)));
  auto blob = download_blob(*digest, size);
  if (!blob) return fail(std::move(blob), fmt::format("pull layer {}", listed));
  auto applied = apply_layer(dest, blob->get());
  if (!applied) return fail(std::move(applied), fmt::format("apply layer {}", i));
  return {};
}

Result<void> Puller::run(const fs::path& dest) {
  auto manifest = top_manifest();
  if (!manifest) return fail(std::move(manifest).error());
  std::string media_type = string_member(*manifest, "mediaType");
  if (media_type == "application/vnd.oci.image.index.v1+json" ||
      media_type == "application/vnd.docker.distribution.manifest.list.v2+json") {
    auto child = child_manifest(*manifest);
    if (!child) return fail(std::move(child).error());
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
  auto client = HttpClient::create("retort-core/0.1");
  if (!client) return fail(std::move(client), "build HTTP client");
  Puller puller(ref, std::move(*client));
  return puller.run(dest);
}

// Removes a directory tree, making read-only directories writable if need be.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root.c_str(), 0700);
  fs::remove_all(root, ec);
}

// The extraction directory of one `resolve_rootfs` call, removed with it.
class ExtractionDir {
 public:
  static Result<ExtractionDir> create() {
    std::string tmpl = (temp_dir() / "retort-oci-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(last_os_error("create temp dir for OCI extraction"));
    ExtractionDir d;
    d.path_ = tmpl;
    return d;
  }
  ExtractionDir() = default;
  ExtractionDir(ExtractionDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ExtractionDir& operator=(ExtractionDir&&) = delete;
  ~ExtractionDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The first whitespace-separated token of `du -sm` output as MiB, or 512.
std::uint32_t du_content_mib(std::string_view output) {
  std::string text = utf8_lossy(output);
  size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string::npos) return 512;
  size_t end = text.find_first_of(" \t\n\r\f\v", start);
  std::string_view token = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
  return parse_decimal<std::uint32_t>(token).value_or(512);
}

// Built outside the coroutines below: g++ 12 cannot put braced lists of string
// literals into a coroutine frame.
Command du_command(const fs::path& tree) { return Command("du", {"-sm", tree.string()}); }

enum class CacheEntry { Absent, Valid, Invalid };

// Whether the cache holds a usable image at `entry`; an unusable one is removed.
// Run with the user's ids. The entry is opened through its directory's
// descriptor and never through a link; only a regular file of the user's or
// root's that carries the ext4 signature is usable.
Result<CacheEntry> look_up_cache_entry(const fs::path& entry) {
  auto dir = open_user_dir(entry.parent_path());
  if (!dir) return CacheEntry::Absent;
  const std::string name = entry.filename().native();
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return CacheEntry::Absent;
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const auto& user = acting_user();
  bool usable = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                (!user || st.st_uid == user->ids.uid || st.st_uid == 0) && has_ext4_magic(fd.get());
  if (usable) return CacheEntry::Valid;
  ::unlinkat(dir->get(), name.c_str(), 0);
  return CacheEntry::Invalid;
}

}  // namespace

Command mkfs_tree_command(const fs::path& tree, int image_fd, std::uint32_t mib) {
  Command mkfs("mkfs.ext4", {"-F", "-d", tree.string(), "-b", "4096", "/proc/self/fd/3", fmt::format("{}M", mib)});
  mkfs.pass_fd = image_fd;
  // Standard output carries only the program's results.
  mkfs.in = Stdio::Null;
  mkfs.out = Stdio::Stderr;
  return mkfs;
}

Result<ImageRef> parse_image_ref(std::string_view reference) {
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
  ref.digest = ascii_lower(digest);
  return ref;
}

std::string registry_scheme(std::string_view registry) {
  std::string_view host = registry.substr(0, registry.find(':'));
  return host == "localhost" || host == "127.0.0.1" ? "http" : "https";
}

Result<std::string> www_authenticate_param(std::string_view header, std::string_view key) {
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
  return BearerChallenge{std::move(*realm), service ? std::move(*service) : std::string()};
}

Result<ManifestBody> read_manifest(std::string body) {
  std::string digest = fmt::format("sha256:{}", sha256_hex(body));
  if (!is_valid_utf8(body))
    return fail(Error("invalid UTF-8 in manifest body").context("manifest is not valid UTF-8"));
  return ManifestBody{std::move(body), std::move(digest)};
}

awaitable<Result<void>> pull_and_flatten(const ImageRef& ref, const fs::path& dest) {
  co_return co_await spawn_blocking([&] { return pull_and_flatten_blocking(ref, dest); });
}

bool is_valid_ext4(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && has_ext4_magic(fd.get());
}

bool has_ext4_magic(int fd) {
  unsigned char magic[2];
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 1080);
  } while (n < 0 && errno == EINTR);
  return n == 2 && (magic[0] | (magic[1] << 8)) == 0xEF53;
}

std::uint32_t rootfs_image_mib(std::uint32_t content_mib) {
  std::uint64_t grown = std::max<std::uint64_t>(static_cast<std::uint64_t>(content_mib) * 3 / 2, 512) + 256;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, 0xffffffffu));
}

awaitable<Result<void>> build_rootfs_image(const fs::path& tree, const fs::path& entry) {
  auto dir = as_acting_user([&] { return open_user_dir(entry.parent_path()); });
  if (!dir) co_return fail(std::move(dir).error());
  co_return co_await build_rootfs_image_at(tree, dir->get(), entry);
}

awaitable<Result<void>> build_rootfs_image_at(const fs::path& tree, int dir, const fs::path& entry) {
  auto du = co_await run_output(du_command(tree));
  if (!du) co_return fail(std::move(du), "du -sm");
  std::uint32_t content = du_content_mib(du->out);
  std::uint32_t image = rootfs_image_mib(content);
  print_stderr_line(fmt::format("[oci] image content: {} MiB → ext4: {} MiB", content, image));

  const fs::path temp = temp_path_beside(entry);
  const std::string temp_name = temp.filename().native();
  const std::string entry_name = entry.filename().native();
  // Made by the user, in the directory opened for the user: a name planted in
  // its place is removed, never written through.
  auto image_fd = as_acting_user([&]() -> Result<UniqueFd> {
    ::unlinkat(dir, temp_name.c_str(), 0);
    return create_file_at(dir, temp_name, 0666);
  });
  if (!image_fd) co_return fail(std::move(image_fd).error().context(fmt::format("create {}", path_text(temp))));
  auto remove_temp = [&] { (void)as_acting_user([&]() -> Result<void> { ::unlinkat(dir, temp_name.c_str(), 0); return {}; }); };

  auto child = spawn_process(mkfs_tree_command(tree, image_fd->get(), image));
  if (!child) {
    remove_temp();
    co_return fail(std::move(child).error().context("mkfs.ext4"));
  }
  auto status = co_await child->wait();
  if (!status || !status->success()) {
    remove_temp();
    co_return fail(fmt::format("mkfs.ext4 failed for {}", path_text(entry)));
  }
  auto renamed = as_acting_user([&]() -> Result<void> {
    if (::renameat(dir, temp_name.c_str(), dir, entry_name.c_str()) != 0) return fail(last_os_error());
    return {};
  });
  if (!renamed)
    co_return fail(std::move(renamed).error().context(fmt::format("rename {} -> {}", path_text(temp), path_text(entry))));
  co_return Result<void>{};
}

fs::path rootfs_cache_dir() { return cache_dir() / "retort" / "rootfs"; }

awaitable<Result<fs::path>> resolve_rootfs(std::string reference) {
  auto ref = parse_image_ref(reference);
  if (!ref) co_return fail(std::move(ref).error());
  const fs::path entry = rootfs_cache_dir() / fmt::format("{}.ext4", ref->digest.substr(kSha256Prefix.size()));

  auto found = as_acting_user([&] { return look_up_cache_entry(entry); });
  if (found && *found == CacheEntry::Valid) {
    print_stderr_line(fmt::format("[oci] cache hit: {}", path_text(entry)));
    co_return entry;
  }
  if (found && *found == CacheEntry::Invalid) {
    print_stderr_line(fmt::format("[oci] cache entry {} is not a valid ext4 (interrupted build?) — rebuilding",
                                  path_text(entry)));
  }

  print_stderr_line(fmt::format("[oci] pulling {}", reference));
  auto tree = ExtractionDir::create();
  if (!tree) co_return fail(std::move(tree).error());
  if (auto pulled = co_await pull_and_flatten(*ref, tree->path()); !pulled)
    co_return fail(std::move(pulled), "pull and flatten OCI image");

  print_stderr_line("[oci] creating ext4 rootfs…");
  auto dir = as_acting_user([&] { return open_user_dir(entry.parent_path(), DirSteps{.create = true}); });
  if (!dir) co_return fail(std::move(dir).error().context("create rootfs cache dir"));
  if (auto built = co_await build_rootfs_image_at(tree->path(), dir->get(), entry); !built)
    co_return fail(std::move(built).error().context("create rootfs ext4"));
  co_return entry;
}

}  // namespace retort
