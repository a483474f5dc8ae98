#include "core/branch_pool.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "git_fixture.hpp"
#include "stand_ins.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

using testing::git;
using testing::TempDir;
using testing::test_runtime;

template <typename T>
std::string outcome(const Result<T, BranchPoolError>& r) {
  // A success becomes "ok" and its value is dropped; a failure becomes its error's text, so each
  // case table needs only one expected string per case.
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(BranchPool, ReservedNamespaces) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"host", "ok"},
      {"runs", "ok"},
      {"Host/x", "ok"},
      {"hosts/x", "ok"},
      {"feature/x", "ok"},
      {"", "ok"},
      {"host/x", "ref name \"host/x\" falls in reserved namespace \"host/\""},
      {"runs/", "ref name \"runs/\" falls in reserved namespace \"runs/\""},
      {"runs/01J0000000000000000000000", "ref name \"runs/01J0000000000000000000000\" falls in reserved namespace \"runs/\""},
  };
  // The match is case-sensitive ("Host/x" passes) and needs the slash, so "host" and "hosts/x"
  // pass while "runs/" alone fails; the empty name passes because this check looks only at the
  // namespace.
  for (const auto& c : cases) EXPECT_EQ(outcome(check_ref_namespace(c.name)), c.expected) << c.name;
}

TEST(BranchPool, BranchNamesGitWouldRefuse) {
  // "caf\xc3\xa9" shows that UTF-8 bytes above ASCII are accepted.
  const char* valid[] = {"main", "feature/x", "a.b", "v1.0-rc", "x@y", "under_score", "caf\xc3\xa9", "a/b/c"};
  for (const char* name : valid) EXPECT_EQ(outcome(check_branch_name(name)), "ok") << name;
  // Rejected forms include names that start like options ('-', '+'), refspec and range syntax
  // (':', '..'), revision syntax ('~', '^', '@{'), glob characters, control bytes and DEL, empty
  // or dot-led path components, and ".lock" at the end of any component.
  const std::string invalid[] = {"",      "@",     "HEAD",   "-x",    "+x",  "+x:y", "--upload-pack=x", "a..b", "a:b",
                                 "a b",   "a~1",   "a^",     "a?",    "a*",   "a[b",             "a\\b", "a\x01",
                                 "a\x7f", "a\nb",  "/a",     "a/",    "a//b", ".a",              "a/.b", "a.lock",
                                 "a/b.lock/c",     "a.",     "a@{1}", "a\tb"};
  for (const auto& name : invalid) {
    // The message embeds quote_text of the name, so control bytes appear in whatever quoted form
    // quote_text gives them.
    EXPECT_EQ(outcome(check_branch_name(name)), quote_text(name) + " is not a valid branch name") << name;
  }
}

TEST(BranchPool, RunRefNameAndPushablePairs) {
  EXPECT_EQ(run_ref_name("01J"), "refs/heads/runs/01J");
  std::vector<PairSpec> pairs = {{"runs/01J", "main", false}, {"feature", "main", true}, {"run", "x", false},
                                 {"feature", "main", true}};
  // The result points into pairs, so pairs must outlive kept. Only the pair named under "runs/" is
  // dropped: "run" is kept, both duplicate "feature" pairs are kept, and the boolean member makes
  // no difference.
  auto kept = pushable_pairs(pairs);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], &pairs[1]);
  EXPECT_EQ(kept[1], &pairs[2]);
  EXPECT_EQ(kept[2], &pairs[3]);
  EXPECT_TRUE(pushable_pairs({}).empty());
}

TEST(BranchPool, OpenPool) {
  TempDir dir;
  // A HEAD that is a directory opens, and so does a HEAD that is a symlink to a file. A dangling
  // HEAD link, a directory without HEAD and a missing directory all fail.
  std::filesystem::create_directories(dir / "head-dir/HEAD");
  testing::write_file(dir / "target", "ref: refs/heads/main\n");
  std::filesystem::create_directories(dir / "head-link");
  std::filesystem::create_symlink(dir / "target", dir / "head-link/HEAD");
  std::filesystem::create_directories(dir / "dangling");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling/HEAD");
  std::filesystem::create_directories(dir / "empty");
  testing::init_bare(dir / "bare");

  struct Case {
    std::string name;
    bool opens;
  } cases[] = {{"head-dir", true}, {"head-link", true}, {"bare", true}, {"empty", false}, {"dangling", false},
               {"missing", false}};
  for (const auto& c : cases) {
    auto pool = open_pool(dir / c.name);
    // The failure text embeds the path's native form.
    std::string expected =
        c.opens ? "ok" : "git error in open: " + (dir / c.name).native() + " does not look like a bare git repo";
    EXPECT_EQ(outcome(pool), expected) << c.name;
    if (pool.ok()) {
      // The opened pool keeps the path exactly as it was given.
      EXPECT_EQ(pool->path, dir / c.name);
    }
  }
}

// A pool holding the branches "main", "taken" and "runs/01JTAKEN", with every
// git command of the test logged by a stand-in in front of the real git.
class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repo_with_commit(dir_ / "work");
    testing::init_bare(dir_ / "pool");
    // All three pool branches point at the work repo's one commit.
    git(dir_ / "work", {"push", "--quiet", (dir_ / "pool").native(), "main", "main:taken", "main:runs/01JTAKEN"});
    stand_ins_.add("git", "echo \"$*\" >> '" + log_path().native() + "'\nexec git \"$@\"");
    pool_ = *open_pool(dir_ / "pool");
  }
  std::filesystem::path log_path() const { return stand_ins_.dir() / "git.log"; }
  // The git commands run since the last call.
  std::vector<std::string> take_log() {
    std::vector<std::string> lines;
    // The log is read and then removed, so each call returns only the commands run since the
    // previous call.
    std::string text = testing::read_file(log_path());
    std::filesystem::remove(log_path());
    // Each logged line ends with echo's newline, so the last find lands on text.size() - 1 and the
    // loop stops there.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  TempDir dir_;
  testing::StandInPath stand_ins_;
  BranchPool pool_;
};

TEST_F(PoolFixture, BranchExists) {
  struct Case {
    std::string name;
    bool exists;
  } cases[] = {{"main", true}, {"taken", true}, {"runs/01JTAKEN", true}, {"absent", false}, {"runs", false},
               {"ma", false}};
  for (const auto& c : cases) {
    auto r = test_runtime().block_on(pool_branch_exists(pool_, c.name));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.exists) << c.name;
  }
  // A git that fails for any reason (here: not a repository) only means "absent".
  BranchPool not_a_pool{dir_.path()};
  auto r = test_runtime().block_on(pool_branch_exists(not_a_pool, "main"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(PoolFixture, EnsureRunRefsFree) {
  struct Case {
    std::optional<std::string> output_branch;
    std::string run_id;
    std::string expected;
    // The exact git command lines expected in the log, in order; the list is empty when the name
    // checks reject the branch before any git runs.
    std::vector<std::string> git_commands;
  } cases[] = {
      {std::nullopt, "01JFREE", "ok", {"show-ref --verify --quiet refs/heads/runs/01JFREE"}},
      {"feature",
       "01JFREE",
       "ok",
       {"show-ref --verify --quiet refs/heads/feature", "for-each-ref --format=%(refname) refs/heads/feature/",
        "show-ref --verify --quiet refs/heads/runs/01JFREE"}},
      // Branches that would stand beside pool branches as file and directory.
      {"taken/x",
       "01JFREE",
       "ref \"taken/x\" conflicts with pool ref \"taken\"",
       {"show-ref --verify --quiet refs/heads/taken/x",
        "for-each-ref --format=%(refname) refs/heads/taken refs/heads/taken/x/"}},
      {"runs", "01JFREE", "ref \"runs\" conflicts with pool ref \"runs/01JFREE\"", {}},
      {std::nullopt,
       "01JTAKEN",
       "ref \"runs/01JTAKEN\" already exists in pool; refusing to overwrite",
       {"show-ref --verify --quiet refs/heads/runs/01JTAKEN"}},
      {"taken",
       "01JFREE",
       "ref \"taken\" already exists in pool; refusing to overwrite",
       {"show-ref --verify --quiet refs/heads/taken"}},
      {"host/main", "01JFREE", "ref name \"host/main\" falls in reserved namespace \"host/\"", {}},
      {"runs/01JFREE", "01JFREE", "ref name \"runs/01JFREE\" falls in reserved namespace \"runs/\"", {}},
      {"--upload-pack=touch", "01JFREE", "\"--upload-pack=touch\" is not a valid branch name", {}},
      {"a:refs/heads/main", "01JFREE", "\"a:refs/heads/main\" is not a valid branch name", {}},
      {"../x", "01JFREE", "\"../x\" is not a valid branch name", {}},
  };
  for (const auto& c : cases) {
    // The log shows the order of checks. Name rules come first, then whether the output ref
    // exists, then for-each-ref for refs it would stand beside as file and directory, and last the
    // run ref. The first failure stops the rest, and "runs" against runs/01JFREE is caught without
    // git.
    auto r = test_runtime().block_on(ensure_run_refs_free(pool_, c.output_branch, c.run_id));
    EXPECT_EQ(outcome(r), c.expected) << c.output_branch.value_or("(none)");
    EXPECT_EQ(take_log(), c.git_commands) << c.output_branch.value_or("(none)");
  }
}

// The output branch is made only where no branch is, whoever wrote the pool
// since the check.
TEST_F(PoolFixture, CreatePoolBranch) {
  // The source ref given below, runs/01JTAKEN, points at this same commit, so a created branch
  // must match it.
  const std::string main = git(dir_ / "pool", {"rev-parse", "refs/heads/main"});
  struct Case {
    std::string branch;
    std::string expected;  // the outcome's prefix
  } cases[] = {
      {"fresh", "ok"},
      {"taken", "ref \"taken\" already exists in pool; refusing to overwrite"},
      {"taken/x", "git error in git update-ref --no-deref refs/heads/taken/x "},
  };
  for (const auto& c : cases) {
    const std::string before = git(dir_ / "pool", {"for-each-ref"});
    auto r = test_runtime().block_on(create_pool_branch(pool_, c.branch, "refs/heads/runs/01JTAKEN"));
    // Only a prefix is compared, because git's own message follows the command. "taken/x" fails
    // inside update-ref because "taken" already exists as a file ref.
    EXPECT_EQ(outcome(r).substr(0, c.expected.size()), c.expected) << c.branch;
    if (!r.ok()) {
      // A failed create leaves every pool ref as it was.
      EXPECT_EQ(git(dir_ / "pool", {"for-each-ref"}), before) << c.branch;
    }
  }
  EXPECT_EQ(git(dir_ / "pool", {"rev-parse", "refs/heads/fresh"}), main);
}

TEST_F(PoolFixture, RunPoolGit) {
  // out is git's standard output, including its trailing newline.
  auto head = test_runtime().block_on(run_pool_git(pool_.path, {"rev-parse", "main"}));
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  EXPECT_EQ(head->out, git(dir_ / "work", {"rev-parse", "HEAD"}) + "\n");

  // The working directory is given or not: without one git runs where the program does.
  auto cwd = test_runtime().block_on(run_pool_git(std::nullopt, {"-C", pool_.path.native(), "rev-parse", "taken"}));
  EXPECT_EQ(outcome(cwd), "ok");

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"show-ref", "--verify", "--quiet", "refs/heads/absent"},
       "git error in git show-ref --verify --quiet refs/heads/absent: "},
      {{"rev-parse", "--verify", "--quiet", "nope"}, "git error in git rev-parse --verify --quiet nope: "},
      {{"update-ref", "refs/heads/x", "0000"},
       "git error in git update-ref refs/heads/x 0000: fatal: 0000: not a valid SHA1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(test_runtime().block_on(run_pool_git(pool_.path, c.args))), c.expected);
  }
}

TEST(BranchPool, GitMissingIsAnIoError) {
  TempDir dir;
  testing::StandInPath only_stand_ins(/*hide_system=*/true);
  BranchPool pool{dir.path()};
  const std::string io = "io error: No such file or directory (os error 2)";
  EXPECT_EQ(outcome(test_runtime().block_on(pool_branch_exists(pool, "main"))), io);
  EXPECT_EQ(outcome(test_runtime().block_on(ensure_run_refs_free(pool, "feature", "01J"))), io);
  EXPECT_EQ(outcome(test_runtime().block_on(run_pool_git(dir.path(), {"status"}))), io);
}

}  // namespace
}  // namespace retort
