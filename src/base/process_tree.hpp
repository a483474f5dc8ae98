// A child process and every process it starts, held together so that none can
// slip away: not by leaving its process group or session, not by double-forking,
// not by closing its streams, not by moving itself to another cgroup.
//
// The program is always the child subreaper, so that orphans of the tree are
// re-parented to it rather than to init; and where the host allows, the tree
// also has a cgroup v2 of its own, which the child joins before it executes
// its program, so that its descendants are born in it and "cgroup.kill" ends
// all of them at once. That cgroup is made only where no one but root can move
// a process out of it: a process may be moved between two cgroups by whoever
// may write the "cgroup.procs" of their common ancestor, so every cgroup above
// it, up to the hierarchy's root, must belong to root. A cgroup delegated to
// the user (a desktop session's) would let an agent of that user move itself
// to a sibling and out of reach.
//
// Without a cgroup, the tree is found by walking /proc: the child's
// descendants, and the program's children that it did not spawn itself
// (orphans of the tree) with theirs. Once the child is gone, the walk is made
// only when the program has a child left at all: every process of the tree
// has one of the program's children among its ancestors.
//
// One tree is held at a time: the subreaper flag is the process's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"

namespace retort {

// A process id written as decimal digits alone; nullopt for anything else, 0 included.
std::optional<pid_t> parse_pid(std::string_view text);

// Whether process `pid` exists now (a zombie too: its id is still taken).
bool process_exists(pid_t pid);

// When process `pid` started, in clock ticks after boot; nullopt when there is
// no such process. With the pid it names one process for good: a later process
// given the same pid started later.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// "<pid>-<start>-": how the program starts the names of what it leaves behind
// should it die (scratch directories, cgroups): its pid and start time
// (`process_start_ticks`), which name it for good.
std::string own_process_mark();

// For a name that starts with such a mark (whatever follows it): whether the
// program it names has ended; nullopt for a name without one. Where the start
// is not known (0: its program could not read its own), the pid alone tells.
std::optional<bool> marked_process_ended(std::string_view name);

// A cgroup directory of the cgroup v2 hierarchy that the program made and removes.
class Cgroup {
 public:
  // A new cgroup `name` below the program's own, or an error when there is no
  // cgroup v2 hierarchy mounted, it cannot be written, or it cannot kill.
  static Result<Cgroup> create_below_own(std::string_view name);
  // A new cgroup `name` in `parent` (a cgroup directory).
  static Result<Cgroup> create_in(const std::string& parent, std::string_view name);

  Cgroup(Cgroup&& o) noexcept : path_(std::exchange(o.path_, {})), dir_(std::move(o.dir_)) {}
  Cgroup& operator=(Cgroup&&) = delete;
  // Removes the directory; it fails (and is left) while processes remain.
  ~Cgroup();

  const std::string& path() const { return path_; }
  int dir_fd() const { return dir_.get(); }
  // Sends SIGKILL to every process in it, those being born included.
  Result<void> kill() const;
  // Whether any process is in it.
  Result<bool> populated() const;
  // The processes in it now.
  std::vector<pid_t> pids() const;

 private:
  Cgroup() = default;
  std::string path_;
  UniqueFd dir_;
};

// The cgroup v2 directory the program itself is in, when that hierarchy is mounted.
std::optional<std::string> own_cgroup_dir();

// Where the root of the cgroup v2 hierarchy is mounted, when it is.
std::optional<std::string> cgroup2_root_dir();

// Whether `dir` is a cgroup v2 directory that, like every cgroup above it up to
// the hierarchy's root, belongs to root and is writable by root alone, and whose
// "cgroup.procs" files do too.
bool held_by_root(const std::string& dir);

// The program's own cgroup in a cgroup v1 memory hierarchy, for a root program
// where only root can move a process out of it: it and every cgroup above it,
// up to the hierarchy's root (which must be the one mounted), belong to root
// and are writable by root alone, as are their "cgroup.procs" and "tasks".
std::optional<std::string> own_v1_memory_dir();

// The cgroup below which a root program makes the cgroup of each tree: "retort"
// directly under the hierarchy's root, made once and left in place; nullopt
// where there is none, the program is not root, or it does not belong to root.
std::optional<std::string> run_cgroup_parent();

// A helper process that ends a tree when the program itself dies, whatever
// kills it (SIGKILL, the OOM killer, a crash): it waits on a pipe whose only
// writer is the program, and when that pipe ends without a word of dismissal
// it kills the tree's cgroup (and removes it once empty) and every process in
// the process group or session of each root it was told of. A parent-death
// signal would do less: it follows the thread that forked the child, is
// cleared when the child changes its ids, and reaches the child alone, not
// what the child started.
//
// The helper is in a session of its own (a terminal's signals and a kill of
// the program's group miss it), holds no descriptor but its pipe and the
// cgroup's directory, and walks of a `ProcessTree` never take it for an orphan.
// Without a cgroup, a process that left the root's group and session is out of
// its reach.
class DeathWatch {
 public:
  // Starts the helper; `cgroup` is the tree's cgroup, when it has one.
  static Result<DeathWatch> start(const Cgroup* cgroup);

  DeathWatch(DeathWatch&& o) noexcept
      : pipe_(std::move(o.pipe_)), helper_(std::exchange(o.helper_, -1)), pidfd_(std::move(o.pidfd_)) {}
  DeathWatch& operator=(DeathWatch&&) = delete;
  // Unless dismissed, the helper ends the tree now.
  ~DeathWatch();

  // A root of the tree: its process group and session go with it.
  void watch(pid_t root);
  // The tree has ended in order: the helper exits without killing anything.
  void dismiss();

 private:
  DeathWatch() = default;
  UniqueFd pipe_;  // the program's end
  pid_t helper_ = -1;
  UniqueFd pidfd_;
};

// Whether `pid` is the helper of a `DeathWatch` of the program's.
bool is_death_watch(pid_t pid);

class ProcessTree {
 public:
  // Makes the program the child subreaper, and holds the tree in a cgroup named
  // `name` in `run_cgroup_parent()` when one can be made there.
  static ProcessTree hold(std::string_view name);
  // The same with cgroup directory `parent` in place of `run_cgroup_parent()`;
  // a parent that is not `held_by_root` is not used.
  static ProcessTree hold_in(const std::optional<std::string>& parent, std::string_view name);

  ProcessTree(ProcessTree&& o) noexcept
      : cgroup_(std::move(o.cgroup_)),
        watch_(std::move(o.watch_)),
        memory_dir_(std::move(o.memory_dir_)),
        memory_path_(std::exchange(o.memory_path_, {})),
        root_(o.root_),
        subreaper_(std::exchange(o.subreaper_, false)) {
    o.cgroup_.reset();
    o.watch_.reset();
  }
  ProcessTree& operator=(ProcessTree&&) = delete;
  ~ProcessTree();

  bool in_cgroup() const { return cgroup_.has_value(); }
  // Makes `cmd`'s child start inside the tree; call before spawning it.
  void place(Command& cmd) const;
  // Bounds the memory of the tree's processes together to `bytes` (page cache
  // included, no swap) in a cgroup's memory controller: the tree's own cgroup
  // where its hierarchy has the controller, else a cgroup of the tree's own
  // below the program's in a cgroup v1 memory hierarchy, where only root can
  // move a process out. A process that would pass it is killed by the
  // kernel, with the rest of the tree where the hierarchy can. Call before
  // `place`, once. False where neither can be had: the caller must bound
  // each process instead.
  bool bound_memory(size_t bytes);
  // Whether the kernel has killed a process of the tree for passing that bound.
  bool out_of_memory() const;
  // The child the tree grows from, once spawned.
  void set_root(pid_t root);

  // Sends `sig` to every live process of the tree; SIGKILL through the cgroup
  // when there is one.
  void signal(int sig) const;
  // The live processes of the tree now (the root's zombie is not one).
  std::vector<pid_t> members() const;
  // Reaps the orphans of the tree that have ended.
  void reap_orphans() const;
  // Kills every process of the tree and waits, for at most `patience`, until
  // none is left; false when some are left after it (the tree's death watch
  // then ends them when the tree is released).
  awaitable<bool> end(std::chrono::milliseconds patience = std::chrono::seconds(5));

 private:
  ProcessTree() = default;
  // Reaps ended orphans; true when no process of the tree can be left outside
  // the cgroup: the program has no child at all (the tree's own child reaped).
  bool none_outside() const;
  // The live processes of the tree found by walking /proc.
  std::vector<pid_t> walk_members() const;

  std::optional<Cgroup> cgroup_;
  // Ends the tree should the program die; dismissed once `end` has ended it.
  std::optional<DeathWatch> watch_;
  // The cgroup whose memory controller bounds the tree, when one does; with
  // `memory_path_` a v1 cgroup of the tree's own, removed with the tree.
  UniqueFd memory_dir_;
  std::string memory_path_;
  pid_t root_ = -1;
  bool subreaper_ = false;
};

}  // namespace retort
