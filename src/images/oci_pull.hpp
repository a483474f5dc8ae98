// Pulling a digest-pinned OCI image from its registry and flattening its layers
// into a directory.
//
// `parse_image_ref` parses a reference ("registry/repository@sha256:<hex>");
// `pull_and_flatten` speaks the OCI distribution API v2 (Bearer-token
// challenges, manifest lists) and applies the image's layers in order.
//
// Everything downloaded is verified before use: the top-level manifest against
// the pinned digest, a manifest chosen from a list against the digest the list
// gives, and every layer blob against its descriptor's digest and size. Blobs
// stream to an unnamed temporary file, so memory stays bounded whatever the size
// of a layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace retort {

// How a pinned digest begins.
inline constexpr std::string_view kSha256Prefix = "sha256:";

// The registry of references that name none.
inline constexpr std::string_view DEFAULT_REGISTRY = "registry-1.docker.io";

struct ImageRef {
  std::string registry;    // host with optional ":port", as written
  std::string repository;  // path between the registry and the '@', as written
  std::string digest;      // "sha256:" and 64 lower-case hexadecimal digits
};

// Splits a digest-pinned reference. Hexadecimal digits written in upper case are
// kept in lower case, so the digest check and the cache name agree.
Result<ImageRef> parse_image_ref(std::string_view reference);

// "http" for "localhost" and "127.0.0.1" (with any port), "https" otherwise.
std::string registry_scheme(std::string_view registry);

struct BearerChallenge {
  std::string realm;
  std::string service;  // empty when the challenge names none
};

// The value of the quoted parameter `key` in a WWW-Authenticate header.
Result<std::string> www_authenticate_param(std::string_view header, std::string_view key);
// The realm (required) and service (optional) of a WWW-Authenticate header.
Result<BearerChallenge> parse_www_authenticate(std::string_view header);

// The body of an accepted manifest response, and its computed digest
// ("sha256:<hex>"); fails when the body is not valid UTF-8.
struct ManifestBody {
  std::string text;
  std::string digest;
};
Result<ManifestBody> read_manifest(std::string body);

// Pulls the image `ref` names and applies its layers, in manifest order, onto the
// existing directory `dest`. Runs its network and file work on a blocking thread;
// layers applied before a failure stay in `dest`.
awaitable<Result<void>> pull_and_flatten(const ImageRef& ref, const std::filesystem::path& dest);

}  // namespace retort
