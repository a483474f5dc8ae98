#include "images/oci_layer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "base/shared_library.hpp"
#include "base/unique_fd.hpp"

namespace retort {
namespace {

#define RETORT_ARCHIVE_FUNCTIONS(X) \
  X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_hardlink_utf8) \
  X(archive_entry_mtime) X(archive_entry_mtime_is_set) X(archive_entry_mtime_nsec) \
  X(archive_entry_pathname) X(archive_entry_pathname_utf8) X(archive_entry_perm) \
  X(archive_entry_rdev) X(archive_entry_size) X(archive_entry_size_is_set) \
  X(archive_entry_symlink) X(archive_entry_symlink_utf8) X(archive_error_string) \
  X(archive_filter_code) X(archive_read_data_block) X(archive_read_free) \
  X(archive_read_new) X(archive_read_next_header) X(archive_read_open_fd) \
  X(archive_read_set_format) X(archive_read_support_filter_gzip)

// libarchive pulls in ICU, libxml2 and a dozen compression libraries: only
// unpacking a guest image needs it, so it is opened then.
RETORT_LIBRARY_TABLE(ArchiveApi, "libarchive.so.13", RETORT_ARCHIVE_FUNCTIONS)

// Loaded once; every later call sees the same outcome.
const Result<ArchiveApi>& libarchive_api() {
  static const Result<ArchiveApi> api = ArchiveApi::load();
  return api;
}

// Only valid once `libarchive_api()` has succeeded, which reading any layer implies.
const ArchiveApi& libarchive() { return *libarchive_api(); }

constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
constexpr std::string_view kWhiteoutPrefix = ".wh.";

// An entry path as components beneath the root: leading "/" and "." dropped.
struct EntryPath {
  std::vector<std::string> parts;
  bool climbs = false;  // holds a ".." component

  static EntryPath parse(std::string_view raw) {
    EntryPath p;
    size_t pos = 0;
    while (pos <= raw.size()) {
      size_t slash = raw.find('/', pos);
      std::string_view part = raw.substr(pos, slash == std::string_view::npos ? raw.size() - pos : slash - pos);
      if (part == "..") p.climbs = true;
      if (!part.empty() && part != ".") p.parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    return p;
  }
  // The first `n` components joined by "/", or "." for none.
  std::string prefix(size_t n) const {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i) out += '/';
      out += parts[i];
    }
    return out.empty() ? "." : out;
  }
  std::string text() const { return prefix(parts.size()); }
};

// Opens `rel` beneath `root_fd`: no ".." above it, no absolute or escaping
// symbolic link, no magic link, at any step.
UniqueFd open_beneath(int root_fd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return UniqueFd(static_cast<int>(fd));
}

Error beneath_error(int err, const std::string& rel) {
  if (err == EXDEV) return Error(fmt::format("{} leads out of the destination directory", utf8_lossy(rel)));
  return os_error(err, fmt::format("open {}", utf8_lossy(rel)));
}

// Opens the directory holding the first `n` components of `path`, creating the
// missing ones; each step is resolved from the root again, so a symbolic link
// may move within the root but never out of it.
Result<UniqueFd> make_parent(int root_fd, const EntryPath& path, size_t n) {
  UniqueFd dir = open_beneath(root_fd, ".", O_DIRECTORY | O_RDONLY);
  if (!dir) return fail(last_os_error("open destination"));
  for (size_t i = 1; i <= n; ++i) {
    std::string rel = path.prefix(i);
    UniqueFd next = open_beneath(root_fd, rel, O_DIRECTORY | O_RDONLY);
    if (!next && errno == ENOENT) {
      if (::mkdirat(dir.get(), path.parts[i - 1].c_str(), 0777) != 0 && errno != EEXIST)
        return fail(last_os_error(fmt::format("create directory {}", utf8_lossy(rel))));
      next = open_beneath(root_fd, rel, O_DIRECTORY | O_RDONLY);
    }
    if (!next) return fail(beneath_error(errno, rel));
    dir = std::move(next);
  }
  return dir;
}

Result<void> remove_at(int dir_fd, const char* name);

// Removes every entry of the open directory `fd`, which itself stays.
Result<void> empty_directory(int fd, bool ignore_removal_failures) {
  UniqueFd listing(::dup(fd));
  if (!listing) return fail(last_os_error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing.get()), ::closedir);
  if (!dir) return fail(last_os_error());
  (void)listing.release();
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno) return fail(last_os_error());
      return {};
    }
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    auto r = remove_at(fd, d->d_name);
    if (!r && !ignore_removal_failures) return r;
  }
}

// Removes `name` in `dir_fd`: a directory with all it holds, anything else
// (a symbolic link included) by itself. A missing name is no failure.
Result<void> remove_at(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(dir_fd, name, O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (!sub) return fail(last_os_error());
    // It goes away anyway; an earlier layer may have made it read-only.
    ::fchmod(sub.get(), 0700);
    if (auto r = empty_directory(sub.get(), false); !r) return r;
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return fail(last_os_error());
    return {};
  }
  if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return fail(last_os_error());
  return {};
}

struct DirectoryStamp {
  std::string rel;
  mode_t mode;
  timespec times[2];
};

timespec entry_mtime(archive_entry* e) {
  if (!libarchive().archive_entry_mtime_is_set(e)) return timespec{0, UTIME_OMIT};
  return timespec{libarchive().archive_entry_mtime(e), libarchive().archive_entry_mtime_nsec(e)};
}

// Copies the entry's data into `fd`, holes included.
Result<void> copy_data(archive* a, archive_entry* e, int fd) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = libarchive().archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(Error(libarchive().archive_error_string(a) ? libarchive().archive_error_string(a) : "read error"));
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  if (libarchive().archive_entry_size_is_set(e) && ::ftruncate(fd, libarchive().archive_entry_size(e)) != 0) return fail(last_os_error());
  return {};
}

class LayerWriter {
 public:
  LayerWriter(archive* a, int root_fd) : a_(a), root_fd_(root_fd) {}

  Result<void> entry(archive_entry* e) {
    const char* raw = libarchive().archive_entry_pathname(e);
    if (!raw) raw = libarchive().archive_entry_pathname_utf8(e);
    if (!raw) return fail(Error("entry has no readable path").context("entry path"));
    EntryPath path = EntryPath::parse(raw);
    std::string_view last;
    if (!path.parts.empty() && is_valid_utf8(path.parts.back())) last = path.parts.back();
    if (last == kOpaqueMarker) return opaque(path);
    if (last.starts_with(kWhiteoutPrefix)) {
      whiteout(path, last.substr(kWhiteoutPrefix.size()));
      return {};
    }
    if (auto written = ordinary(e, path); !written) return fail(std::move(written), "unpack tar entry");
    return {};
  }

  // Sets the modes and times of the directories written, deepest last-written first.
  void finish() {
    for (auto it = stamps_.rbegin(); it != stamps_.rend(); ++it) {
      UniqueFd fd = open_beneath(root_fd_, it->rel, O_DIRECTORY | O_NOFOLLOW | O_RDONLY);
      if (!fd) continue;  // removed or replaced by a later entry
      ::fchmod(fd.get(), it->mode);
      ::futimens(fd.get(), it->times);
    }
  }

 private:
  Result<void> opaque(const EntryPath& path) {
    if (path.climbs) return {};
    UniqueFd dir = open_beneath(root_fd_, path.prefix(path.parts.size() - 1), O_DIRECTORY | O_RDONLY);
    if (!dir) {
      // Missing, or reached only by leaving the root: there is nothing of ours to empty.
      if (errno == ENOENT || errno == EXDEV || errno == ELOOP) return {};
      return fail(last_os_error());
    }
    return empty_directory(dir.get(), true);
  }

  void whiteout(const EntryPath& path, std::string_view name) {
    if (path.climbs || name.empty() || name == "." || name == "..") return;
    UniqueFd dir = open_beneath(root_fd_, path.prefix(path.parts.size() - 1), O_DIRECTORY | O_RDONLY);
    if (dir) (void)remove_at(dir.get(), std::string(name).c_str());
  }

  Result<void> ordinary(archive_entry* e, const EntryPath& path) {
    // ".." is never followed, and the root itself is never replaced.
    if (path.climbs || path.parts.empty()) return {};
    auto parent = make_parent(root_fd_, path, path.parts.size() - 1);
    if (!parent) return fail(std::move(parent).error());
    const int dir = parent->get();
    const char* name = path.parts.back().c_str();
    const mode_t perm = libarchive().archive_entry_perm(e) & 07777;
    timespec times[2] = {{0, UTIME_OMIT}, entry_mtime(e)};

    if (const char* link = libarchive().archive_entry_hardlink(e); link || libarchive().archive_entry_hardlink_utf8(e)) {
      if (!link) link = libarchive().archive_entry_hardlink_utf8(e);
      return hard_link(link, dir, name);
    }
    const mode_t type = libarchive().archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      struct stat st;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        if (auto r = remove_at(dir, name); !r) return r;
        // Owner-writable until the layer is done, so its entries can be written.
        if (::mkdirat(dir, name, 0700) != 0) return fail(last_os_error());
      }
      stamps_.push_back({path.text(), perm, {times[0], times[1]}});
      return {};
    }
    if (type != AE_IFREG && type != AE_IFLNK && type != AE_IFIFO && type != AE_IFCHR && type != AE_IFBLK)
      return {};  // sockets and unknown kinds are not unpacked
    if (auto r = remove_at(dir, name); !r) return r;
    if (type == AE_IFREG) {
      UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return fail(last_os_error());
      if (auto r = copy_data(a_, e, fd.get()); !r) return r;
      // After the data: a write by a non-root owner would clear set-user-id again.
      if (::fchmod(fd.get(), perm) != 0 || ::futimens(fd.get(), times) != 0) return fail(last_os_error());
      return {};
    }
    if (type == AE_IFLNK) {
      const char* target = libarchive().archive_entry_symlink(e);
      if (!target) target = libarchive().archive_entry_symlink_utf8(e);
      if (!target) return fail("symbolic link entry has no readable target");
      if (::symlinkat(target, dir, name) != 0) return fail(last_os_error());
    } else {
      if (::mknodat(dir, name, type | perm, libarchive().archive_entry_rdev(e)) != 0) return fail(last_os_error());
      // mknod applied the umask; the node is new and not a link, so this is safe.
      if (::fchmodat(dir, name, perm, 0) != 0) return fail(last_os_error());
    }
    if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
    return {};
  }

  Result<void> hard_link(const char* link, int dir, const char* name) {
    EntryPath target = EntryPath::parse(link);
    if (target.climbs || target.parts.empty())
      return fail(fmt::format("hard link target {} lies outside the destination directory", utf8_lossy(link)));
    std::string target_dir = target.prefix(target.parts.size() - 1);
    UniqueFd from = open_beneath(root_fd_, target_dir, O_DIRECTORY | O_RDONLY);
    if (!from) return fail(beneath_error(errno, target_dir));
    if (auto r = remove_at(dir, name); !r) return r;
    // Without AT_SYMLINK_FOLLOW a link to a symbolic link links the link itself.
    if (::linkat(from.get(), target.parts.back().c_str(), dir, name, 0) != 0)
      return fail(last_os_error(fmt::format("link to {}", utf8_lossy(link))));
    return {};
  }

  archive* a_;
  int root_fd_;
  std::vector<DirectoryStamp> stamps_;
};

Error archive_failure(archive* a) {
  const char* msg = libarchive().archive_error_string(a);
  return Error(msg ? msg : "unknown archive error");
}

}  // namespace

Result<void> apply_layer(const std::filesystem::path& root, int layer_fd) {
  UniqueFd root_fd(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!root_fd) return fail(last_os_error(fmt::format("open {}", utf8_lossy(root.native()))));

  if (const auto& api = libarchive_api(); !api) return fail(Error(api.error()).context("read tar entries"));
  std::unique_ptr<archive, int (*)(archive*)> a(libarchive().archive_read_new(), libarchive().archive_read_free);
  if (!a) return fail(Error("out of memory").context("read tar entries"));
  // Always gzip and tar, whatever the media type says: a layer that is not gzip
  // fails on its first entry.
  if (libarchive().archive_read_set_format(a.get(), ARCHIVE_FORMAT_TAR) != ARCHIVE_OK ||
      libarchive().archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      libarchive().archive_read_open_fd(a.get(), layer_fd, 1 << 16) != ARCHIVE_OK)
    return fail(archive_failure(a.get()).context("read tar entries"));
  if (libarchive().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail(Error("layer is not gzip-compressed").context("read tar entry"));

  LayerWriter writer(a.get(), root_fd.get());
  for (;;) {
    archive_entry* e = nullptr;
    int r = libarchive().archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_failure(a.get()).context("read tar entry"));
    if (auto applied = writer.entry(e); !applied) return applied;
  }
  writer.finish();
  return {};
}

}  // namespace retort
