/*
 * Tests how the target user is resolved, described and switched to. `FakeUserDb` feeds a table of
 * host identities through `resolve_target_user`. `SudoEnvGuard` saves the sudo variables and puts
 * them back after tests that overwrite them. `ids_seen`, `in_child` and `thread_effective_caps`
 * report the ids, groups and capabilities that a process or thread ends up with. The tests that
 * need root skip otherwise and drop privileges only in forked children or on worker threads, so
 * the test process keeps root. The acting-user test calls `set_acting_user` before any
 * `as_acting_user` and clears it at the end.
 */
#include "core/target_user.hpp"

#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::ScratchUser;
using testing::TempDir;

// An in-memory `UserDb`: both lookups scan the entries in order and return the first match, and
// `home_exists` only checks membership in the given set, so no real file or account is touched.
class FakeUserDb : public UserDb {
 public:
  FakeUserDb(std::vector<UserEntry> entries, std::set<std::string> homes)
      : entries_(std::move(entries)), homes_(std::move(homes)) {}

  std::optional<UserEntry> user_by_uid(std::uint32_t uid) const override {
    for (const auto& e : entries_) {
      if (e.uid == uid) return e;
    }
    return std::nullopt;
  }
  std::optional<UserEntry> user_by_name(const std::string& name) const override {
    for (const auto& e : entries_) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }
  // The check compares the exact path string, so "/home/alice/" would not match "/home/alice".
  bool home_exists(const std::filesystem::path& path) const override { return homes_.count(path.native()) > 0; }

 private:
  std::vector<UserEntry> entries_;
  std::set<std::string> homes_;
};

// Only `euid` and `uid` are set to 0; every other field keeps its default value, so no sudo
// variable or `--as-user` is present.
HostIdentity root_identity() {
  HostIdentity id;
  id.euid = 0;
  id.uid = 0;
  return id;
}

// The order the cases pin down: a non-root identity yields no target and no error, `--as-user`
// beats the sudo variables, `SUDO_UID` is required for sudo, and the real uid is used last. For
// example, euid 0 with uid 1003 resolves to "linked".
TEST(TargetUser, ResolvesFromOptionThenSudoThenRealUid) {
  // bob has an entry but his home is left out of the home set. "4294967296" is one more than the
  // largest 32-bit uid, so as `--as-user` it must be looked up as a name.
  const FakeUserDb db(
      {
          {"root", "/root", 0, 0},
          {"alice", "/home/alice", 1000, 1000},
          {"bob", "/home/bob", 1001, 1001},              // home missing
          {"4294967296", "/home/digits", 1002, 1002},    // a name made of digits
          {"linked", "/home/linked", 1003, 1003},        // home reached through a link
      },
      {"/root", "/home/alice", "/home/digits", "/home/linked"});
  // Shared expected value for the cases that resolve to alice with her own gid 1000.
  const TargetUser alice{"alice", "/home/alice", 1000, 1000};

  struct Case {
    std::string name;
    HostIdentity id;
    std::optional<TargetUser> expected;  // when resolution succeeds
    std::string error;                   // otherwise
  };
  // Starts from the root identity and applies `edit`; the case lambdas chain field assignments
  // with the comma operator to set several fields in one expression.
  auto with = [](auto&& edit) {
    HostIdentity id = root_identity();
    edit(id);
    return id;
  };
  // A case with no expected user and an empty error expects success with no target. The empty
  // `--as-user` case expects two spaces in its message because the empty name sits between them.
  const Case cases[] = {
      {"not root, even with --as-user", with([](HostIdentity& i) { i.euid = 1000, i.uid = 1000, i.as_user = "0"; }),
       std::nullopt, ""},
      {"not root, even with SUDO_UID", with([](HostIdentity& i) { i.euid = 1000, i.sudo_uid = 1000; }), std::nullopt,
       ""},
      {"root with nothing to go by", root_identity(), std::nullopt,
       "retort-core is running as root but cannot determine which user to act for: run it through sudo from that "
       "user's account (sudo retort-core ...), or name the user with --as-user <name|uid>"},
      {"sudo: looked up by name, SUDO_GID wins",
       with([](HostIdentity& i) { i.sudo_uid = 1000, i.sudo_user = "alice", i.sudo_gid = 1001; }),
       TargetUser{"alice", "/home/alice", 1000, 1001}, ""},
      {"sudo without SUDO_USER: looked up by uid", with([](HostIdentity& i) { i.sudo_uid = 1000; }), alice, ""},
      {"sudo uid unknown", with([](HostIdentity& i) { i.sudo_uid = 4242; }), std::nullopt,
       "user 4242 not found in the password database"},
      {"sudo user unknown", with([](HostIdentity& i) { i.sudo_uid = 1000, i.sudo_user = "carol"; }), std::nullopt,
       "user carol not found in the password database"},
      {"SUDO_USER alone does not count", with([](HostIdentity& i) { i.sudo_user = "alice"; }), std::nullopt,
       "retort-core is running as root but cannot determine which user to act for: run it through sudo from that "
       "user's account (sudo retort-core ...), or name the user with --as-user <name|uid>"},
      {"sudo to root", with([](HostIdentity& i) { i.sudo_uid = 0, i.sudo_user = "root"; }), std::nullopt,
       "resolved target user is root (uid 0) via root \u2014 dropping to root is not permitted"},
      {"--as-user 0", with([](HostIdentity& i) { i.as_user = "0"; }), std::nullopt,
       "resolved target user is root (uid 0) via root \u2014 dropping to root is not permitted"},
      {"--as-user +1000 is a uid", with([](HostIdentity& i) { i.as_user = "+1000"; }), alice, ""},
      {"--as-user too big for a uid is a name", with([](HostIdentity& i) { i.as_user = "4294967296"; }),
       TargetUser{"4294967296", "/home/digits", 1002, 1002}, ""},
      {"--as-user empty", with([](HostIdentity& i) { i.as_user = ""; }), std::nullopt,
       "user  not found in the password database"},
      {"--as-user -1 is a name", with([](HostIdentity& i) { i.as_user = "-1"; }), std::nullopt,
       "user -1 not found in the password database"},
      {"numeric --as-user is never tried as a name", with([](HostIdentity& i) { i.as_user = "1004"; }), std::nullopt,
       "user 1004 not found in the password database"},
      {"--as-user overrides sudo and its gid",
       with([](HostIdentity& i) { i.as_user = "alice", i.sudo_uid = 1001, i.sudo_user = "bob", i.sudo_gid = 5; }),
       alice, ""},
      {"home missing", with([](HostIdentity& i) { i.as_user = "bob"; }), std::nullopt,
       "resolved user's home directory /home/bob does not exist"},
      {"setuid root: the real user", with([](HostIdentity& i) { i.uid = 1003; }),
       TargetUser{"linked", "/home/linked", 1003, 1003}, ""},
      {"setuid root: real user unknown", with([](HostIdentity& i) { i.uid = 1005; }), std::nullopt,
       "user 1005 not found in the password database"},
  };
  // An empty error means success is required and the optional result must match. Otherwise the
  // error's text must match exactly.
  for (const auto& c : cases) {
    auto got = resolve_target_user(c.id, db);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    }
  }
}

// Restores the sudo variables on scope exit.
class SudoEnvGuard {
 public:
  // Records each variable's current value, or that it was unset, before the test overwrites it.
  SudoEnvGuard() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Restores each variable to what was saved, unsetting those that were absent at construction so
  // no test leaves a sudo variable behind.
  ~SudoEnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The order is relied on: the next test indexes these names 0 to 2 to match uid, gid and user.
  static constexpr const char* kNames[] = {"SUDO_UID", "SUDO_GID", "SUDO_USER"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Non-numeric or negative ids and a name that is not valid UTF-8 each read as absent; unset
// variables read as absent too.
TEST(TargetUser, HostIdentityReadsSudoVariables) {
  SudoEnvGuard guard;
  struct Case {
    std::optional<std::string> uid, gid, user;
    std::optional<std::uint32_t> want_uid, want_gid;
    std::optional<std::string> want_user;
  } cases[] = {
      {"1000", "1001", "alice", 1000, 1001, "alice"},
      {"abc", "-1", "al\xffice", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Same order as `kNames`, so index i sets the variable that field i describes.
    const std::optional<std::string>* values[] = {&c.uid, &c.gid, &c.user};
    for (int i = 0; i < 3; ++i) {
      if (*values[i]) {
        ::setenv(SudoEnvGuard::kNames[i], (*values[i])->c_str(), 1);
      } else {
        ::unsetenv(SudoEnvGuard::kNames[i]);
      }
    }
    // The argument is passed through as `as_user`; the real and effective ids come from the
    // process itself.
    HostIdentity id = read_host_identity("x");
    EXPECT_EQ(id.as_user, "x");
    EXPECT_EQ(id.sudo_uid, c.want_uid) << c.uid.value_or("unset");
    EXPECT_EQ(id.sudo_gid, c.want_gid) << c.gid.value_or("unset");
    EXPECT_EQ(id.sudo_user, c.want_user) << c.user.value_or("unset");
    EXPECT_EQ(id.euid, ::geteuid());
    EXPECT_EQ(id.uid, ::getuid());
  }
}

TEST(TargetUser, UserEnvironment) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // `XDG_RUNTIME_DIR` is derived from the uid: uid 1000 gives /run/user/1000.
  EXPECT_EQ(user_env(TargetUser{"alice", "/home/alice", 1000, 1000}),
            (Vars{{"HOME", "/home/alice"},
                  {"USER", "alice"},
                  {"LOGNAME", "alice"},
                  {"XDG_DATA_HOME", "/home/alice/.local/share"},
                  {"XDG_CACHE_HOME", "/home/alice/.cache"},
                  {"XDG_RUNTIME_DIR", "/run/user/1000"}}));
}

// A login's environment: the account's own variables, a fixed search path,
// and of the caller's only what a terminal and a locale need.
TEST(TargetUser, LoginEnvironment) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // A null-terminated list shaped like `environ`. Only TERM, LANG, LC_ALL, TZ and the "LC_" entry
  // survive, in the caller's order. The caller's PATH and HOME are replaced, and TERMINFO,
  // SSH_AUTH_SOCK and the entry without '=' are dropped.
  const char* caller[] = {"TERM=xterm",       "LANG=C.UTF-8",  "LC_ALL=C",  "TZ=UTC",
                          "ROOT_ONLY=secret", "PATH=/root/bin", "HOME=/root", "SSH_AUTH_SOCK=/root/s",
                          "LC_=empty-suffix", "TERMINFO=/root/terminfo", "no-equals-sign", nullptr};
  struct Case {
    TargetUser user;
    Vars expected;
  } cases[] = {
      {TargetUser{"alice", "/home/alice", 1000, 1000, "/bin/bash"},
       {{"HOME", "/home/alice"}, {"USER", "alice"}, {"LOGNAME", "alice"}, {"SHELL", "/bin/bash"},
        {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"}, {"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C"},
        {"TZ", "UTC"}, {"LC_", "empty-suffix"}}},
      {TargetUser{"bob", "/home/bob", 1001, 1001},
       {{"HOME", "/home/bob"}, {"USER", "bob"}, {"LOGNAME", "bob"}, {"SHELL", "/bin/sh"},
        {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"}, {"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C"},
        {"TZ", "UTC"}, {"LC_", "empty-suffix"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(login_environment(c.user, caller), c.expected) << c.user.name;
}

// Runs against the host's real password database and expects uid 0 to exist there.
TEST(TargetUser, SystemUserDb) {
  SystemUserDb db;
  auto root = db.user_by_uid(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, 0u);
  auto by_name = db.user_by_name(root->name);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->uid, 0u);
  EXPECT_FALSE(db.user_by_name("no-such-user-retort").has_value());

  TempDir dir;
  std::filesystem::create_directory(dir / "home");
  testing::write_file(dir / "file", "x");
  std::filesystem::create_directory_symlink(dir / "home", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string name;
    bool exists;
  } cases[] = {{"home", true}, {"link", true}, {"file", false}, {"missing", false}, {"dangling", false}};
  for (const auto& c : cases) EXPECT_EQ(db.home_exists(dir / c.name), c.exists) << c.name;
}

// The calling thread's ids, whether its groups hold `extra` and root's group.
std::string ids_seen(gid_t extra) {
  // `getresuid` and `getresgid` report the real, effective and saved ids, in that order.
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  ::getresuid(&ru, &eu, &su);
  ::getresgid(&rg, &eg, &sg);
  // The first `getgroups` call returns only the count. The second fills the vector, and its return
  // value trims the vector to the number actually written.
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  bool has_extra = std::find(groups.begin(), groups.end(), extra) != groups.end();
  bool has_root = std::find(groups.begin(), groups.end(), 0) != groups.end();
  return fmt::format("uid {} {} {} gid {} {} {} extra {} root {}", ru, eu, su, rg, eg, sg, has_extra, has_root);
}

// Runs `drop` in a child process and returns what the child saw, or why it failed.
template <typename Body>
std::string in_child(Body body) {
  // The pipe carries the child's report; the parent closes its write end so that `read` sees
  // end-of-file once the child exits.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The body runs only in the child, so any id change it makes never reaches the test process.
    std::string report = body();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // Reads until end-of-file or an error, so a report split over several writes is still joined.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

// Each case runs in a forked child because dropping privileges changes every id of the process for
// good. The child checks that all three uids are the user's, the extra group is held, root's group
// is not, and `setresuid` back to root fails.
TEST(TargetUser, DropPrivilegesAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  testing::ScratchUser user("tu", dir / "home");
  ASSERT_TRUE(user.ok()) << user.error();
  auto entry = SystemUserDb{}.user_by_name(user.name());
  ASSERT_TRUE(entry.has_value());
  const gid_t extra = user.extra_gid();

  struct Case {
    std::string name;
    std::optional<std::string> as_user;
    std::vector<std::pair<const char*, std::string>> sudo_env;
    // The gid the child must end up with: the entry's own, or the `SUDO_GID` value when that
    // variable is given.
    gid_t gid;
  } cases[] = {
      {"--as-user by name", user.name(), {}, entry->gid},
      {"--as-user by uid", std::to_string(entry->uid), {}, entry->gid},
      {"sudo with SUDO_GID",
       std::nullopt,
       {{"SUDO_UID", std::to_string(entry->uid)}, {"SUDO_USER", user.name()}, {"SUDO_GID", std::to_string(extra)}},
       extra},
  };
  for (const auto& c : cases) {
    std::string report = in_child([&]() -> std::string {
      // Clears the sudo variables inherited from the test's environment so that only the case's
      // own are seen.
      for (const char* name : SudoEnvGuard::kNames) ::unsetenv(name);
      for (const auto& [name, value] : c.sudo_env) ::setenv(name, value.c_str(), 1);
      auto dropped = drop_privileges(c.as_user);
      if (!dropped) return "drop failed: " + dropped.error();
      // Success without a target user means nothing was dropped, which every case here treats as
      // wrong.
      if (!*dropped) return "no target user";
      std::string seen = ids_seen(extra);
      bool regained = ::setresuid(0, 0, 0) == 0;
      return fmt::format("{} regained {} HOME {} USER {} XDG_RUNTIME_DIR {}", seen, regained, std::getenv("HOME"),
                         std::getenv("USER"), std::getenv("XDG_RUNTIME_DIR"));
    });
    auto u = entry->uid;
    auto g = c.gid;
    EXPECT_EQ(report, fmt::format("uid {} {} {} gid {} {} {} extra true root false regained false HOME {} USER {} "
                                  "XDG_RUNTIME_DIR /run/user/{}",
                                  u, u, u, g, g, g, entry->home.native(), user.name(), u))
        << c.name;
  }

  // A failure is a message and changes no ids.
  std::string report = in_child([&]() -> std::string {
    // A failed lookup must leave the child's effective uid at 0.
    auto dropped = drop_privileges(std::string("no-such-user-retort"));
    return fmt::format("{} euid {}", dropped ? "dropped" : dropped.error(), ::geteuid());
  });
  EXPECT_EQ(report, "user no-such-user-retort not found in the password database euid 0");
}

// Work done for the user runs on a thread of its own with the user's ids and
// groups, cannot take root back, and leaves the process's own ids alone.
TEST(TargetUser, WorkForTheUserRunsWithItsIdsOnAThreadOfItsOwn) {
  // Besides the skip, the temp directory is made 0755 so the scratch user can reach its home
  // beneath it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  testing::ScratchUser user("tw", dir / "home");
  ASSERT_TRUE(user.ok()) << user.error();
  // `user_ids` must include the scratch user's extra group among the supplementary groups.
  UserIds ids = user_ids(TargetUser{user.name(), user.home(), user.uid(), user.gid()});
  EXPECT_EQ(ids.uid, user.uid());
  EXPECT_EQ(ids.gid, user.gid());
  EXPECT_NE(std::find(ids.groups.begin(), ids.groups.end(), user.extra_gid()), ids.groups.end());

  auto seen = run_with_user_ids(ids, [&]() -> Result<std::string> {
    std::string seen = ids_seen(user.extra_gid());
    // The raw system call changes only the calling thread. The C library's `setresuid` wrapper
    // would apply the change to every thread of the process.
    bool regained = ::syscall(SYS_setresuid, 0, 0, 0) == 0;
    // Under the user's ids, opening /etc/shadow must fail, so `shadow` reports false.
    UniqueFd shadow(::open("/etc/shadow", O_RDONLY | O_CLOEXEC));
    testing::write_file(user.home() / "made", "x");
    return fmt::format("{} regained {} shadow {}", seen, regained, shadow.valid());
  });
  ASSERT_TRUE(seen.ok()) << seen.error().chain_text();
  auto u = user.uid();
  auto g = user.gid();
  EXPECT_EQ(*seen,
            fmt::format("uid {} {} {} gid {} {} {} extra true root false regained false shadow false", u, u, u, g, g, g));
  struct stat st;
  // The file made on the worker thread must be owned by the user, which shows the work ran with
  // the user's ids.
  ASSERT_EQ(::stat((user.home() / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, u);
  // After the work, the process's own effective ids are still root's.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);

  // Without ids the work runs here, with the process's own.
  auto here = run_with_user_ids(std::nullopt, [] { return Result<uid_t>(::geteuid()); });
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*here, 0u);
}


// The effective capabilities of the calling thread, from its own status file.
std::uint64_t thread_effective_caps() {
  // Capabilities are per thread, so this reads the calling thread's own status file by its tid
  // rather than the process's.
  std::string status = testing::read_file(fmt::format("/proc/self/task/{}/status", ::gettid()));
  auto at = status.find("CapEff:\t");
  // A missing field reads as all bits set, so a check for "no file capabilities" fails instead of
  // passing by accident.
  if (at == std::string::npos) return ~std::uint64_t{0};
  // The hex mask starts 8 characters after the field's position, right after "CapEff:" and its
  // tab, and is 16 hex digits long.
  return std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

// The acting user's work runs on one long-lived thread that holds the user's
// filesystem ids and groups, so the kernel refuses it what it refuses the user
// (a link the user planted included), while its real, effective and saved ids
// stay root's: the user can never signal it. A job that asks for more work
// gets it on the same thread at once.
TEST(TargetUser, ActingUserWorkHasTheUsersFileAccessOnOneThreadTheUserCannotSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  testing::ScratchUser user("fa", dir / "home");
  testing::ScratchUser other("fb", dir / "other");
  ASSERT_TRUE(user.ok() && other.ok()) << user.error() << other.error();
  // 0600 and owned by root: only root may read or write it.
  testing::write_file(dir / "root-only", "root's", 0600);
  testing::write_file(other.home() / "theirs", "other's", 0600);
  // Owned by the other user, so only that user, or an unrestricted root, could open it.
  ASSERT_EQ(::chown((other.home() / "theirs").c_str(), other.uid(), other.gid()), 0);
  // Links the user planted in their own home.
  fs::create_symlink(dir / "root-only", user.home() / "to-root");
  fs::create_symlink(other.home(), user.home() / "to-other");

  // Must come before any `as_acting_user` call; it is cleared with `nullopt` at the end of the
  // test.
  set_acting_user(ActingUser{user_ids(TargetUser{user.name(), user.home(), user.uid(), user.gid()}), user.home()});
  struct Case {
    const char* name;
    fs::path path;
    int flags;
    int expected_errno;
  };
  // An expected errno of 0 means the open must succeed.
  const std::vector<Case> cases = {
      {"a file made in the user's home", user.home() / "made", O_WRONLY | O_CREAT | O_EXCL, 0},
      {"a file only root may read", dir / "root-only", O_RDONLY, EACCES},
      {"root's file through a link the user planted", user.home() / "to-root", O_RDONLY, EACCES},
      {"root's file written through that link", user.home() / "to-root", O_WRONLY | O_TRUNC, EACCES},
      {"a file in another user's 0700 directory", other.home() / "theirs", O_RDONLY, EACCES},
      {"a file made in it through a planted link", user.home() / "to-other" / "planted", O_WRONLY | O_CREAT, EACCES},
  };
  for (const auto& c : cases) {
    auto opened = as_acting_user([&]() -> Result<int> {
      UniqueFd fd(::open(c.path.c_str(), c.flags | O_CLOEXEC, 0600));
      // `errno` is read right after the failed `open` and returned as the job's value; 0 means the
      // descriptor opened.
      return fd ? 0 : errno;
    });
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().chain_text();
    EXPECT_EQ(*opened, c.expected_errno) << c.name;
  }
  struct stat st;
  ASSERT_EQ(::stat((user.home() / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_EQ(st.st_gid, user.gid());
  // The `O_TRUNC` case must not have emptied root's file.
  EXPECT_EQ(testing::read_file(dir / "root-only"), "root's");

  // What the thread is: root's ids, the user's file ids and groups, no file
  // capabilities; one thread for every job, the nested one included.
  constexpr std::uint64_t kFileCaps = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4);  // CHOWN .. FSETID
  auto seen = as_acting_user([&]() -> Result<std::string> {
    pid_t outer = ::gettid();
    // A job started from inside another job must run on the same thread, so its tid must equal
    // `outer`.
    auto inner = as_acting_user([] { return Result<pid_t>(::gettid()); });
    // Passing -1, which is not a valid id, changes nothing and returns the current filesystem id.
    uid_t fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
    gid_t fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
    return fmt::format("{} fs {} {} file caps {} nested here {}", ids_seen(user.extra_gid()), fsuid, fsgid,
                       (thread_effective_caps() & kFileCaps) != 0, inner.ok() && *inner == outer);
  });
  ASSERT_TRUE(seen.ok()) << seen.error().chain_text();
  // Real, effective and saved ids stay 0 while the filesystem ids are the user's; that split is
  // what the test checks.
  EXPECT_EQ(*seen, fmt::format("uid 0 0 0 gid 0 0 0 extra true root false fs {} {} file caps false nested here true",
                               user.uid(), user.gid()));
  auto first = as_acting_user([] { return Result<pid_t>(::gettid()); });
  auto second = as_acting_user([] { return Result<pid_t>(::gettid()); });
  ASSERT_TRUE(first.ok() && second.ok());
  // Separate jobs reuse one thread, and that thread is not the caller's.
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, ::gettid());
  // The caller's own thread is untouched.
  EXPECT_EQ(::syscall(SYS_setfsuid, -1), 0);
  EXPECT_NE(thread_effective_caps() & kFileCaps, 0u);
  // Clears the acting user so later tests do not run work on this user's thread.
  set_acting_user(std::nullopt);
}

}  // namespace
}  // namespace retort
