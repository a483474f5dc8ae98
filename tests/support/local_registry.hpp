// A real OCI registry for tests: Debian's `docker-registry` on 127.0.0.1 with its
// storage in a given directory, optionally behind Bearer-token auth served by a
// token service of the test's own; OCI image layouts built on disk and pushed
// into it with `skopeo`.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture_http.hpp"
#include "test_paths.hpp"

namespace retort::testing {

// Issues RS256 tokens signed by a key and certificate made with `openssl`.
class TokenService {
 public:
  TokenService();
  std::string realm() const;
  const std::filesystem::path& cert() const { return cert_; }
  static constexpr const char* kIssuer = "retort-test-issuer";
  // The raw request paths (with their query strings) received so far.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::filesystem::path cert_;
  ServerProcess process_;
  int port_ = 0;
};

class LocalRegistry {
 public:
  // Serves the registry storage in `storage`; with `auth`, every request needs a
  // token from that service for the service name `service`.
  explicit LocalRegistry(const std::filesystem::path& storage, const TokenService* auth = nullptr,
                         const std::string& service = "retort-test-registry");
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
};

// An OCI image layout directory under construction.
class OciLayout {
 public:
  explicit OciLayout(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }
  // Stores `bytes` as a blob; returns its descriptor {mediaType, digest, size}.
  nlohmann::json add_blob(const std::string& bytes, const std::string& media_type);
  // An image manifest over the layer archives (gzip tar files), for linux/`arch`.
  nlohmann::json add_image(const std::vector<std::filesystem::path>& layers, const std::string& arch = "amd64");
  // An image index over manifest descriptors, each given its platform.
  nlohmann::json add_index(const std::vector<std::pair<nlohmann::json, std::string>>& manifests_by_arch);
  // Names `descriptor` `tag` in the layout's index.json.
  void tag(const std::string& tag, const nlohmann::json& descriptor);

 private:
  std::filesystem::path dir_;
  nlohmann::json index_;
};

// `skopeo copy` of `layout`:`tag` to docker://`dest` (registry/repository:tag)
// over plain HTTP; returns the digest of the manifest the registry now holds.
std::string skopeo_push(const OciLayout& layout, const std::string& tag, const std::string& dest,
                        const std::vector<std::string>& extra_args = {});

}  // namespace retort::testing
