// Holding a child and everything it starts: in a cgroup v2 of its own (mounted
// here in a private mount namespace, as the host has only cgroup v1) and, where
// none can be made, as the child subreaper walking /proc.
#include "base/process_tree.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/bounded_run.hpp"
#include "test_paths.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

bool alive(pid_t pid) {
  char s = state_of(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A cgroup2 hierarchy mounted in this process's own mount namespace.
std::optional<std::string> mount_private_cgroup2(const fs::path& dir) {
  if (::geteuid() != 0) return std::nullopt;
  // Only a process of one thread may take a mount namespace of its own.
  if (::unshare(CLONE_NEWNS) != 0) return std::nullopt;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::nullopt;
  fs::create_directories(dir);
  if (::mount("none", dir.c_str(), "cgroup2", 0, nullptr) != 0) return std::nullopt;
  return dir.string();
}

// Starts `script` as the tree's child, in a process group of its own, and
// waits until its processes have written `count` pids to `pids`.
std::optional<Child> start_in(ProcessTree& tree, const std::string& script, const fs::path& pids, size_t count) {
  Command cmd("/bin/sh", {"-c", script});
  cmd.new_process_group = true;
  cmd.out = Stdio::Null;
  cmd.err = Stdio::Null;
  tree.place(cmd);
  auto child = spawn_process(cmd);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return std::nullopt;
  }
  tree.set_root(child->pid());
  testing::wait_until([&] { return read_pids(pids).size() >= count; });
  return std::move(*child);
}

// Starts daemons that leave the child's group and session by setsid and by
// double fork, with and without its streams, then lets the tree end them.
void hold_and_end(ProcessTree tree) {
  testing::TempDir tmp;
  fs::path pids = tmp / "pids";
  std::string record = "sh -c 'echo $$ >> " + pids.string() + "; exec sleep 300'";
  std::string script = "setsid " + record + " &\n(" + record + " &)\nsetsid " + record +
                       " </dev/null >/dev/null 2>&1 &\n(setsid " + record +
                       " </dev/null >/dev/null 2>&1 &)\nexec sleep 300\n";
  auto child = start_in(tree, script, pids, 4);
  ASSERT_TRUE(child);
  auto daemons = read_pids(pids);
  ASSERT_EQ(daemons.size(), 4u);

  auto members = tree.members();
  for (pid_t pid : daemons) {
    EXPECT_NE(std::find(members.begin(), members.end(), pid), members.end()) << pid << " is not held";
  }
  EXPECT_NE(std::find(members.begin(), members.end(), child->pid()), members.end());

  // A stop reaches each of them, wherever it went.
  tree.signal(SIGSTOP);
  for (pid_t pid : daemons) {
    EXPECT_TRUE(testing::wait_until([&] { return state_of(pid) == 'T'; })) << pid;
  }
  tree.signal(SIGCONT);

  Runtime rt(2);
  bool ended = rt.block_on([](ProcessTree& t) -> awaitable<bool> { co_return co_await t.end(); }(tree));
  EXPECT_TRUE(ended);
  for (pid_t pid : daemons) EXPECT_FALSE(alive(pid)) << pid << " outlived the tree";
  auto status = child->wait_blocking();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(tree.members().empty());
}

// A stop that comes while a process of the tree forks reaches the child being
// born as well. The process forks without a break and slowly (its memory makes
// each fork copy many page tables), so the stop mostly lands inside a fork. It
// forks as Node's libuv does, with signals blocked and the child setting them
// to their defaults before it unblocks them, and ends itself on SIGTERM as
// agents that clean up do: the signal does not cut its fork short.
TEST(ProcessTree, StopReachesAChildBeingForked) {
  const std::string script =
      "import os, signal, sys\n"
      "signal.signal(signal.SIGTERM, lambda *_: os._exit(0))\n"
      "pad = b'x' * (256 << 20)\n"
      "open(sys.argv[1], 'w').write('%d\\n' % os.getpid())\n"
      "while True:\n"
      "    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
      "    if os.fork() == 0:\n"
      "        signal.signal(signal.SIGTERM, signal.SIG_DFL)\n"
      "        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})\n"
      "        os.execvp('sleep', ['sleep', '300'])\n"
      "    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})\n";
  for (int round = 0; round < 10 && !HasFailure(); ++round) {
    testing::TempDir tmp;
    ProcessTree tree = ProcessTree::hold_in(std::nullopt, "unused");
    Command cmd("python3", {"-c", script, (tmp / "pid").string()});
    cmd.new_process_group = true;
    tree.place(cmd);
    auto child = spawn_process(cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    tree.set_root(child->pid());
    ASSERT_TRUE(testing::wait_until([&] { return !read_pids(tmp / "pid").empty(); }));
    tree.signal(SIGTERM);
    EXPECT_TRUE(testing::wait_until([&] { return tree.members().empty(); }, 20s))
        << "round " << round << ": " << tree.members().size() << " processes outlived the stop";
    Runtime rt(1);
    EXPECT_TRUE(rt.block_on([](ProcessTree& t) -> awaitable<bool> { co_return co_await t.end(); }(tree)));
    EXPECT_TRUE(child->wait_blocking().ok());
  }
}

TEST(ProcessTree, SubreaperHoldsEscapedDaemonsAndEndsThem) {
  ProcessTree tree = ProcessTree::hold_in(std::nullopt, "unused");
  EXPECT_FALSE(tree.in_cgroup());
  hold_and_end(std::move(tree));
}

TEST(ProcessTree, CgroupHoldsEscapedDaemonsAndEndsThem) {
  testing::TempDir tmp;
  auto mounted = mount_private_cgroup2(tmp / "cgroup2");
  if (!mounted) GTEST_SKIP() << "needs root and a cgroup2 mount of its own";
  // The hierarchy is one, wherever it is mounted: the program's own cgroup is
  // found through one of its mounts.
  auto own = own_cgroup_dir();
  ASSERT_TRUE(own);
  EXPECT_TRUE(fs::exists(*own + "/cgroup.procs")) << *own;
  std::string name = "retort-test-" + std::to_string(::getpid());
  {
    ProcessTree tree = ProcessTree::hold_in(mounted, name);
    ASSERT_TRUE(tree.in_cgroup());
    EXPECT_TRUE(fs::exists(*mounted + "/" + name + "/cgroup.kill"));
    hold_and_end(std::move(tree));
  }
  // Removed once its processes are gone.
  EXPECT_FALSE(fs::exists(*mounted + "/" + name));
  ::umount2(mounted->c_str(), MNT_DETACH);
}

// Should the program holding a tree die (SIGKILL, the OOM killer, a crash),
// the tree goes with it: with a cgroup, every process in it (daemons that
// left the root's group and session too) and then the cgroup itself; without
// one, the root's group and session.
TEST(ProcessTree, DeathOfTheHolderEndsTheTree) {
  testing::TempDir tmp;
  auto mounted = mount_private_cgroup2(tmp / "cgroup2");
  const std::string name = "retort-test-death-" + std::to_string(::getpid());
  const std::string record = "sh -c 'echo $$ >> PIDS; exec sleep 300'";
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    std::string script;
    size_t count;
  } cases[] = {
      {"group and session", std::nullopt, record + " & " + record + " & wait", 2},
      {"cgroup", mounted, "setsid " + record + " &\n(setsid " + record + " </dev/null >/dev/null 2>&1 &)\nexec sleep 300",
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "cgroup" && !mounted) continue;
    const fs::path pids = tmp / (std::to_string(c.count) + (c.parent ? "-cgroup" : "") + ".pids");
    for (size_t at; (at = c.script.find("PIDS")) != std::string::npos;) c.script.replace(at, 4, pids.string());
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ProcessTree tree = ProcessTree::hold_in(c.parent, name);
      auto child = start_in(tree, c.script, pids, c.count);
      ::pause();
      ::_exit(0);
    }
    EXPECT_TRUE(testing::wait_until([&] { return read_pids(pids).size() >= c.count; }));
    ::kill(holder, SIGKILL);
    int status;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    auto held = read_pids(pids);
    EXPECT_TRUE(testing::wait_until([&] { return std::none_of(held.begin(), held.end(), alive); }, 10s))
        << "processes of the tree outlived its holder";
    if (c.parent) {
      EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(*c.parent + "/" + name); }, 10s))
          << "the tree's cgroup outlived its holder";
    }
  }
  if (mounted) ::umount2(mounted->c_str(), MNT_DETACH);
}

// A process may be moved between two cgroups by whoever may write the
// "cgroup.procs" of their common ancestor: a tree gets a cgroup only below
// cgroups that root alone may write, up to the hierarchy's root.
TEST(ProcessTree, CgroupOnlyWhereRootAloneOwnsEveryAncestor) {
  testing::TempDir tmp;
  auto mounted = mount_private_cgroup2(tmp / "cgroup2");
  if (!mounted) GTEST_SKIP() << "needs root and a cgroup2 mount of its own";
  const std::string base = *mounted + "/retort-test-owners-" + std::to_string(::getpid());
  const std::vector<std::string> made = {"", "/root", "/delegated", "/delegated/below", "/procs-only", "/group-writable"};
  for (const auto& dir : made) ASSERT_TRUE(fs::create_directory(base + dir)) << dir;
  const uid_t user = 65534;
  for (const char* file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
    ASSERT_EQ(::chown((base + "/delegated" + file).c_str(), user, user), 0) << file;
  }
  ASSERT_EQ(::chown((base + "/procs-only/cgroup.procs").c_str(), user, user), 0);
  ASSERT_EQ(::chmod((base + "/group-writable").c_str(), 0775), 0);

  struct Case {
    std::string dir;
    bool held;
  } cases[] = {
      {tmp.path().string(), false},  // no cgroup at all
      {*mounted, true},              // the hierarchy's root
      {base, true},
      {base + "/root", true},
      {base + "/delegated", false},
      {base + "/delegated/below", false},  // root's, below the user's
      {base + "/procs-only", false},
      {base + "/group-writable", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(held_by_root(c.dir), c.held) << c.dir;
    ProcessTree tree = ProcessTree::hold_in(c.dir, "tree");
    EXPECT_EQ(tree.in_cgroup(), c.held) << c.dir;
    EXPECT_EQ(fs::exists(c.dir + "/tree"), c.held) << c.dir;
  }
  // The place of every run's cgroup: made once, root's alone.
  auto parent = run_cgroup_parent();
  ASSERT_TRUE(parent);
  EXPECT_EQ(fs::path(*parent).filename(), "retort");
  EXPECT_TRUE(held_by_root(*parent));

  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir((base + *it).c_str());
  ::umount2(mounted->c_str(), MNT_DETACH);
}

// Orphans of the tree that end while its child still runs are reaped then, not
// left as zombies until the end.
TEST(ProcessTree, EndedOrphansAreReapedWhileTheChildRuns) {
  ProcessTree tree = ProcessTree::hold_in(std::nullopt, "unused");
  testing::TempDir tmp;
  fs::path pids = tmp / "pids";
  auto child = start_in(tree, "for i in 1 2 3; do (sh -c 'echo $$ >> " + pids.string() + "' &); done; exec sleep 300",
                        pids, 3);
  ASSERT_TRUE(child);
  auto orphans = read_pids(pids);
  ASSERT_EQ(orphans.size(), 3u);
  for (int i = 0; i < 200; ++i) {
    tree.reap_orphans();
    if (std::none_of(orphans.begin(), orphans.end(), [](pid_t pid) { return state_of(pid) != 0; })) break;
    std::this_thread::sleep_for(10ms);
  }
  for (pid_t pid : orphans) EXPECT_EQ(state_of(pid), 0) << pid << " is left unreaped";
  EXPECT_TRUE(alive(child->pid()));
  Runtime rt(2);
  EXPECT_TRUE(rt.block_on([](ProcessTree& t) -> awaitable<bool> { co_return co_await t.end(); }(tree)));
  ASSERT_TRUE(child->wait_blocking().ok());
}

TEST(ProcessTree, NoCgroupWhereNoneCanBeMade) {
  testing::TempDir tmp;
  // Not a cgroup directory: nothing to kill with, so the subreaper it is.
  ProcessTree tree = ProcessTree::hold_in(tmp.path().string(), "x");
  EXPECT_FALSE(tree.in_cgroup());
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

// Where the host has a cgroup memory controller, a command's memory bound
// holds its processes together, page for page: two processes that each stay
// well within the bound but pass it together are killed, and the result says
// so. Elsewhere each process is bounded alone (its address space). A bound
// cgroup of the v1 hierarchy goes with its tree, and one a killed program
// left goes with the next bound.
TEST(ProcessTree, MemoryBoundHoldsTheCommandTogether) {
  constexpr size_t kBound = size_t{256} << 20;
  // A process holds `mib` MiB; with "twice", a child of it holds as much at
  // the same time.
  const auto hold = [](int mib, bool twice) {
    return fmt::format(R"(
import os, sys
held = []
if {twice}:
    r1, w1 = os.pipe(); r2, w2 = os.pipe()
    if os.fork() == 0:
        os.close(r1); os.close(w2)
        held.append(b"a" * ({mib} << 20))
        os.write(w1, b"1"); os.read(r2, 1); os._exit(0)
    os.close(w1); os.close(r2)
    if os.read(r1, 1) != b"1": sys.exit(3)
held.append(b"a" * ({mib} << 20))
print("held")
)",
                       fmt::arg("mib", mib), fmt::arg("twice", twice ? "True" : "False"));
  };
  // Whether the bound is a cgroup's here, and a v1 one of the tree's own.
  bool in_cgroup = false;
  bool v1 = false;
  const auto v1_parent = own_v1_memory_dir();
  const auto v1_dirs_of = [&](pid_t pid) {
    std::vector<std::string> found;
    if (!v1_parent) return found;
    const std::string prefix = fmt::format("retort-memory-{}-", pid);
    for (const auto& entry : fs::directory_iterator(*v1_parent)) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  };
  {
    ProcessTree probe = ProcessTree::hold("retort-test-memory-probe");
    in_cgroup = probe.bound_memory(kBound);
    v1 = !v1_dirs_of(::getpid()).empty();
  }
  EXPECT_TRUE(v1_dirs_of(::getpid()).empty()) << "the probe's cgroup outlived it";

  struct Case {
    std::string name;
    std::string script;
    bool ends_in_cgroup;  // succeeds with a cgroup's bound
    bool ends_per_process;  // succeeds with each process bounded alone
  } cases[] = {
      {"one process well within", hold(64, false), true, true},
      {"two within, together past it", hold(160, true), false, true},
      {"one process past it", hold(320, false), false, false},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBounds bounds;
    bounds.max_memory = kBound;
    auto ran = rt.block_on(run_bounded(Command("python3", {"-c", c.script}), "retort-test-memory", bounds));
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    const bool expected = in_cgroup ? c.ends_in_cgroup : c.ends_per_process;
    EXPECT_EQ(ran->success(), expected) << ran->status.to_string() << ran->bound_text() << " " << ran->err;
    if (in_cgroup) {
      EXPECT_EQ(ran->out_of_memory, !expected);
      EXPECT_EQ(ran->bound_text(), expected ? "" : " (out of memory)");
    }
    EXPECT_TRUE(v1_dirs_of(::getpid()).empty()) << "the command's cgroup outlived it";
  }
  if (!in_cgroup) GTEST_SKIP() << "no cgroup memory controller here: each process was bounded alone";
  if (!v1) return;

  // A program killed while it holds a bound tree leaves its cgroup behind...
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ProcessTree tree = ProcessTree::hold("retort-test-memory-killed");
    if (!tree.bound_memory(kBound)) ::_exit(1);
    (void)!::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char word = 0;
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  ::close(ready[0]);
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  ASSERT_EQ(v1_dirs_of(holder).size(), 1u);
  // ...which the next program's bound removes.
  {
    ProcessTree tree = ProcessTree::hold("retort-test-memory-next");
    EXPECT_TRUE(tree.bound_memory(kBound));
    EXPECT_TRUE(v1_dirs_of(holder).empty());
  }
}

}  // namespace
}  // namespace retort
