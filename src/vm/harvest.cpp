#include "vm/harvest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "agent/agent_history.hpp"
#include "base/json_out.hpp"
#include "base/file_tree.hpp"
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

// How deep a walk below an extraction's directory may go: the results' own
// nesting, below the few components of a history path.
constexpr int kMaxWalkDepth = kMaxResultDepth + 8;


// Removes everything below `root` (not `root` itself) without following a
// link, at any depth with two descriptors: it climbs back through "..", and
// keeps only the names of the directories it is in. Run with the ids of the
// tree's owner, who may change the tree meanwhile: a directory swapped for a
// link is refused by the no-follow open and removed as the link it is, never
// entered.
Result<void> empty_tree(const fs::path& root) {
  auto top = open_dir_nofollow(root);
  if (!top) return fail(top.error());
  UniqueFd dir(::fcntl(top->get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(last_os_error());
  std::vector<std::string> below;  // the directories entered, from the top down
  for (;;) {
    auto names = names_in(dir.get());
    if (!names) return fail(std::move(names).error());
    std::optional<std::string> sub;
    for (const auto& name : *names) {
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(last_os_error());
      }
      if (S_ISDIR(st.st_mode)) {
        sub = name;
        break;
      }
      if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_os_error());
    }
    if (sub) {
      // A guest's read-only directory still has to be emptied.
      ::fchmodat(dir.get(), sub->c_str(), 0700, 0);
      UniqueFd next(::openat(dir.get(), sub->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (::unlinkat(dir.get(), sub->c_str(), 0) != 0 && errno != ENOENT) return fail(last_os_error());
        continue;
      }
      below.push_back(std::move(*sub));
      dir = std::move(next);
      continue;
    }
    if (below.empty()) break;
    UniqueFd parent(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) return fail(last_os_error());
    if (::unlinkat(parent.get(), below.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(last_os_error());
    }
    below.pop_back();
    dir = std::move(parent);
  }
  return {};
}

Result<void> remove_tree(const fs::path& root) {
  if (auto r = empty_tree(root); !r) return r;
  if (::rmdir(root.c_str()) != 0) return fail(last_os_error());
  return {};
}

// Who works on the copies: the fetch's user when the program is root, else the
// program itself. Nothing the guest wrote is handled with root's powers.
std::optional<UserIds> copy_owner(const std::optional<UserIds>& fetch_user) {
  if (::geteuid() != 0) return std::nullopt;
  return fetch_user;
}

bool root_without_user(const std::optional<UserIds>& user) { return ::geteuid() == 0 && (!user || user->uid == 0); }

// A fresh directory ".tmpXXXXXX" in the temporary directory, mode 0700 so that
// nothing else can plant or swap entries in what the extraction writes, given
// to `owner` when there is one. Removed with its contents, with the owner's
// ids, when it goes; a failed removal is ignored.
class PrivateTempDir {
 public:
  static Result<PrivateTempDir> create(std::optional<UserIds> owner = std::nullopt) {
    auto made = make_temp_dir(".tmp");
    if (!made) return fail(std::move(made).error());
    PrivateTempDir dir;
    dir.path_ = std::move(*made);
    if (owner && ::geteuid() == 0) {
      if (::chown(dir.path_.c_str(), owner->uid, owner->gid) != 0) return fail(last_os_error());
      dir.owner_ = owner;
    }
    return dir;
  }
  PrivateTempDir() = default;
  PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::exchange(o.path_, {})), owner_(std::move(o.owner_)) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  // The contents go with the owner's ids; the directory itself, which this
  // program made in a place the owner may not write, with its own.
  ~PrivateTempDir() {
    if (path_.empty()) return;
    try {
      (void)run_with_user_ids(owner_, [&] { return empty_tree(path_); });
    } catch (...) {
    }
    ::rmdir(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<UserIds> owner_;
};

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
// name holding "/", has it write anywhere. As root, debugfs therefore runs in a
// mount namespace of its own, chrooted into an empty read-only root that holds
// the system directories it runs from (read-only), the image at "/image"
// (read-only) and the destination at "/out", the one writable place; and it
// runs there with the user's ids and no capability, so a fault in its parsing
// of the guest's disk is the user's, not root's. No file it writes may grow past
// the image's own size, which no file in the image can truly hold more than (a
// guest can claim any size for a file without storing it).
class DebugfsJail {
 public:
  static constexpr const char* kImage = "/image";
  static constexpr const char* kOut = "/out";
  static constexpr const char* kProgram = "/debugfs";

  static Result<DebugfsJail> prepare(const fs::path& image, const fs::path& dest, std::optional<UserIds> reader) {
    DebugfsJail jail;
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) return fail(last_os_error());
    jail.file_size_cap_ = static_cast<rlim_t>(st.st_size);
    jail.confined_ = ::geteuid() == 0;
    jail.reader_ = std::move(reader);
    auto path = env_text("PATH");
    auto program = find_in_path("debugfs", path ? *path : "/usr/local/bin:/usr/bin:/bin");
    if (!program) return fail(os_error(ENOENT));
    jail.program_ = *program;
    jail.image_text_ = operand_text(image);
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

  // A debugfs run inside the jail with `args`, the image last. With
  // `script_fd`, its standard input is that file ("-f -"); with `out_fd`, its
  // standard output. `size_cap` bounds every file it writes, those included.
  Command command(std::vector<std::string> args, int script_fd = -1, int out_fd = -1,
                  std::optional<rlim_t> size_cap = std::nullopt) const {
    args.push_back(confined_ ? kImage : image_text_);
    Command cmd("debugfs", std::move(args));
    cmd.program = confined_ ? kProgram : program_;
    rlim_t cap = size_cap.value_or(file_size_cap_);
    cmd.pre_exec = [cap, script_fd, out_fd, confined = confined_, reader = reader_, steps = steps_, binds = binds_,
                    links = links_]() {
      if (confined) {
        if (int err = enter(steps, binds, links); err != 0) return err;
      }
      struct rlimit limit = {cap, cap};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return errno;
      if (script_fd >= 0 && ::dup2(script_fd, STDIN_FILENO) < 0) return errno;
      if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0) return errno;
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
      if (reader) return take_user_ids(*reader);
      return 0;
    };
    return cmd;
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
  std::optional<UserIds> reader_;
  std::string program_;
  std::string image_text_;
  std::shared_ptr<PrivateTempDir> root_;
  Steps steps_;
  std::vector<Bind> binds_;
  std::vector<Link> links_;
};

// Lends the image to the user debugfs runs as, as the workspace seed is lent
// to mkfs: read-only, in a directory the user cannot reach, and taken back
// (owner and mode) when it goes.
class ImageLoan {
 public:
  static Result<ImageLoan> lend(const fs::path& image, const std::optional<UserIds>& reader) {
    ImageLoan loan;
    if (!reader || ::geteuid() != 0) return loan;
    UniqueFd fd(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(last_os_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
    if (::fchown(fd.get(), reader->uid, reader->gid) != 0) return fail(last_os_error());
    loan.fd_ = std::move(fd);
    loan.owner_ = st;
    if (::fchmod(loan.fd_.get(), 0400) != 0) return fail(last_os_error());
    return loan;
  }
  ImageLoan() = default;
  ImageLoan(ImageLoan&&) noexcept = default;
  ImageLoan& operator=(ImageLoan&&) = delete;
  ~ImageLoan() {
    if (!fd_) return;
    (void)::fchown(fd_.get(), owner_.st_uid, owner_.st_gid);
    (void)::fchmod(fd_.get(), owner_.st_mode & 07777);
  }

 private:
  UniqueFd fd_;
  struct stat owner_ {};
};

// A file of the kernel's memory holding `text`, read from its start.
Result<UniqueFd> memory_file(std::string_view name, std::string_view text) {
  UniqueFd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC));
  if (!fd) return fail(last_os_error());
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(last_os_error());
  return fd;
}

Result<std::string> read_all(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(last_os_error());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Most text one batch of directory listings may produce: far more than any
// real tree's level, and a bound on what a guest's can cost the host's memory.
constexpr rlim_t kMaxListingBytes = rlim_t{64} << 20;

// One entry of `ls -l`: inode, mode in octal, "(type)", uid, gid, size, date,
// time, then the name with every byte that is not printable written as "\xNN",
// so no name can span lines or pass for another entry.
struct ListedEntry {
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::string name;
};

std::optional<ListedEntry> parse_listed_entry(std::string_view line) {
  size_t pos = 0;
  auto token = [&]() -> std::string_view {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
  };
  auto number = [](std::string_view text, int base, auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  ListedEntry entry;
  std::string_view fields[8];
  for (auto& field : fields) {
    field = token();
    if (field.empty()) return std::nullopt;
  }
  if (!number(fields[0], 10, entry.ino) || !number(fields[1], 8, entry.mode) || !number(fields[5], 10, entry.size)) {
    return std::nullopt;
  }
  if (pos >= line.size()) return std::nullopt;
  entry.name = std::string(line.substr(pos + 1));
  return entry;
}

// The output of a batch of "ls -l" requests (debugfs echoes each request as
// "debugfs: <request>"): the entries listed under each request, "." and ".."
// left out. A request that failed lists nothing, as rdump then copies nothing.
std::optional<std::map<std::string, std::vector<ListedEntry>>> parse_listings(std::string_view out) {
  constexpr std::string_view kEcho = "debugfs: ";
  std::map<std::string, std::vector<ListedEntry>> listed;
  std::vector<ListedEntry>* current = nullptr;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.starts_with(kEcho)) {
      current = &listed[std::string(line.substr(kEcho.size()))];
      continue;
    }
    auto entry = current ? parse_listed_entry(line) : std::nullopt;
    if (!entry) return std::nullopt;
    if (entry->name != "." && entry->name != "..") current->push_back(std::move(*entry));
  }
  return listed;
}

class ResultScan {
 public:
  ResultScan(const DebugfsJail& jail, std::string what, ResultBudget& budget)
      : jail_(jail), what_(std::move(what)), budget_(budget) {}

  // Whether what rdump of `src_path` would write fits the budget; the budget
  // is charged with it.
  awaitable<Result<void, HarvestError>> check(std::string_view src_path, const std::string& last) {
    while (src_path.size() > 1 && src_path.back() == '/') src_path.remove_suffix(1);
    std::string parent(src_path.substr(0, src_path.rfind('/')));
    std::string request = "ls -l " + (parent.empty() ? std::string("/") : parent);
    std::vector<std::string> requests = {request};
    auto listed = co_await list(requests);
    if (!listed) co_return fail(std::move(listed).error());
    std::vector<std::uint64_t> level;
    for (const auto& entry : (*listed)[request]) {
      if (entry.name != last) continue;
      // The first of the name, as the lookup that rdump makes finds it.
      if (auto r = take(entry, level); !r) co_return r;
      break;
    }
    for (int depth = 1; !level.empty(); ++depth) {
      if (depth > kMaxResultDepth) co_return refuse(fmt::format("results nested deeper than {} directories", kMaxResultDepth));
      requests.clear();
      for (auto ino : level) requests.push_back(fmt::format("ls -l <{}>", ino));
      auto below = co_await list(requests);
      if (!below) co_return fail(std::move(below).error());
      std::vector<std::uint64_t> next;
      for (const auto& request : requests) {
        for (const auto& entry : (*below)[request]) {
          if (auto r = take(entry, next); !r) co_return r;
        }
      }
      level = std::move(next);
    }
    co_return Result<void, HarvestError>{};
  }

 private:
  Unexpected<HarvestError> refuse(std::string detail) const {
    return fail(HarvestError(HarvestError::Debugfs{what_, std::move(detail)}));
  }

  // What rdump does with one entry: a directory is made and entered (a second
  // sight of one would copy it again, or forever); a file is written whole
  // under each of its names, holes as zeros; a link's target is written out.
  Result<void, HarvestError> take(const ListedEntry& entry, std::vector<std::uint64_t>& dirs) {
    switch (entry.mode & S_IFMT) {
      case S_IFDIR:
        if (!dirs_seen_.insert(entry.ino).second) return refuse(std::string(kResultsTooLarge));
        dirs.push_back(entry.ino);
        return {};
      case S_IFREG:
      case S_IFLNK:
        if (entry.size > budget_.bytes_left) return refuse(std::string(kResultsTooLarge));
        budget_.bytes_left -= entry.size;
        return {};
      default:
        return {};  // rdump skips every other kind
    }
  }

  awaitable<Result<std::map<std::string, std::vector<ListedEntry>>, HarvestError>> list(
      const std::vector<std::string>& requests) {
    std::string script;
    for (const auto& r : requests) script += r + "\n";
    auto in = memory_file("debugfs-script", script);
    if (!in) co_return fail(HarvestError::Io{in.error().chain_text()});
    UniqueFd out(::memfd_create("debugfs-listing", MFD_CLOEXEC));
    if (!out) co_return fail(HarvestError::Io{last_os_error().chain_text()});
    std::vector<std::string> args = {"-f", "-"};
    auto ran = co_await run_output(jail_.command(std::move(args), in->get(), out.get(), kMaxListingBytes));
    if (!ran) co_return fail(HarvestError::Io{ran.error().chain_text()});
    if (ran->status.signal && *ran->status.signal == SIGXFSZ) {
      co_return refuse(fmt::format("directory listing longer than {} bytes", kMaxListingBytes));
    }
    if (!ran->status.success()) co_return refuse(utf8_lossy(ran->err));
    auto text = read_all(out.get());
    if (!text) co_return fail(HarvestError::Io{text.error().chain_text()});
    auto listed = parse_listings(*text);
    if (!listed) co_return refuse("unreadable directory listing");
    co_return std::move(*listed);
  }

  const DebugfsJail& jail_;
  std::string what_;
  ResultBudget& budget_;
  std::set<std::uint64_t> dirs_seen_;
};

}  // namespace

namespace {

// The blocks the file system in `fd` counts as used, in bytes, from its
// superblock; 0 when it holds no ext4 superblock. The guest wrote it, so it is
// only ever taken together with the image's length as a cap.
std::uint64_t ext4_used_bytes(int fd) {
  unsigned char sb[1024];
  if (::pread(fd, sb, sizeof sb, 1024) != static_cast<ssize_t>(sizeof sb)) return 0;
  auto u32 = [&](size_t at) {
    return std::uint64_t{sb[at]} | std::uint64_t{sb[at + 1]} << 8 | std::uint64_t{sb[at + 2]} << 16 |
           std::uint64_t{sb[at + 3]} << 24;
  };
  if ((u32(0x38) & 0xFFFF) != 0xEF53) return 0;
  const bool wide = (u32(0x60) & 0x80) != 0;  // 64-bit block numbers
  std::uint64_t blocks = u32(0x04) | (wide ? u32(0x150) << 32 : 0);
  std::uint64_t free = u32(0x0C) | (wide ? u32(0x158) << 32 : 0);
  std::uint64_t log_size = u32(0x18);
  if (log_size > 6 || free > blocks) return 0;
  std::uint64_t used = blocks - free;
  std::uint64_t block_size = std::uint64_t{1024} << log_size;
  return used > (UINT64_MAX / block_size) ? UINT64_MAX : used * block_size;
}

}  // namespace

// The data the guest left is in blocks the host has allocated to the image,
// and in blocks its file system counts as used: either alone may fall short
// (a host file system that compresses; a guest killed before its counts were
// written back), so the larger, and never more than the image's length.
Result<ResultBudget> ResultBudget::of_image(const fs::path& image) {
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  std::uint64_t used = std::max(allocated, ext4_used_bytes(fd.get()));
  return ResultBudget{std::min<std::uint64_t>(used, static_cast<std::uint64_t>(st.st_size))};
}

awaitable<Result<bool, HarvestError>> debugfs_rdump(const fs::path& image, std::string src_path, const fs::path& dest_dir,
                                                 std::optional<UserIds> reader, ResultBudget* budget) {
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
  const std::string what = fmt::format("rdump {} from {}", src_path, image_text);
  if (root_without_user(reader)) {
    co_return fail(HarvestError::Debugfs{what, "running as root without a user to read the disk as"});
  }
  if (::geteuid() != 0) reader.reset();
  std::optional<ResultBudget> own_budget;
  if (!budget) {
    auto of_image = ResultBudget::of_image(image);
    if (!of_image) co_return fail(HarvestError::Io{of_image.error().chain_text()});
    budget = &own_budget.emplace(*of_image);
  }
  auto jail = DebugfsJail::prepare(image, dest_dir, reader);
  if (!jail) co_return fail(HarvestError::Io{jail.error().chain_text()});
  auto loan = ImageLoan::lend(image, reader);
  if (!loan) co_return fail(HarvestError::Io{loan.error().chain_text()});

  ResultScan scan(*jail, what, *budget);
  if (auto fits = co_await scan.check(src_path, *last); !fits) co_return fail(std::move(fits).error());
  std::string request = fmt::format("rdump {} {}", src_path, jail->confined() ? DebugfsJail::kOut : dest);
  std::vector<std::string> args = {"-R", std::move(request)};
  auto out = co_await run_output(jail->command(std::move(args)));
  if (!out) co_return fail(HarvestError::Io{out.error().chain_text()});
  if (!out->status.success()) co_return fail(HarvestError::Debugfs{what, utf8_lossy(out->err)});
  struct stat st;
  co_return ::stat((dest_dir / *last).c_str(), &st) == 0;
}

Result<void> sanitize_extracted_tree(const fs::path& root) {
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  auto visit = [](int dir_fd, const char* name, const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      if ((st.st_mode & (S_ISUID | S_ISGID)) == 0) return {};
      // The entry was just seen as no link; should its owner swap one in, the
      // change, made with the owner's ids, leads nowhere the owner could not go.
      if (::fchmodat(dir_fd, name, st.st_mode & 07777 & ~(S_ISUID | S_ISGID), 0) != 0) return fail(last_os_error());
      return {};
    }
    if (::unlinkat(dir_fd, name, 0) != 0) return fail(last_os_error());
    return {};
  };
  return walk_below(fd->get(), visit, kNoLeave, kMaxWalkDepth);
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

namespace {

// git over a guest's repository, in an environment built from nothing: what
// the program's own environment says (a GIT_NO_LAZY_FETCH=0, a GIT_DIR, a
// GIT_CONFIG_PARAMETERS) must not reach it. No configuration of the system or
// the user, no lazy fetch of missing objects, no prompt, and no transport but
// local files, which the fetch's own arguments allow.
Command guest_git(std::vector<std::string> args, const std::optional<UserIds>& user) {
  Command cmd("git", std::move(args));
  cmd.clear_env = true;
  auto path = env_text("PATH");
  cmd.set_env("PATH", path ? *path : "/usr/local/bin:/usr/bin:/bin");
  std::optional<std::string> home = env_text("HOME");
  if (::geteuid() == 0 && user) {
    auto entry = SystemUserDb{}.user_by_uid(user->uid);
    home = entry ? std::optional<std::string>(entry->home.native()) : std::nullopt;
  }
  cmd.set_env("HOME", home.value_or("/"));
  cmd.set_env("LC_ALL", "C")
      .set_env("GIT_NO_LAZY_FETCH", "1")
      .set_env("GIT_CONFIG_NOSYSTEM", "1")
      .set_env("GIT_CONFIG_GLOBAL", "/dev/null")
      .set_env("GIT_TERMINAL_PROMPT", "0")
      .set_env("GIT_CONFIG_COUNT", "1")
      .set_env("GIT_CONFIG_KEY_0", "protocol.allow")
      .set_env("GIT_CONFIG_VALUE_0", "never");
  return cmd;
}

}  // namespace

awaitable<Result<void, HarvestError>> hardened_fetch(const BranchPool& pool, fs::path source, std::string run_id,
                                                   std::optional<std::string> output_branch,
                                                   std::optional<UserIds> fetch_user) {
  // The fetch makes the run's own branch only: the output branch, which
  // another run may take meanwhile, is created from it afterwards only where
  // none exists.
  Command cmd = guest_git(hardened_fetch_args(source, run_id, std::nullopt), fetch_user);
  cmd.cwd = pool.path.native();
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
  if (output_branch) {
    auto made = co_await create_pool_branch(pool_as(pool, fetch_user), *output_branch, run_ref_name(run_id));
    if (!made) co_return fail(HarvestError::Pool{std::move(made).error()});
  }
  co_return Result<void, HarvestError>{};
}

namespace {

// What the fetch's errors about the image's "/.git" name.
std::string rdump_git_text(const fs::path& image) { return fmt::format("rdump /.git from {}", operand_text(image)); }

// The repository-format settings a copy keeps: without them git could not read
// its objects and refs; every other setting (remotes, partial clone, includes,
// programs of core and of upload-pack, hooks) goes with the old file.
constexpr const char* kKeptConfig = "^(core\\.repositoryformatversion|extensions\\.(objectformat|refstorage))$";

bool plain_word(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The configuration the copy at `git_dir` is fetched with: its format and
// nothing else. Read by git (without includes), as `reader`.
awaitable<Result<std::string>> kept_config(const fs::path& git_dir, const std::optional<UserIds>& reader) {
  Command cmd = guest_git({"config", "--file", operand_text(git_dir / "config"), "--no-includes", "--get-regexp",
                           kKeptConfig},
                          reader);
  cmd.cwd = "/";
  if (!run_as_user(cmd, reader)) co_return fail("running as root without a user to read the copy as");
  auto out = co_await run_output(std::move(cmd));
  if (!out) co_return fail(std::move(out).error());
  std::string version = "0", extensions;
  // No match, or a file git cannot read, leaves the defaults.
  if (out->status.success()) {
    std::istringstream lines(out->out);
    for (std::string key, value; lines >> key >> value;) {
      if (!plain_word(value)) continue;
      if (key == "core.repositoryformatversion" && (value == "0" || value == "1")) version = value;
      if (key == "extensions.objectformat") extensions += "\tobjectformat = " + value + "\n";
      if (key == "extensions.refstorage") extensions += "\trefstorage = " + value + "\n";
    }
  }
  std::string text = "[core]\n\trepositoryformatversion = " + (extensions.empty() ? version : "1") + "\n";
  if (!extensions.empty()) text += "[extensions]\n" + extensions;
  co_return text;
}

// Makes the copy at `git_dir` harmless to fetch from, with its owner's ids:
// no links or special files, nothing that points git at other repositories,
// no packs marked as lent by a promisor, and `config` as given.
Result<void> scrub_copy(const fs::path& git_dir, const std::string& config) {
  if (auto r = sanitize_extracted_tree(git_dir); !r) return r;
  if (auto r = drop_redirections(git_dir); !r) return r;
  if (auto packs = open_dir_nofollow(git_dir / "objects/pack")) {
    auto names = names_in(packs->get());
    if (!names) return fail(std::move(names).error());
    for (const auto& name : *names) {
      if (name.ends_with(".promisor") && ::unlinkat(packs->get(), name.c_str(), 0) != 0) return fail(last_os_error());
    }
  }
  auto dir = open_dir_nofollow(git_dir);
  if (!dir) return fail(dir.error());
  for (const char* name : {"config", "config.worktree"}) {
    struct stat st;
    if (::fstatat(dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_tree(git_dir / name); !r) return r;
    } else if (::unlinkat(dir->get(), name, flags) != 0) {
      return fail(last_os_error());
    }
  }
  UniqueFd file(::openat(dir->get(), "config", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || ::write(file.get(), config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
    return fail(last_os_error());
  }
  return {};
}

// The work of `fetch_run_result`; false, with nothing fetched, when the image
// holds nothing at "/.git".
awaitable<Result<bool, HarvestError>> fetch_repository_if_any(const fs::path& image, const BranchPool& pool,
                                                            std::string run_id, std::optional<std::string> output_branch,
                                                            std::optional<UserIds> fetch_user, ResultBudget& budget) {
  if (auto free = co_await ensure_run_refs_free(pool_as(pool, fetch_user), output_branch, run_id); !free) {
    co_return fail(HarvestError::Pool{std::move(free).error()});
  }
  auto io = [](const Error& e) { return fail(HarvestError::Io{e.chain_text()}); };
  if (root_without_user(fetch_user)) {
    co_return fail(HarvestError::GitFetch{"running as root without a target user to fetch as"});
  }
  const auto owner = copy_owner(fetch_user);
  auto tmp = PrivateTempDir::create(owner);
  if (!tmp) co_return io(tmp.error());

  auto found = co_await debugfs_rdump(image, "/.git", tmp->path(), owner, &budget);
  if (!found) co_return fail(std::move(found).error());
  if (!*found) co_return false;
  fs::path git_dir = tmp->path() / ".git";
  // A `.git` file or link would point git at a repository outside the copy.
  struct stat st;
  if (::lstat(git_dir.c_str(), &st) != 0) co_return io(last_os_error());
  if (!S_ISDIR(st.st_mode)) co_return fail(HarvestError::Debugfs{rdump_git_text(image), ".git in workspace ext4 is not a directory"});

  auto config = co_await kept_config(git_dir, owner);
  if (!config) co_return io(config.error());
  if (auto r = run_with_user_ids(owner, [&] { return scrub_copy(git_dir, *config); }); !r) co_return io(r.error());
  auto fetched =
      co_await hardened_fetch(pool, git_dir, std::move(run_id), std::move(output_branch), std::move(fetch_user));
  if (!fetched) co_return fail(std::move(fetched).error());
  co_return true;
}

// The adapter's history paths out of the image into `history_dir`, through a
// private copy; every step on the copy and the run directory with `owner`'s
// ids, as the host road copies its agent's history.
awaitable<Result<void>> harvest_history(const fs::path& image, const std::string& adapter,
                                        const fs::path& history_dir, const std::optional<UserIds>& owner,
                                        ResultBudget& budget) {
  auto tmp = PrivateTempDir::create(owner);
  if (!tmp) co_return fail(tmp.error().message());
  for (const auto& rel : agent_history_paths(adapter)) {
    fs::path dest = tmp->path() / fs::path(rel).parent_path();
    auto made = run_with_user_ids(owner, [&]() -> Result<void> {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return fail(os_error(ec.value()).message());
      return {};
    });
    if (!made) co_return fail(made.error().message());
    auto dumped = co_await debugfs_rdump(image, "/" + rel, dest, owner, &budget);
    if (!dumped) co_return fail(fmt::format("debugfs rdump {}: {}", rel, dumped.error()));
  }
  co_return run_with_user_ids(owner, [&]() -> Result<void> {
    if (auto r = sanitize_extracted_tree(tmp->path()); !r) return fail(r.error().message());
    if (auto r = capture_agent_history(adapter, tmp->path(), history_dir); !r) {
      return fail(fmt::format("agent-history narrow copy failed: {}", r.error().message()));
    }
    return {};
  });
}

}  // namespace

awaitable<Result<void, HarvestError>> fetch_run_result(const fs::path& image, const BranchPool& pool, std::string run_id,
                                                     std::optional<std::string> output_branch,
                                                     std::optional<UserIds> fetch_user) {
  auto budget = ResultBudget::of_image(image);
  if (!budget) budget = ResultBudget{};  // a missing image is debugfs's to report
  auto fetched = co_await fetch_repository_if_any(image, pool, std::move(run_id), std::move(output_branch),
                                                  std::move(fetch_user), *budget);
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
  // The repository and the history share the one disk's budget: a file linked
  // into both is counted in both.
  auto budget = ResultBudget::of_image(image);
  if (!budget) budget = ResultBudget{};
  const auto owner = copy_owner(fetch_user);
  // A guest that left no repository (it removed it, or had none) simply
  // brings no commits back.
  auto fetched = co_await fetch_repository_if_any(image, pool, std::move(run_id), std::move(output_branch),
                                                  std::move(fetch_user), *budget);
  if (!fetched) co_return fail(fmt::format("sandbox fetch into pool failed: {}", fetched.error()));
  if (!agent_history_dir) co_return Result<void>{};
  co_return co_await harvest_history(image, adapter, *agent_history_dir, owner, *budget);
}

}  // namespace retort
