#include "images/kernel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/dirs.hpp"
#include "base/std_streams.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "images/http_client.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// Hashes a whole file, reading it in pieces.
Result<std::string> hash_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  Sha256 hash;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return hash.finish_hex();
}

// The download's destination: created on the first byte of a successful body (so
// a refused request leaves no file behind) and hashed as it is written.
class KernelDownload {
 public:
  explicit KernelDownload(fs::path path) : path_(std::move(path)) {}
  ~KernelDownload() {
    if (created_ && !kept_) ::unlink(path_.c_str());
  }

  Result<void> write(std::string_view chunk) {
    if (!fd_) {
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!fd_) return fail(last_os_error());
      created_ = true;
    }
    hash_.update(chunk);
    return write_all(fd_.get(), chunk);
  }

  // Makes sure the file exists and has reached the disk; gives the digest.
  Result<std::string> finish() {
    if (auto r = write({}); !r) return fail(std::move(r).error());
    if (::fsync(fd_.get()) != 0) return fail(last_os_error());
    fd_.reset();
    return hash_.finish_hex();
  }

  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  UniqueFd fd_;
  Sha256 hash_;
  bool created_ = false;
  bool kept_ = false;
};

// Downloads `url` into a new temporary file beside `kernel_path`, checks its
// digest and renames it into place. Blocking.
Result<void> download_kernel(const std::string& url, const fs::path& kernel_path, const std::string& expected) {
  auto client = HttpClient::create();
  if (!client) return fail(std::move(client), fmt::format("download kernel from {}", url));
  KernelDownload download(temp_path_beside(kernel_path));
  auto response = client->get(HttpRequest{url, {}, std::nullopt},
                              [&](std::string_view chunk) { return download.write(chunk); });
  if (!response) {
    HttpFailure& f = response.error();
    switch (f.stage) {
      case HttpFailure::Stage::Request:
        return fail(std::move(f.error).context(fmt::format("download kernel from {}", url)));
      case HttpFailure::Stage::Body:
        return fail(std::move(f.error).context(fmt::format("read kernel body from {}", url)));
      case HttpFailure::Stage::Sink:
        return fail(std::move(f.error).context(fmt::format("write temp kernel to {}", path_text(download.path()))));
    }
  }
  if (!response->success())
    return fail(fmt::format("kernel download from {} returned HTTP {}", url, http_status_text(response->status)));
  auto got = download.finish();
  if (!got) return fail(std::move(got), fmt::format("write temp kernel to {}", path_text(download.path())));
  if (*got != expected)
    return fail(fmt::format("kernel SHA-256 mismatch on download from {}: expected {}, got {}", url, expected, *got));
  if (::rename(download.path().c_str(), kernel_path.c_str()) != 0)
    return fail(last_os_error(
        fmt::format("rename {} -> {}", path_text(download.path()), path_text(kernel_path))));
  download.keep();
  return {};
}

}  // namespace

fs::path kernel_cache_dir() { return cache_dir() / "retort" / "kernel"; }

awaitable<Result<fs::path>> ensure_kernel() {
  co_return co_await acquire_kernel(env_text("RETORT_KERNEL"), kernel_cache_dir(), std::string(KERNEL_URL),
                                    std::string(KERNEL_SHA256), std::string(KERNEL_VERSION));
}

awaitable<Result<fs::path>> acquire_kernel(std::optional<std::string> override_path, fs::path cache_dir,
                                           std::string url, std::string expected_sha256, std::string version) {
  if (override_path && !override_path->empty()) co_return fs::path(*override_path);
  const std::string expected = ascii_lower(expected_sha256);
  const fs::path kernel_path = cache_dir / fmt::format("vmlinux-{}", version);

  struct stat st;
  if (::stat(kernel_path.c_str(), &st) == 0) {
    auto got = co_await spawn_blocking([&] { return hash_file(kernel_path); });
    if (!got)
      co_return fail(std::move(got).error()
                         .context(fmt::format("read {}", path_text(kernel_path)))
                         .context(fmt::format("hash cached kernel at {}", path_text(kernel_path))));
    if (*got == expected) co_return kernel_path;
    print_stderr_line(fmt::format(
        "[kernel] cached file at {} has wrong SHA-256 (expected {}, got {}) — removing and re-downloading",
        path_text(kernel_path), expected, *got));
    if (::unlink(kernel_path.c_str()) != 0 && errno != ENOENT)
      co_return fail(last_os_error(fmt::format("remove corrupt cache file {}", path_text(kernel_path))));
  }

  if (auto made = create_dirs(cache_dir); !made)
    co_return fail(std::move(made), fmt::format("create kernel cache dir {}", path_text(cache_dir)));

  print_stderr_line(fmt::format("[kernel] downloading vmlinux-{} from {}", version, url));
  auto done = co_await spawn_blocking(
      [&] { return download_kernel(url, kernel_path, expected); });
  if (!done) co_return fail(std::move(done).error());
  co_return kernel_path;
}

}  // namespace retort
