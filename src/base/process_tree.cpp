#include "base/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/std_streams.hpp"
#include "base/text.hpp"

namespace retort {
namespace {

// The whole of a small file (a /proc or cgroup file); nullopt when it cannot be read.
std::optional<std::string> read_small_file(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

Result<void> write_small_file(int dir_fd, const char* name, std::string_view text) {
  UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error(name));
  return write_all(fd.get(), text);
}

std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

struct ProcEntry {
  pid_t ppid;
  char state;
};

// Every process of the system with its parent and state, from /proc.
std::unordered_map<pid_t, ProcEntry> read_process_table() {
  std::unordered_map<pid_t, ProcEntry> table;
  DIR* proc = ::opendir("/proc");
  if (!proc) return table;
  while (dirent* entry = ::readdir(proc)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    UniqueFd dir(::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) continue;
    auto stat = read_small_file(dir.get(), "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the command name may hold anything, ")" too.
    size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 > stat->size()) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 2);
    char state = rest[0];
    size_t space = rest.find(' ', 2);
    auto ppid = parse_pid(rest.substr(2, space == std::string_view::npos ? rest.npos : space - 2));
    if (!ppid) continue;
    table.emplace(*pid, ProcEntry{*ppid, state});
  }
  ::closedir(proc);
  return table;
}

}  // namespace

std::optional<pid_t> parse_pid(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto n = parse_decimal<uint32_t>(text);
  if (!n || *n == 0 || *n > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*n);
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = fmt::format("/proc/{}/stat", pid);
  auto stat = read_small_file(AT_FDCWD, path.c_str());
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the command name may hold anything, ")" too;
  // the start time is the 20th field after it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = split_on(std::string_view(*stat).substr(close + 1), ' ');
  // fields[0] is the empty text before the first space.
  if (fields.size() < 21) return std::nullopt;
  return parse_decimal<std::uint64_t>(fields[20]);
}

std::string own_process_mark() {
  const pid_t self = ::getpid();
  return fmt::format("{}-{}-", self, process_start_ticks(self).value_or(0));
}

std::optional<bool> marked_process_ended(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const size_t end = name.find('-', dash + 1);
  if (end == std::string_view::npos) return std::nullopt;
  auto pid = parse_pid(name.substr(0, dash));
  auto ticks = parse_decimal<std::uint64_t>(name.substr(dash + 1, end - dash - 1));
  if (!pid || !ticks) return std::nullopt;
  // A process of that pid that started at another time took the pid after the
  // named program ended.
  auto started = process_start_ticks(*pid);
  if (!started || *ticks == 0) return !process_exists(*pid);
  return *started != *ticks;
}

namespace {

// A field of /proc/self/mountinfo, whose space, tab, newline and backslash are
// written as a backslash and three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
      if (octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct CgroupMount {
  std::string root;  // the cgroup mounted, "/" for the hierarchy's root
  std::string mount_point;
  std::string options;  // the super options: a v1 hierarchy's controllers among them
};

// The mounts of file system type `type` ("cgroup2", or "cgroup" for v1).
std::vector<CgroupMount> cgroup_mounts(std::string_view type) {
  std::vector<CgroupMount> found;
  auto mounts = read_small_file(AT_FDCWD, "/proc/self/mountinfo");
  if (!mounts) return found;
  // "id parent dev root mount-point options [optional...] - type source super-options"
  for (auto line : split_on(*mounts, '\n')) {
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto after = split_on(line.substr(dash + 3), ' ');
    if (after.size() < 3 || after[0] != type) continue;
    auto fields = split_on(line.substr(0, dash), ' ');
    if (fields.size() < 5) continue;
    found.push_back({unescape_mount_field(fields[3]), unescape_mount_field(fields[4]), std::string(after[2])});
  }
  return found;
}

std::vector<CgroupMount> cgroup2_mounts() { return cgroup_mounts("cgroup2"); }

// Whether `name` in `dir_fd` (itself for ".") belongs to root and only root may write it.
bool root_alone_writes(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

namespace {

// Where cgroup `own` of a hierarchy is seen, among that hierarchy's `mounts`.
std::optional<std::string> mounted_dir(const std::vector<CgroupMount>& mounts, std::string_view own) {
  for (const auto& mount : mounts) {
    std::string_view root = mount.root;
    if (root == "/") root = "";
    if (!own.starts_with(root)) continue;
    std::string_view below = own.substr(root.size());
    if (!below.empty() && below.front() != '/') continue;
    std::string dir = mount.mount_point;
    if (below != "/") dir += below;
    return dir;
  }
  return std::nullopt;
}

// The program's own cgroup in the hierarchy whose line in /proc/self/cgroup
// ("N:controller,...:/path") names `controller`; "" for v2's, which names none.
std::optional<std::string> own_cgroup_path(std::string_view controller) {
  auto membership = read_small_file(AT_FDCWD, "/proc/self/cgroup");
  if (!membership) return std::nullopt;
  for (auto line : split_on(*membership, '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    auto names = split_on(line.substr(first + 1, second - first - 1), ',');
    if (std::find(names.begin(), names.end(), controller) != names.end()) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> own_cgroup_dir() {
  auto own = own_cgroup_path("");
  if (!own) return std::nullopt;
  return mounted_dir(cgroup2_mounts(), *own);
}

std::optional<std::string> cgroup2_root_dir() {
  for (const auto& mount : cgroup2_mounts()) {
    if (mount.root == "/") return mount.mount_point;
  }
  return std::nullopt;
}

namespace {

// Whether cgroup directory `path` of a file system of type `magic`, and every
// cgroup above it up to the one `at_top` says is the hierarchy's root, belong
// to root and are writable by root alone, as are their `files`. Above a
// mounted cgroup that is not the root lies some other file system: unseen
// ancestors count as foreign.
bool held_by_root_up_to(std::string path, long magic, std::initializer_list<const char*> files,
                        const std::function<bool(int dir_fd, const std::string& path)>& at_top) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0 || fs.f_type != magic) return false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !root_alone_writes(fd.get(), ".")) return false;
    for (const char* file : files) {
      if (!root_alone_writes(fd.get(), file)) return false;
    }
    if (at_top(fd.get(), path)) return true;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return false;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

bool held_by_root(const std::string& dir) {
  // The hierarchy's root is the one cgroup without a type.
  return held_by_root_up_to(dir, CGROUP2_SUPER_MAGIC, {"cgroup.procs"}, [](int fd, const std::string&) {
    return ::faccessat(fd, "cgroup.type", F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  });
}

std::optional<std::string> run_cgroup_parent() {
  if (::geteuid() != 0) return std::nullopt;
  auto root = cgroup2_root_dir();
  if (!root) return std::nullopt;
  std::string dir = *root + "/retort";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  if (!held_by_root(dir)) return std::nullopt;
  return dir;
}

Result<Cgroup> Cgroup::create_below_own(std::string_view name) {
  auto own = own_cgroup_dir();
  if (!own) return fail("no cgroup v2 hierarchy is mounted");
  return create_in(*own, name);
}

Result<Cgroup> Cgroup::create_in(const std::string& parent, std::string_view name) {
  Cgroup cg;
  std::string path = parent + "/" + std::string(name);
  if (::mkdir(path.c_str(), 0755) != 0) return fail(last_os_error(path));
  // Only now is it the program's to remove.
  cg.path_ = std::move(path);
  cg.dir_ = UniqueFd(::open(cg.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cg.dir_ || ::faccessat(cg.dir_.get(), "cgroup.kill", W_OK, 0) != 0 ||
      ::faccessat(cg.dir_.get(), "cgroup.procs", W_OK, 0) != 0) {
    auto err = last_os_error(cg.path_);
    // Nothing is in it yet: it goes at once (the destructor removes it).
    return fail(std::move(err));
  }
  return cg;
}

Cgroup::~Cgroup() {
  if (!path_.empty()) ::rmdir(path_.c_str());
}

Result<void> Cgroup::kill() const { return write_small_file(dir_.get(), "cgroup.kill", "1"); }

Result<bool> Cgroup::populated() const {
  auto events = read_small_file(dir_.get(), "cgroup.events");
  if (!events) return fail(last_os_error("cgroup.events"));
  for (auto line : split_on(*events, '\n')) {
    if (line.starts_with("populated ")) return line.substr(10) != "0";
  }
  return fail("cgroup.events has no \"populated\" line");
}

std::vector<pid_t> Cgroup::pids() const {
  std::vector<pid_t> pids;
  auto procs = read_small_file(dir_.get(), "cgroup.procs");
  if (!procs) return pids;
  for (auto line : split_on(*procs, '\n')) {
    if (auto pid = parse_pid(line)) pids.push_back(*pid);
  }
  return pids;
}

namespace {

bool has_word(std::string_view list, std::string_view word) {
  for (auto line : split_on(list, '\n')) {
    for (auto item : split_on(line, ' ')) {
      if (item == word) return true;
    }
  }
  return false;
}

// The count of OOM kills in a memory controller's "memory.events" (v2) or
// "memory.oom_control" (v1): a line "oom_kill N" in both.
std::uint64_t oom_kills(int dir_fd, const char* name) {
  auto text = read_small_file(dir_fd, name);
  if (!text) return 0;
  for (auto line : split_on(*text, '\n')) {
    if (line.starts_with("oom_kill ")) return parse_decimal<std::uint64_t>(line.substr(9)).value_or(0);
  }
  return 0;
}

// Whether the host has swap in use: a cgroup that cannot also bound its swap
// would then only move what passes its bound out to it.
bool host_has_swap() {
  auto swaps = read_small_file(AT_FDCWD, "/proc/swaps");
  // A line of headings, then one a swap area.
  return swaps && swaps->find('\n') != std::string::npos && swaps->find('\n') + 1 < swaps->size();
}

// Bounds v2 cgroup `cg` to `bytes`, asking its parent to hand the memory
// controller down when it has it and has not yet.
bool bound_v2_memory(const Cgroup& cg, size_t bytes) {
  auto controllers = read_small_file(cg.dir_fd(), "cgroup.controllers");
  if (!controllers) return false;
  if (!has_word(*controllers, "memory")) {
    const std::string parent = cg.path().substr(0, cg.path().rfind('/'));
    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto offered = parent_fd ? read_small_file(parent_fd.get(), "cgroup.controllers") : std::nullopt;
    if (!offered || !has_word(*offered, "memory")) return false;
    if (!write_small_file(parent_fd.get(), "cgroup.subtree_control", "+memory")) return false;
  }
  if (!write_small_file(cg.dir_fd(), "memory.swap.max", "0") && host_has_swap()) return false;
  if (!write_small_file(cg.dir_fd(), "memory.max", std::to_string(bytes))) return false;
  // One process killed would leave the rest of the command half done.
  (void)write_small_file(cg.dir_fd(), "memory.oom.group", "1");
  return true;
}

}  // namespace

std::optional<std::string> own_v1_memory_dir() {
  if (::geteuid() != 0) return std::nullopt;
  auto own = own_cgroup_path("memory");
  if (!own) return std::nullopt;
  for (auto& mount : cgroup_mounts("cgroup")) {
    bool memory = false;
    for (auto option : split_on(mount.options, ',')) memory = memory || option == "memory";
    if (!memory || mount.root != "/") continue;
    auto dir = mounted_dir({mount}, *own);
    const std::string& top = mount.mount_point;
    if (!dir || !held_by_root_up_to(*dir, CGROUP_SUPER_MAGIC, {"cgroup.procs", "tasks"},
                                    [&](int, const std::string& path) { return path == top; }))
      return std::nullopt;
    return dir;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kV1MemoryPrefix = "retort-memory-";

// Removes the v1 memory cgroups in `parent` whose programs have died: those
// are left when a program is killed (its death watch ends their processes,
// but only the program removes them). A program's are named for its pid and
// start time, so a live one's, still empty before its child joins, stays.
void remove_dead_v1_memory_cgroups(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kV1MemoryPrefix)) continue;
    if (!marked_process_ended(name.substr(kV1MemoryPrefix.size())).value_or(false)) continue;
    // Fails, and leaves it, while a process is still in it.
    ::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}

// A new v1 memory cgroup in `parent` bounded to `bytes`, its path set in
// `path`; an invalid descriptor when it cannot be made.
UniqueFd make_v1_memory_cgroup(const std::string& parent, size_t bytes, std::string& path) {
  static std::atomic<std::uint64_t> made{0};
  remove_dead_v1_memory_cgroups(parent);
  path = fmt::format("{}/{}{}{}", parent, kV1MemoryPrefix, own_process_mark(), made++);
  if (::mkdir(path.c_str(), 0755) != 0) {
    path.clear();
    return {};
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With swap accounting, the bound of memory and swap together; it may not be
  // below the memory's, so it is set after.
  const bool bounded = fd && write_small_file(fd.get(), "memory.limit_in_bytes", std::to_string(bytes)) &&
                       (write_small_file(fd.get(), "memory.memsw.limit_in_bytes", std::to_string(bytes)) ||
                        !host_has_swap());
  if (!bounded) {
    ::rmdir(path.c_str());
    path.clear();
    return {};
  }
  return fd;
}

// The helpers of the program's death watches not yet reaped.
std::mutex& watch_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::unordered_set<pid_t>& watch_pids() {
  static auto& pids = *new std::unordered_set<pid_t>;
  return pids;
}

void forget_watch(pid_t pid) {
  std::lock_guard lock(watch_mutex());
  watch_pids().erase(pid);
}

// What follows runs in the helper, a fork of a process of many threads: only
// async-signal-safe calls, no allocation.

void pause_briefly() {
  timespec gap{0, 10 * 1000 * 1000};
  ::nanosleep(&gap, nullptr);
}

// Reads up to `size` - 1 bytes of `name` in `dir_fd` into `buf`, ended by a
// NUL; the length, or -1.
ssize_t read_small(int dir_fd, const char* name, char* buf, size_t size) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

// The decimal number at `*at`, which moves past it; -1 when there is none.
long take_number(const char*& at) {
  while (*at == ' ') ++at;
  if (*at < '0' || *at > '9') return -1;
  long n = 0;
  for (; *at >= '0' && *at <= '9'; ++at) n = n * 10 + (*at - '0');
  return n;
}

struct WatchedRoots {
  pid_t pids[64];
  int count = 0;
  bool holds(long id) const {
    for (int i = 0; i < count; ++i) {
      if (pids[i] == id) return true;
    }
    return false;
  }
};

// Kills every live process whose group or session is a root's; how many it found.
int kill_groups_and_sessions(const WatchedRoots& roots) {
  for (int i = 0; i < roots.count; ++i) ::kill(-roots.pids[i], SIGKILL);
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int found = 0;
  alignas(8) char entries[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short reclen;
      std::memcpy(&reclen, entries + at + 16, sizeof reclen);
      const char* name = entries + at + 19;
      at += reclen;
      if (name[0] < '1' || name[0] > '9') continue;
      char path[64] = "";
      size_t len = ::strnlen(name, 20);
      std::memcpy(path, name, len);
      std::memcpy(path + len, "/stat", 6);
      char stat[1024];
      if (read_small(proc, path, stat, sizeof stat) <= 0) continue;
      // "pid (comm) state ppid pgrp session ..."
      const char* close = std::strrchr(stat, ')');
      if (!close || close[1] != ' ' || close[2] == '\0') continue;
      const char state = close[2];
      const char* rest = close + 3;
      (void)take_number(rest);  // ppid
      long pgrp = take_number(rest);
      long session = take_number(rest);
      if (state == 'Z' || state == 'X' || !(roots.holds(pgrp) || roots.holds(session))) continue;
      long pid = 0;
      for (const char* d = name; *d >= '0' && *d <= '9'; ++d) pid = pid * 10 + (*d - '0');
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ++found;
    }
  }
  ::close(proc);
  return found;
}

// Kills the cgroup (descriptor `cgroup_fd`, path `cgroup_path`) and removes it
// once empty, waiting a few seconds at most.
void kill_cgroup(int cgroup_fd, const char* cgroup_path) {
  int kill_fd = ::openat(cgroup_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (kill_fd >= 0) {
    (void)!::write(kill_fd, "1", 1);
    ::close(kill_fd);
  }
  for (int i = 0; i < 1000; ++i) {
    char events[512];
    if (read_small(cgroup_fd, "cgroup.events", events, sizeof events) < 0) return;
    if (std::strstr(events, "populated 0")) break;
    pause_briefly();
  }
  ::rmdir(cgroup_path);
}

[[noreturn]] void run_death_watch(int pipe_fd, int cgroup_fd, const char* cgroup_path) {
  // Its own descriptors as 0 (the pipe) and 1 (the cgroup), and no other:
  // not the program's streams, nor another watch's pipe.
  int read_end = ::fcntl(pipe_fd, F_DUPFD, 10);
  int cgroup = cgroup_fd >= 0 ? ::fcntl(cgroup_fd, F_DUPFD, 10) : -1;
  if (read_end < 0 || ::dup2(read_end, 0) < 0) ::_exit(1);
  if (cgroup >= 0 && ::dup2(cgroup, 1) < 0) ::_exit(1);
  ::syscall(SYS_close_range, cgroup >= 0 ? 2u : 1u, ~0u, 0u);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  for (int sig = 1; sig < NSIG; ++sig) {
    action.sa_handler = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGPIPE ||
                                sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU
                            ? SIG_IGN
                            : SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  // Pins no directory (a mount the program's users want to remove).
  (void)!::chdir("/");
  ::prctl(PR_SET_NAME, "retort-watch");

  WatchedRoots roots;
  for (;;) {
    std::int32_t word = 0;
    size_t got = 0;
    while (got < sizeof word) {
      ssize_t n = ::read(0, reinterpret_cast<char*>(&word) + got, sizeof word - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof word) break;  // the program is gone
    if (word == 0) ::_exit(0);    // dismissed
    if (roots.count < static_cast<int>(std::size(roots.pids))) roots.pids[roots.count++] = word;
  }
  if (cgroup >= 0) kill_cgroup(1, cgroup_path);
  // Again until a pass finds none: a process may fork between two.
  for (int pass = 0; pass < 100 && roots.count > 0; ++pass) {
    if (kill_groups_and_sessions(roots) == 0) break;
    pause_briefly();
  }
  ::_exit(0);
}

void send_word(int fd, std::int32_t word) {
  while (::write(fd, &word, sizeof word) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_death_watch(pid_t pid) {
  std::lock_guard lock(watch_mutex());
  return watch_pids().contains(pid);
}

Result<DeathWatch> DeathWatch::start(const Cgroup* cgroup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error("death watch pipe"));
  UniqueFd read_end(fds[0]);
  DeathWatch watch;
  watch.pipe_ = UniqueFd(fds[1]);
  const int cgroup_fd = cgroup ? cgroup->dir_fd() : -1;
  const std::string cgroup_path = cgroup ? cgroup->path() : std::string();
  // Counted before any walk of the program's children can see it.
  std::lock_guard lock(watch_mutex());
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) run_death_watch(read_end.get(), cgroup_fd, cgroup_path.c_str());
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(os_error(fork_errno).context("fork the death watch"));
  watch.helper_ = pid;
  watch.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  watch_pids().insert(pid);
  return watch;
}

void DeathWatch::watch(pid_t root) {
  if (pipe_ && root > 0) send_word(pipe_.get(), root);
}

void DeathWatch::dismiss() {
  if (pipe_) send_word(pipe_.get(), 0);
  pipe_.reset();
}

DeathWatch::~DeathWatch() {
  if (helper_ < 0) return;
  const bool dismissed = !pipe_;
  pipe_.reset();
  // A helper that has a tree to end may take seconds; it is reaped aside.
  auto reap = [pid = helper_, pidfd = std::move(pidfd_)] {
    siginfo_t info;
    if (pidfd) {
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
             errno == EINTR) {
      }
    }
    forget_watch(pid);
  };
  if (dismissed) {
    reap();
    return;
  }
  try {
    std::thread(std::move(reap)).detach();
  } catch (const std::system_error&) {
    // Left a zombie until the program ends or a walk of the tree reaps it.
  }
}

ProcessTree ProcessTree::hold(std::string_view name) { return hold_in(run_cgroup_parent(), name); }

ProcessTree ProcessTree::hold_in(const std::optional<std::string>& parent, std::string_view name) {
  ProcessTree tree;
  // Even in a cgroup: whatever would leave the tree's cgroup, it could not
  // leave the program's descendants.
  tree.subreaper_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (parent && held_by_root(*parent)) {
    if (auto cg = Cgroup::create_in(*parent, name)) tree.cgroup_.emplace(std::move(*cg));
  }
  auto watch = DeathWatch::start(tree.cgroup_ ? &*tree.cgroup_ : nullptr);
  if (watch) {
    tree.watch_.emplace(std::move(*watch));
  } else {
    print_stderr_line(fmt::format("[supervisor] WARNING: {}: should this program die, what the agent started "
                                  "outlives it",
                                  watch.error()));
  }
  return tree;
}

void ProcessTree::set_root(pid_t root) {
  root_ = root;
  if (watch_) watch_->watch(root);
}

ProcessTree::~ProcessTree() {
  // A tree left with processes in it (an error's way out) is ended by its
  // watch as it goes; one already empty is not touched again.
  if (watch_ && members().empty()) watch_->dismiss();
  watch_.reset();
  // Orphans that come after the tree's end go to init again.
  if (subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Left, while processes are still in it, for the next program to remove.
  if (!memory_path_.empty()) ::rmdir(memory_path_.c_str());
}

void ProcessTree::place(Command& cmd) const {
  if (cgroup_) cmd.cgroup_fd = cgroup_->dir_fd();
  if (!memory_path_.empty()) cmd.memory_cgroup_fd = memory_dir_.get();
}

bool ProcessTree::bound_memory(size_t bytes) {
  if (memory_dir_) return false;
  if (cgroup_ && bound_v2_memory(*cgroup_, bytes)) {
    memory_dir_ = UniqueFd(::fcntl(cgroup_->dir_fd(), F_DUPFD_CLOEXEC, 0));
    return static_cast<bool>(memory_dir_);
  }
  auto parent = own_v1_memory_dir();
  if (!parent) return false;
  memory_dir_ = make_v1_memory_cgroup(*parent, bytes, memory_path_);
  return static_cast<bool>(memory_dir_);
}

bool ProcessTree::out_of_memory() const {
  if (!memory_dir_) return false;
  return oom_kills(memory_dir_.get(), memory_path_.empty() ? "memory.events" : "memory.oom_control") > 0;
}

bool ProcessTree::none_outside() const {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return errno == ECHILD;
    }
    // A child that has not ended, or one that `spawn_process` started and whose
    // owner reaps it: the program has children left, and the walk must tell.
    pid_t pid = info.si_pid;
    if (pid == 0 || is_spawned_child(pid)) return false;
    // An orphan of the tree that has ended, or a death watch's helper.
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    forget_watch(pid);
  }
}

std::vector<pid_t> ProcessTree::walk_members() const {
  std::vector<pid_t> found;
  auto table = read_process_table();
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, entry] : table) children[entry.ppid].push_back(pid);
  std::vector<pid_t> todo;
  // Once reaped, the root's pid may be another process's.
  if (root_ > 0 && is_spawned_child(root_)) todo.push_back(root_);
  const pid_t self = ::getpid();
  for (pid_t child : children[self]) {
    if (child != root_ && !is_spawned_child(child) && !is_death_watch(child)) todo.push_back(child);
  }
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    auto it = table.find(pid);
    if (it == table.end()) continue;
    if (it->second.state != 'Z' && it->second.state != 'X') found.push_back(pid);
    for (pid_t child : children[pid]) todo.push_back(child);
  }
  return found;
}

std::vector<pid_t> ProcessTree::members() const {
  std::vector<pid_t> found;
  if (cgroup_) found = cgroup_->pids();
  if (none_outside()) return found;
  auto walked = walk_members();
  found.insert(found.end(), walked.begin(), walked.end());
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void ProcessTree::signal(int sig) const {
  // A child whose fork is under way as the walk passes is not seen by it, nor
  // by the walk after, when the fork ends later still. A signal sent to a
  // process group reaches such a child too: the kernel holds it until the fork
  // is over. So it also goes to the root's group (while the root is not
  // reaped, a group of its id can only be one it made), except a stop: a
  // SIGCONT sent to the group later does not take a held stop back from a
  // child whose SIGCONT is at its default, and that child would be born
  // stopped for good.
  const bool to_group = sig != SIGSTOP && root_ > 0 && is_spawned_child(root_);
  // A failure (the process has just ended) changes nothing. A process can fork
  // between the walk and its signal, and its child would be missed: walk again
  // until a walk finds none not yet signalled (for a kill, none at all).
  std::vector<pid_t> signalled;
  for (int pass = 0; pass < 10; ++pass) {
    std::vector<pid_t> found;
    if (cgroup_ && sig == SIGKILL) {
      // Every process in it, those being born included; a walk only for what
      // may be outside it.
      (void)cgroup_->kill();
      if (!none_outside()) found = walk_members();
    } else {
      found = members();
    }
    // The members of the group the first walk found have the signal from the
    // group: an agent that counts its signals must see one stop once. Those
    // found later may have been born after it, and get their own.
    const bool grouped = pass == 0 && to_group && ::kill(-root_, sig) == 0;
    bool fresh = false;
    for (pid_t pid : found) {
      if (sig != SIGKILL && std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) continue;
      if (!grouped || ::getpgid(pid) != root_) ::kill(pid, sig);
      signalled.push_back(pid);
      fresh = true;
    }
    if (!fresh) return;
  }
}

void ProcessTree::reap_orphans() const { (void)none_outside(); }

awaitable<bool> ProcessTree::end(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Again each time: a process that forked before its SIGKILL arrived left a
    // child that the last pass did not see.
    signal(SIGKILL);
    bool left = false;
    if (cgroup_) {
      auto populated = cgroup_->populated();
      left = populated && *populated;
    }
    if (!left && !none_outside()) left = !walk_members().empty();
    if (!left) {
      if (watch_) watch_->dismiss();
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace retort
