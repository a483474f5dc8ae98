#include "base/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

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

std::optional<pid_t> parse_pid(std::string_view text) {
  auto n = parse_decimal<uint32_t>(text);
  if (!n || *n == 0 || *n > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*n);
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

struct Cgroup2Mount {
  std::string root;         // the cgroup mounted, "/" for the hierarchy's root
  std::string mount_point;
};

std::vector<Cgroup2Mount> cgroup2_mounts() {
  std::vector<Cgroup2Mount> found;
  auto mounts = read_small_file(AT_FDCWD, "/proc/self/mountinfo");
  if (!mounts) return found;
  // "id parent dev root mount-point options [optional...] - type source super-options"
  for (auto line : split_on(*mounts, '\n')) {
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    auto fields = split_on(line.substr(0, dash), ' ');
    if (fields.size() < 5) continue;
    found.push_back({unescape_mount_field(fields[3]), unescape_mount_field(fields[4])});
  }
  return found;
}

// Whether `name` in `dir_fd` (itself for ".") belongs to root and only root may write it.
bool root_alone_writes(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> own_cgroup_dir() {
  auto membership = read_small_file(AT_FDCWD, "/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::optional<std::string> own;
  for (auto line : split_on(*membership, '\n')) {
    if (line.starts_with("0::")) own = std::string(line.substr(3));
  }
  if (!own) return std::nullopt;
  for (const auto& mount : cgroup2_mounts()) {
    std::string_view root = mount.root;
    if (root == "/") root = "";
    if (!std::string_view(*own).starts_with(root)) continue;
    std::string_view below = std::string_view(*own).substr(root.size());
    if (!below.empty() && below.front() != '/') continue;
    std::string dir = mount.mount_point;
    if (below != "/") dir += below;
    return dir;
  }
  return std::nullopt;
}

std::optional<std::string> cgroup2_root_dir() {
  for (const auto& mount : cgroup2_mounts()) {
    if (mount.root == "/") return mount.mount_point;
  }
  return std::nullopt;
}

bool held_by_root(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) return false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !root_alone_writes(fd.get(), ".") || !root_alone_writes(fd.get(), "cgroup.procs")) return false;
    // The hierarchy's root is the one cgroup without a type. Above a mounted
    // cgroup that is not the root lies some other file system: unseen
    // ancestors count as foreign.
    if (::faccessat(fd.get(), "cgroup.type", F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return false;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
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

ProcessTree ProcessTree::hold(std::string_view name) { return hold_in(run_cgroup_parent(), name); }

ProcessTree ProcessTree::hold_in(const std::optional<std::string>& parent, std::string_view name) {
  ProcessTree tree;
  // Even in a cgroup: whatever would leave the tree's cgroup, it could not
  // leave the program's descendants.
  tree.subreaper_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (parent && held_by_root(*parent)) {
    if (auto cg = Cgroup::create_in(*parent, name)) tree.cgroup_.emplace(std::move(*cg));
  }
  return tree;
}

ProcessTree::~ProcessTree() {
  // Orphans that come after the tree's end go to init again.
  if (subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void ProcessTree::place(Command& cmd) const {
  if (cgroup_) cmd.cgroup_fd = cgroup_->dir_fd();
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
    // An orphan of the tree that has ended.
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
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
    if (child != root_ && !is_spawned_child(child)) todo.push_back(child);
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
    if (!left) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace retort
