/*
 * Tests image reference parsing, registry pulls and the ext4 rootfs cache from end to end. Pulls
 * go through `pull`, which parses a reference, runs `pull_and_flatten` on the shared test runtime
 * and returns the error chain together with the captured standard error. `files_in` turns the
 * flattened tree into a map for comparison. RegistryPull builds one set of layers, pushes them
 * with skopeo to a local registry once per suite, and serves them both with and without token
 * auth. FaultyRegistry serves hand-made manifests and blobs from a route table to force digest,
 * size, platform and token failures. BuildRootfsImage puts shell scripts named du and mkfs.ext4
 * first on PATH to check image sizing and cleanup.
 */
#include "images/oci_cache.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/runtime.hpp"
#include "fixture_http.hpp"
#include "base/digest.hpp"
#include "layer_fixture.hpp"
#include "local_registry.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FixtureHttpServer;
using testing::LocalRegistry;
using testing::OciLayout;
using testing::ScopedEnv;
using testing::TarEntry;
using testing::TempDir;
using testing::TokenService;
using testing::read_file;
using testing::write_file;
using testing::write_layer;

// Sixty-four lower-case hex characters make a well-formed sha256 digest body that names no pushed
// image. It serves both the parse cases and a reference that the registry answers with 404.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An empty string means success, so a test can compare a pull's outcome with "" or with an exact
// error chain in one EXPECT_EQ.
std::string chain_of(const Result<void>& r) { return r.ok() ? "" : r.error().chain_text(); }

// Regular files under `root` with their contents ("path" -> "content").
std::map<std::string, std::string> files_in(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Keys are relative to `root`, so trees unpacked into different temporary directories compare
  // equal. Directories are left out, which is why an untouched destination compares equal to an
  // empty map.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = read_file(it->path());
  return out;
}

// Runs `pull_and_flatten` into `dest` and returns its outcome and standard error.
std::pair<std::string, std::string> pull(const std::string& reference, const fs::path& dest) {
  auto ref = parse_image_ref(reference);
  // A parse failure is returned as the outcome, with empty standard error, before any runtime
  // work.
  if (!ref) return {ref.error().chain_text(), ""};
  Runtime& rt = testing::test_runtime();
  ::testing::internal::CaptureStderr();
  auto r = rt.block_on(pull_and_flatten(*ref, dest));
  return {chain_of(r), ::testing::internal::GetCapturedStderr()};
}

// In these cases the last '@' splits the repository from the digest, so "we@ird/img" keeps its
// '@'. A first component holding '.' or ':', or equal to "localhost", becomes the registry. A tag
// before the digest stays in the repository. The length check counts bytes: 63 hex digits plus
// "é", which is two bytes in UTF-8, give 65. With "g" the length is right, so the hex check is the
// one that reports.
TEST(ImageRef, ParsesDigestPinnedReferences) {
  // A case whose registry and repository are both empty expects an error, and `digest_or_error`
  // then holds the full error chain. Otherwise it holds the normalised digest.
  struct Case {
    std::string text;
    std::string registry, repository, digest_or_error;
  } cases[] = {
      {"ubuntu@sha256:" + kHex, "registry-1.docker.io", "ubuntu", "sha256:" + kHex},
      {"library/ubuntu@sha256:" + kHex, "registry-1.docker.io", "library/ubuntu", "sha256:" + kHex},
      {"ghcr.io/o/r/img@sha256:" + kHex, "ghcr.io", "o/r/img", "sha256:" + kHex},
      {"localhost/img@sha256:" + kHex, "localhost", "img", "sha256:" + kHex},
      {"localhost:5000/a/b:tag@sha256:" + kHex, "localhost:5000", "a/b:tag", "sha256:" + kHex},
      {"127.0.0.1:5000/img@sha256:" + kHex, "127.0.0.1:5000", "img", "sha256:" + kHex},
      {"/img@sha256:" + kHex, "registry-1.docker.io", "/img", "sha256:" + kHex},
      {"we@ird/img@sha256:" + kHex, "registry-1.docker.io", "we@ird/img", "sha256:" + kHex},
      {"@sha256:" + kHex, "registry-1.docker.io", "", "sha256:" + kHex},
      // Upper-case hex is read as lower case, so digest checks and cache names agree.
      {"r.io/img@sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF", "r.io", "img",
       "sha256:" + kHex},
      {"img:latest", "", "", "OCI reference must be digest-pinned (missing '@'): img:latest"},
      {"img@", "", "", "OCI digest must use sha256 algorithm: "},
      {"img@SHA256:" + kHex, "", "", "OCI digest must use sha256 algorithm: SHA256:" + kHex},
      {"img@sha512:" + kHex, "", "", "OCI digest must use sha256 algorithm: sha512:" + kHex},
      {"img@sha256:" + kHex.substr(1), "", "", "OCI sha256 digest must be exactly 64 hex chars, got 63: " + kHex.substr(1)},
      {"img@sha256:" + kHex + "0", "", "", "OCI sha256 digest must be exactly 64 hex chars, got 65: " + kHex + "0"},
      {"img@sha256:" + kHex.substr(1) + "é", "", "", "OCI sha256 digest must be exactly 64 hex chars, got 65: " + kHex.substr(1) + "é"},
      {"img@sha256:" + kHex.substr(1) + "g", "", "", "OCI sha256 digest contains non-hex chars: " + kHex.substr(1) + "g"},
  };
  for (const auto& c : cases) {
    auto r = parse_image_ref(c.text);
    // The "@sha256:" case parses to an empty repository but keeps the default registry, so it is
    // still checked as a success. An error case that unexpectedly parses falls through and fails
    // on the registry comparison.
    if (c.registry.empty() && c.repository.empty() && !r.ok()) {
      EXPECT_EQ(r.error().chain_text(), c.digest_or_error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().chain_text();
    EXPECT_EQ(r->registry, c.registry) << c.text;
    EXPECT_EQ(r->repository, c.repository) << c.text;
    EXPECT_EQ(r->digest, c.digest_or_error) << c.text;
  }
}

TEST(ImageRef, SchemeAndChallenge) {
  for (auto [registry, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"localhost", "http"},
           {"localhost:5000", "http"},
           {"127.0.0.1", "http"},
           {"127.0.0.1:5000", "http"},
           {"127.0.0.2:5000", "https"},
           {"localhost.example.com", "https"},
           {"ghcr.io", "https"},
           {"[::1]:5000", "https"},
       })
    EXPECT_EQ(registry_scheme(registry), scheme) << registry;

  // For a successful parse `realm_or_error` is the realm; for a failure it is the whole error
  // chain. The cases show that parameter order does not matter and the scheme word is not checked.
  // An unterminated service leaves the service empty, but an unquoted or unterminated realm is an
  // error.
  struct Case {
    std::string header, realm_or_error, service;
  } cases[] = {
      {R"(Bearer realm="https://auth.io/token",service="reg.io",scope="x")", "https://auth.io/token", "reg.io"},
      {R"(Bearer realm="https://auth.io/token")", "https://auth.io/token", ""},
      {R"(Basic service="s",realm="r")", "r", "s"},
      {R"(Bearer realm="https://a/t",service="unterminated)", "https://a/t", ""},
      {R"(Bearer realm=https://a/t)", "no realm= in Www-Authenticate: Bearer realm=https://a/t", ""},
      {R"(Bearer realm="https://a/t)", "unterminated realm value in Www-Authenticate", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_www_authenticate(c.header);
    if (r.ok()) {
      EXPECT_EQ(r->realm, c.realm_or_error) << c.header;
      EXPECT_EQ(r->service, c.service) << c.header;
    } else {
      EXPECT_EQ(r.error().chain_text(), c.realm_or_error) << c.header;
    }
  }

  // A manifest's digest is the sha256 of its exact bytes, and bytes that are not valid UTF-8 are
  // refused with their own message.
  auto m = read_manifest("{}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->digest, "sha256:" + sha256_hex("{}"));
  EXPECT_EQ(read_manifest("{\"a\":\"\xff\"}").error().message(), "manifest is not valid UTF-8");
}

// A registry of the test's own, filled once for the whole suite: images pushed
// by skopeo as an OCI manifest, a Docker v2 manifest and an OCI index holding
// linux/arm64 before linux/amd64, served once without and once with token auth.
class RegistryPull : public ::testing::Test {
 protected:
  // This runs once for the suite. The state lives behind the static `s_`, so every TEST_F here
  // reads the same registries and digests.
  static void SetUpTestSuite() {
    s_ = new Shared;
    const fs::path base = s_->dir.path();
    auto layer = [&](const std::string& name, const std::vector<TarEntry>& entries) {
      write_layer(base / name, entries);
      return base / name;
    };
    // Mode 04755 includes the setuid bit, which the pull test checks survives flattening.
    TarEntry tool{"bin/tool", TarEntry::File, "#!/bin/sh\n", 04755};
    fs::path l1 = layer("l1.tgz", {{"etc/hello", TarEntry::File, "hello from layer 1"},
                                   {"etc/gone", TarEntry::File, "removed by layer 2"},
                                   tool});
    // The whiteout "etc/.wh.gone" deletes etc/gone from layer 1, so the flattened tree must not
    // contain it.
    fs::path l2 = layer("l2.tgz", {{"etc/.wh.gone", TarEntry::File, ""}, {"etc/second", TarEntry::File, "layer 2"}});
    // Only the arm64 image carries this layer. Its "wrong platform" text would show up in
    // etc/hello if the wrong index entry were chosen.
    fs::path arm = layer("arm.tgz", {{"etc/hello", TarEntry::File, "wrong platform"}});

    OciLayout layout(base / "layout");
    json amd64 = layout.add_image({l1, l2});
    json arm64 = layout.add_image({arm}, "arm64");
    layout.tag("oci", amd64);
    // The index lists arm64 first, so a pull that took the first entry instead of matching
    // linux/amd64 would produce a different tree.
    layout.tag("list", layout.add_index({{arm64, "arm64"}, {amd64, "amd64"}}));

    s_->registry = std::make_unique<LocalRegistry>(base / "storage");
    const std::string host = s_->registry->host();
    // --preserve-digests keeps the layout's manifest digest, while --format v2s2 rewrites it as a
    // Docker v2 manifest with a new digest. Each returned digest is stored so that references pin
    // what the registry actually holds; --all pushes every image the index lists.
    s_->digests["oci"] = testing::skopeo_push(layout, "oci", host + "/retort/test-oci:v1", {"--preserve-digests"});
    s_->digests["docker"] = testing::skopeo_push(layout, "oci", host + "/retort/test-docker:v1", {"--format", "v2s2"});
    s_->digests["list"] =
        testing::skopeo_push(layout, "list", host + "/retort/test-list:v1", {"--all", "--preserve-digests"});
    s_->tokens = std::make_unique<TokenService>();
    // The authenticated registry serves the same storage directory, so images pushed once to the
    // open registry can also be pulled through token auth.
    s_->auth_registry = std::make_unique<LocalRegistry>(base / "storage", s_->tokens.get());
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  // This builds host/retort/test-<kind>@<digest> against either registry. std::map::at throws for
  // a kind that was never pushed.
  static std::string reference(const std::string& kind, bool auth = false) {
    const auto& reg = auth ? s_->auth_registry : s_->registry;
    return reg->host() + "/retort/test-" + kind + "@" + s_->digests.at(kind);
  }

  // Members are destroyed in reverse order. The authenticated registry, which holds a raw pointer
  // to the token service, therefore goes before `tokens`, and the temporary directory holding
  // storage goes last.
  struct Shared {
    TempDir dir;
    std::unique_ptr<LocalRegistry> registry;
    std::unique_ptr<TokenService> tokens;
    std::unique_ptr<LocalRegistry> auth_registry;
    std::map<std::string, std::string> digests;
  };
  static Shared* s_;
};
RegistryPull::Shared* RegistryPull::s_ = nullptr;

TEST_F(RegistryPull, EveryManifestKindWithAndWithoutTokens) {
  const std::map<std::string, std::string> expected = {
      {"bin/tool", "#!/bin/sh\n"}, {"etc/hello", "hello from layer 1"}, {"etc/second", "layer 2"}};
  // Each manifest kind is pulled without and then with auth into a fresh destination. All six
  // pulls must give the same tree, with etc/gone whited out and the index's amd64 image chosen.
  for (std::string kind : {"oci", "docker", "list"}) {
    for (bool auth : {false, true}) {
      TempDir dest;
      auto [error, err] = pull(reference(kind, auth), dest.path());
      EXPECT_EQ(error, "") << kind << " auth=" << auth;
      EXPECT_EQ(files_in(dest.path()), expected) << kind << " auth=" << auth;
      // The amd64 image has two layers. The log counts them and names each by its digest.
      EXPECT_NE(err.find("[oci] 2 layer(s)\n[oci] layer 1/2: sha256:"), std::string::npos) << err;
      struct stat st;
      ASSERT_EQ(::stat((dest / "bin/tool").c_str(), &st), 0);
      // Masking with 07777 keeps the permission and special bits only, so 04755 shows that
      // bin/tool kept its setuid bit.
      EXPECT_EQ(st.st_mode & 07777, 04755u);
    }
  }
  // The token service was asked with the query values encoded.
  auto requests = s_->tokens->requests();
  ASSERT_FALSE(requests.empty());
  // The first token request comes from the first authenticated pull, which is the oci kind, so its
  // scope names retort/test-oci. ':' and '/' appear as %3A and %2F.
  EXPECT_EQ(requests[0], "/token?scope=repository%3Aretort%2Ftest-oci%3Apull&service=retort-test-registry");
}

TEST_F(RegistryPull, ResolveRootfsBuildsCachesAndRebuilds) {
  TempDir cache, tmp;
  // XDG_CACHE_HOME and TMPDIR point into temporary directories, so the cache entry and any
  // leftover extraction directory can be inspected here.
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().string());
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const std::string ref = reference("list");
  // substr(7) drops the seven-character "sha256:" prefix, so the entry is
  // <cache>/retort/rootfs/<64 hex>.ext4.
  const fs::path entry = cache / "retort/rootfs" / (s_->digests.at("list").substr(7) + ".ext4");
  Runtime& rt = testing::test_runtime();
  auto resolve = [&](const std::string& r) {
    ::testing::internal::CaptureStderr();
    auto path = rt.block_on(resolve_rootfs(r));
    return std::pair{std::move(path), ::testing::internal::GetCapturedStderr()};
  };

  auto [built, log] = resolve(ref);
  ASSERT_TRUE(built.ok()) << built.error().chain_text() << "\n" << log;
  EXPECT_EQ(*built, entry);
  EXPECT_TRUE(log.starts_with("[oci] pulling " + ref + "\n")) << log;
  EXPECT_NE(log.find("[oci] creating ext4 rootfs…\n[oci] image content: "), std::string::npos) << log;
  // The image content is tiny, so the size reported is the 768 MiB floor also seen in
  // BuildRootfsImage.
  EXPECT_NE(log.find(" MiB → ext4: 768 MiB\n"), std::string::npos) << log;
  EXPECT_TRUE(is_valid_ext4(entry));
  // debugfs reads the image file directly, so the rootfs contents are checked without mounting it.
  auto cat = run_output_blocking(Command("debugfs", {"-R", "cat /etc/hello", entry.string()}));
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "hello from layer 1");
  auto ls = run_output_blocking(Command("debugfs", {"-R", "ls -l /etc", entry.string()}));
  // The layer 2 whiteout must hold inside the built image too.
  EXPECT_EQ(ls->out.find("gone"), std::string::npos) << ls->out;
  // Only the entry is left: no temporary image, no extraction directory.
  EXPECT_EQ(fs::directory_iterator(entry.parent_path())->path(), entry);
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // Same digest under another registry name and in upper case: a cache hit.
  std::string other = "localhost:1/else@" + s_->digests.at("list").substr(0, 7);
  // Only the hex part is upper-cased, leaving "sha256:" intact. Parsing lower-cases the digest, so
  // it names the same file. The log holds only the cache-hit line, so no pull was started against
  // localhost:1.
  for (char c : s_->digests.at("list").substr(7)) other.push_back(static_cast<char>(std::toupper(c)));
  auto [hit, hit_log] = resolve(other);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit_log, "[oci] cache hit: " + entry.string() + "\n");

  // One hundred bytes of 'x' lack the ext4 signature, so the next resolve treats the entry as an
  // interrupted build and rebuilds it at the same path.
  write_file(entry, std::string(100, 'x'));
  auto [rebuilt, rebuild_log] = resolve(ref);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().chain_text();
  EXPECT_TRUE(rebuild_log.starts_with("[oci] cache entry " + entry.string() +
                                      " is not a valid ext4 (interrupted build?) — rebuilding\n[oci] pulling "))
      << rebuild_log;
  EXPECT_TRUE(is_valid_ext4(entry));

  // A failed pull leaves neither a cache entry nor an extraction directory.
  std::string missing = s_->registry->host() + "/retort/none@sha256:" + kHex;
  auto [failed, fail_log] = resolve(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().chain_text().starts_with("pull and flatten OCI image: manifest pull returned 404 Not Found: "))
      << failed.error().chain_text();
  EXPECT_FALSE(fs::exists(cache / "retort/rootfs" / (kHex + ".ext4")));
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // A malformed reference fails in parsing, before any "[oci] pulling" line is logged.
  auto [bad, bad_log] = resolve("no-digest");
  EXPECT_EQ(bad.error().chain_text(), "OCI reference must be digest-pinned (missing '@'): no-digest");
  EXPECT_EQ(bad_log, "");
}

// Manifests and blobs served by a table-driven server, to make the registry
// misbehave in ways a real one does not.
class FaultyRegistry : public ::testing::Test {
 protected:
  // The two layers have the same path and different content. A blob can therefore be swapped for a
  // valid gzip tar that only its digest tells apart.
  void SetUp() override {
    write_layer(dir_ / "layer.tgz", {{"etc/file", TarEntry::File, "content"}});
    layer_ = read_file(dir_ / "layer.tgz");
    write_layer(dir_ / "other.tgz", {{"etc/file", TarEntry::File, "tampered"}});
    other_ = read_file(dir_ / "other.tgz");
  }

  static std::string digest(const std::string& bytes) { return "sha256:" + sha256_hex(bytes); }
  // A route serving `bytes` (which need not be text) from a file.
  json served(const std::string& bytes) {
    // The file is named by the hash of its bytes, so serving the same bytes twice reuses one file.
    fs::path file = dir_ / ("served-" + sha256_hex(bytes));
    write_file(file, bytes);
    return {{"body_file", file.string()}};
  }
  // This builds a one-layer manifest. Without `size` the field is left out, which the pull must
  // accept; a given size must equal the blob's length.
  static std::string manifest(const std::string& layer_digest, std::optional<size_t> size) {
    json layer = {{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"}, {"digest", layer_digest}};
    if (size) layer["size"] = *size;
    return json{{"schemaVersion", 2}, {"layers", json::array({layer})}}.dump();
  }
  std::string manifest_path(const std::string& d) const { return "/v2/t/img/manifests/" + d; }
  std::string blob_path(const std::string& d) const { return "/v2/t/img/blobs/" + d; }
  std::string ref(const FixtureHttpServer& s, const std::string& d) const {
    return "127.0.0.1:" + std::to_string(s.port()) + "/t/img@" + d;
  }

  TempDir dir_;
  std::string layer_, other_;
};

TEST_F(FaultyRegistry, DownloadsAreVerifiedBeforeUse) {
  const std::string good = manifest(digest(layer_), layer_.size());
  const std::string no_size = manifest(digest(layer_), std::nullopt);
  const std::string wrong_size = manifest(digest(layer_), layer_.size() + 1);
  // The child is byte-identical to `good`, so digest(child) equals digest(good).
  const std::string child = good;
  // This has the same layer but a declared size of 1. Its bytes differ, so served under
  // digest(child) it fails the child's digest check.
  const std::string fake_child = manifest(digest(layer_), 1);
  // An OCI index with a single linux/amd64 entry pointing at `child`.
  const std::string list = json{{"mediaType", "application/vnd.oci.image.index.v1+json"},
                                {"manifests",
                                 {{{"digest", digest(child)}, {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}}}}}
                               .dump();
  // A Docker manifest list whose only entry is arm64, so no platform matches.
  const std::string arm_only = json{{"mediaType", "application/vnd.docker.distribution.manifest.list.v2+json"},
                                    {"manifests",
                                     {{{"digest", digest(child)},
                                       {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}}}}}
                                   .dump();
  struct Case {
    std::string name;
    std::string top;                          // the manifest served for the reference
    std::string pinned;                       // the reference's digest; empty: the digest of `top`
    std::map<std::string, std::string> more;  // other manifests by digest
    std::string blob;                         // bytes served for the layer's digest
    std::string error;
  } cases[] = {
      {"good manifest", good, "", {}, layer_, ""},
      {"layer without size", no_size, "", {}, layer_, ""},
      {"blob with other content",
       no_size,
       "",
       {},
       other_,
       "pull layer " + digest(layer_) + ": blob digest mismatch: expected " + digest(layer_) + ", got " + digest(other_)},
      {"blob of another size",
       wrong_size,
       "",
       {},
       layer_,
       fmt::format("pull layer {}: blob size mismatch: expected {} bytes, got {}", digest(layer_), layer_.size() + 1,
                   layer_.size())},
      {"manifest not matching the pinned digest",
       good + " ",
       digest(good),
       {},
       layer_,
       "OCI digest mismatch: expected " + digest(good) + ", got " + digest(good + " ")},
      {"child manifest chosen from a list", list, "", {{digest(child), child}}, layer_, ""},
      {"child manifest not matching the list's digest",
       list,
       "",
       {{digest(child), fake_child}},
       layer_,
       "child manifest digest mismatch: expected " + digest(child) + ", got " + digest(fake_child)},
      {"no amd64 entry", arm_only, "", {}, layer_, "no linux/amd64 manifest in manifest list"},
      // The reference named, and what to do: a final '*' matches the rest.
      {"missing manifest", "", digest("absent"), {}, layer_,
       "manifest pull returned 404 Not Found: not found; the registry 127.0.0.1:*"},
  };
  // One server serves all cases, with routes set again for each case.
  FixtureHttpServer server;
  for (const auto& c : cases) {
    // Most cases pin the hash of the served manifest. The mismatch case pins digest(good) while
    // serving good plus a space. The missing case pins digest("absent") with no manifest route,
    // which gives 404.
    std::string pinned = c.pinned.empty() ? digest(c.top) : c.pinned;
    json routes = json::object();
    if (!c.top.empty()) routes[manifest_path(pinned)] = {{"body", c.top}};
    for (const auto& [d, body] : c.more) routes[manifest_path(d)] = {{"body", body}};
    // The layer's blob route is always present; `blob` decides whether it serves the right bytes.
    routes[blob_path(digest(layer_))] = served(c.blob);
    server.set_routes(routes);
    TempDir dest;
    auto [error, err] = pull(ref(server, pinned), dest.path());
    // A trailing '*' turns the expectation into a prefix match, because the rest of the error
    // carries the server's port. The hint naming t/img@<pin> is then checked on its own.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << "\n" << error;
      EXPECT_NE(error.find("has no image t/img@" + pinned + ": check the reference, or push the image there"),
                std::string::npos)
          << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    // A failed case must leave the destination empty, so every verification failure has to surface
    // before anything is unpacked into it.
    auto expected = c.error.empty() ? std::map<std::string, std::string>{{"etc/file", "content"}}
                                    : std::map<std::string, std::string>{};
    EXPECT_EQ(files_in(dest.path()), expected) << c.name;
  }
}

TEST_F(FaultyRegistry, TokensStayWithTheRegistryThatAskedForThem) {
  const std::string good = manifest(digest(layer_), layer_.size());
  // A second server stands in for a blob host on another origin. It answers /blob with the layer
  // and records what it was sent.
  FixtureHttpServer elsewhere(json{{"/blob", served(layer_)}});
  FixtureHttpServer server;
  // The realm already carries a query, and the service holds a space and '&'. The token URL must
  // therefore append parameters with '&' and encode them. The challenge's own scope is ignored in
  // favour of repository:t/img:pull.
  const std::string challenge =
      fmt::format(R"(Bearer realm="{}",service="svc &x",scope="ignored")", server.url("/token?a=1"));
  // Answers a request without "Authorization: Bearer tok" with the challenge.
  const json denied = {
      {"expect", "Bearer tok"}, {"status", 401}, {"headers", {{"WWW-Authenticate", challenge}}}, {"body", "denied"}};
  // The token reply holds both access_token and token. The routes accept only "Bearer tok", so the
  // pull succeeds only if it sends the `token` field.
  json routes = {
      {"/token", {{"body", R"({"access_token":"other","token":"tok"})"}}},
      {manifest_path(digest(good)), {{"body", good}, {"auth", denied}}},
      // The blob lives on another host, which must never see the token.
      {blob_path(digest(layer_)),
       {{"status", 307},
        {"headers", {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/blob"}}},
        {"auth", denied}}},
  };
  server.set_routes(routes);
  TempDir dest;
  auto [error, err] = pull(ref(server, digest(good)), dest.path());
  EXPECT_EQ(error, "");
  EXPECT_EQ(files_in(dest.path()), (std::map<std::string, std::string>{{"etc/file", "content"}}));

  auto seen = server.requests();
  // There are four requests in order: the unauthenticated manifest request that draws the 401, the
  // token request, the manifest retried with the token, and the blob request with the token, which
  // is redirected.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
  EXPECT_EQ(seen[1]["path"], "/token?a=1&scope=repository%3At%2Fimg%3Apull&service=svc%20%26x");
  EXPECT_FALSE(seen[1]["headers"].contains("authorization"));
  EXPECT_EQ(seen[1]["headers"]["user-agent"], "retort-core/0.1");
  EXPECT_EQ(seen[2]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(seen[2]["headers"]["accept"],
            "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json, "
            "application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.index.v1+json");
  EXPECT_EQ(seen[3]["headers"]["authorization"], "Bearer tok");
  // The redirect goes to localhost on another port, a different host from 127.0.0.1. The single
  // request sent there must carry no Authorization header.
  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0]["headers"].contains("authorization")) << away[0].dump();
}

TEST_F(FaultyRegistry, TokenFlowFailures) {
  const std::string good = manifest(digest(layer_), layer_.size());
  FixtureHttpServer server;
  // A 401 carrying the given challenge and the body "denied".
  auto challenge_route = [&](const std::string& challenge) {
    return json{{"status", 401}, {"headers", {{"WWW-Authenticate", challenge}}}, {"body", "denied"}};
  };
  const std::string realm = server.url("/token");
  struct Case {
    std::string name;
    json manifest_route;
    json token_route;
    std::string error;
    size_t requests;
  } cases[] = {
      {"401 again after the token",
       challenge_route(fmt::format(R"(Bearer realm="{}")", realm)),
       {{"body", R"({"token":""})"}},
       "manifest pull returned 401 Unauthorized: denied",
       3},
      {"401 without a challenge", {{"status", 401}, {"body", "who?"}}, {}, "manifest pull returned 401 Unauthorized: who?", 1},
      {"realm that is not a web URL",
       challenge_route(R"(Bearer realm="file:///etc/passwd")"),
       {},
       "obtain Bearer token from manifest www-authenticate challenge: token realm is not an http or https URL: "
       "file:///etc/passwd",
       1},
      {"token endpoint refuses",
       challenge_route(fmt::format(R"(Bearer realm="{}")", realm)),
       {{"status", 403}},
       "obtain Bearer token from manifest www-authenticate challenge: token endpoint returned 403 Forbidden",
       2},
      {"token answer without a token",
       challenge_route(fmt::format(R"(Bearer realm="{}")", realm)),
       {{"body", R"({"token":5})"}},
       "obtain Bearer token from manifest www-authenticate challenge: no token in response",
       2},
  };
  for (const auto& c : cases) {
    json routes = {{manifest_path(digest(good)), c.manifest_route}};
    // Cases without a token route leave /token unrouted.
    if (!c.token_route.empty()) routes["/token"] = c.token_route;
    server.set_routes(routes);
    // The server's log accumulates over the cases, so each case counts from its size before the
    // pull.
    size_t before = server.requests().size();
    TempDir dest;
    auto [error, err] = pull(ref(server, digest(good)), dest.path());
    EXPECT_EQ(error, c.error) << c.name;
    // None of these failures writes to standard error; each only returns its error chain.
    EXPECT_EQ(err, "") << c.name;
    // The challenge is answered once: never a second token request.
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.name;
  }
}

// `build_rootfs_image` with stand-ins for `du` and `mkfs.ext4` first on PATH:
// the size given to mkfs.ext4 follows what du reported, the image reaches it as
// its descriptor 3, and a failing mkfs.ext4 leaves no image behind.
TEST(BuildRootfsImage, SizeFromDuAndMkfsFailure) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "tree");
  write_file(dir / "bin/du", "#!/bin/sh\ncat \"$DU_OUTPUT\"\nexit 1\n", 0755);
  write_file(dir / "bin/mkfs.ext4",
             "#!/bin/sh\necho \"$@\" > \"$MKFS_ARGS\"\n: > \"$6\"\nexit \"$MKFS_EXIT\"\n",
             0755);
  // Prepending bin to PATH makes these scripts the ones that run.
  ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  ScopedEnv du_output("DU_OUTPUT", (dir / "du.out").string());
  ScopedEnv mkfs_args("MKFS_ARGS", (dir / "mkfs.args").string());
  const fs::path entry = dir / "cache" / (kHex + ".ext4");
  fs::create_directories(entry.parent_path());
  // `du_out` is what du prints, and `size` is the expected last argument of mkfs.ext4. The pairs
  // fit content×3/2+256 MiB with a floor of 768: 342 gives 513+256 = 769, 1000 gives 1756, and 100
  // or 7 fall to 768. Empty, non-numeric and out-of-range output fall back to 1024M. A leading
  // '+', surrounding whitespace and a trailing path are accepted.
  struct Case {
    std::string du_out;
    std::string size;
  } cases[] = {
      {"100\t/x\n", "768M"}, {"+342 /x", "769M"}, {"1000", "1756M"}, {"", "1024M"},
      {"abc 12", "1024M"},   {"4294967296", "1024M"}, {"  7\n", "768M"},
  };
  Runtime& rt = testing::test_runtime();
  for (const auto& c : cases) {
    write_file(dir / "du.out", c.du_out);
    // MKFS_EXIT is set inside each iteration, so every case runs with a mkfs.ext4 that succeeds.
    ScopedEnv exit_code("MKFS_EXIT", "0");
    ::testing::internal::CaptureStderr();
    auto r = rt.block_on(build_rootfs_image(dir / "tree", entry));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(read_file(dir / "mkfs.args"),
              "-F -d " + (dir / "tree").string() + " -b 4096 /proc/self/fd/3 " + c.size + "\n")
        << c.du_out;
    // The log gives the same size in MiB, without the trailing 'M'.
    EXPECT_NE(err.find(" MiB → ext4: " + c.size.substr(0, c.size.size() - 1) + " MiB"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(entry));
    for (const auto& e : fs::directory_iterator(entry.parent_path())) {
      // A name containing ".tmp." would be a build file left beside the entry.
      EXPECT_EQ(e.path().filename().native().find(".tmp."), std::string::npos) << e.path();  // no temporary left
    }
  }

  // The entry is removed first, so an empty directory after the failure shows both that no entry
  // was made and that no temporary remains.
  fs::remove(entry);
  ScopedEnv exit_code("MKFS_EXIT", "1");
  ::testing::internal::CaptureStderr();
  auto r = rt.block_on(build_rootfs_image(dir / "tree", entry));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "mkfs.ext4 failed for " + entry.string());
  EXPECT_TRUE(fs::is_empty(entry.parent_path()));
}

// Only bytes 1080 and 1081 are set. The check passes with both present and fails for a 1081-byte
// file lacking the second byte, for a changed second byte, for a missing path and for a directory.
TEST(BuildRootfsImage, Ext4Signature) {
  TempDir dir;
  std::string image(2048, '\0');
  image[1080] = '\x53';
  image[1081] = '\xef';
  write_file(dir / "good", image);
  write_file(dir / "short", image.substr(0, 1081));
  image[1081] = 0;
  write_file(dir / "bad", image);
  EXPECT_TRUE(is_valid_ext4(dir / "good"));
  EXPECT_FALSE(is_valid_ext4(dir / "short"));
  EXPECT_FALSE(is_valid_ext4(dir / "bad"));
  EXPECT_FALSE(is_valid_ext4(dir / "missing"));
  EXPECT_FALSE(is_valid_ext4(dir.path()));
}

}  // namespace
}  // namespace retort
