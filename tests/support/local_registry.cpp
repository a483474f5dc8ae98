/*
 * Starts the test's servers and builds OCI images on disk. TokenService makes a self-signed key
 * and certificate with openssl and runs a Python token server that appends each request to a log
 * file. LocalRegistry writes a docker-registry config, pointing its token auth at a TokenService's
 * realm, issuer and certificate when one is given, and starts it. OciLayout writes
 * content-addressed blobs and keeps index.json current, and skopeo_push copies one tagged image of
 * a layout into a registry.
 */
#include "local_registry.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/digest.hpp"

namespace retort::testing {

namespace fs = std::filesystem;

namespace {

// Both a failure to start the command and a non-success exit become std::runtime_error; the latter
// carries the status text, then stderr, then stdout.
void run_checked(Command cmd) {
  auto out = run_output_blocking(cmd);
  if (!out) throw std::runtime_error(cmd.program + ": " + out.error().chain_text());
  if (!out->status.success())
    throw std::runtime_error(cmd.program + " failed (" + out->status.to_string() + "): " + out->err + out->out);
}

}  // namespace

// Members initialise in declaration order, so dir_ exists before cert_ is built from it.
TokenService::TokenService() : cert_(dir_ / "cert.pem") {
  run_checked(Command("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir_ / "key.pem").string(),
                                  "-out", cert_.string(), "-days", "2", "-subj", "/CN=retort-test-token"}));
  // The log is created empty before the server starts, so requests() can open it even before any
  // request arrives.
  write_file(dir_ / "requests.log", "");
  // The server is given the key, certificate, issuer and log path; the helper hands back the
  // running process and the port it serves on.
  auto [process, port] = start_port_printing_server(
      Command(python_program(), {(support_dir() / "token_server.py").string(), (dir_ / "key.pem").string(), cert_.string(),
                          kIssuer, (dir_ / "requests.log").string()}));
  process_ = std::move(process);
  port_ = port;
}

std::string TokenService::realm() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

// Blank lines are dropped; every other line is one request, in the order the file holds them.
std::vector<std::string> TokenService::requests() const {
  std::vector<std::string> out;
  std::ifstream f(dir_ / "requests.log");
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

LocalRegistry::LocalRegistry(const fs::path& storage, const TokenService* auth, const std::string& service) {
  // The port is chosen first because the config's http.addr must name it.
  port_ = free_port();
  std::string config = "version: 0.1\n"
                       "log:\n  level: error\n  accesslog:\n    disabled: true\n"
                       "storage:\n  filesystem:\n    rootdirectory: " + storage.string() + "\n"
                       "  maintenance:\n    uploadpurging:\n      enabled: false\n"
                       "http:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n";
  // With auth, the registry demands Bearer tokens from the service's realm and checks their issuer
  // against kIssuer and their signature against the service's certificate.
  if (auth) {
    config += "auth:\n  token:\n    realm: " + auth->realm() + "\n    service: " + service +
              "\n    issuer: " + TokenService::kIssuer + "\n    rootcertbundle: " + auth->cert().string() + "\n";
  }
  write_file(dir_ / "config.yml", config);
  Command cmd("docker-registry", {"serve", (dir_ / "config.yml").string()});
  cmd.in = Stdio::Null;
  cmd.out = Stdio::Null;
  cmd.err = Stdio::Null;
  auto child = spawn_process(as_server(cmd));
  if (!child) throw std::runtime_error("start docker-registry: " + child.error().chain_text());
  process_ = ServerProcess(std::move(*child));
  wait_for_port(port_);
}

OciLayout::OciLayout(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_ / "blobs" / "sha256");
  write_file(dir_ / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  index_ = {{"schemaVersion", 2}, {"manifests", nlohmann::json::array()}};
}

nlohmann::json OciLayout::add_blob(const std::string& bytes, const std::string& media_type) {
  // Blobs are named by the sha256 of their bytes, so adding the same bytes twice rewrites the same
  // file and returns an equal descriptor.
  std::string hex = sha256_hex(bytes);
  write_file(dir_ / "blobs" / "sha256" / hex, bytes);
  return {{"mediaType", media_type}, {"digest", "sha256:" + hex}, {"size", bytes.size()}};
}

nlohmann::json OciLayout::add_image(const std::vector<fs::path>& layers, const std::string& arch) {
  nlohmann::json layer_descriptors = nlohmann::json::array();
  nlohmann::json diff_ids = nlohmann::json::array();
  for (const auto& layer : layers) {
    // The layer is stored as its gzip bytes, so the descriptor's digest is of the compressed file,
    // unlike the diff_id computed next.
    layer_descriptors.push_back(add_blob(read_file(layer), "application/vnd.oci.image.layer.v1.tar+gzip"));
    // The config names each layer by the digest of its uncompressed tar.
    auto gunzip = run_output_blocking(Command("gzip", {"-dc", layer.string()}));
    if (!gunzip || !gunzip->status.success()) throw std::runtime_error("gzip -dc " + layer.string());
    diff_ids.push_back("sha256:" + sha256_hex(gunzip->out));
  }
  nlohmann::json config = {{"architecture", arch},
                           {"os", "linux"},
                           {"config", nlohmann::json::object()},
                           {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  nlohmann::json manifest = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config", add_blob(config.dump(), "application/vnd.oci.image.config.v1+json")},
      {"layers", layer_descriptors},
  };
  // The config blob is written before the manifest that names it; the descriptor returned is the
  // manifest's, for tag() or add_index() to use.
  return add_blob(manifest.dump(), "application/vnd.oci.image.manifest.v1+json");
}

nlohmann::json OciLayout::add_index(const std::vector<std::pair<nlohmann::json, std::string>>& manifests_by_arch) {
  nlohmann::json manifests = nlohmann::json::array();
  for (const auto& [descriptor, arch] : manifests_by_arch) {
    nlohmann::json d = descriptor;
    // Each descriptor is copied, leaving the caller's untouched, and gets platform linux/arch.
    d["platform"] = {{"os", "linux"}, {"architecture", arch}};
    manifests.push_back(d);
  }
  nlohmann::json index = {{"schemaVersion", 2},
                          {"mediaType", "application/vnd.oci.image.index.v1+json"},
                          {"manifests", manifests}};
  return add_blob(index.dump(), "application/vnd.oci.image.index.v1+json");
}

void OciLayout::tag(const std::string& tag, const nlohmann::json& descriptor) {
  nlohmann::json d = descriptor;
  d["annotations"] = {{"org.opencontainers.image.ref.name", tag}};
  // Each call appends an entry and rewrites the whole index.json, so tagging one name twice leaves
  // two entries.
  index_["manifests"].push_back(d);
  write_file(dir_ / "index.json", index_.dump());
}

std::string skopeo_push(const OciLayout& layout, const std::string& tag, const std::string& dest,
                        const std::vector<std::string>& extra_args) {
  TempDir work;
  Command cmd("skopeo", {"--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "--digestfile",
                         (work / "digest").string()});
  for (const auto& a : extra_args) cmd.arg(a);
  cmd.arg("oci:" + layout.dir().string() + ":" + tag).arg("docker://" + dest);
  // skopeo keeps its scratch files in TMPDIR; keep them inside this scope.
  cmd.set_env("TMPDIR", work.path().string());
  run_checked(cmd);
  // skopeo wrote the pushed manifest's digest to the --digestfile; it is read before work is
  // removed at the end of this scope.
  return read_file(work / "digest");
}

}  // namespace retort::testing
