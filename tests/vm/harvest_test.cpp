#include "vm/harvest.hpp"
#include "vm/harvest_budget.hpp"
#include "vm/harvest_child.hpp"
#include "vm/harvest_jail.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <set>
#include <sstream>

#include "base/process.hpp"
#include "base/process_tree.hpp"
#include "ended_process.hpp"
#include "git_fixture.hpp"
#include "images/ext4.hpp"
#include "scratch_user.hpp"
#include "scoped_env.hpp"
#include "stand_ins.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;
using testing::test_runtime;
using testing::write_file;

template <typename T, typename E>
std::string outcome(const Result<T, E>& r) {
  if (r.ok()) return "ok";
  if constexpr (std::is_same_v<E, Error>) {
    return r.error().message();
  } else {
    return r.error().to_string();
  }
}

// An ext4 image holding the tree `dir`, as a guest would leave its workspace disk.
void make_image(const fs::path& dir, const fs::path& image, const std::string& size = "16M") {
  auto out = run_output_blocking(Command("mkfs.ext4", {"-q", "-F", "-d", dir.native(), image.native(), size}));
  ASSERT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error().chain_text());
}

std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    entries.insert(fs::relative(it->path(), root).native());
  }
  return entries;
}

std::vector<std::string> pool_refs(const fs::path& pool) {
  std::vector<std::string> refs;
  std::string text = git(pool, {"for-each-ref", "--format=%(refname)"});
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    refs.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return refs;
}

TEST(HardenedFetch, Arguments) {
  std::vector<std::string> common = {"-c",        "core.hooksPath=/dev/null",  "-c", "protocol.file.allow=user", "-c",
                                     "credential.helper=", "fetch", "--no-tags", "--no-recurse-submodules",
                                     "--upload-pack=git-upload-pack --strict"};
  auto with = [&](std::vector<std::string> tail) {
    auto all = common;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(hardened_fetch_args("/tmp/.tmpAbc123/.git", "01JRUN", std::nullopt),
            with({"/tmp/.tmpAbc123/.git", "HEAD:refs/heads/runs/01JRUN"}));
  EXPECT_EQ(hardened_fetch_args("/w", "01JRUN", "feature/x"),
            with({"/w", "HEAD:refs/heads/runs/01JRUN", "HEAD:refs/heads/feature/x"}));
  EXPECT_EQ(hardened_fetch_args("-upload-pack=x", "01J", std::nullopt), with({"./-upload-pack=x", "HEAD:refs/heads/runs/01J"}));
  EXPECT_EQ(hardened_fetch_args("/a\xff", "01J", std::nullopt), with({"/a\xef\xbf\xbd", "HEAD:refs/heads/runs/01J"}));
}

TEST(DebugfsRdump, RefusesBadSourcesWithoutRunningDebugfs) {
  TempDir dir;
  testing::StandInPath only_stand_ins(/*hide_system=*/true);  // a started debugfs would be an I/O error
  struct Case {
    std::string src;
    std::string expected;
  } cases[] = {
      {"/", "debugfs error in rdump: invalid src_path /: "},
      {"", "debugfs error in rdump: invalid src_path : "},
      {"/a/..", "debugfs error in rdump: invalid src_path /a/..: "},
      {"/a b", "debugfs error in rdump: src_path must not contain whitespace: /a b: "},
      {"/a\tb", "debugfs error in rdump: src_path must not contain whitespace: /a\tb: "},
      {"/a\nb", "debugfs error in rdump: src_path must not contain whitespace: /a\nb: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(test_runtime().block_on(debugfs_rdump(dir / "img", c.src, dir.path()))), c.expected) << c.src;
  }
  fs::create_directories(dir / "a b");
  EXPECT_EQ(outcome(test_runtime().block_on(debugfs_rdump(dir / "img", "/x", dir / "a b"))),
            "debugfs error in rdump: dest_path must not contain whitespace: " + (dir / "a b").native() + ": ");
  // The vertical tab is no blank to debugfs: the missing image is the error.
  const UserIds nobody{65534, 65534, {}};
  EXPECT_EQ(outcome(test_runtime().block_on(debugfs_rdump(dir / "img", "/a\vb", dir.path(), nobody))),
            "io error: No such file or directory (os error 2)");
}

// As root, debugfs reads the disk as a user of its own, writing only what that
// user owns.
struct DiskReader {
  explicit DiskReader(const fs::path& dir) {
    if (::geteuid() != 0) return;
    ::chmod(dir.c_str(), 0755);
    user = std::make_unique<testing::ScratchUser>("rtdfs", dir / "home");
    if (!user->ok()) ADD_FAILURE() << user->error();
    ids = UserIds{user->uid(), user->gid(), {}};
  }
  void owns(const fs::path& path) const {
    if (ids) {
      ASSERT_EQ(::chown(path.c_str(), ids->uid, ids->gid), 0);
    }
  }
  std::unique_ptr<testing::ScratchUser> user;
  std::optional<UserIds> ids;
};

// An image of the tree "src" (a file at each given path), and "out" to copy
// into, owned by the reader.
struct RdumpBench {
  explicit RdumpBench(const std::vector<std::string>& files) : reader(dir.path()) {
    for (const auto& f : files) write_file(dir / "src" / f, "data");
    make_image(dir / "src", dir / "img");
    fs::create_directories(dir / "out");
    reader.owns(dir / "out");
  }
  std::string rdump_outcome(const std::string& src) {
    return outcome(test_runtime().block_on(debugfs_rdump(dir / "img", src, dir / "out", reader.ids)));
  }
  TempDir dir;
  DiskReader reader;
};

TEST(DebugfsRdump, CopiesTreesAndAnswersWhetherTheSourceWasThere) {
  RdumpBench bench({"a/b/file"});
  const auto& [dir, reader] = std::tie(bench.dir, bench.reader);
  struct Case {
    std::string src;
    std::string expected;
  } cases[] = {{"/a", "ok true"}, {"/a/b/file", "ok true"}, {"/missing", "ok false"}, {"/a/./b", "ok true"},
               {"/a/", "ok true"}};
  for (const auto& c : cases) {
    auto r = test_runtime().block_on(debugfs_rdump(dir / "img", c.src, dir / "out", reader.ids));
    EXPECT_EQ(r.ok() ? fmt::format("ok {}", *r) : r.error().to_string(), c.expected) << c.src;
  }
  EXPECT_EQ(testing::read_file(dir / "out/a/b/file"), "data");
  EXPECT_EQ(testing::read_file(dir / "out/file"), "data");
  // Lent to the reader only while debugfs ran.
  struct stat st;
  ASSERT_EQ(::stat((dir / "img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  if (::geteuid() == 0) {
    EXPECT_EQ(outcome(test_runtime().block_on(debugfs_rdump(dir / "img", "/a", dir / "out"))),
              "debugfs error in rdump /a from " + (dir / "img").native() +
                  ": running as root without a user to read the disk as");
  }
  testing::StandInPath stand_ins;
  stand_ins.add("debugfs", "echo 'bad superblock' >&2; exit 3");
  EXPECT_EQ(bench.rdump_outcome("/a"), "debugfs error in rdump /a from " + (dir / "img").native() + ": bad superblock\n");
}

// What debugfs runs as, seen from inside: a stand-in first on PATH reports its
// ids, capabilities and whether it can write outside its destination.
TEST(DebugfsRdump, RunsAsTheReaderWithoutCapabilitiesInAReadOnlyJail) {
  if (::geteuid() != 0) GTEST_SKIP() << "the confinement needs root";
  RdumpBench bench({"a"});
  testing::StandInPath stand_ins;
  fs::permissions(stand_ins.dir(), fs::perms(0755));
  stand_ins.add("debugfs",
                "echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G)\" >&2\n"
                "setpriv -d | grep '^no_new_privs' >&2\n"
                // The jail has no /dev/null: refusals go to standard error as well.
                "touch /probe >&2 && echo 'root writable' >&2 || echo 'root read-only' >&2\n"
                "touch /out/probe >&2 && echo 'out writable' >&2\n"
                // Giving a file away takes a capability.
                "chown 0:0 /out/probe >&2 && echo 'can chown' >&2 || echo 'cannot chown' >&2\n"
                "exit 1\n");
  std::string text = bench.rdump_outcome("/a");
  const std::string ids = fmt::format("uid={0} gid={1} groups={1}\n", bench.reader.ids->uid, bench.reader.ids->gid);
  EXPECT_NE(text.find(ids), std::string::npos) << text;
  EXPECT_NE(text.find("cannot chown"), std::string::npos) << text;
  EXPECT_NE(text.find("no_new_privs: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("root read-only"), std::string::npos) << text;
  EXPECT_NE(text.find("out writable"), std::string::npos) << text;
}

// What a hostile tree may hold besides directories and files, made below `root`.
void plant_specials(const fs::path& root, const fs::path& outside) {
  fs::create_directories(root);
  fs::create_symlink(outside, root / "to-outside");
  fs::create_symlink("/etc", root / "to-etc");
  fs::create_symlink("../../..", root / "up");
  fs::create_symlink("/nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mknod((root / "null-device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (root / "sock").native();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
}

TEST(SanitizeExtractedTree, RemovesSpecialsAndClearsSetIdBitsWithoutFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  TempDir dir;
  fs::path root = dir / "root";
  write_file(dir / "outside/victim", "keep", 04755);
  write_file(root / "file", "x", 04755);
  write_file(root / "sub/deeper/setgid-file", "x", 02750);
  write_file(root / "sub/plain", "x", 0640);
  fs::create_directories(root / "setgid-dir");
  ::chmod((root / "setgid-dir").c_str(), 03775);
  plant_specials(root, dir / "outside");
  plant_specials(root / "sub/deeper", dir / "outside");
  ::chmod(root.c_str(), 02755);

  ASSERT_EQ(outcome(sanitize_extracted_tree(root)), "ok");
  EXPECT_EQ(tree_of(root), (std::set<std::string>{"file", "sub", "sub/deeper", "sub/deeper/setgid-file", "sub/plain",
                                                  "setgid-dir"}));
  auto mode = [](const fs::path& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root / "file"), 0755u);
  EXPECT_EQ(mode(root / "sub/deeper/setgid-file"), 0750u);
  EXPECT_EQ(mode(root / "sub/plain"), 0640u);
  EXPECT_EQ(mode(root / "setgid-dir"), 01775u);  // the sticky bit stays
  EXPECT_EQ(mode(root), 02755u);                  // the root itself is not changed
  EXPECT_EQ(mode(dir / "outside/victim"), 04755u);
  EXPECT_EQ(tree_of(dir / "outside"), std::set<std::string>{"victim"});

  // A root that is itself a link is refused, not followed.
  fs::create_symlink(dir / "outside", dir / "link-root");
  EXPECT_EQ(outcome(sanitize_extracted_tree(dir / "link-root")), "Not a directory (os error 20)");
  EXPECT_EQ(mode(dir / "outside/victim"), 04755u);
}

// A pool and a workspace tree to build images from; TMPDIR points at a private
// directory so the harvest's temporary directories can be seen to go away. As
// root, the pool belongs to a scratch user and the fetch runs as that user, as
// it does for a run started through sudo.
class HarvestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "markers");
    fs::create_directories(dir_ / "outside");
    testing::init_bare(dir_ / "pool");
    pool_ = *open_pool(dir_ / "pool");
    if (::geteuid() != 0) return;
    user_ = std::make_unique<testing::ScratchUser>("rtfetch", dir_ / "home");
    ASSERT_TRUE(user_->ok()) << user_->error();
    auto entry = SystemUserDb{}.user_by_name(user_->name());
    ASSERT_TRUE(entry.has_value());
    fetch_user_ = user_ids(TargetUser{entry->name, entry->home, entry->uid, entry->gid});
    // The user must reach its pool and the temporary directories, and could
    // write the marker and outside directories if anything of the guest ran.
    for (const char* d : {"", "tmp"}) fs::permissions(dir_ / d, fs::perms(0755));
    for (const char* d : {"markers", "outside"}) fs::permissions(dir_ / d, fs::perms::all);
    auto chown = run_output_blocking(Command(
        "chown", {"-R", fmt::format("{}:{}", fetch_user_->uid, fetch_user_->gid), pool_.path.native()}));
    ASSERT_TRUE(chown.ok() && chown->status.success());
    pool_.owner = fetch_user_;
  }
  // The workspace of a guest that committed once: returns the commit.
  std::string guest_repo(const fs::path& ws) { return testing::init_repo_with_commit(ws, "result.txt", "done\n"); }
  fs::path image_of(const fs::path& ws) {
    fs::path image = ws.native() + ".ext4";
    make_image(ws, image);
    return image;
  }
  Result<void, HarvestError> fetch(const fs::path& image, const std::string& run_id,
                                 std::optional<std::string> output_branch = std::nullopt,
                                 HarvestContext ctx = HarvestContext()) {
    return test_runtime().block_on(
        fetch_run_result(image, pool_, run_id, std::move(output_branch), fetch_user_, std::move(ctx)));
  }
  Result<void> harvest(const fs::path& image, const std::string& run_id, const std::string& adapter,
                       std::optional<fs::path> history, HarvestContext ctx = HarvestContext()) {
    return test_runtime().block_on(harvest_guest_results(image, pool_, run_id, adapter, std::nullopt,
                                                         std::move(history), fetch_user_, redactor_, std::move(ctx)));
  }
  std::set<std::string> leftovers() { return tree_of(dir_ / "tmp"); }
  // The run's agent-history directory, which is the user's.
  fs::path history_dir(const std::string& name) {
    fs::path history = dir_ / name;
    fs::create_directories(history);
    if (fetch_user_) {
      EXPECT_EQ(::chown(history.c_str(), fetch_user_->uid, fetch_user_->gid), 0);
    }
    return history;
  }

  TempDir dir_;
  testing::ScopedEnv tmpdir_{"TMPDIR", (dir_ / "tmp").native()};
  BranchPool pool_;
  std::unique_ptr<testing::ScratchUser> user_;
  std::optional<UserIds> fetch_user_;
  std::shared_ptr<const Redactor> redactor_;
};

TEST_F(HarvestFixture, FetchesTheRunsCommitsUnderItsRunBranchAndOutputBranch) {
  std::string commit = guest_repo(dir_ / "ws");
  fs::path image = image_of(dir_ / "ws");
  ASSERT_EQ(outcome(fetch(image, "01JRUN", "feature")), "ok");
  EXPECT_EQ(git(pool_.path, {"rev-parse", "refs/heads/runs/01JRUN"}), commit);
  EXPECT_EQ(git(pool_.path, {"rev-parse", "refs/heads/feature"}), commit);
  EXPECT_TRUE(leftovers().empty());
}

// An output branch another run made meanwhile fails the harvest only once the
// commits are safe as the run's own branch.
TEST_F(HarvestFixture, AnOutputBranchTakenMeanwhileKeepsTheRunBranch) {
  std::string commit = guest_repo(dir_ / "ws");
  fs::path image = image_of(dir_ / "ws");
  git(pool_.path, {"fetch", "--quiet", (dir_ / "ws").native(), "main:taken"});
  fs::remove(pool_.path / "FETCH_HEAD");  // the test's own, which the fetching user could not replace
  const std::string taken = git(pool_.path, {"rev-parse", "refs/heads/taken"});
  EXPECT_EQ(outcome(fetch(image, "01JRUN", "taken")),
            "pool error: ref \"taken\" already exists in pool; refusing to overwrite");
  EXPECT_EQ(git(pool_.path, {"rev-parse", "refs/heads/runs/01JRUN"}), commit);
  EXPECT_EQ(git(pool_.path, {"rev-parse", "refs/heads/taken"}), taken);
}

TEST_F(HarvestFixture, RefusesBeforeReadingTheImage) {
  std::string commit = guest_repo(dir_ / "ws");
  git(pool_.path, {"fetch", "--quiet", (dir_ / "ws").native(), "main:taken", "main:runs/01JTAKEN"});
  // The image does not exist: had anything read it, debugfs would have reported it.
  struct Case {
    std::optional<std::string> output_branch;
    std::string run_id;
    std::string expected;
  } cases[] = {
      {std::nullopt, "01JTAKEN", "pool error: ref \"runs/01JTAKEN\" already exists in pool; refusing to overwrite"},
      {"host/main", "01JRUN", "pool error: ref name \"host/main\" falls in reserved namespace \"host/\""},
      {"--upload-pack=touch /tmp/x", "01JRUN", "pool error: \"--upload-pack=touch /tmp/x\" is not a valid branch name"},
      {"x:refs/heads/main", "01JRUN", "pool error: \"x:refs/heads/main\" is not a valid branch name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(fetch(dir_ / "missing.ext4", c.run_id, c.output_branch)), c.expected);
    EXPECT_EQ(outcome(test_runtime().block_on(hardened_fetch(pool_, dir_ / "ws/.git", c.run_id, c.output_branch,
                                                             fetch_user_))),
              c.expected);
  }
  EXPECT_EQ(pool_refs(pool_.path), (std::vector<std::string>{"refs/heads/runs/01JTAKEN", "refs/heads/taken"}));
  EXPECT_TRUE(leftovers().empty());
  (void)commit;
}

// Images a guest could leave that must give a clear error and change nothing.
TEST_F(HarvestFixture, HostileImagesGiveClearErrors) {
  std::string host_commit = guest_repo(dir_ / "host-repo");

  fs::create_directories(dir_ / "no-repo");
  write_file(dir_ / "no-repo/file", "x");

  // A `.git` file and a `.git` link, both pointing at a repository on the host.
  fs::create_directories(dir_ / "git-file");
  write_file(dir_ / "git-file/.git", "gitdir: " + (dir_ / "host-repo/.git").native() + "\n");
  fs::create_directories(dir_ / "git-link");
  fs::create_symlink(dir_ / "host-repo/.git", dir_ / "git-link/.git");

  // A repository borrowing every object from the host repository through alternates.
  git(dir_.path(), {"clone", "--quiet", "--shared", (dir_ / "host-repo").native(), (dir_ / "borrower").native()});

  // HEAD names an object the repository does not hold.
  guest_repo(dir_ / "dangling-ref");
  write_file(dir_ / "dangling-ref/.git/refs/heads/main", std::string(40, 'a') + "\n");

  // An object file never written out, as a VM killed before it synced leaves one.
  guest_repo(dir_ / "empty-object");
  fs::create_directories(dir_ / "empty-object/.git/objects/ab");
  write_file(dir_ / "empty-object/.git/objects/ab" / std::string(38, 'c'), "");

  auto not_found = [&](const std::string& ws) {
    return fmt::format("debugfs error in rdump /.git from {}.ext4: .git not found in workspace ext4",
                       (dir_ / ws).native());
  };
  auto not_dir = [&](const std::string& ws) {
    return fmt::format("debugfs error in rdump /.git from {}.ext4: .git in workspace ext4 is not a directory",
                       (dir_ / ws).native());
  };
  struct Case {
    std::string ws;
    std::string expected_prefix;
  } cases[] = {
      {"no-repo", not_found("no-repo")},
      {"git-file", not_dir("git-file")},
      {"git-link", not_dir("git-link")},
      {"borrower", "hardened git fetch failed: "},
      {"dangling-ref", "hardened git fetch failed: "},
      {"empty-object",
       "hardened git fetch failed: the repository on the workspace disk is damaged: git cannot read all of its "
       "objects (it lists \"ab" + std::string(38, 'c') + " missing\")"},
  };
  for (const auto& c : cases) {
    auto r = fetch(image_of(dir_ / c.ws), "01J" + c.ws);
    std::string text = outcome(r);
    EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.ws << ": " << text;
    EXPECT_NE(text, "ok") << c.ws;
  }
  EXPECT_TRUE(pool_refs(pool_.path).empty());
  // Not one of the host repository's objects came in.
  // Read whoever owns the pool: a refusal would pass for a missing commit.
  auto cat = run_output_blocking(
      Command("git", {"-c", "safe.directory=*", "-C", pool_.path.native(), "cat-file", "-t", host_commit}));
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "");
  EXPECT_TRUE(leftovers().empty());

  // Through the harvest, a guest without a repository brings no commits back;
  // its history still comes out.
  write_file(dir_ / "no-repo/.claude/history.jsonl", "{}\n");
  fs::path image = image_of(dir_ / "no-repo");
  EXPECT_EQ(outcome(harvest(image, "01JNOREPO", "claude-code", history_dir("history"))), "ok");
  EXPECT_TRUE(pool_refs(pool_.path).empty());
  EXPECT_EQ(testing::read_file(dir_ / "history/.claude/history.jsonl"), "{}\n");
}

// A guest knows where the user's repositories are (the workspace's own remote
// names the pool) and can leave, inside its repository, a `.git` that names
// one: a fetch that followed it would bring the user's private work into the
// pool as the run's result.
TEST_F(HarvestFixture, NothingTheCopyNamesComesBack) {
  const fs::path private_repo = dir_ / "private";
  std::string private_commit = testing::init_repo_with_commit(private_repo, "secret.txt", "private\n");
  if (fetch_user_) {
    // The user's own repository, which git run as the user may read.
    auto chown = run_output_blocking(Command(
        "chown", {"-R", fmt::format("{}:{}", fetch_user_->uid, fetch_user_->gid), private_repo.native()}));
    ASSERT_TRUE(chown.ok() && chown->status.success());
  }
  const std::string private_git = (private_repo / ".git").native();
  struct Case {
    std::string name;
    std::function<void(const fs::path& git_dir)> plant;
  } cases[] = {
      {"gitfile", [&](const fs::path& git_dir) { write_file(git_dir / ".git", "gitdir: " + private_git + "\n"); }},
      {"nested repository with commondir",
       [&](const fs::path& git_dir) {
         fs::create_directories(git_dir / ".git/refs");
         fs::create_directories(git_dir / ".git/objects");
         write_file(git_dir / ".git/HEAD", "ref: refs/heads/main\n");
         write_file(git_dir / ".git/commondir", private_git + "\n");
       }},
      {"gitfile deeper down", [&](const fs::path& git_dir) { write_file(git_dir / "refs/.git", "gitdir: " + private_git + "\n"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ws = dir_ / fmt::format("named{}", ++n);
    guest_repo(ws);
    c.plant(ws / ".git");
    fs::path image = image_of(ws);
    std::string text = outcome(fetch(image, fmt::format("01JNAMED{}", n), fmt::format("out{}", n)));
    EXPECT_EQ(text, fmt::format("debugfs error in rdump /.git from {}: the repository holds a .git of its own",
                                image.native()));
    // Read whoever owns the pool: a refusal would pass for a missing commit.
    auto cat = run_output_blocking(Command(
        "git", {"-c", "safe.directory=*", "-C", pool_.path.native(), "cat-file", "-t", private_commit}));
    ASSERT_TRUE(cat.ok());
    EXPECT_EQ(cat->out, "") << "the private repository's commit is in the pool";
    EXPECT_TRUE(pool_refs(pool_.path).empty());
    EXPECT_TRUE(leftovers().empty());
  }
}

// Edits `image` with `debugfs -w`, as a guest with its raw disk can: `commands`
// is debugfs's own command text, one per line.
void edit_image(const fs::path& image, const std::string& commands) {
  fs::path script = image.native() + ".debugfs";
  write_file(script, commands);
  auto out = run_output_blocking(Command("debugfs", {"-w", "-f", script.native(), image.native()}));
  ASSERT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error().chain_text());
}

// What a guest can put in its disk that no kernel would let it make through the
// file system: a link and a file of one name in one directory (debugfs makes
// the link, then writes the file through it), and a file claiming a terabyte.
TEST_F(HarvestFixture, PlantedEntriesNeverWriteOutsideTheCopyNorWithoutBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the confinement needs root";
  std::string commit = guest_repo(dir_ / "ws");
  write_file(dir_ / "ws/.claude/history.jsonl", "{}\n");
  write_file(dir_ / "payload", "planted\n");
  fs::path image = image_of(dir_ / "ws");
  const std::string outside = (dir_ / "outside").native();
  edit_image(image, fmt::format("symlink /.git/victim {0}/victim\n"
                                "symlink /.git/objects/dir {0}\n"
                                "symlink /.claude/victim {0}/history-victim\n"
                                "write {1} /victim\n"
                                "link /victim /.git\n"
                                "link /victim /.claude\n"
                                "mkdir /dir\n"
                                "write {1} /dir/inside\n"
                                "link /dir /.git/objects\n",
                                outside, (dir_ / "payload").native()));
  ASSERT_EQ(outcome(harvest(image, "01JPLANTED", "claude-code", history_dir("history"))), "ok");
  EXPECT_EQ(git(pool_.path, {"rev-parse", "refs/heads/runs/01JPLANTED"}), commit);
  EXPECT_TRUE(tree_of(dir_ / "outside").empty());
  EXPECT_EQ(testing::read_file(dir_ / "history/.claude/history.jsonl"), "{}\n");
  EXPECT_TRUE(leftovers().empty());

  // A terabyte that the 16 MB disk does not hold ends the copy at the disk's size.
  edit_image(image, "sif /.git/HEAD size 0x10000000000\n");
  std::string text = outcome(fetch(image, "01JHUGE"));
  EXPECT_EQ(text.substr(0, text.find(':')), "debugfs error in rdump /.git from " + image.native()) << text;
  EXPECT_TRUE(pool_refs(pool_.path) == std::vector<std::string>{"refs/heads/runs/01JPLANTED"});
  EXPECT_TRUE(leftovers().empty());
}

// Bytes the files below `root` take on disk, without following links.
std::uint64_t disk_use(const fs::path& root) {
  std::uint64_t bytes = 0;
  if (!fs::exists(root)) return 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// `depth` nested directories "d" below `top`, a file at the bottom.
void nest(const fs::path& top, int depth) {
  fs::path at = top;
  for (int i = 0; i < depth; ++i) at /= "d";
  write_file(at / "bottom", "x");
}

// Images a guest can craft with its raw disk. Each ends with a clear result,
// nothing of the guest's run, no temporary directory left, and the host's disk
// no fuller than the image could have made it.
TEST_F(HarvestFixture, CraftedImagesCostTheHostNoMoreThanTheirDisk) {
  // The usual limit on descriptors, which a walk holding one per level at
  // depth 600 would exhaust.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit usual{1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  // As on a git without the 2024 fixes: the caller's environment asks for
  // lazy fetches of missing objects.
  testing::ScopedEnv lazy("GIT_NO_LAZY_FETCH", "0");
  const std::string marker = (dir_ / "markers/ran").native();
  const std::string host_repo = (dir_ / "host-repo").native();
  testing::init_repo_with_commit(host_repo, "result.txt", "done\n");
  fs::create_directories(dir_ / "root-only");
  ::chmod((dir_ / "root-only").c_str(), 0700);

  const std::string kGitTooLarge =
      "sandbox fetch into pool failed: debugfs error in rdump /.git from ...: results larger than the workspace disk";
  struct Case {
    std::string name;
    std::function<void(const fs::path& ws)> tree;   // the workspace, before the image is made
    std::string edits;                              // debugfs -w commands on the image, if any
    std::function<void(const fs::path& history)> plant;  // in the user's history directory
    std::string expected;                           // the harvest's message: whole, or up to "..."
  } cases[] = {
      {"sparse files", [](const fs::path& ws) {
         for (int i = 0; i < 8; ++i) {
           fs::path f = ws / fmt::format(".git/objects/sparse{}", i);
           write_file(f, "x");
           fs::resize_file(f, 15 << 20);
         }
       }, "", nullptr, kGitTooLarge},
      {"one file under many names", [](const fs::path& ws) { write_file(ws / ".git/objects/big", std::string(4 << 20, 'b')); },
       "ln /.git/objects/big /.git/objects/big1\nln /.git/objects/big /.git/objects/big2\n"
       "ln /.git/objects/big /.git/objects/big3\nln /.git/objects/big /.git/objects/big4\n"
       "ln /.git/objects/big /.git/refs/big5\nln /.git/objects/big /.git/refs/big6\n"
       "ln /.git/objects/big /.git/refs/big7\nln /.git/objects/big /.git/big8\n",
       nullptr, kGitTooLarge},
      {"one file in the repository and the history", [](const fs::path& ws) {
         write_file(ws / ".git/objects/big", std::string(5 << 20, 'b'));
         fs::create_directories(ws / ".claude");
       }, "ln /.git/objects/big /.claude/big1\nln /.git/objects/big /.claude/big2\n", nullptr,
       "debugfs rdump .claude: debugfs error in rdump /.claude from ...: results larger than the workspace disk"},
      {"directory loop", nullptr, "ln /.git /.git/objects/loop\n", nullptr, kGitTooLarge},
      {"deep tree", [](const fs::path& ws) { nest(ws / ".git/deep", 600); }, "", nullptr,
       "sandbox fetch into pool failed: debugfs error in rdump /.git from ...: results nested deeper than 256 directories"},
      {"partial clone with a promisor", [&](const fs::path& ws) {
         std::string blob = git(ws, {"rev-parse", "HEAD:result.txt"});
         fs::remove(ws / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
         for (auto [key, value] : std::initializer_list<std::pair<std::string, std::string>>{
                  {"core.repositoryformatversion", "1"},
                  {"extensions.partialClone", "origin"},
                  {"remote.origin.url", host_repo},
                  {"remote.origin.promisor", "true"},
                  {"remote.origin.uploadpack", "touch " + marker + "; git-upload-pack"},
                  {"include.path", (dir_ / "outside/included").native()}}) {
           git(ws, {"config", key, value});
         }
       }, "", nullptr, "sandbox fetch into pool failed: hardened git fetch failed: ..."},
      // A VM killed before the guest unmounted its disk: the journal holds
      // writes debugfs would not see, and is replayed first; a journal that
      // cannot be replayed as it stands leaves the disk refused.
      {"a journal to replay", nullptr, "feature needs_recovery\n", nullptr, "ok"},
      {"a journal that cannot be replayed", nullptr, "feature needs_recovery\nfeature -has_journal\n", nullptr,
       "sandbox fetch into pool failed: debugfs error in journal replay of ..."},
      // A disk whose backing file refused a write, or that the guest damaged.
      {"an error state", nullptr, "ssv state 2\n", nullptr,
       "sandbox fetch into pool failed: debugfs error in rdump /.git from ...: " + std::string(kDiskErrors)},
      {"errors counted", nullptr, "ssv error_count 3\n", nullptr,
       "sandbox fetch into pool failed: debugfs error in rdump /.git from ...: " + std::string(kDiskErrors)},
      {"a superblock debugfs cannot read", nullptr, "ssv log_block_size 20\n", nullptr,
       "sandbox fetch into pool failed: debugfs error in rdump /.git from ...; ls: Filesystem not open"},
      {"link in the history directory", [](const fs::path& ws) { write_file(ws / ".claude/history.jsonl", "{}\n"); },
       "", [&](const fs::path& history) { fs::create_symlink(dir_ / "root-only", history / ".claude"); },
       "agent-history narrow copy failed: Permission denied (os error 13)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ws = dir_ / fmt::format("ws{}", ++n);
    guest_repo(ws);
    if (c.tree) c.tree(ws);
    fs::path image = image_of(ws);
    if (!c.edits.empty()) edit_image(image, c.edits);
    fs::path history = history_dir(fmt::format("history{}", n));
    if (c.plant) c.plant(history);

    std::string text = outcome(harvest(image, fmt::format("01JCRAFT{}", n), "claude-code", history));
    // "..." stands for the image's path or git's own words.
    const std::string& expected = c.expected;
    if (size_t dots = expected.find("..."); dots != std::string::npos) {
      std::string tail = expected.substr(dots + 3);
      EXPECT_TRUE(text.starts_with(expected.substr(0, dots)) && text.ends_with(tail)) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
    EXPECT_LE(disk_use(history), fs::file_size(image)) << text;
    EXPECT_TRUE(leftovers().empty()) << text;
    EXPECT_EQ(tree_of(dir_ / "markers"), std::set<std::string>{}) << text;
    EXPECT_EQ(tree_of(dir_ / "root-only"), std::set<std::string>{}) << text;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// rdump writes every name as an inode of its own, hard links and empty files
// included: a few files of the guest under thousands of names would cost the
// host thousands of inodes, however small the disk.
TEST_F(HarvestFixture, EveryNameCostsAnInode) {
  // A 16 MB disk: mkfs gives it 4096 inodes (and 1 KiB blocks).
  fs::path ws = dir_ / "links";
  guest_repo(ws);
  write_file(ws / ".git/objects/empty", "");
  write_file(ws / ".claude/history.jsonl", "{}\n");
  fs::path image = image_of(ws);
  std::string links;
  for (int d = 0; d < 25; ++d) {
    links += fmt::format("mkdir /.git/objects/l{}\n", d);
    // Room for the names: debugfs does not grow a directory it links into.
    for (int block = 0; block < 4; ++block) links += fmt::format("expand_dir /.git/objects/l{}\n", d);
    for (int i = 0; i < 200; ++i) links += fmt::format("ln /.git/objects/empty /.git/objects/l{}/e{}\n", d, i);
  }
  edit_image(image, links);
  const std::string too_many = fmt::format(
      "sandbox fetch into pool failed: debugfs error in rdump /.git from {}: results with more names than the "
      "workspace disk has inodes",
      image.native());
  EXPECT_EQ(outcome(harvest(image, "01JLINKS", "claude-code", history_dir("history-links"))), too_many);
  EXPECT_TRUE(pool_refs(pool_.path).empty());
  EXPECT_TRUE(tree_of(dir_ / "history-links").empty());
  EXPECT_TRUE(leftovers().empty());

  // The names of the repository and of the history share the one budget.
  guest_repo(dir_ / "ws");
  write_file(dir_ / "ws/.claude/a/b/c.jsonl", "{}\n");
  const fs::path plain = image_of(dir_ / "ws");
  const std::uint64_t repo_names = tree_of(dir_ / "ws/.git").size() + 1;
  struct Case {
    std::uint64_t max_names;
    std::string expected;
  } cases[] = {
      {repo_names - 1, fmt::format("sandbox fetch into pool failed: debugfs error in rdump /.git from {}: results "
                                   "with more names than the workspace disk has inodes",
                                   plain.native())},
      {repo_names + 2, fmt::format("debugfs rdump .claude: debugfs error in rdump /.claude from {}: results with more "
                                   "names than the workspace disk has inodes",
                                   plain.native())},
      {repo_names + 4, "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    HarvestContext ctx;
    ctx.limits.max_names = c.max_names;
    EXPECT_EQ(outcome(harvest(plain, fmt::format("01JNAMES{}", ++n), "claude-code",
                              history_dir(fmt::format("history-names{}", n)), ctx)),
              c.expected)
        << c.max_names;
    EXPECT_TRUE(leftovers().empty());
  }
}

// The names a harvest may write are the inodes the program made the disk
// with, recorded before the guest ran: a guest that makes its file system
// again, with more inodes than the host gave it, is refused whole.
TEST_F(HarvestFixture, ADiskReMadeInTheGuestIsRefused) {
  guest_repo(dir_ / "ws");
  const std::size_t repo_names = tree_of(dir_ / "ws/.git").size() + 1;
  struct Case {
    std::string name;
    std::string host_inodes;   // what the program made
    std::string guest_inodes;  // what the guest made, "" when it did not
    std::string guest_size;
    std::string expected;      // "" for a refusal as re-made
  } cases[] = {
      {"more inodes than the host made", std::to_string(repo_names / 2), std::to_string(repo_names * 4), "16M", ""},
      {"as many inodes in fewer blocks", std::to_string(repo_names * 4), std::to_string(repo_names * 4), "8M", ""},
      {"the disk as the host made it", std::to_string(repo_names * 4), "", "", "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir_ / fmt::format("remade{}.ext4", ++n);
    // The host makes an empty disk, or one seeded with the workspace.
    std::vector<std::string> args = {"-q", "-F", "-N", c.host_inodes, image.native(), "16M"};
    if (c.guest_inodes.empty()) args.insert(args.begin(), {"-d", (dir_ / "ws").native()});
    auto made = run_output_blocking(Command("mkfs.ext4", args));
    ASSERT_TRUE(made.ok() && made->status.success());
    ASSERT_TRUE(record_made_ext4(image).ok());
    if (!c.guest_inodes.empty()) {
      auto remade = run_output_blocking(Command(
          "mkfs.ext4", {"-q", "-F", "-N", c.guest_inodes, "-d", (dir_ / "ws").native(), image.native(), c.guest_size}));
      ASSERT_TRUE(remade.ok() && remade->status.success());
    }
    const std::string expected =
        c.expected.empty() ? fmt::format("sandbox fetch into pool failed: debugfs error in rdump /.git from {}: "
                                         "workspace disk was re-made in the guest",
                                         image.native())
                           : c.expected;
    EXPECT_EQ(outcome(harvest(image, fmt::format("01JREMADE{}", n), "claude-code", history_dir(fmt::format("h{}", n)))),
              expected);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A pack of a few kilobytes can hold blobs of any size, each a delta of the
// one before: inflated, they cost the fetch memory and the pool disk that the
// guest never had. An object larger than all the data on the guest's disk is
// refused before the fetch; below that, git's memory is bounded.
TEST_F(HarvestFixture, ADeltaBombCostsTheHostNoMoreThanItsBounds) {
  constexpr std::size_t kBlob = 24 << 20;
  const auto bomb = [&](const fs::path& ws, std::size_t ballast) {
    guest_repo(ws);
    write_file(ws / "zeros", std::string(kBlob, '\0'));
    git(ws, {"add", "zeros"});
    git(ws, {"commit", "-qm", "zeros"});
    write_file(ws / "zeros", std::string(kBlob - 1, '\0') + "x");
    git(ws, {"commit", "-qam", "one byte more"});
    git(ws, {"repack", "-adfq"});
    fs::remove(ws / "zeros");
    // Data of the guest's that is not in the repository: the disk's data
    // then exceeds the blobs.
    if (ballast > 0) {
      std::string noise(ballast, '\0');
      std::uint64_t x = 88172645463325252ull;
      for (auto& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      write_file(ws / "ballast", noise);
    }
    fs::path image = ws.native() + ".ext4";
    make_image(ws, image, "64M");
    return image;
  };
  const fs::path small = bomb(dir_ / "small", 0);
  const fs::path large = bomb(dir_ / "large", 40 << 20);
  HarvestContext low;
  low.limits.max_memory = 40 << 20;
  struct Case {
    std::string name;
    fs::path image;
    HarvestContext ctx;
    std::string expected;  // whole, or its start up to "..."
  } cases[] = {
      {"blobs larger than the disk's data", small, HarvestContext(),
       "hardened git fetch failed: the repository holds an object of 25165824 bytes, more than the ..."},
      {"blobs within the disk's data, memory bound low", large, low, "hardened git fetch failed: ..."},
      {"the same under the usual bound", large, HarvestContext(), "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = fmt::format("01JBOMB{}", ++n);
    const std::string text = outcome(fetch(c.image, run_id, std::nullopt, c.ctx));
    const std::size_t dots = c.expected.find("...");
    EXPECT_EQ(text.substr(0, dots), c.expected.substr(0, dots)) << text;
    const bool fetched = git(pool_.path, {"for-each-ref", "--format=%(refname)", "refs/heads/runs/" + run_id}) != "";
    EXPECT_EQ(fetched, c.expected == "ok") << text;
    EXPECT_TRUE(leftovers().empty());
  }
}

// Processes whose command line holds `marker`.
std::vector<std::string> processes_with(const std::string& marker) {
  auto out = run_output_blocking(Command("pgrep", {"-f", marker}));
  std::vector<std::string> pids;
  std::istringstream lines(out.ok() ? out->out : "");
  for (std::string pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

// A debugfs or a git that never ends, with a child of its own in a session of
// its own that holds its output open: each child has a time limit, the
// harvest has one, and a stop ends it at once; whatever the child started
// goes with it.
TEST_F(HarvestFixture, EndsAtItsLimitsOrWhenStopped) {
  guest_repo(dir_ / "ws");
  fs::path image = image_of(dir_ / "ws");
  const std::string marker = fmt::format("sleep 9{}", ::getpid());
  auto found = [](const char* program) {
    auto path = find_in_path(program, ::getenv("PATH"));
    EXPECT_TRUE(path.has_value()) << program;
    return path.value_or(program);
  };
  const std::string real_debugfs = found("debugfs"), real_git = found("git");
  const std::string hang = fmt::format("setsid {0} &\n{0}\n", marker);
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::string hanging;  // the program that hangs: its rdump, or its fetch
    milliseconds whole, each_child;
    bool stop;  // asked to stop once the child runs
    std::string expected;
  } cases[] = {
      {"debugfs at its limit", "debugfs", milliseconds(60000), milliseconds(300), false,
       fmt::format("sandbox fetch into pool failed: debugfs error in rdump /.git from {}: debugfs ran longer than 300 ms",
                   image.native())},
      // Long enough for the real debugfs before it on a busy machine.
      {"git at its limit", "git", milliseconds(60000), milliseconds(5000), false,
       "sandbox fetch into pool failed: hardened git fetch failed: git ran longer than 5 s"},
      {"the whole limit", "debugfs", milliseconds(400), milliseconds(60000), false,
       "sandbox fetch into pool failed: harvest stopped: no result within 400 ms"},
      {"a stop", "debugfs", milliseconds(60000), milliseconds(60000), true,
       "sandbox fetch into pool failed: harvest stopped: stop requested"},
      {"a stop during the fetch", "git", milliseconds(60000), milliseconds(60000), true,
       "sandbox fetch into pool failed: harvest stopped: stop requested"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandInPath stand_ins;
    fs::permissions(stand_ins.dir(), fs::perms(0755));
    stand_ins.add("debugfs", c.hanging == "debugfs" ? "case \"$*\" in *rdump*) " + hang + ";; esac\nexec " +
                                                          real_debugfs + " \"$@\""
                                                    : "exec " + real_debugfs + " \"$@\"");
    stand_ins.add("git", c.hanging == "git" ? "case \"$*\" in *upload-pack*) " + hang + ";; esac\nexec " + real_git +
                                                  " \"$@\""
                                            : "exec " + real_git + " \"$@\"");
    HarvestContext ctx;
    ctx.limits.whole = c.whole;
    ctx.limits.each_child = c.each_child;
    std::thread stopper;
    std::atomic<bool> ended{false};
    if (c.stop) {
      stopper = std::thread([&, stop = ctx.stop] {
        while (!ended && processes_with(marker).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop->request("stop requested");
      });
    }
    EXPECT_EQ(outcome(harvest(image, fmt::format("01JSTOP{}", ++n), "claude-code", std::nullopt, ctx)), c.expected);
    ended = true;
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(processes_with(marker).empty());
    std::set<std::string> left = leftovers();
    std::erase_if(left, [&](const std::string& p) { return p.starts_with(stand_ins.dir().filename().native()); });
    EXPECT_EQ(left, std::set<std::string>());
  }
  EXPECT_TRUE(pool_refs(pool_.path).empty());
  // A stopped harvest starts nothing more.
  HarvestContext stopped;
  stopped.stop->request("stop requested");
  EXPECT_EQ(outcome(harvest(image, "01JSTOPPED", "claude-code", std::nullopt, stopped)),
            "sandbox fetch into pool failed: harvest stopped: stop requested");
}

// The scratch a harvest leaves when its program is killed goes with the next
// sweep: a directory named by a program that has ended, or by a pid a later
// process took. A live program's stays, also while its harvest works in it, and
// no link, no directory another could have made, nothing outside is touched.
TEST_F(HarvestFixture, ScratchOfAHarvestWhoseProgramDiedGoesALiveOnesStays) {
  const auto dead = testing::ended_process();
  const pid_t self = ::getpid();
  const auto self_ticks = process_start_ticks(self).value();
  write_file(dir_ / "outside/keep", "keep");
  enum class Kind { Scratch, Link, Open };
  struct Case {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {fmt::format("retort-harvest-{}-{}-dead01", dead.pid, dead.start_ticks), Kind::Scratch, true},
      {fmt::format("retort-harvest-{}-{}-reuse1", self, self_ticks + 1), Kind::Scratch, true},
      {fmt::format("retort-harvest-{}-{}-live01", self, self_ticks), Kind::Scratch, false},
      {fmt::format("retort-harvest-{}-{}-link01", dead.pid, dead.start_ticks), Kind::Link, false},
      {fmt::format("retort-harvest-{}-{}-open01", dead.pid, dead.start_ticks), Kind::Open, false},
      {".tmpABCDEF", Kind::Scratch, false},
  };
  const fs::path tmp = dir_ / "tmp";
  for (const auto& c : cases) {
    const fs::path at = tmp / c.name;
    if (c.kind == Kind::Link) {
      fs::create_symlink(dir_ / "outside", at);
      continue;
    }
    fs::create_directories(at / "a/b");
    write_file(at / "a/b/file", "x");
    fs::create_symlink(dir_ / "outside", at / "a/out");
    fs::permissions(at, fs::perms(c.kind == Kind::Open ? 0755 : 0700));
    if (fetch_user_) {
      auto chown = run_output_blocking(
          Command("chown", {"-hR", fmt::format("{}:{}", fetch_user_->uid, fetch_user_->gid), at.native()}));
      ASSERT_TRUE(chown.ok() && chown->status.success());
    }
  }
  auto removed = remove_dead_harvest_scratch(tmp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::symlink_status(tmp / c.name).type() == fs::file_type::not_found, c.removed);
    EXPECT_EQ(std::count(removed.begin(), removed.end(), tmp / c.name), c.removed ? 1 : 0);
  }
  EXPECT_EQ(tree_of(dir_ / "outside"), std::set<std::string>{"keep"});
  for (const auto& c : cases) {
    if (!c.removed) (void)remove_tree(tmp / c.name);
  }

  // A harvest at work: its scratch carries its program's name and stays.
  guest_repo(dir_ / "ws");
  fs::path image = image_of(dir_ / "ws");
  const std::string marker = fmt::format("sleep 8{}", ::getpid());
  auto real_debugfs = find_in_path("debugfs", ::getenv("PATH"));
  ASSERT_TRUE(real_debugfs);
  testing::StandInPath stand_ins;
  fs::permissions(stand_ins.dir(), fs::perms(0755));
  stand_ins.add("debugfs", "case \"$*\" in *rdump*) " + marker + ";; esac\nexec " + *real_debugfs + " \"$@\"");
  HarvestContext ctx;
  std::vector<fs::path> swept_while_working;
  std::set<std::string> scratch_while_working;
  std::atomic<bool> ended{false};
  std::thread sweeper([&, stop = ctx.stop] {
    while (!ended && processes_with(marker).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().native().starts_with(harvest_scratch_prefix())) {
        scratch_while_working.insert(e.path().filename());
      }
    }
    swept_while_working = remove_dead_harvest_scratch(tmp);
    stop->request("stop requested");
  });
  EXPECT_EQ(outcome(harvest(image, "01JSWEEP", "claude-code", std::nullopt, ctx)),
            "sandbox fetch into pool failed: harvest stopped: stop requested");
  ended = true;
  sweeper.join();
  EXPECT_FALSE(scratch_while_working.empty());
  EXPECT_EQ(swept_while_working, std::vector<fs::path>());
}

// A repository with hooks, a configuration that names programs, links out of
// the tree and special files: the run's commit comes in, nothing of it runs.
void plant_hostile_repo(const fs::path& ws, const fs::path& marker, const fs::path& outside) {
  std::string touch = "touch " + marker.native();
  for (const char* hook : {"pre-upload", "post-checkout", "reference-transaction", "post-merge", "pre-auto-gc",
                           "post-rewrite", "fsmonitor-watchman", "push-to-checkout"}) {
    write_file(ws / ".git/hooks" / hook, "#!/bin/sh\n" + touch + "\n", 0755);
  }
  std::string config = testing::read_file(ws / ".git/config");
  config += "[core]\n\tfsmonitor = " + touch + "\n\tsshCommand = " + touch + "\n\thooksPath = " +
            (ws / ".git/hooks").native() + "\n\tpager = " + touch + "\n";
  config += "[credential]\n\thelper = !" + touch + "\n";
  config += "[uploadpack]\n\tpackObjectsHook = " + touch + "\n";
  config += "[protocol]\n\tallow = always\n";
  write_file(ws / ".git/config", config);
  write_file(ws / ".git/objects/suid-file", "x", 04755);
  fs::create_symlink(outside, ws / ".git/refs/outside");
  fs::create_symlink("/etc/passwd", ws / ".git/absolute");
  ASSERT_EQ(::mkfifo((ws / ".git/fifo").c_str(), 0644), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((ws / ".git/dev").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
}

TEST_F(HarvestFixture, HostileRepositoryYieldsTheCommitAndRunsNothing) {
  std::string commit = guest_repo(dir_ / "ws");
  plant_hostile_repo(dir_ / "ws", dir_ / "markers/marker", dir_ / "outside");
  ASSERT_EQ(outcome(fetch(image_of(dir_ / "ws"), "01JHOSTILE", "out")), "ok");
  EXPECT_EQ(pool_refs(pool_.path), (std::vector<std::string>{"refs/heads/out", "refs/heads/runs/01JHOSTILE"}));
  EXPECT_EQ(git(pool_.path, {"rev-parse", "refs/heads/runs/01JHOSTILE"}), commit);
  EXPECT_TRUE(tree_of(dir_ / "markers").empty());
  EXPECT_TRUE(tree_of(dir_ / "outside").empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HarvestFixture, HistoryOfEachAdapterComesOutOfTheImage) {
  fs::path ws = dir_ / "ws";
  guest_repo(ws);
  write_file(ws / ".claude/projects/p/session.jsonl", "{\"claude\":1}\n");
  write_file(ws / ".aider.chat.history.md", "# aider\n");
  write_file(ws / ".pi/agent/sessions/s1.jsonl", "{\"pi\":1}\n");
  write_file(ws / ".codex/sessions/c.jsonl", "{}\n");
  // Links out of the tree inside the history paths are never followed.
  write_file(dir_ / "outside/secret", "secret");
  fs::create_symlink(dir_ / "outside", ws / ".claude/projects/escape");
  fs::create_symlink(dir_ / "outside/secret", ws / ".pi/agent/sessions/secret.jsonl");
  ASSERT_EQ(::mkfifo((ws / ".claude/fifo").c_str(), 0644), 0);
  fs::path image = image_of(ws);

  struct Case {
    std::string adapter;
    std::set<std::string> expected;
  } cases[] = {
      {"claude-code", {".claude", ".claude/projects", ".claude/projects/p", ".claude/projects/p/session.jsonl"}},
      {"my-agent", {".claude", ".claude/projects", ".claude/projects/p", ".claude/projects/p/session.jsonl"}},
      {"aider", {".aider.chat.history.md"}},
      {"pi", {".pi", ".pi/agent", ".pi/agent/sessions", ".pi/agent/sessions/s1.jsonl"}},
      {"codex", {}},
  };
  for (const auto& c : cases) {
    fs::path history = history_dir("history-" + c.adapter);
    ASSERT_EQ(outcome(harvest(image, "01J" + c.adapter, c.adapter, history)), "ok") << c.adapter;
    EXPECT_EQ(tree_of(history), c.expected) << c.adapter;
  }
  EXPECT_EQ(testing::read_file(dir_ / "history-pi/.pi/agent/sessions/s1.jsonl"), "{\"pi\":1}\n");
  EXPECT_EQ(tree_of(dir_ / "outside"), std::set<std::string>{"secret"});
  EXPECT_TRUE(leftovers().empty());

  // Without a history directory only the fetch happens.
  ASSERT_EQ(outcome(harvest(image, "01JNOHISTORY", "claude-code", std::nullopt)), "ok");
  EXPECT_EQ(git(pool_.path, {"rev-parse", "--verify", "--quiet", "refs/heads/runs/01JNOHISTORY"}).size(), 40u);

  // A failing debugfs on a history path ends the harvest with that path's error.
  testing::StandInPath stand_ins;
  stand_ins.add("debugfs", "case \"$2\" in *.claude*) echo broken >&2; exit 1;; esac\nexec debugfs \"$@\"");
  EXPECT_EQ(outcome(harvest(image, "01JBROKEN", "claude-code", dir_ / "history-broken")),
            "debugfs rdump .claude: debugfs error in rdump /.claude from " + image.native() + ": broken\n");
}

// An agent that prints its key puts it in its history (Claude Code and pi log
// every tool result): the copy out of the guest holds it no more than the
// transcript does, and is otherwise the file byte for byte.
TEST_F(HarvestFixture, HistoryComesOutRedacted) {
  const std::string key = "sk-live-7f3a9c2e41b8";
  auto built = new_redactor(TextMap{{"API_KEY", key}});
  ASSERT_TRUE(built.ok());
  redactor_ = std::make_shared<const Redactor>(std::move(*built));
  fs::path ws = dir_ / "ws";
  guest_repo(ws);
  const std::string line = "{\"tool_result\":\"API_KEY=" + key + "\\n\"}\n";
  write_file(ws / ".claude/projects/p/session.jsonl", line + line);
  fs::path history = history_dir("history");
  ASSERT_EQ(outcome(harvest(image_of(ws), "01JREDACT", "claude-code", history)), "ok");
  std::string copied = testing::read_file(history / ".claude/projects/p/session.jsonl");
  EXPECT_EQ(copied.find(key), std::string::npos) << copied;
  EXPECT_EQ(copied, redactor_->redact(line + line));
}

TEST_F(HarvestFixture, FetchRunsAsTheTargetUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string commit = guest_repo(dir_ / "ws");
  fs::path image = image_of(dir_ / "ws");
  {
    testing::StandInPath stand_ins;
    fs::permissions(stand_ins.dir(), fs::perms(0755));
    stand_ins.add("git", "echo \"$(id -u) $(id -g) $(id -G)\" >> " + (dir_ / "markers/ids").native() +
                             "\nexec git \"$@\"");
    ASSERT_EQ(outcome(fetch(image, "01JASUSER")), "ok");
  }
  EXPECT_EQ(git(pool_.path, {"rev-parse", "refs/heads/runs/01JASUSER"}), commit);

  // Every git of the fetch (the ref checks and the fetch itself) ran with the
  // user's ids and its groups, none of root's.
  std::set<std::string> expected_groups = {std::to_string(fetch_user_->gid), std::to_string(user_->extra_gid())};
  std::string log = testing::read_file(dir_ / "markers/ids");
  int lines = 0;
  for (size_t start = 0; start < log.size(); ++lines) {
    size_t end = log.find('\n', start);
    std::istringstream words(log.substr(start, end - start));
    std::string uid, gid, group;
    words >> uid >> gid;
    std::set<std::string> groups;
    while (words >> group) groups.insert(group);
    EXPECT_EQ(uid, std::to_string(fetch_user_->uid));
    EXPECT_EQ(gid, std::to_string(fetch_user_->gid));
    EXPECT_EQ(groups, expected_groups);
    start = end + 1;
  }
  EXPECT_EQ(lines, 5);  // two ref checks, the copy's configuration and object sizes read, one fetch

  // What the fetch wrote into the pool belongs to the user.
  for (const auto& entry : fs::recursive_directory_iterator(pool_.path)) {
    struct stat st;
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, fetch_user_->uid) << entry.path();
  }

  // Root never runs git over a guest's repository as itself.
  EXPECT_EQ(outcome(test_runtime().block_on(
                hardened_fetch(pool_, dir_ / "ws/.git", "01JNOUSER", std::nullopt, std::nullopt))),
            "hardened git fetch failed: running as root without a target user to fetch as");
  UserIds root_ids{0, 0, {}};
  EXPECT_EQ(outcome(test_runtime().block_on(
                hardened_fetch(pool_, dir_ / "ws/.git", "01JNOUSER", std::nullopt, root_ids))),
            "hardened git fetch failed: running as root without a target user to fetch as");
}

}  // namespace
}  // namespace retort
