#include "vm/harvest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "agent/agent_history.hpp"
#include "base/json_out.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "core/paths.hpp"

namespace retort {
namespace fs = std::filesystem;

std::string HarvestError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Pool& e) const { return fmt::format("pool error: {}", e.error); }
    std::string operator()(const GitFetch& e) const { return fmt::format("hardened git fetch failed: {}", e.output); }
    std::string operator()(const Debugfs& e) const { return fmt::format("debugfs error in {}: {}", e.what, e.detail); }
  };
  return std::visit(Text{}, value);
}

namespace {

// A path as one operand of an outside program: lossy UTF-8, and never read as
// an option.
std::string operand_text(const fs::path& path) {
  std::string text = utf8_lossy(path.native());
  return !text.empty() && text.front() == '-' ? "./" + text : text;
}

// Calls `visit(name)` for each entry of the open directory `fd` but "." and "..".
template <typename Visit>
Result<void> for_each_name(int fd, const Visit& visit) {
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
    if (!entry) return errno != 0 ? Result<void>(fail(last_os_error())) : Result<void>();
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (auto r = visit(entry->d_name); !r) return r;
  }
}

// Walks everything below the open directory `dir_fd`, depth first, never
// following a link: `visit(dir_fd, name, status)` for each entry (its status read
// without following links), then, for an entry that was a directory, its
// contents, then `leave(dir_fd, name)`.
template <typename Visit, typename Leave>
Result<void> walk_below(int dir_fd, const Visit& visit, const Leave& leave) {
  return for_each_name(dir_fd, [&](const char* name) -> Result<void> {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
    if (auto r = visit(dir_fd, name, st); !r) return r;
    if (!S_ISDIR(st.st_mode)) return {};
    UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(last_os_error());
    if (auto r = walk_below(sub.get(), visit, leave); !r) return r;
    return leave(dir_fd, name);
  });
}

Result<UniqueFd> open_dir_nofollow(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  return fd;
}

constexpr auto kNoLeave = [](int, const char*) { return Result<void>(); };

// Removes `root` and everything below it without following a link, also when
// the tree's owner changes it meanwhile: a directory swapped for a link is
// refused by the no-follow open, never entered.
Result<void> remove_tree(const fs::path& root) {
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  auto visit = [](int dir_fd, const char* name, const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode)) {
      // A guest's read-only directory still has to be emptied.
      ::fchmodat(dir_fd, name, 0700, 0);
      return {};
    }
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return fail(last_os_error());
    return {};
  };
  auto leave = [](int dir_fd, const char* name) -> Result<void> {
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return fail(last_os_error());
    return {};
  };
  if (auto r = walk_below(fd->get(), visit, leave); !r) return r;
  if (::rmdir(root.c_str()) != 0) return fail(last_os_error());
  return {};
}

// A fresh directory ".tmpXXXXXX" in TMPDIR (else /tmp), mode 0700 so that
// nothing else can plant or swap entries in what the extraction writes. Removed
// with its contents when it goes; a failed removal is ignored.
class PrivateTempDir {
 public:
  static Result<PrivateTempDir> create() {
    auto base = env_text("TMPDIR");
    std::string tmpl = (base && !base->empty() ? *base : std::string("/tmp")) + "/.tmpXXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail(last_os_error());
    PrivateTempDir dir;
    dir.path_ = tmpl;
    return dir;
  }
  PrivateTempDir() = default;
  PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() {
    if (!path_.empty()) (void)remove_tree(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives `root` and everything below it to `ids`, so that a git dropped to them
// can read the copy and accepts its ownership. Links were removed before.
Result<void> hand_tree_to(const fs::path& root, const UserIds& ids) {
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  if (::fchown(fd->get(), ids.uid, ids.gid) != 0) return fail(last_os_error());
  auto visit = [&](int dir_fd, const char* name, const struct stat&) -> Result<void> {
    if (::fchownat(dir_fd, name, ids.uid, ids.gid, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
    return {};
  };
  return walk_below(fd->get(), visit, kNoLeave);
}

// Files through which a repository makes git read objects or refs from other
// places: in a guest's copy they would name host paths, and the fetch would
// bring host data into the pool.
constexpr const char* kRedirectingFiles[] = {"commondir", "objects/info/alternates", "objects/info/http-alternates"};

Result<void> drop_redirections(const fs::path& git_dir) {
  for (const char* rel : kRedirectingFiles) {
    std::error_code ec;
    fs::remove_all(git_dir / rel, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  return {};
}

// The last component of an image path: "sessions" of "/.pi/agent/sessions";
// none for "/" or a path ending in "..".
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string> last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

// The pool as the fetch's user sees it: the ref checks run with the same ids as
// the fetch, since git run as root refuses a pool that the user owns.
BranchPool pool_as(const BranchPool& pool, const std::optional<UserIds>& fetch_user) {
  BranchPool checked = pool;
  if (fetch_user) checked.owner = fetch_user;
  return checked;
}

bool has_blank(std::string_view text) { return text.find_first_of(" \t\n\f\r") != std::string_view::npos; }

// debugfs writes what it copies with plain open() and mkdir(), following links
// and joining names as the image spells them: a guest that puts a link and then
// a file of the same name in one directory (its raw disk allows that), or a
// name holding "/", has it write anywhere, as root. As root, debugfs therefore
// runs in a mount namespace of its own, chrooted into an empty read-only root
// that holds the system directories it runs from (read-only), the image at
// "/image" (read-only) and the destination at "/out", the one writable place:
// whatever a planted link or name leads to outside "/out" is read-only or
// missing. No file it writes may grow past the image's own size, which no file
// in the image can truly hold more than (a guest can claim any size for a file
// without storing it).
class DebugfsJail {
 public:
  static constexpr const char* kImage = "/image";
  static constexpr const char* kOut = "/out";
  static constexpr const char* kProgram = "/debugfs";

  static Result<DebugfsJail> prepare(const fs::path& image, const fs::path& dest) {
    DebugfsJail jail;
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) return fail(last_os_error());
    jail.file_size_cap_ = static_cast<rlim_t>(st.st_size);
    jail.confined_ = ::geteuid() == 0;
    auto path = env_text("PATH");
    auto program = find_in_path("debugfs", path ? *path : "/usr/local/bin:/usr/bin:/bin");
    if (!program) return fail(os_error(ENOENT));
    jail.program_ = *program;
    if (!jail.confined_) return jail;
    auto root = PrivateTempDir::create();
    if (!root) return fail(root.error());
    jail.root_ = std::make_shared<PrivateTempDir>(std::move(*root));
    const std::string r = jail.root_->path().native();
    for (const char* dir : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
      std::string host = std::string("/") + dir;
      if (::lstat(host.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path target = fs::read_symlink(host, ec);
        if (ec) return fail(os_error(ec.value()));
        jail.links_.push_back({target.native(), r + host});
      } else if (S_ISDIR(st.st_mode)) {
        jail.binds_.push_back({host, r + host});
      }
    }
    jail.steps_ = {r, r + kImage, r + kOut, r + kProgram, image.native(), dest.native(), jail.program_};
    return jail;
  }

  // Makes `cmd` (debugfs with the jail's paths) run inside the jail.
  void apply(Command& cmd) const {
    cmd.program = confined_ ? kProgram : program_;
    cmd.pre_exec = [cap = file_size_cap_, confined = confined_, steps = steps_, binds = binds_, links = links_]() {
      if (confined) {
        if (int err = enter(steps, binds, links); err != 0) return err;
      }
      struct rlimit limit = {cap, cap};
      return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : errno;
    };
  }

  bool confined() const { return confined_; }

 private:
  struct Link {
    std::string target, at;
  };
  struct Bind {
    std::string from, at;
  };
  // The jail's root, its image, destination and program mount points, then the
  // host's image, destination and program.
  struct Steps {
    std::string root, image_at, out_at, program_at, image, dest, program;
  };

  // In the child, between fork and exec: only system calls on prepared texts.
  static int enter(const Steps& s, const std::vector<Bind>& binds, const std::vector<Link>& links) {
    constexpr unsigned long kLocked = MS_NOSUID | MS_NODEV;
    auto bind = [](const std::string& from, const std::string& at, unsigned long flags) {
      if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
      if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | flags, nullptr) != 0) return errno;
      return 0;
    };
    auto make_file = [](const std::string& at) {
      int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    };
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    // Nothing mounted below may reach the host's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    if (::mount("tmpfs", s.root.c_str(), "tmpfs", kLocked, "mode=0755,size=64k") != 0) return errno;
    for (const auto& l : links) {
      if (::symlink(l.target.c_str(), l.at.c_str()) != 0) return errno;
    }
    for (const auto& b : binds) {
      if (::mkdir(b.at.c_str(), 0755) != 0) return errno;
      if (int err = bind(b.from, b.at, MS_RDONLY | kLocked); err != 0) return err;
    }
    if (int err = make_file(s.program_at); err != 0) return err;
    if (int err = bind(s.program, s.program_at, MS_RDONLY | kLocked); err != 0) return err;
    if (int err = make_file(s.image_at); err != 0) return err;
    if (int err = bind(s.image, s.image_at, MS_RDONLY | MS_NOEXEC | kLocked); err != 0) return err;
    if (::mkdir(s.out_at.c_str(), 0700) != 0) return errno;
    if (int err = bind(s.dest, s.out_at, MS_NOEXEC | kLocked); err != 0) return err;
    if (::mount(nullptr, s.root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kLocked, nullptr) != 0) return errno;
    if (::chroot(s.root.c_str()) != 0 || ::chdir("/") != 0) return errno;
    return 0;
  }

  bool confined_ = false;
  rlim_t file_size_cap_ = 0;
  std::string program_;
  std::shared_ptr<PrivateTempDir> root_;
  Steps steps_;
  std::vector<Bind> binds_;
  std::vector<Link> links_;
};

}  // namespace

awaitable<Result<bool, HarvestError>> debugfs_rdump(const fs::path& image, std::string src_path, const fs::path& dest_dir) {
  auto last = last_component(src_path);
  if (!last) co_return fail(HarvestError::Debugfs{fmt::format("rdump: invalid src_path {}", src_path), ""});
  if (has_blank(src_path)) {
    co_return fail(HarvestError::Debugfs{fmt::format("rdump: src_path must not contain whitespace: {}", src_path), ""});
  }
  // debugfs splits its request at blanks, so a blank in the destination would
  // make it read part of the path as another argument.
  std::string dest = operand_text(dest_dir);
  if (has_blank(dest)) {
    co_return fail(HarvestError::Debugfs{fmt::format("rdump: dest_path must not contain whitespace: {}", dest), ""});
  }
  std::string image_text = operand_text(image);
  auto jail = DebugfsJail::prepare(image, dest_dir);
  if (!jail) co_return fail(HarvestError::Io{jail.error().chain_text()});
  std::string request = fmt::format("rdump {} {}", src_path, jail->confined() ? DebugfsJail::kOut : dest);
  Command cmd("debugfs", {"-R", std::move(request), jail->confined() ? DebugfsJail::kImage : image_text});
  jail->apply(cmd);
  auto out = co_await run_output(std::move(cmd));
  if (!out) co_return fail(HarvestError::Io{out.error().chain_text()});
  if (!out->status.success()) {
    co_return fail(HarvestError::Debugfs{fmt::format("rdump {} from {}", src_path, image_text), utf8_lossy(out->err)});
  }
  struct stat st;
  co_return ::stat((dest_dir / *last).c_str(), &st) == 0;
}

Result<void> sanitize_extracted_tree(const fs::path& root) {
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  auto visit = [](int dir_fd, const char* name, const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      if ((st.st_mode & (S_ISUID | S_ISGID)) == 0) return {};
      // The entry was just seen as no link, and nothing else writes this
      // private tree, so the mode change cannot be led elsewhere.
      if (::fchmodat(dir_fd, name, st.st_mode & 07777 & ~(S_ISUID | S_ISGID), 0) != 0) return fail(last_os_error());
      return {};
    }
    if (::unlinkat(dir_fd, name, 0) != 0) return fail(last_os_error());
    return {};
  };
  return walk_below(fd->get(), visit, kNoLeave);
}

std::vector<std::string> hardened_fetch_args(const fs::path& source, std::string_view run_id,
                                             const std::optional<std::string>& output_branch) {
  std::vector<std::string> args = {"-c",    "core.hooksPath=/dev/null", "-c",         "protocol.file.allow=user",
                                   "-c",    "credential.helper=",       "fetch",      "--no-tags",
                                   "--no-recurse-submodules",           operand_text(source),
                                   fmt::format("HEAD:{}", run_ref_name(run_id))};
  if (output_branch) args.push_back(fmt::format("HEAD:refs/heads/{}", *output_branch));
  return args;
}

awaitable<Result<void, HarvestError>> hardened_fetch(const BranchPool& pool, fs::path source, std::string run_id,
                                                   std::optional<std::string> output_branch,
                                                   std::optional<UserIds> fetch_user) {
  Command cmd("git", hardened_fetch_args(source, run_id, output_branch));
  cmd.cwd = pool.path.native();
  cmd.set_env("GIT_CONFIG_NOSYSTEM", "1").set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  if (auto free = co_await ensure_run_refs_free(pool_as(pool, fetch_user), output_branch, run_id); !free) {
    co_return fail(HarvestError::Pool{std::move(free).error()});
  }
  // git over a guest's repository must never hold root's ids or groups.
  if (!run_as_user(cmd, fetch_user)) {
    co_return fail(HarvestError::GitFetch{"running as root without a target user to fetch as"});
  }
  auto out = co_await run_output(std::move(cmd));
  if (!out) co_return fail(HarvestError::Io{out.error().chain_text()});
  if (!out->status.success()) co_return fail(HarvestError::GitFetch{utf8_lossy(out->err)});
  co_return Result<void, HarvestError>{};
}

namespace {

// What the fetch's errors about the image's "/.git" name.
std::string rdump_git_text(const fs::path& image) { return fmt::format("rdump /.git from {}", operand_text(image)); }

// The work of `fetch_run_result`; false, with nothing fetched, when the image
// holds nothing at "/.git".
awaitable<Result<bool, HarvestError>> fetch_repository_if_any(const fs::path& image, const BranchPool& pool,
                                                            std::string run_id, std::optional<std::string> output_branch,
                                                            std::optional<UserIds> fetch_user) {
  if (auto free = co_await ensure_run_refs_free(pool_as(pool, fetch_user), output_branch, run_id); !free) {
    co_return fail(HarvestError::Pool{std::move(free).error()});
  }
  auto tmp = PrivateTempDir::create();
  if (!tmp) co_return fail(HarvestError::Io{tmp.error().chain_text()});
  auto io = [](const Error& e) { return fail(HarvestError::Io{e.chain_text()}); };

  auto found = co_await debugfs_rdump(image, "/.git", tmp->path());
  if (!found) co_return fail(std::move(found).error());
  if (!*found) co_return false;
  fs::path git_dir = tmp->path() / ".git";
  // A `.git` file or link would point git at a repository outside the copy.
  struct stat st;
  if (::lstat(git_dir.c_str(), &st) != 0) co_return io(last_os_error());
  if (!S_ISDIR(st.st_mode)) co_return fail(HarvestError::Debugfs{rdump_git_text(image), ".git in workspace ext4 is not a directory"});

  if (auto r = sanitize_extracted_tree(git_dir); !r) co_return io(r.error());
  if (auto r = drop_redirections(git_dir); !r) co_return io(r.error());
  if (::geteuid() == 0 && fetch_user) {
    if (auto r = hand_tree_to(tmp->path(), *fetch_user); !r) co_return io(r.error());
  }
  auto fetched =
      co_await hardened_fetch(pool, git_dir, std::move(run_id), std::move(output_branch), std::move(fetch_user));
  if (!fetched) co_return fail(std::move(fetched).error());
  co_return true;
}

}  // namespace

awaitable<Result<void, HarvestError>> fetch_run_result(const fs::path& image, const BranchPool& pool, std::string run_id,
                                                     std::optional<std::string> output_branch,
                                                     std::optional<UserIds> fetch_user) {
  auto fetched = co_await fetch_repository_if_any(image, pool, std::move(run_id), std::move(output_branch),
                                                  std::move(fetch_user));
  if (!fetched) co_return fail(std::move(fetched).error());
  if (!*fetched) {
    co_return fail(HarvestError::Debugfs{rdump_git_text(image), ".git not found in workspace ext4"});
  }
  co_return Result<void, HarvestError>{};
}

awaitable<Result<void>> harvest_guest_results(const fs::path& image, const BranchPool& pool, std::string run_id,
                                              std::string adapter, std::optional<std::string> output_branch,
                                              std::optional<fs::path> agent_history_dir,
                                              std::optional<UserIds> fetch_user) {
  // A guest that left no repository (it removed it, or had none) simply
  // brings no commits back.
  auto fetched = co_await fetch_repository_if_any(image, pool, std::move(run_id), std::move(output_branch),
                                                  std::move(fetch_user));
  if (!fetched) co_return fail(fmt::format("sandbox fetch into pool failed: {}", fetched.error()));
  if (!agent_history_dir) co_return Result<void>{};

  auto tmp = PrivateTempDir::create();
  if (!tmp) co_return fail(tmp.error().message());
  for (const auto& rel : agent_history_paths(adapter)) {
    fs::path dest = tmp->path() / fs::path(rel).parent_path();
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) co_return fail(os_error(ec.value()).message());
    auto dumped = co_await debugfs_rdump(image, "/" + rel, dest);
    if (!dumped) co_return fail(fmt::format("debugfs rdump {}: {}", rel, dumped.error()));
  }
  if (auto r = sanitize_extracted_tree(tmp->path()); !r) co_return fail(r.error().message());
  if (auto r = capture_agent_history(adapter, tmp->path(), *agent_history_dir); !r) {
    co_return fail(fmt::format("agent-history narrow copy failed: {}", r.error().message()));
  }
  co_return Result<void>{};
}

}  // namespace retort
