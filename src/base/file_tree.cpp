#include "base/file_tree.hpp"

#include <stdlib.h>

#include <limits>
#include <optional>
#include <string>

#include "base/dirs.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace retort {
namespace fs = std::filesystem;

Result<UniqueFd> open_dir_nofollow(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return fd;
}

namespace {

// Calls `each(name)` for the entries of the open directory `fd` but "." and
// "..", through a listing descriptor of its own that is closed before it returns.
Result<void> read_names(int fd, const std::function<Result<void>(std::string_view)>& each) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(last_os_error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(dup);
    return fail(os_error(err));
  }
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(last_os_error());
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (auto r = each(name); !r) return r;
  }
}

}  // namespace

Result<std::vector<std::string>> names_in(int fd, size_t max_names) {
  std::vector<std::string> names;
  bool full = max_names == 0;
  auto read = read_names(fd, [&](std::string_view name) -> Result<void> {
    if (full) return fail(Error("enough names"));
    names.emplace_back(name);
    full = names.size() >= max_names;
    return {};
  });
  if (!read && !full) return fail(std::move(read).error());
  return names;
}

namespace {

// A walk holds the descriptors of the last few directories it entered, and of
// every kCheckpointStride-th level; coming back up to a directory whose
// descriptor it let go, it opens it again, and those between it and the
// checkpoint above, by name. So it holds at most about kHeldWindow +
// 2 * kCheckpointStride + kMaxTreeDepth / kCheckpointStride descriptors (some
// hundred at the default depth) and opens no directory more than twice.
constexpr size_t kHeldWindow = 8;
constexpr size_t kCheckpointStride = 64;
// Paths in errors are cut to this many bytes.
constexpr size_t kMaxShownPath = 240;

class TreeWalk {
 public:
  TreeWalk(int root_fd, const TreeBounds& bounds, const TreeVisit& visit, const TreeLeave& leave,
           bool move_deep_to_root)
      : bounds_(bounds), visit_(visit), leave_(leave), move_deep_to_root_(move_deep_to_root) {
    frames_.emplace_back();
    frames_.back().fd = root_fd;
  }

  Result<void> run() {
    struct stat st;
    if (::fstat(frames_[0].fd, &st) != 0) return fail(last_os_error());
    frames_[0].dev = st.st_dev;
    frames_[0].ino = st.st_ino;
    if (auto r = list(frames_[0]); !r) return r;
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next >= top.names.size()) {
        if (auto r = come_up(); !r) return r;
        continue;
      }
      std::string name(top.names.c_str() + top.next);
      top.next += name.size() + 1;
      if (bounds_.cut_off && bounds_.cut_off->is_cut()) {
        auto now = std::chrono::steady_clock::now();
        if (!cut_seen_) cut_seen_ = now;
        if (now - *cut_seen_ >= bounds_.after_cut) {
          return fail(Error(fmt::format("stopped at {}", shown_path(name)), ECANCELED));
        }
      }
      if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed: nothing left to visit
        return fail(last_os_error());
      }
      if (auto r = visit_(top.fd, name.c_str(), st); !r) return r;
      if (!S_ISDIR(st.st_mode)) continue;
      if (frames_.size() > static_cast<size_t>(bounds_.max_depth)) {
        if (move_deep_to_root_) {
          if (auto r = move_to_root(name); !r) return r;
          continue;
        }
        return fail(fmt::format("{} is nested deeper than {} directories", shown_path(name), bounds_.max_depth));
      }
      if (auto r = go_down(std::move(name)); !r) return r;
    }
    return {};
  }

 private:
  struct Frame {
    int fd = -1;     // -1 while closed, far above where the walk is
    UniqueFd owned;  // every frame's but the root's
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;   // in the directory above; "" for the root
    std::string names;  // the listing, each name followed by a NUL
    size_t next = 0;    // where the next name begins in `names`
  };

  // The path of `name` in the deepest directory, below the root, as errors show it.
  std::string shown_path(std::string_view name) const {
    std::string path;
    for (size_t i = 1; i < frames_.size() && path.size() <= kMaxShownPath; ++i) path += frames_[i].name + "/";
    path += name;
    if (path.size() > kMaxShownPath) path = path.substr(0, kMaxShownPath) + "...";
    return quote_text(utf8_lossy(path));
  }

  Result<void> list(Frame& frame) {
    return read_names(frame.fd, [&](std::string_view name) -> Result<void> {
      if (++listed_ > bounds_.max_entries) {
        return fail(fmt::format("{} takes the tree past {} entries", shown_path(""), bounds_.max_entries));
      }
      frame.names.append(name);
      frame.names.push_back('\0');
      return {};
    });
  }

  Result<void> go_down(std::string name) {
    UniqueFd sub(::openat(frames_.back().fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(last_os_error());
    struct stat st;
    if (::fstat(sub.get(), &st) != 0) return fail(last_os_error());
    Frame frame;
    frame.fd = sub.get();
    frame.owned = std::move(sub);
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    frame.name = std::move(name);
    frames_.push_back(std::move(frame));
    if (auto r = list(frames_.back()); !r) return r;
    if (frames_.size() > kHeldWindow + 1) {
      size_t far = frames_.size() - 1 - kHeldWindow;
      if (far % kCheckpointStride != 0) {
        frames_[far].owned.reset();
        frames_[far].fd = -1;
      }
    }
    return {};
  }

  // The deepest directory is done: leave it for the one above.
  Result<void> come_up() {
    std::string name = std::move(frames_.back().name);
    frames_.pop_back();
    if (frames_.empty()) return {};
    if (frames_.back().fd < 0) {
      if (auto r = reopen(); !r) return r;
    }
    return leave_(frames_.back().fd, name.c_str());
  }

  // Opens the deepest frame again by name from the nearest one still open,
  // and keeps those on the way, which the walk comes back to next; each must
  // still be the directory the walk entered.
  Result<void> reopen() {
    size_t open = frames_.size() - 1;
    while (frames_[open].fd < 0) --open;
    for (size_t i = open + 1; i < frames_.size(); ++i) {
      Frame& frame = frames_[i];
      frame.owned = UniqueFd(::openat(frames_[i - 1].fd, frame.name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!frame.owned) return fail(last_os_error());
      frame.fd = frame.owned.get();
      struct stat st;
      if (::fstat(frame.fd, &st) != 0) return fail(last_os_error());
      if (st.st_dev != frame.dev || st.st_ino != frame.ino) {
        return fail(fmt::format("{} was replaced while the tree was walked", shown_path("")));
      }
    }
    return {};
  }

  // A directory too deep to enter goes up below the root under a fresh name,
  // to be walked from there.
  Result<void> move_to_root(const std::string& name) {
    for (unsigned n = 0;; ++n) {
      std::string fresh = fmt::format(".retort-deep-{}-{}", ++moved_, n);
      if (::renameat2(frames_.back().fd, name.c_str(), frames_[0].fd, fresh.c_str(), RENAME_NOREPLACE) == 0) {
        frames_[0].names.append(fresh);
        frames_[0].names.push_back('\0');
        return {};
      }
      if (errno != EEXIST) return fail(last_os_error());
    }
  }

  const TreeBounds& bounds_;
  const TreeVisit& visit_;
  const TreeLeave& leave_;
  const bool move_deep_to_root_;
  std::vector<Frame> frames_;
  std::uint64_t listed_ = 0;
  std::uint64_t moved_ = 0;
  std::optional<std::chrono::steady_clock::time_point> cut_seen_;
};

}  // namespace

TreeBounds TreeBounds::standard(std::shared_ptr<CutOff> cut_off) {
  static const int depth = static_cast<int>(env_lowered("RETORT_TREE_MAX_DEPTH", kMaxTreeDepth));
  static const std::uint64_t entries = env_lowered("RETORT_TREE_MAX_ENTRIES", kMaxTreeEntries);
  return TreeBounds{depth, entries, std::move(cut_off)};
}

Result<void> walk_tree(int dir_fd, const TreeBounds& bounds, const TreeVisit& visit, const TreeLeave& leave) {
  return TreeWalk(dir_fd, bounds, visit, leave, false).run();
}

Result<void> remove_tree_at(int dir_fd, const char* root, std::shared_ptr<CutOff> cut_off) {
  struct stat st;
  if (::fstatat(dir_fd, root, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, root, 0) != 0 && errno != ENOENT) return fail(last_os_error());
    return {};
  }
  UniqueFd fd(::openat(dir_fd, root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  // Through the descriptor: a path could have been swapped for a link since.
  ::fchmod(fd.get(), 0700);
  TreeVisit visit = [](int dir_fd, const char* name, const struct stat& entry) -> Result<void> {
    if (S_ISDIR(entry.st_mode)) {
      // A guest's read-only directory still has to be emptied.
      ::fchmodat(dir_fd, name, 0700, 0);
      return {};
    }
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return fail(last_os_error());
    return {};
  };
  TreeLeave leave = [](int dir_fd, const char* name) -> Result<void> {
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return fail(last_os_error());
    return {};
  };
  // Removal lists no more than it must, however large the tree: nothing is
  // refused, and a cut ends it.
  TreeBounds bounds{kMaxTreeDepth, std::numeric_limits<std::uint64_t>::max(), std::move(cut_off), kRemovalAfterCut};
  if (auto r = TreeWalk(fd.get(), bounds, visit, leave, true).run(); !r) return r;
  if (::unlinkat(dir_fd, root, AT_REMOVEDIR) != 0) return fail(last_os_error());
  return {};
}

Result<void> remove_tree(const fs::path& root, std::shared_ptr<CutOff> cut_off) {
  return remove_tree_at(AT_FDCWD, root.c_str(), std::move(cut_off));
}

Result<fs::path> make_temp_dir(std::string_view prefix) {
  std::string tmpl = (temp_dir() / prefix).string() + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(last_os_error());
  return fs::path(tmpl);
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  auto made = make_temp_dir(prefix);
  if (!made) return fail(std::move(made).error());
  TempDir dir;
  dir.path_ = std::move(*made);
  return dir;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)remove_tree(path_);
}

}  // namespace retort
