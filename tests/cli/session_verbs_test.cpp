// The session verbs end to end: the built program against real git
// repositories. As root every verb runs for a user the test creates (with
// --as-user, or as under sudo), and every file made must belong to that user.
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/json_out.hpp"
#include "base/process.hpp"
#include "git_fixture.hpp"
#include "run_binary.hpp"
#include "scratch_user.hpp"
#include "session/session_store.hpp"
#include "test_paths.hpp"
#include "wait_until.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::BinaryOptions;
using testing::BinaryRun;
using testing::read_file;
using testing::ScratchUser;
using testing::TempDir;
using testing::write_file;
using Args = std::vector<std::string>;

const std::string kMissingId = "01JM1SS1NG0000000000000000";

class SessionVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_ / "home");
    if (::geteuid() == 0) {
      user_.emplace("rtses", dir_ / "home");
      ASSERT_TRUE(user_->ok()) << user_->error();
      ASSERT_EQ(::chown((dir_ / "home").c_str(), user_->uid(), user_->gid()), 0);
    }
  }

  void TearDown() override {
    // Whatever the verbs made belongs to the user they act for.
    if (user_) {
      expect_owned(home());
    }
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path sessions() const { return home() / ".local/share/retort/sessions"; }

  BinaryOptions options() const {
    BinaryOptions o;
    if (!user_) {
      o.env = {{"HOME", home().native()}, {"XDG_DATA_HOME", (home() / ".local/share").native()}};
    }
    return o;
  }

  // `retort-core session <words>` as the test's user.
  BinaryRun session(const Args& words, BinaryOptions o) const {
    Args args = {"session"};
    if (user_) args.insert(args.end(), {"--as-user", user_->name()});
    args.insert(args.end(), words.begin(), words.end());
    return testing::run_binary(args, o);
  }
  BinaryRun session(const Args& words) const { return session(words, options()); }

  // Runs git as the test's user, for fixtures and checks.
  std::string git(const fs::path& cwd, const Args& words) const {
    std::optional<testing::GitUser> as;
    if (user_) as = testing::GitUser{user_->uid(), user_->gid()};
    return testing::git(cwd, words, as);
  }
  std::string rev(const fs::path& repo, const std::string& ref) const { return git(repo, {"rev-parse", ref}); }

  // A host repository with main (two commits) and dev (one more than main),
  // checked out on a branch of its own so pushes to main and dev are accepted.
  fs::path make_host(const std::string& name) const {
    fs::path repo = home() / name;
    fs::create_directories(repo);
    give(repo);
    git(repo, {"init", "-q", "--initial-branch=main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "one"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "two"});
    git(repo, {"checkout", "-q", "-b", "dev"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "three"});
    git(repo, {"checkout", "-q", "-b", "work"});
    return repo;
  }

  // A new commit on top of `parent` in `repo`, named by `branch`.
  std::string commit_on(const fs::path& repo, const std::string& parent, const std::string& branch) const {
    std::string tree = rev(repo, parent + "^{tree}");
    std::string commit = git(repo, {"commit-tree", "-p", parent, "-m", "on " + parent, tree});
    git(repo, {"update-ref", "refs/heads/" + branch, commit});
    return commit;
  }

  // Opens a session and returns its id.
  std::string open(const Args& words) const {
    Args args = {"open"};
    args.insert(args.end(), words.begin(), words.end());
    BinaryRun run = session(args);
    EXPECT_EQ(run.code, 0) << run.err;
    auto line = Json::parse(run.out, nullptr, false);
    return line.is_object() && line.contains("id") ? line["id"].get<std::string>() : std::string();
  }
  fs::path pool(const std::string& id) const { return sessions() / id / "pool"; }
  Json meta(const std::string& id) const { return Json::parse(read_file(sessions() / id / "meta.json")); }

  // Hands what the test wrote itself to the user, as if the user had made it.
  void give(const fs::path& path) const {
    if (!user_) return;
    EXPECT_EQ(::lchown(path.c_str(), user_->uid(), user_->gid()), 0) << path;
    if (!fs::is_directory(path)) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), user_->uid(), user_->gid()), 0) << entry.path();
    }
  }

  void expect_owned(const fs::path& root) const {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st;
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user_->uid()) << it->path();
    }
  }

  TempDir dir_;
  std::optional<ScratchUser> user_;
};

TEST_F(SessionVerbs, OpenMirrorsTheChosenBranches) {
  fs::path host = make_host("host");
  BinaryRun run = session({"open", host.native(), "--mirror", "main", "--mirror", "dev", "--label", "first"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.out, m, std::regex(R"re(\{"id":"([0-9A-Z]{26})","path":"(.*)"\}\n)re"))) << run.out;
  const std::string id = m[1];
  EXPECT_TRUE(is_session_id(id));
  EXPECT_EQ(m[2], (sessions() / id).native());

  std::string text = read_file(sessions() / id / "meta.json");
  Json record = Json::parse(text);
  const std::string created = record["created_at"];
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << created;
  EXPECT_EQ(text, fmt::format("{{\n  \"id\": \"{}\",\n  \"state\": \"open\",\n  \"host_repo\": \"{}\",\n"
                              "  \"mirror_refs\": [\n    \"main\",\n    \"dev\"\n  ],\n"
                              "  \"labels\": [\n    \"first\"\n  ],\n  \"created_at\": \"{}\"\n}}",
                              id, host.native(), created));
  EXPECT_EQ(git(pool(id), {"for-each-ref", "--format=%(refname) %(objectname)"}),
            fmt::format("refs/heads/host/dev {}\nrefs/heads/host/main {}", rev(host, "dev"), rev(host, "main")));

  // Without --mirror, the host's current branch; a relative path or a link
  // is stored as the repository's real path.
  fs::create_directory_symlink(host, home() / "link");
  give(home() / "link");
  BinaryOptions from_home = options();
  from_home.cwd = home().native();
  BinaryRun relative = session({"open", "link/."}, from_home);
  ASSERT_EQ(relative.code, 0) << relative.err;
  std::string id2 = Json::parse(relative.out)["id"];
  EXPECT_EQ(meta(id2)["host_repo"], host.native());
  EXPECT_EQ(meta(id2)["mirror_refs"], Json::array({"work"}));
  EXPECT_EQ(meta(id2)["labels"], Json::array());
  EXPECT_EQ(git(pool(id2), {"for-each-ref", "--format=%(refname)"}), "refs/heads/host/work");
}

TEST_F(SessionVerbs, OpenFailures) {
  fs::path host = make_host("host");
  git(host, {"checkout", "-q", "--detach"});
  fs::path plain = home() / "plain";
  fs::create_directories(plain);
  give(plain);

  struct Case {
    Args args;
    std::string err_start;
    size_t dirs_left;  // session directories left behind
  } cases[] = {
      {{"open", host.native()},
       "session open failed: git error in git symbolic-ref --short HEAD: fatal: ref HEAD is not a symbolic ref\n", 0},
      {{"open", (home() / "missing").native(), "--mirror", "main"},
       fmt::format("session open failed: io error: No such file or directory (os error 2): host repository {} "
                   "cannot be opened",
                   (home() / "missing").native()),
       0},
      {{"open", plain.native(), "--mirror", "main"},
       fmt::format("session open failed: pool error: git error in git fetch --no-tags {} "
                   "+refs/heads/main:refs/heads/host/main: ",
                   plain.native()),
       0},
  };
  size_t dirs = 0;
  for (const auto& c : cases) {
    BinaryRun run = session(c.args);
    EXPECT_EQ(run.code, 1) << c.args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, c.err_start.size()), c.err_start);
    dirs += c.dirs_left;
    size_t found = 0;
    if (fs::exists(sessions())) {
      for (const auto& entry : fs::directory_iterator(sessions())) {
        ++found;
        EXPECT_FALSE(fs::exists(entry.path() / "meta.json"));
      }
    }
    EXPECT_EQ(found, dirs) << c.args[1];
  }
  // A failed open is invisible.
  BinaryRun list = session({"list", "--all", "--with-tombstones"});
  EXPECT_EQ(list.out, "[]\n");
}

TEST_F(SessionVerbs, ListShowAttachLabel) {
  BinaryRun none = session({"list"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "[]\n");

  fs::path host = make_host("host");
  std::string a = open({host.native(), "--mirror", "main"});
  std::string b = open({host.native(), "--mirror", "dev", "--label", "x"});
  ASSERT_LT(a, b);
  // A damaged record among the good ones is listed as damaged, with why.
  write_file(sessions() / "01JDAMAGED0000000000000000/meta.json", "{\"id\": \"01JDAMAGED0000000000000000\",");
  give(sessions() / "01JDAMAGED0000000000000000");

  BinaryRun list = session({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, fmt::format("[{{\"damage\":\"its meta.json cannot be read: EOF while parsing an object at line 1 "
                                  "column 36\",\"id\":\"01JDAMAGED0000000000000000\",\"path\":\"{}\",\"state\":"
                                  "\"damaged\"}},{{\"created_at\":\"{}\",\"host_repo\":\"{}\",\"id\":\"{}\",\"labels\":[],"
                                  "\"state\":\"open\"}},{{\"created_at\":\"{}\",\"host_repo\":\"{}\",\"id\":\"{}\","
                                  "\"labels\":[\"x\"],\"state\":\"open\"}}]\n",
                                  (sessions() / "01JDAMAGED0000000000000000").native(),
                                  meta(a)["created_at"].get<std::string>(), host.native(), a,
                                  meta(b)["created_at"].get<std::string>(), host.native(), b));
  fs::remove_all(sessions() / "01JDAMAGED0000000000000000");

  BinaryRun label1 = session({"label", b, "x"});
  EXPECT_EQ(label1.out, fmt::format("{{\"id\":\"{}\",\"labels\":[\"x\",\"x\"]}}\n", b));
  BinaryRun label2 = session({"label", b, "two words \u00e9\t\""});
  EXPECT_EQ(label2.out, fmt::format("{{\"id\":\"{}\",\"labels\":[\"x\",\"x\",\"two words \u00e9\\t\\\"\"]}}\n", b));

  BinaryRun show = session({"show", b});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out, fmt::format("{{\"host_repo\":\"{}\",\"id\":\"{}\",\"labels\":[\"x\",\"x\",\"two words "
                                  "\u00e9\\t\\\"\"],\"last_close_failure\":null,\"mirror_refs\":[\"dev\"],"
                                  "\"path\":\"{}\",\"state\":\"open\"}}\n",
                                  host.native(), b, (sessions() / b).native()));
  EXPECT_EQ(session({"attach", b}).out, show.out);

  // Closed sessions need --all, discarded ones --with-tombstones; labels still work on a closed one.
  ASSERT_EQ(session({"close", a, "--pair", "host/main:main"}).code, 0);
  ASSERT_EQ(session({"label", a, "done"}).code, 0);
  std::string c = open({host.native(), "--mirror", "main"});
  ASSERT_EQ(session({"discard", c}).out, fmt::format("{{\"id\":\"{}\",\"state\":\"discarded\"}}\n", c));
  struct Case {
    Args flags;
    std::vector<std::string> ids;
  } cases[] = {
      {{}, {b}},
      {{"--all"}, {a, b}},
      {{"--with-tombstones"}, {b, c}},
      {{"--all", "--with-tombstones"}, {a, b, c}},
  };
  for (const auto& cs : cases) {
    Args args = {"list"};
    args.insert(args.end(), cs.flags.begin(), cs.flags.end());
    Json got = Json::parse(session(args).out);
    std::vector<std::string> ids;
    for (const auto& s : got) ids.push_back(s["id"]);
    EXPECT_EQ(ids, cs.ids) << fmt::format("{}", fmt::join(cs.flags, " "));
  }
  EXPECT_EQ(meta(a)["labels"], Json::array({"done"}));
}

TEST_F(SessionVerbs, DiscardAndPurge) {
  fs::path host = make_host("host");
  std::string open_id = open({host.native(), "--mirror", "main"});
  write_file(sessions() / open_id / "runs/01R/meta.json", "{}");
  give(sessions() / open_id / "runs");
  BinaryRun purge_open = session({"purge", open_id});
  EXPECT_EQ(purge_open.code, 1);
  EXPECT_EQ(purge_open.err, fmt::format("session purge failed: purge of session \"{}\" not permitted from state "
                                        "Open (closed required)\n",
                                        open_id));
  BinaryRun discard = session({"discard", open_id});
  ASSERT_EQ(discard.code, 0) << discard.err;
  EXPECT_FALSE(fs::exists(sessions() / open_id / "pool"));
  EXPECT_FALSE(fs::exists(sessions() / open_id / "runs"));
  EXPECT_EQ(meta(open_id)["state"], "discarded");
  EXPECT_TRUE(meta(open_id).contains("discarded_at"));
  // A tombstone is gone for every verb but list.
  for (const std::string verb : {"show", "attach", "discard", "purge"}) {
    BinaryRun run = session({verb, open_id});
    EXPECT_EQ(run.code, 1) << verb;
    EXPECT_EQ(run.err, "session not found: " + open_id + "\n") << verb;
  }

  std::string closed = open({host.native(), "--mirror", "main"});
  ASSERT_EQ(session({"close", closed, "--pair", "host/main:main"}).code, 0);
  BinaryRun discard_closed = session({"discard", closed});
  EXPECT_EQ(discard_closed.code, 1);
  EXPECT_EQ(discard_closed.err, fmt::format("session discard failed: invalid session transition Closed \u2192 "
                                            "discarded: session {0} is closed; \"retort-core session purge {0}\" "
                                            "removes it\n",
                                            closed));
  EXPECT_EQ(meta(closed)["state"], "closed");
  BinaryRun purge = session({"purge", closed});
  ASSERT_EQ(purge.code, 0) << purge.err;
  EXPECT_EQ(purge.out, fmt::format("{{\"id\":\"{}\",\"state\":\"purged\"}}\n", closed));
  EXPECT_FALSE(fs::exists(sessions() / closed));
}

// Ids that are not ULIDs never become paths: whatever they would name stays.
// One case per id, so that a sanitized build runs them side by side.
class HostileIds : public SessionVerbs, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileIds, AreNotFound) {
  fs::path host = make_host("host");
  std::string victim_id = open({host.native(), "--mirror", "main"});
  ASSERT_EQ(session({"close", victim_id, "--pair", "host/main:main"}).code, 0);
  // The victim, reachable as "../<dir>" from the sessions directory.
  fs::rename(sessions() / victim_id, sessions().parent_path() / "victim");
  const fs::path victim = sessions().parent_path() / "victim";
  const std::string before = read_file(victim / "meta.json");

  std::string id = GetParam();
  if (id == "<victim path>") id = victim.native();
  for (const Args& args : {Args{"purge", id}, Args{"discard", id}, Args{"label", id, "x"}, Args{"show", id},
                           Args{"attach", id}, Args{"close", id, "--pair", "a:b"}}) {
    BinaryRun run = session(args);
    EXPECT_EQ(run.code, 1) << args[0] << " " << id;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "session not found: " + id + "\n") << args[0];
  }
  EXPECT_EQ(read_file(victim / "meta.json"), before);
  EXPECT_TRUE(fs::exists(victim / "pool/HEAD"));
}

INSTANTIATE_TEST_SUITE_P(Ids, HostileIds,
                         ::testing::Values("../victim", "<victim path>", "", "01JVICTIM0000000000000000U",
                                           "01jvictim0000000000000000a",
                                           "../victim/../victim/../../sessions/../victim"));

TEST_F(SessionVerbs, FailuresOfEveryVerb) {
  fs::path host = make_host("host");
  std::string nopool = open({host.native(), "--mirror", "main"});
  fs::remove_all(sessions() / nopool / "pool");
  std::string damaged = open({host.native(), "--mirror", "main"});
  write_file(sessions() / damaged / "meta.json", "{\"id\": 5}");
  give(sessions() / damaged / "meta.json");
  const std::string no_pool_text = fmt::format("pool error: git error in open: {} does not look like a bare git repo",
                                               (sessions() / nopool / "pool").native());
  const std::string damaged_text = "metadata parse error: invalid type: integer `5`, expected a string at line 1 column 8";

  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"show", kMissingId}, "session not found: " + kMissingId},
      {{"attach", kMissingId}, "session not found: " + kMissingId},
      {{"label", kMissingId, "l"}, "session not found: " + kMissingId},
      {{"discard", kMissingId}, "session not found: " + kMissingId},
      {{"purge", kMissingId}, "session not found: " + kMissingId},
      {{"close", kMissingId, "--pair", "a:b"}, "session not found: " + kMissingId},
      {{"show", nopool}, "session show failed: " + no_pool_text},
      {{"attach", nopool}, "session attach failed: " + no_pool_text},
      {{"label", nopool, "l"}, "session label failed: " + no_pool_text},
      {{"close", nopool, "--pair", "a:b"}, "session close failed: " + no_pool_text},
      {{"show", damaged}, "session show failed: " + damaged_text},
      {{"close", damaged, "--pair", "a:b"}, "session close failed: " + damaged_text},
  };
  for (const auto& c : cases) {
    BinaryRun run = session(c.args);
    EXPECT_EQ(run.code, 1) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(run.out, "");
    // A damaged session's line also says what removes it.
    const std::string id = c.args[1];
    const std::string hint = id == kMissingId ? "" : fmt::format(" (session \"{0}\" is damaged: ", id);
    EXPECT_EQ(run.err.substr(0, c.err.size() + hint.size()), c.err + hint);
    EXPECT_TRUE(run.err.ends_with(id == kMissingId ? "\n" : fmt::format("\"retort-core session discard {}\" removes it)\n", id)))
        << run.err;
  }

  // An unreadable sessions directory fails the listing.
  fs::permissions(sessions(), fs::perms::none);
  BinaryRun list = session({"list"});
  fs::permissions(sessions(), fs::perms::owner_all);
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.err, "session list failed: io error: Permission denied (os error 13)\n");

  if (user_) {
    // A user that cannot be acted for stops every verb before it runs.
    Args args = {"session", "--as-user", "rt-no-such-user-" + std::to_string(::getpid()), "list"};
    BinaryRun run = testing::run_binary(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
  }
}

class SessionClose : public SessionVerbs {
 protected:
  void SetUp() override {
    SessionVerbs::SetUp();
    host_ = make_host("host");
    id_ = open({host_.native(), "--mirror", "main", "--mirror", "dev"});
    main_ = rev(host_, "main");
    dev_ = rev(host_, "dev");
  }

  BinaryRun close(const Args& pairs, BinaryOptions o) const {
    Args args = {"close", id_};
    for (const auto& p : pairs) args.insert(args.end(), {"--pair", p});
    return session(args, std::move(o));
  }
  BinaryRun close(const Args& pairs) const { return close(pairs, options()); }
  std::string closed_line() const { return fmt::format("{{\"id\":\"{}\",\"state\":\"closed\"}}\n", id_); }
  // Validation refs are gone once close has ended.
  void expect_no_validation_refs() const {
    EXPECT_EQ(git(pool(id_), {"for-each-ref", "refs/retort-validate/"}), "");
  }

  fs::path host_;
  std::string id_, main_, dev_;
};

TEST_F(SessionClose, FastForwardsAndNewBranchesArePushedTogether) {
  std::string ahead = commit_on(pool(id_), "host/main", "feature");
  std::string dev_ahead = commit_on(pool(id_), "host/dev", "devwork");
  BinaryRun run = close({"feature:main", "devwork:dev", "feature:brand-new"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, closed_line());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(rev(host_, "main"), ahead);
  EXPECT_EQ(rev(host_, "dev"), dev_ahead);
  EXPECT_EQ(rev(host_, "brand-new"), ahead);
  EXPECT_EQ(meta(id_)["state"], "closed");
  EXPECT_FALSE(meta(id_).contains("last_close_failure"));
  expect_no_validation_refs();

  BinaryRun again = close({"feature:main"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, fmt::format("session close failed: invalid session transition Closed \u2192 closing: session {0} "
                                   "is closed already, its branches pushed; \"retort-core session purge {0}\" removes "
                                   "it\n",
                                   id_));
}

TEST_F(SessionClose, NonFastForwardFailsUntilForced) {
  // Based on main's parent: the host's main has a commit this branch lacks.
  std::string behind = commit_on(pool(id_), "host/main~1", "rewrite");
  std::string ahead = commit_on(pool(id_), "host/dev", "devwork");
  BinaryRun run = close({"devwork:dev", "rewrite:main"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  const std::string failure = "non-fast-forward push rewrite -> main requires force: true";
  EXPECT_EQ(run.err, "session close failed: pool error: " + failure + "\n");
  EXPECT_EQ(meta(id_)["state"], "failed_to_close");
  EXPECT_EQ(meta(id_)["last_close_failure"], failure);
  EXPECT_EQ(rev(host_, "main"), main_);
  EXPECT_EQ(rev(host_, "dev"), dev_);
  expect_no_validation_refs();
  EXPECT_EQ(Json::parse(session({"show", id_}).out)["last_close_failure"], failure);

  // A failed close may be repeated; force overwrites the host branch.
  BinaryRun forced = close({"devwork:dev", "rewrite:main:force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, closed_line());
  EXPECT_EQ(rev(host_, "main"), behind);
  EXPECT_EQ(rev(host_, "dev"), ahead);
  EXPECT_FALSE(meta(id_).contains("last_close_failure"));
  expect_no_validation_refs();
}

// The host's main moves after the checks and before the push (a git first on
// PATH moves it as the push starts): the push, leased at the commits the checks
// saw, refuses it, forced or not, and the other branch is not pushed either.
TEST_F(SessionClose, HostMovedBeforeThePushChangesNothing) {
  commit_on(pool(id_), "host/main", "feature");
  commit_on(pool(id_), "host/dev", "devwork");
  std::string elsewhere = commit_on(host_, "main~1", "elsewhere");
  fs::path bin = dir_ / "bin";
  std::string real_git = find_in_path("git", std::getenv("PATH")).value();
  write_file(bin / "git",
             fmt::format("#!/bin/sh\nif [ \"$1\" = push ]; then {0} -C '{1}' update-ref refs/heads/main {2}; fi\n"
                         "exec {0} \"$@\"\n",
                         real_git, host_.native(), elsewhere),
             0755);
  BinaryOptions o = options();
  o.env.emplace_back("PATH", bin.native() + ":" + std::getenv("PATH"));
  for (std::string pair : {"feature:main", "feature:main:force"}) {
    SCOPED_TRACE(pair);
    git(host_, {"update-ref", "refs/heads/main", main_});
    BinaryRun run = close({"devwork:dev", pair}, o);
    EXPECT_EQ(run.code, 1);
    const std::string prefix = fmt::format(
        "session close failed: pool error: git error in git push --atomic --force-with-lease=refs/heads/dev:{} "
        "--force-with-lease=refs/heads/main:{} {} refs/heads/devwork:refs/heads/dev "
        "refs/heads/feature:refs/heads/main: ",
        dev_, main_, host_.native());
    EXPECT_EQ(run.err.substr(0, prefix.size()), prefix);
    EXPECT_NE(run.err.find("stale info"), std::string::npos) << run.err;
    EXPECT_EQ(rev(host_, "main"), elsewhere);
    EXPECT_EQ(rev(host_, "dev"), dev_);
    EXPECT_EQ(meta(id_)["state"], "failed_to_close");
    EXPECT_EQ("session close failed: pool error: " + meta(id_)["last_close_failure"].get<std::string>() + "\n",
              run.err);
    expect_no_validation_refs();
  }
}

// Verbs at once on one session: every label is kept, and one close pushes.
// A git first on PATH makes each push last, so the others come while it goes.
TEST_F(SessionClose, ConcurrentVerbsLoseNothing) {
  commit_on(pool(id_), "host/main", "feature");
  fs::path bin = dir_ / "bin";
  std::string real_git = find_in_path("git", std::getenv("PATH")).value();
  write_file(bin / "git", fmt::format("#!/bin/sh\nif [ \"$1\" = push ]; then sleep 1; fi\nexec {} \"$@\"\n", real_git),
             0755);
  BinaryOptions o = options();
  o.env.emplace_back("PATH", bin.native() + ":" + std::getenv("PATH"));
  std::vector<Args> verbs = {{"close", id_, "--pair", "feature:main"}, {"close", id_, "--pair", "feature:main"}};
  for (int i = 0; i < 6; ++i) verbs.push_back({"label", id_, fmt::format("l{}", i)});
  std::vector<Child> children;
  for (const auto& words : verbs) {
    Args args = {"session"};
    if (user_) args.insert(args.end(), {"--as-user", user_->name()});
    args.insert(args.end(), words.begin(), words.end());
    auto child = spawn_process(testing::binary_command(args, o));
    ASSERT_TRUE(child) << child.error().chain_text();
    children.push_back(std::move(*child));
  }
  std::vector<Output> outputs;
  for (auto& child : children) {
    child.stdin_pipe().reset();
    auto out = collect_output_blocking(child);
    ASSERT_TRUE(out) << out.error().chain_text();
    outputs.push_back(std::move(*out));
  }
  EXPECT_EQ(outputs[0].status.success() + outputs[1].status.success(), 1)
      << outputs[0].err << outputs[1].err;
  // The loser came after the winner, or while it pushed: either way it says why.
  const std::string lost = outputs[0].err + outputs[1].err;
  EXPECT_TRUE(lost.starts_with("session close failed: invalid session transition Closed \u2192 closing: ") ||
              lost.starts_with(fmt::format("session close failed: session \"{}\" is held by another process: a "
                                           "session close is in progress",
                                           id_)))
      << lost;
  EXPECT_EQ(meta(id_)["state"], "closed");
  auto labels = meta(id_)["labels"].get<std::vector<std::string>>();
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4", "l5"}));
}

TEST_F(SessionClose, RunBranchesAreSkippedAloud) {
  commit_on(pool(id_), "host/main", "runs/01JRUN0000000000000000000");
  BinaryRun run = close({"runs/01JRUN0000000000000000000:main"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, closed_line());
  EXPECT_EQ(run.err,
            "[session] skipping pair runs/01JRUN0000000000000000000:main: pool branches under runs/ are never "
            "pushed\n");
  EXPECT_EQ(rev(host_, "main"), main_);
  EXPECT_EQ(meta(id_)["state"], "closed");
}

TEST_F(SessionClose, MissingPoolBranchFailsBeforeAnyPush) {
  commit_on(pool(id_), "host/dev", "devwork");
  BinaryRun run = close({"devwork:dev", "nope:main"});
  EXPECT_EQ(run.code, 1);
  const std::string prefix =
      "session close failed: pool error: git error in git rev-parse --verify refs/heads/nope: fatal: ";
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
  EXPECT_EQ(rev(host_, "dev"), dev_);
  EXPECT_EQ(meta(id_)["state"], "failed_to_close");
  expect_no_validation_refs();
}

// A close held in a hook of the host repository: `hook` ("pre-receive" or
// "post-receive") touches `held` and waits for `release`, then exits with
// `exit_code`.
class HeldClose : public SessionClose {
 protected:
  void SetUp() override {
    SessionClose::SetUp();
    ahead_ = commit_on(pool(id_), "host/main", "feature");
  }

  void hold_in(const std::string& hook, int exit_code) {
    fs::path script = host_ / ".git/hooks" / hook;
    write_file(script,
               fmt::format("#!/bin/sh\ntouch '{0}'\nwhile [ ! -e '{1}' ]; do sleep 0.05; done\nexit {2}\n",
                           held().native(), release().native(), exit_code),
               0755);
    give(script);
  }
  fs::path held() const { return home() / "held"; }
  fs::path release() const { return home() / "release"; }

  // Starts `session close <id> --pair feature:main` and waits until its push is held.
  Child start_close() {
    Args args = {"session"};
    if (user_) args.insert(args.end(), {"--as-user", user_->name()});
    args.insert(args.end(), {"close", id_, "--pair", "feature:main"});
    auto child = spawn_process(testing::binary_command(args, options()));
    EXPECT_TRUE(child) << child.error().chain_text();
    child->stdin_pipe().reset();
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(held()); }, std::chrono::seconds(120)));
    return std::move(*child);
  }
  // Lets the held hook go on, and waits until the push it held has ended.
  void let_go() {
    write_file(release(), "");
    give(release());
    EXPECT_TRUE(testing::wait_until(
        [&] { return git(host_, {"for-each-ref", "--format=x", "refs/heads/main"}) == "x" && !push_running(); },
        std::chrono::seconds(120)));
  }
  // Whether a git push of this test still runs (the hook's loop is its child).
  bool push_running() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string cmdline;
      try {
        cmdline = read_file(entry.path() / "cmdline");
      } catch (...) {
        continue;
      }
      if (cmdline.find(held().native()) != std::string::npos) return true;
    }
    return false;
  }

  std::string ahead_;
};

// The processes below `pid` now, each as a pidfd that tells when it has ended.
std::vector<UniqueFd> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (...) {
      continue;
    }
    // "pid (comm) state ppid ..."
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) children.emplace(ppid, std::stoi(name));
  }
  std::vector<UniqueFd> found;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, it->second, 0)));
      if (fd) found.push_back(std::move(fd));
      todo.push_back(it->second);
    }
  }
  return found;
}

bool all_ended(const std::vector<UniqueFd>& pidfds) {
  return std::all_of(pidfds.begin(), pidfds.end(), [](const UniqueFd& fd) {
    struct pollfd p = {fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  });
}

// A close killed at any step leaves a session every verb can move: the next
// close finishes what the dead one began (whether its push reached the host or
// not), and discard ends it. A close killed during its push takes the push
// with it (git, the host's receive-pack and its hook): nothing of the dead
// close runs on to move the host behind the next verb's back.
TEST_F(HeldClose, AKilledCloseIsTakenUpAgain) {
  struct Case {
    std::string name;
    std::string hook;        // where the close is killed; empty: its record alone says "closing"
    bool host_moved;         // whether the dead close's push reached the host
    std::string then;        // the verb that follows
  } cases[] = {
      {"before the push", "", false, "close"},
      {"during the push", "pre-receive", false, "close"},
      {"after the push", "post-receive", true, "close"},
      {"during the push, then discarded", "pre-receive", false, "discard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(held());
    fs::remove(release());
    fs::remove(host_ / ".git/hooks/pre-receive");
    fs::remove(host_ / ".git/hooks/post-receive");
    git(host_, {"update-ref", "refs/heads/main", main_});
    Json record = meta(id_);
    record["state"] = "open";
    write_file(sessions() / id_ / "meta.json", record.dump(2));
    give(sessions() / id_ / "meta.json");
    if (c.hook.empty()) {
      record["state"] = "closing";
      write_file(sessions() / id_ / "meta.json", record.dump(2));
    } else {
      // A hook that is let go accepts: a push that outlived its close would move the host.
      hold_in(c.hook, 0);
      Child child = start_close();
      std::vector<UniqueFd> close_processes = descendants(child.pid());
      EXPECT_FALSE(close_processes.empty());
      ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
      (void)collect_output_blocking(child);
      EXPECT_TRUE(testing::wait_until([&] { return all_ended(close_processes); }, std::chrono::seconds(60)))
          << "processes of the killed close are left running";
      let_go();
      fs::remove(host_ / ".git/hooks" / c.hook);
    }
    ASSERT_EQ(meta(id_)["state"], "closing");
    EXPECT_EQ(rev(host_, "main"), c.host_moved ? ahead_ : main_);

    if (c.then == "close") {
      BinaryRun again = close({"feature:main"});
      ASSERT_EQ(again.code, 0) << again.err;
      EXPECT_EQ(again.out, closed_line());
      EXPECT_EQ(rev(host_, "main"), ahead_);
      EXPECT_EQ(meta(id_)["state"], "closed");
      expect_no_validation_refs();
      // The next case starts from an open session again.
    } else {
      BinaryRun discarded = session({"discard", id_});
      ASSERT_EQ(discarded.code, 0) << discarded.err;
      EXPECT_EQ(meta(id_)["state"], "discarded");
      EXPECT_EQ(rev(host_, "main"), main_);
    }
  }
}

// A close that is stopped (SIGSTOP) part-way holds the session: the other
// verbs say so, naming it, instead of waiting in silence.
TEST_F(HeldClose, AStoppedCloseIsNamedByTheOtherVerbs) {
  hold_in("pre-receive", 0);
  Child child = start_close();
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  const std::string held_text = fmt::format("session \"{}\" is held by another process: a session close is in progress", id_);
  BinaryOptions bounded = options();
  bounded.timeout_seconds = 60;
  BinaryRun discard = session({"discard", id_}, bounded);
  EXPECT_EQ(discard.code, 1) << discard.err;
  EXPECT_NE(discard.err.find("session discard failed: " + held_text), std::string::npos) << discard.err;

  Args run_args = {"run"};
  if (user_) run_args.insert(run_args.end(), {"--as-user", user_->name()});
  run_args.insert(run_args.end(), {"--session", id_, "--spec", R"({"adapter":"plain","cmd":["true"]})"});
  BinaryRun run = testing::run_binary(run_args, bounded);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find(held_text), std::string::npos) << run.err;

  // A label waits for the close, as is its nature, but not in silence.
  BinaryOptions short_wait = options();
  short_wait.timeout_seconds = 10;
  BinaryRun label = session({"label", id_, "meanwhile"}, short_wait);
  EXPECT_NE(label.err.find(fmt::format("[session] waiting for another process that is changing session \"{}\"", id_)),
            std::string::npos)
      << label.err;

  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  write_file(release(), "");
  give(release());
  auto out = collect_output_blocking(child);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success()) << out->err;
  EXPECT_EQ(meta(id_)["state"], "closed");
  EXPECT_EQ(rev(host_, "main"), ahead_);
}

// A session directory without a readable record is listed as damaged, with
// why, and discard or purge removes it; show names the damage.
TEST_F(SessionVerbs, DamagedSessionsAreListedAndRemovable) {
  fs::path host = make_host("host");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;  // given the session directory
    std::string why;
    std::string remove_with;
  } cases[] = {
      {"no record (an open killed part-way)", [](const fs::path& d) { fs::remove(d / "meta.json"); },
       "it has no meta.json", "discard"},
      {"truncated record", [](const fs::path& d) {
         std::string text = read_file(d / "meta.json");
         write_file(d / "meta.json", text.substr(0, text.size() / 2));
       }, "its meta.json cannot be read", "discard"},
      {"empty record", [](const fs::path& d) { write_file(d / "meta.json", ""); }, "its meta.json cannot be read",
       "purge"},
      {"record is a directory", [](const fs::path& d) {
         fs::remove(d / "meta.json");
         fs::create_directory(d / "meta.json");
       }, "its meta.json is not a regular file", "discard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = open({host.native(), "--mirror", "main"});
    ASSERT_FALSE(id.empty());
    c.damage(sessions() / id);
    give(sessions() / id);

    BinaryRun list = session({"list"});
    ASSERT_EQ(list.code, 0) << list.err;
    Json listed = Json::parse(list.out);
    auto it = std::find_if(listed.begin(), listed.end(), [&](const Json& j) { return j["id"] == id; });
    ASSERT_NE(it, listed.end()) << list.out;
    EXPECT_EQ((*it)["state"], "damaged");
    EXPECT_NE((*it)["damage"].get<std::string>().find(c.why), std::string::npos) << it->dump();

    BinaryRun show = session({"show", id});
    EXPECT_EQ(show.code, 1);
    EXPECT_NE(show.err.find(fmt::format("session \"{}\" is damaged: {}", id, c.why)), std::string::npos) << show.err;
    EXPECT_NE(show.err.find("session discard " + id), std::string::npos) << show.err;

    BinaryRun removed = session({c.remove_with, id});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_FALSE(fs::exists(sessions() / id));
  }
}

// An open that fails leaves no session directory behind, and its message
// names the repository.
TEST_F(SessionVerbs, AFailedOpenLeavesNothing) {
  fs::path host = make_host("host");
  BinaryRun missing = session({"open", (home() / "no-such-repo").native()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find((home() / "no-such-repo").native()), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("give the path of a git repository"), std::string::npos) << missing.err;
  BinaryRun bad_mirror = session({"open", host.native(), "--mirror", "nope"});
  EXPECT_EQ(bad_mirror.code, 1);
  EXPECT_TRUE(!fs::exists(sessions()) || fs::is_empty(sessions())) << "a partial session was left";
}

// A session's records are its user's alone, whatever the umask.
TEST_F(SessionVerbs, RecordsArePrivate) {
  fs::path host = make_host("host");
  BinaryOptions o = options();
  o.in_child = [] {
    ::umask(0);
    return 0;
  };
  std::string id;
  {
    Args args = {"open", host.native()};
    BinaryRun run = session(args, o);
    ASSERT_EQ(run.code, 0) << run.err;
    id = Json::parse(run.out)["id"];
  }
  ASSERT_EQ(session({"label", id, "x"}, o).code, 0);
  struct Case {
    fs::path path;
    unsigned mode;
  } cases[] = {{sessions() / id, 0700}, {pool(id), 0700}, {sessions() / id / "meta.json", 0600}};
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

// As under sudo: no --as-user, the user named by SUDO_*. Started from a
// directory the user cannot enter (root's home, say): the verbs' gits run
// where they need to, never in the directory the program was started in.
TEST_F(SessionVerbs, ActsForTheSudoUser) {
  if (!user_) GTEST_SKIP() << "needs root";
  fs::path host = make_host("host");
  const fs::path private_dir = dir_ / "root-only";
  fs::create_directories(private_dir / "below");
  ::chmod(private_dir.c_str(), 0700);
  BinaryOptions o;
  o.cwd = (private_dir / "below").native();
  o.env = {{"SUDO_UID", std::to_string(user_->uid())},
           {"SUDO_GID", std::to_string(user_->gid())},
           {"SUDO_USER", user_->name()},
           {"HOME", "/root"},
           {"XDG_DATA_HOME", (dir_ / "root-data").native()}};
  BinaryRun opened = testing::run_binary({"session", "open", host.native()}, o);
  ASSERT_EQ(opened.code, 0) << opened.err;
  std::string id = Json::parse(opened.out)["id"];
  EXPECT_TRUE(fs::exists(sessions() / id / "meta.json"));
  EXPECT_FALSE(fs::exists(dir_ / "root-data"));
  commit_on(pool(id), "host/work", "feature");
  BinaryRun closed = testing::run_binary({"session", "close", id, "--pair", "feature:main:force"}, o);
  ASSERT_EQ(closed.code, 0) << closed.err;
  EXPECT_EQ(rev(host, "main"), rev(pool(id), "feature"));
}

// Under sudo the verbs give up root for good but keep root's environment for
// their own settings: nothing of it reaches what they start for the user (git
// and the hooks of the host repository it runs, the agent of a session run),
// which starts from a login's environment of the user; the agent then gets the
// run specification's "env" and "secrets".
TEST_F(SessionVerbs, UnderSudoNothingOfRootsEnvironmentReachesTheirChildren) {
  if (!user_) GTEST_SKIP() << "needs root";
  fs::path host = make_host("host");
  // Every git the verbs start, each hook of the host repository and the agent
  // write their environment here, one file each.
  fs::path seen = dir_ / "seen";
  fs::create_directories(seen);
  ASSERT_EQ(::chown(seen.c_str(), user_->uid(), user_->gid()), 0);
  fs::path bin = dir_ / "root-only-bin";
  std::string real_git = find_in_path("git", std::getenv("PATH")).value();
  write_file(bin / "git", fmt::format("#!/bin/sh\nenv > '{}'/git.$$\nexec {} \"$@\"\n", seen.native(), real_git),
             0755);
  for (const char* hook : {"pre-receive", "post-receive"}) {
    write_file(host / ".git/hooks" / hook, fmt::format("#!/bin/sh\nenv > '{}'/hook.$$\n", seen.native()), 0755);
    give(host / ".git/hooks" / hook);
  }
  fs::path agent = dir_ / "agent.sh";
  write_file(agent, fmt::format("#!/bin/sh\nenv > '{}'/agent.$$\n", seen.native()), 0755);
  fs::path root_tmp = dir_ / "root-only-tmp";
  fs::create_directories(root_tmp);

  BinaryOptions o;
  o.env = {{"SUDO_UID", std::to_string(user_->uid())},
           {"SUDO_GID", std::to_string(user_->gid())},
           {"SUDO_USER", user_->name()},
           {"HOME", "/root"},
           {"XDG_DATA_HOME", (dir_ / "root-data").native()},
           {"ROOT_ONLY_TOKEN", "x"},
           {"SSH_AUTH_SOCK", "/root/s"},
           {"KRB5CCNAME", "/tmp/krb5cc_0"},
           {"TMPDIR", root_tmp.native()},
           {"GIT_CONFIG_GLOBAL", std::nullopt},
           {"PATH", bin.native() + ":/root-only-sbin:" + std::getenv("PATH")},
           {"LANG", "C.UTF-8"}};
  const std::vector<std::string> root_only = {"ROOT_ONLY_TOKEN", "SSH_AUTH_SOCK", "KRB5CCNAME", "TMPDIR"};
  const std::string login_path = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

  std::string id;
  struct Case {
    std::string name;
    std::function<Args()> words;
    std::vector<std::string> children;  // the kinds of children that must have been seen
  } cases[] = {
      {"open", [&] { return Args{"session", "open", host.native(), "--mirror", "main"}; }, {"git"}},
      {"run",
       [&] {
         Json spec = {{"adapter", "plain"},
                      {"cmd", {agent.native()}},
                      {"env", {{"FROM_SPEC", "spec value"}}},
                      {"secrets", {{"RETORT_TEST_SECRET", "s3cret-value-retort"}}},
                      {"wall-clock-seconds", 60},
                      {"branching-strategy",
                       {{"kind", "pool-clone"}, {"base", "host/main"}, {"import", Json::array()}}}};
         return Args{"run", "--session", id, "--spec", spec.dump()};
       },
       {"git", "agent"}},
      {"close", [&] { return Args{"session", "close", id, "--pair", "feature:main"}; }, {"git", "hook"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(seen);
    fs::create_directories(seen);
    ASSERT_EQ(::chown(seen.c_str(), user_->uid(), user_->gid()), 0);
    if (c.name == "close") commit_on(pool(id), "host/main", "feature");
    BinaryRun run = testing::run_binary(c.words(), o);
    ASSERT_EQ(run.code, 0) << run.err;
    if (c.name == "open") id = Json::parse(run.out)["id"];

    std::set<std::string> kinds;
    for (const auto& entry : fs::directory_iterator(seen)) {
      const std::string file = entry.path().filename().native();
      const std::string kind = file.substr(0, file.find('.'));
      kinds.insert(kind);
      std::map<std::string, std::string> env;
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
      }
      for (const auto& name : root_only) {
        EXPECT_FALSE(env.contains(name)) << file << " has " << name;
      }
      EXPECT_EQ(env["PATH"].find("root-only"), std::string::npos) << file << ": " << env["PATH"];
      EXPECT_EQ(env["HOME"], home().native()) << file;
      EXPECT_EQ(env["USER"], user_->name()) << file;
      EXPECT_EQ(env["LANG"], "C.UTF-8") << file;
      if (kind != "hook") {
        EXPECT_EQ(env["PATH"], login_path) << file;
      }
      if (kind == "agent") {
        EXPECT_EQ(env["FROM_SPEC"], "spec value");
        EXPECT_EQ(env["RETORT_TEST_SECRET"], "s3cret-value-retort");
      }
    }
    for (const auto& kind : c.children) EXPECT_TRUE(kinds.contains(kind)) << kind << " was never started";
  }
  EXPECT_EQ(rev(host, "main"), rev(pool(id), "feature"));
  EXPECT_FALSE(fs::exists(dir_ / "root-data"));
}

}  // namespace
}  // namespace retort
