#include "agent/agent_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include "base/dirs.hpp"
#include "base/file_tree.hpp"
#include "base/utf8.hpp"
#include "base/unique_fd.hpp"
#include "core/run_dir.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAiderFiles[] = {".aider.chat.history.md", ".aider.input.history", ".aider.llm.history"};
// pi keeps its sessions in "sessions" below its agent directory: ".pi/agent"
// by default, ".pi" itself when a run points PI_CODING_AGENT_DIR there.
constexpr const char* kPiSessionDirs[] = {".pi/agent/sessions", ".pi/sessions"};

// Creates `dir` private (like the run directory it is in), its missing parents
// with mode 0o777 before the umask.
Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.has_relative_path()) {
    if (auto made = create_dirs(dir.parent_path()); !made) return made;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return fail(last_os_error());
  return {};
}

// One copy's rules and what it has used of its size limit.
struct CopyState {
  CopyState(const HistoryCopyOptions& options, bool specials_fail)
      : left(options.max_bytes),
        limit(options.max_bytes),
        specials_fail(specials_fail),
        redactor(options.redactor),
        cut_off(options.cut_off) {}

  std::uint64_t left;
  std::uint64_t limit;
  bool specials_fail;  // the host copy fails on FIFOs, sockets and devices; the narrow copy skips them
  const Redactor* redactor;
  std::shared_ptr<CutOff> cut_off;

  bool stopped() const { return cut_off && cut_off->is_cut(); }

  // The name of the copy of `name`: redacted, and still one name.
  std::string copy_name(const char* name) const {
    if (!redactor) return name;
    std::string out = redactor->redact(name);
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
  }

  Unexpected<Error> over_limit() const {
    return fail(fmt::format("the agent history is larger than {} bytes; the copy stopped there", limit));
  }
};

// Writes all of `data` at `at` in `dst`, charging it to the copy's limit.
Result<void> write_at(int dst, std::string_view data, off_t at, CopyState& state) {
  if (data.size() > state.left) return state.over_limit();
  for (size_t done = 0; done < data.size();) {
    ssize_t w = ::pwrite(dst, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    done += static_cast<size_t>(w);
  }
  state.left -= data.size();
  return {};
}

// Copies the bytes [from, to) of `src` to `dst` from `at` on, through the
// redaction stream when there is one; returns where the copy's end is in `dst`.
Result<off_t> copy_range(int src, int dst, off_t from, off_t to, off_t at, CopyState& state,
                         RedactingStream* redacting) {
  char buf[65536];
  std::string redacted;
  while (from < to) {
    if (state.left == 0) return state.over_limit();
    if (state.stopped()) return fail(Error("stopped", ECANCELED));
    std::uint64_t want = std::min<std::uint64_t>({sizeof buf, static_cast<std::uint64_t>(to - from), state.left});
    ssize_t n = ::pread(src, buf, want, from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;  // the file shrank while it was copied
    std::string_view out(buf, static_cast<size_t>(n));
    if (redacting) {
      redacted.clear();
      redacting->feed(out, redacted);
      out = redacted;
    }
    if (auto r = write_at(dst, out, at, state); !r) return fail(std::move(r).error());
    from += n;
    at += static_cast<off_t>(out.size());
  }
  return at;
}

// Writes the content of `src` (a regular file) to `dst`, created or truncated,
// never through a link, with the source's permission bits. Only the ranges that
// hold data are copied, so holes stay holes and count nothing towards the limit.
// A redacted copy has its holes where its data puts them, and a value is not
// looked for across a hole (only one holding NUL bytes could match there).
// Set-id and sticky bits are not carried over: a history file has no business
// becoming a set-id program in the run directory.
Result<void> copy_open_file(int src, const struct stat& st, const fs::path& dst, CopyState& state) {
  mode_t perms = st.st_mode & 0777;
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perms));
  if (!out) return fail(last_os_error());
  const off_t size = st.st_size;
  std::optional<RedactingStream> redacting;
  if (state.redactor) redacting.emplace(*state.redactor);
  off_t at = 0;  // where the source's `pos` lands in the copy
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(src, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    off_t hole = data < 0 ? size : ::lseek(src, data, SEEK_HOLE);
    if (data < 0) data = pos;  // a file system that cannot tell: copy it all
    if (hole < 0) hole = size;
    at += data - pos;
    auto end = copy_range(src, out.get(), data, std::min(hole, size), at, state, redacting ? &*redacting : nullptr);
    if (!end) return fail(std::move(end).error());
    at = *end;
    if (redacting) {
      std::string rest;
      redacting->finish(rest);
      if (auto r = write_at(out.get(), rest, at, state); !r) return r;
      at += static_cast<off_t>(rest.size());
    }
    pos = hole;
  }
  // A hole at the end is the copy's too.
  if (::ftruncate(out.get(), at + (size - std::min(pos, size))) != 0) return fail(last_os_error());
  if (::fchmod(out.get(), perms) != 0) return fail(last_os_error());
  return {};
}

// Opens `name` below `dirfd` without following a link and copies it when it is
// a regular file. O_NONBLOCK keeps a FIFO swapped in after the type check from
// blocking the open.
Result<void> copy_file_at(int dirfd, const char* name, const fs::path& dst, CopyState& state) {
  UniqueFd in(::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(last_os_error());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("the source path is not a regular file");
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  return copy_open_file(in.get(), st, dst, state);
}

// Creates `dst` and copies into it, within the bounds of a tree walk, the
// entries of the directory `name` below `dirfd`: directories and regular files,
// links skipped, anything else skipped or refused by the copy's rules.
Result<void> copy_dir_contents_at(int dirfd, const char* name, const fs::path& dst, CopyState& state) {
  if (auto r = create_private_dirs(dst); !r) return r;
  UniqueFd dir(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(last_os_error());
  std::vector<fs::path> into{dst};
  TreeVisit visit = [&](int at, const char* entry, const struct stat& st) -> Result<void> {
    fs::path to = into.back() / state.copy_name(entry);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return fail(last_os_error());
      into.push_back(std::move(to));
      return {};
    }
    if (S_ISREG(st.st_mode)) return copy_file_at(at, entry, to, state);
    if (S_ISLNK(st.st_mode) || !state.specials_fail) return {};
    return fail("the source path is not a regular file");
  };
  TreeLeave leave = [&](int, const char*) -> Result<void> {
    into.pop_back();
    return {};
  };
  return walk_tree(dir.get(), TreeBounds::standard(state.cut_off), visit, leave);
}

// The entry `name` of the directory `dirfd`, never following a link: a
// directory or a regular file is copied, a link skipped, anything else skipped
// or refused by the copy's rules.
Result<void> copy_tree_at(int dirfd, const char* name, const fs::path& dst, CopyState& state) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) return copy_dir_contents_at(dirfd, name, dst, state);
  if (S_ISREG(st.st_mode)) {
    if (auto r = create_private_dirs(dst.parent_path()); !r) return r;
    return copy_file_at(dirfd, name, dst, state);
  }
  if (S_ISLNK(st.st_mode) || !state.specials_fail) return {};
  return fail("the source path is not a regular file");
}

// The directory that holds the last component of `rel` below `root`, reached
// one component at a time without following a link; nullopt when a component
// is missing or a link (or, with `any_failure_skips`, cannot be read at all).
Result<std::optional<UniqueFd>> open_history_parent(int root, const fs::path& rel, bool any_failure_skips) {
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(last_os_error());
  std::vector<std::string> parts(rel.begin(), rel.end());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    struct stat st;
    if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !any_failure_skips) return fail(last_os_error());
      return std::optional<UniqueFd>();
    }
    if (S_ISLNK(st.st_mode)) return std::optional<UniqueFd>();
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (any_failure_skips) return std::optional<UniqueFd>();
      return fail(last_os_error());
    }
    dir = std::move(next);
  }
  return std::optional<UniqueFd>(std::move(dir));
}

// The type of `name` below `dirfd` when it is there and no link; nullopt when
// its status cannot be read or it is a link (the host copy skips both).
std::optional<mode_t> history_source_type(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return st.st_mode & S_IFMT;
}

// The host copy of the directory `rel` below `root` into `dst`; nothing when
// it is missing, unreadable or reached through a link.
Result<void> copy_history_dir(int root, const fs::path& rel, const fs::path& dst, CopyState& state) {
  auto parent = open_history_parent(root, rel, true);
  if (!parent) return fail(std::move(parent).error());
  if (!*parent) return {};
  std::string last = rel.filename().native();
  if (!history_source_type((*parent)->get(), last.c_str())) return {};
  return copy_dir_contents_at((*parent)->get(), last.c_str(), dst, state);
}

Result<UniqueFd> open_source_root(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return fd;
}

// How Claude Code names a working directory's folder below "projects": every
// character but an ASCII letter or digit becomes "-" (one per UTF-16 unit, as
// its JavaScript counts them: two for a character beyond the 16-bit range).
std::string claude_project_slug(std::string_view path) {
  std::string slug;
  for (size_t i = 0; i < path.size();) {
    auto c = static_cast<unsigned char>(path[i]);
    if (std::isalnum(c) && c < 0x80) {
      slug += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = utf8_sequence_length(path, i);
    slug += len == 4 ? "--" : "-";
    i += static_cast<size_t>(len < 0 ? -len : len);
  }
  return slug;
}

// Claude Code cuts a long folder name and adds a hash of the whole path; this
// many characters of it are the path's own.
constexpr size_t kClaudeSlugKept = 200;

// The names of the folders below `projects` that hold the transcripts of a
// Claude Code that worked in `workdir`.
Result<std::vector<std::string>> claude_project_dirs(int projects, const fs::path& workdir) {
  std::error_code ec;
  fs::path real = fs::canonical(workdir, ec);
  std::string slug = claude_project_slug((ec ? workdir : real).native());
  auto names = names_in(projects);
  if (!names) return fail(std::move(names).error());
  std::vector<std::string> found;
  for (auto& name : *names) {
    bool cut_match = slug.size() > kClaudeSlugKept && name.size() > kClaudeSlugKept &&
                     name.compare(0, kClaudeSlugKept, slug, 0, kClaudeSlugKept) == 0 && name[kClaudeSlugKept] == '-';
    if (name == slug || cut_match) found.push_back(std::move(name));
  }
  return found;
}

// Copies the transcripts Claude Code kept for `workdir` below `config_dir` into
// `<dest>/projects`, each folder under its own name.
Result<void> copy_claude_transcripts(const fs::path& config_dir, const fs::path& workdir, const fs::path& dest,
                                     CopyState& state) {
  UniqueFd projects(::open((config_dir / "projects").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!projects) return {};  // no transcripts kept there
  auto dirs = claude_project_dirs(projects.get(), workdir);
  if (!dirs) return fail(std::move(dirs).error());
  for (const auto& name : *dirs) {
    if (!history_source_type(projects.get(), name.c_str())) continue;
    if (auto r = copy_dir_contents_at(projects.get(), name.c_str(), dest / "projects" / name, state); !r) return r;
  }
  return {};
}

// Once copied redacted, the raw history in the working directory goes: the
// run's records hold it only without its secrets.
Result<void> remove_raw_history(int root, const fs::path& rel, const CopyState& state) {
  if (!state.redactor) return {};
  auto parent = open_history_parent(root, rel, true);
  if (!parent) return fail(std::move(parent).error());
  if (!*parent) return {};
  return remove_tree_at((*parent)->get(), rel.filename().c_str(), state.cut_off);
}

}  // namespace

std::optional<fs::path> claude_config_dir(const TextMap& agent_env) {
  auto value = [&](const char* name) -> std::optional<std::string> {
    if (auto it = agent_env.find(name); it != agent_env.end()) return it->second;
    if (const char* set = std::getenv(name)) return std::string(set);
    return std::nullopt;
  };
  if (auto dir = value("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) return fs::path(*dir);
  if (auto home = value("HOME"); home && !home->empty()) return fs::path(*home) / ".claude";
  return std::nullopt;
}

std::vector<std::string> agent_history_paths(std::string_view adapter) {
  if (adapter == "pi") return {std::begin(kPiSessionDirs), std::end(kPiSessionDirs)};
  if (adapter == "aider") return {std::begin(kAiderFiles), std::end(kAiderFiles)};
  if (adapter == "codex") return {};
  return {".claude"};
}

Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst, const HistoryCopyOptions& options) {
  CopyState state(options, true);
  fs::path parent = src.parent_path();
  auto dir = open_source_root(parent.empty() ? fs::path(".") : parent);
  if (!dir) return fail(std::move(dir).error());
  return copy_dir_contents_at(dir->get(), src.filename().c_str(), dst, state);
}

Result<void> copy_agent_history(std::string_view adapter, const fs::path& workdir, const fs::path& history_dir,
                                const HistoryCopyOptions& options) {
  if (adapter == "codex") return {};
  CopyState state(options, true);
  UniqueFd root(::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};  // no working directory, no history in it
  if (adapter == "aider") {
    bool dir_made = false;
    for (const char* name : kAiderFiles) {
      if (!history_source_type(root.get(), name)) continue;
      if (!dir_made) {
        if (auto r = create_private_dirs(history_dir); !r) return r;
        dir_made = true;
      }
      if (auto r = copy_file_at(root.get(), name, history_dir / name, state); !r) return r;
      if (auto r = remove_raw_history(root.get(), name, state); !r) return r;
    }
    return {};
  }
  if (adapter == "pi") {
    for (const char* rel : kPiSessionDirs) {
      if (auto r = copy_history_dir(root.get(), rel, history_dir / rel, state); !r) return r;
      if (auto r = remove_raw_history(root.get(), rel, state); !r) return r;
    }
    return {};
  }
  if (auto r = copy_history_dir(root.get(), ".claude", history_dir, state); !r) return r;
  if (auto r = remove_raw_history(root.get(), ".claude", state); !r) return r;
  if (!options.claude_config_dir) return {};
  return copy_claude_transcripts(*options.claude_config_dir, workdir, history_dir, state);
}

Result<void> copy_tree(const fs::path& src, const fs::path& dst, const HistoryCopyOptions& options) {
  CopyState state(options, false);
  fs::path parent = src.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  return copy_tree_at(dir.get(), src.filename().c_str(), dst, state);
}

Result<void> capture_agent_history(std::string_view adapter, const fs::path& source_root, const fs::path& dest_root,
                                   const HistoryCopyOptions& options) {
  std::error_code ec;
  fs::path root = fs::canonical(source_root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(os_error(ec));
  }
  CopyState state(options, false);
  auto root_fd = open_source_root(root);
  if (!root_fd) return fail(std::move(root_fd).error());
  for (const auto& rel : agent_history_paths(adapter)) {
    fs::path relpath(rel);
    auto parent = open_history_parent(root_fd->get(), relpath, false);
    if (!parent) return fail(std::move(parent).error());
    if (!*parent) continue;
    std::string last = relpath.filename().native();
    if (auto r = copy_tree_at((*parent)->get(), last.c_str(), dest_root / relpath, state); !r) return r;
  }
  if (!options.claude_config_dir || adapter == "pi" || adapter == "aider" || adapter == "codex") return {};
  return copy_claude_transcripts(*options.claude_config_dir, source_root, dest_root / ".claude", state);
}

}  // namespace retort
