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
#include "core/paths.hpp"
#include "core/target_user.hpp"
#include "core/user_dirs.hpp"
#include "images/http_client.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// Hashes a whole open file, reading it in pieces.
Result<std::string> hash_fd(int fd) {
  Sha256 hash;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return hash.finish_hex();
}

// What the cache holds under the kernel's name: nothing (or nothing readable),
// or a file and its digest.
struct CachedKernel {
  UniqueFd dir;
  std::optional<std::string> digest;
};

// Hashes the cached kernel `name` in `cache_dir`. Run with the user's ids: the
// file is opened through the cache directory's descriptor, never through a
// link, and must belong to the user or root.
Result<CachedKernel> hash_cached_kernel(const fs::path& cache_dir, const std::string& name) {
  CachedKernel cached;
  auto dir = open_user_dir(cache_dir);
  if (!dir) return cached;
  cached.dir = std::move(*dir);
  struct stat st;
  if (::fstatat(cached.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return cached;
  UniqueFd fd(::openat(cached.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (const auto& user = acting_user(); user && st.st_uid != user->ids.uid && st.st_uid != 0)
    return fail(fmt::format("the file belongs to uid {}", st.st_uid));
  auto digest = hash_fd(fd.get());
  if (!digest) return fail(std::move(digest).error());
  cached.digest = std::move(*digest);
  return cached;
}

// The download's destination: created on the first byte of a successful body (so
// a refused request leaves no file behind) and hashed as it is written.
class KernelDownload {
 public:
  KernelDownload(int dir, fs::path dir_path, std::string name)
      : dir_(dir), name_(std::move(name)), path_(std::move(dir_path) / name_) {}
  ~KernelDownload() {
    if (created_ && !kept_) ::unlinkat(dir_, name_.c_str(), 0);
  }

  Result<void> write(std::string_view chunk) {
    if (!fd_) {
      // A new file of its own: never an entry someone placed there, never through a link.
      auto created = create_file_at(dir_, name_, 0666);
      if (!created) return fail(std::move(created).error());
      fd_ = std::move(*created);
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

  const std::string& name() const { return name_; }
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  int dir_;
  std::string name_;
  fs::path path_;
  UniqueFd fd_;
  Sha256 hash_;
  bool created_ = false;
  bool kept_ = false;
};

// Downloads `url` into a new temporary file in the cache directory `dir`, checks
// its digest and renames it to `kernel_path` within that directory. Blocking;
// run with the user's ids.
Result<void> download_kernel(const std::string& url, int dir, const fs::path& cache_dir, const fs::path& kernel_path,
                             const std::string& expected, const std::string& version) {
  auto client = HttpClient::create();
  if (!client) return fail(std::move(client).error().context(fmt::format("download kernel from {}", url)));
  KernelDownload download(dir, cache_dir, temp_path_beside(fmt::format("vmlinux-{}", version)).native());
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
  const std::string kernel_name = kernel_path.filename().native();
  if (::renameat(dir, download.name().c_str(), dir, kernel_name.c_str()) != 0)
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

  // The cache is in the user's home: everything done in it is done with the
  // user's ids, through the cache directory's descriptor.
  const std::string kernel_name = kernel_path.filename().native();
  auto cached = co_await spawn_blocking([&] { return as_acting_user([&] { return hash_cached_kernel(cache_dir, kernel_name); }); });
  if (!cached)
    co_return fail(std::move(cached).error()
                       .context(fmt::format("read {}", path_text(kernel_path)))
                       .context(fmt::format("hash cached kernel at {}", path_text(kernel_path))));
  if (cached->digest) {
    if (*cached->digest == expected) co_return kernel_path;
    print_stderr_line(fmt::format(
        "[kernel] cached file at {} has wrong SHA-256 (expected {}, got {}) — removing and re-downloading",
        path_text(kernel_path), expected, *cached->digest));
    int dir = cached->dir.get();
    auto removed = as_acting_user([&]() -> Result<void> {
      if (::unlinkat(dir, kernel_name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_os_error());
      return {};
    });
    if (!removed)
      co_return fail(std::move(removed).error().context(fmt::format("remove corrupt cache file {}", path_text(kernel_path))));
  }

  auto dir = as_acting_user([&] { return open_user_dir(cache_dir, DirSteps{.create = true}); });
  if (!dir) co_return fail(std::move(dir).error().context(fmt::format("create kernel cache dir {}", path_text(cache_dir))));

  print_stderr_line(fmt::format("[kernel] downloading vmlinux-{} from {}", version, url));
  const int dir_fd = dir->get();
  // More than file work (the network): on a thread of its own that takes all of
  // the user's ids, not on the acting user's file thread, which keeps root's
  // other capabilities.
  const auto& user = acting_user();
  std::optional<UserIds> downloader = user ? std::optional<UserIds>(user->ids) : std::nullopt;
  auto done = co_await spawn_blocking([&] {
    return run_with_user_ids(downloader, [&] { return download_kernel(url, dir_fd, cache_dir, kernel_path, expected, version); });
  });
  if (!done) co_return fail(std::move(done).error());
  co_return kernel_path;
}

}  // namespace retort
