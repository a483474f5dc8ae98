/*
 * Tests the run-record layer: run ids, where the sessions directory lands given the environment,
 * making a run directory, and writing meta.json and spec.json. A record is written to a temporary
 * named stem.tmp.pid.n and then renamed into place. The tests plant such temporaries under a live
 * and a dead pid and check which ones a later create_run_dir or write_run_meta sweeps away.
 * Background writes (RecordWrite) are checked both when waited on and when only destroyed; a
 * destroyed one must still finish its file or warn on standard error. Redaction swaps secret
 * values, in strings and in numbers equal to them, for a marker naming the secret.
 */
#include "core/run_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/json_out.hpp"
#include "core/paths.hpp"
#include "core/ulid.hpp"
#include "ended_process.hpp"
#include "stream_redirect.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

using testing::read_file;
using testing::TempDir;

// Each of fifty ids must be 26 characters from the 32-symbol alphabet. The first must be at most
// '7': 26 characters of 5 bits make 130 bits, but the id holds 128, so the leading character
// carries only 3 bits (values 0 to 7). Ids must also differ from one call to the next.
TEST(Ulid, HasTheFormAndSortsByMillisecond) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string previous = new_ulid();
  for (int i = 0; i < 50; ++i) {
    std::string id = new_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_LE(id[0], '7');
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    EXPECT_NE(id, previous);
    // The first ten characters are the timestamp: never earlier than the last id's.
    EXPECT_GE(id.substr(0, 10), previous.substr(0, 10));
    previous = id;
  }
  // The timestamp is the current time in milliseconds, most significant digit first.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // Reads the ten timestamp characters as base 32, five bits each, most significant first. For
  // example, "0000000010" decodes to 1*32 = 32.
  uint64_t decoded = 0;
  for (char c : previous.substr(0, 10)) decoded = decoded * 32 + alphabet.find(c);
  // The decoded time must lie within the last minute. That leaves room for a slow run but catches
  // a wrong digit order or base.
  EXPECT_LE(static_cast<int64_t>(decoded), now);
  EXPECT_GT(static_cast<int64_t>(decoded), now - 60'000);
}

// Saves the named environment variables when built and restores each one when destroyed, so a
// test's setenv and unsetenv calls don't reach later tests. Names are kept as raw pointers, so
// they must outlive the guard; string literals do.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    // A variable that was absent is unset again rather than set to empty, since the two give
    // different results in sessions_dir.
    for (const auto& [n, v] : saved_) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }

 private:
  // Each name paired with its earlier value; nullopt means the variable was not set at all.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// XDG_DATA_HOME is used as given when set, even when empty (giving the relative
// "retort/sessions"). The exception is a value holding the byte 0xFF, which falls back to HOME.
// With HOME unset too, /tmp stands in for it; an empty HOME gives a relative path.
TEST(SessionsDir, FollowsXdgThenHome) {
  EnvGuard guard({"XDG_DATA_HOME", "HOME"});
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, "/tmp/.local/share/retort/sessions"},
      {"/data", "/home/u", "/data/retort/sessions"},
      {"", "/home/u", "retort/sessions"},
      {"/bad\xFF", "/home/u", "/home/u/.local/share/retort/sessions"},
      {nullptr, "/home/u", "/home/u/.local/share/retort/sessions"},
      {nullptr, "", ".local/share/retort/sessions"},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset in every case, so nothing carries over from the previous
    // case.
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(sessions_dir().string(), c.expected) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

// create_run_dir makes base/runs/<id>, creating the missing base as well. Calling it again for the
// same id succeeds and leaves the contents in place.
TEST(RunDir, CreatesAndKeepsAnExistingDirectory) {
  TempDir tmp;
  auto dir = create_run_dir(tmp / "base", "01ID");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->path, tmp / "base" / "runs" / "01ID");
  EXPECT_EQ(dir->run_id, "01ID");
  testing::write_file(dir->path / "keep", "x");
  ASSERT_TRUE(create_run_dir(tmp / "base", "01ID"));
  EXPECT_EQ(read_file(dir->path / "keep"), "x");

  // When the base is a regular file, the failure carries the system text for ENOTDIR rather than a
  // message of the module's own.
  testing::write_file(tmp / "file", "");
  auto bad = create_run_dir(tmp / "file", "01ID");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), os_error_text(ENOTDIR));
}

// A process of the test's own that lives until the object goes, and the pid of
// one that has ended.
class Writers {
 public:
  // The child blocks in pause until a signal arrives. The destructor's SIGKILL ends it, and
  // waitpid reaps it so no zombie is left behind.
  Writers() {
    live_ = ::fork();
    if (live_ == 0) {
      ::pause();
      ::_exit(0);
    }
    // A pid whose process has already exited, so a temporary carrying it belongs to no running
    // writer.
    dead_ = testing::ended_process().pid;
  }
  ~Writers() {
    ::kill(live_, SIGKILL);
    ::waitpid(live_, nullptr, 0);
  }
  pid_t live() const { return live_; }
  pid_t dead() const { return dead_; }

 private:
  pid_t live_ = -1;
  pid_t dead_ = -1;
};

// A record's temporary file left by a writer that died (killed between write
// and rename) goes with the next run, or the next write of that record; a live
// writer's stays, and a link or a directory of that name is neither followed
// nor removed.
TEST(RunDir, TemporariesOfDeadWritersAreRemoved) {
  enum class Kind { File, Link, Dir };
  enum class By { NextRun, NextWrite };
  struct Case {
    const char* what;
    const char* stem;
    bool dead;
    Kind kind;
    By by;
    bool removed;
  };
  // Each case varies the record stem, whether the owner pid is live, what kind of entry carries
  // the name, and which call is expected to sweep it. "notes" is not a record stem, so its
  // temporary must be left alone.
  const Case cases[] = {
      {"dead writer's meta.json, next run", "meta.json", true, Kind::File, By::NextRun, true},
      {"dead writer's spec.json, next run", "spec.json", true, Kind::File, By::NextRun, true},
      {"dead writer's meta.json, next write", "meta.json", true, Kind::File, By::NextWrite, true},
      {"live writer's, next run", "meta.json", false, Kind::File, By::NextRun, false},
      {"live writer's, next write", "meta.json", false, Kind::File, By::NextWrite, false},
      {"link, next run", "spec.json", true, Kind::Link, By::NextRun, false},
      {"link, next write", "meta.json", true, Kind::Link, By::NextWrite, false},
      {"directory, next run", "meta.json", true, Kind::Dir, By::NextRun, false},
      {"directory, next write", "meta.json", true, Kind::Dir, By::NextWrite, false},
      {"not a record's, next run", "notes", true, Kind::File, By::NextRun, false},
  };
  // One live child and one dead pid serve all cases, so only one fork is made for the whole test.
  Writers writers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    auto old_run = create_run_dir(tmp / "base", "01AAAA");
    ASSERT_TRUE(old_run);
    // The name follows stem.tmp.pid.counter, for example "meta.json.tmp.4242.3". Only the pid part
    // decides whether the writer is gone.
    const auto name = fmt::format("{}.tmp.{}.{}", c.stem, c.dead ? writers.dead() : writers.live(), 3);
    const auto planted = old_run->path / name;
    // Link target. It must still read "keep" afterwards, which shows the sweep did not write
    // through or remove what a link points at.
    testing::write_file(tmp / "outside", "keep");
    switch (c.kind) {
      case Kind::File:
        // A lone "{" stands for the truncated JSON that a writer killed mid-write leaves behind.
        testing::write_file(planted, "{");
        break;
      case Kind::Link:
        std::filesystem::create_symlink(tmp / "outside", planted);
        break;
      case Kind::Dir:
        std::filesystem::create_directory(planted);
        testing::write_file(planted / "inside", "keep");
        break;
    }
    // Next run: creating a different run id in the same base sweeps the older run's directory.
    // Next write: rewriting meta.json sweeps that record's own temporaries.
    if (c.by == By::NextRun) {
      ASSERT_TRUE(create_run_dir(tmp / "base", "01BBBB"));
    } else {
      RunMeta meta;
      meta.run_id = "01AAAA";
      ASSERT_TRUE(write_run_meta(*old_run, meta));
    }
    // symlink_status looks at the entry itself, so a removed link counts as removed even though
    // its target still exists.
    EXPECT_EQ(std::filesystem::symlink_status(planted).type() == std::filesystem::file_type::not_found, c.removed);
    EXPECT_EQ(read_file(tmp / "outside"), "keep");
    if (c.kind == Kind::Dir) {
      EXPECT_EQ(read_file(planted / "inside"), "keep");
    }
  }
}

// Checks the exact layout: two-space indent and a fixed key order with no trailing newline.
// ended_at and exit_reason appear only when set; parent_run_id is written as null when absent; the
// resource_limits object is left out when reset.
TEST(RunMeta, ExactBytes) {
  RunMeta start;
  start.run_id = "01ID";
  start.started_at = "2026-01-02T03:04:05.678Z";
  // The four values map in order to memory_mb, vcpus, workspace_disk_mb and wall_clock_seconds.
  start.resource_limits = ResourceLimits{4096, 2, 10240, 1800};
  EXPECT_EQ(run_meta_json(start),
            "{\n"
            "  \"run_id\": \"01ID\",\n"
            "  \"started_at\": \"2026-01-02T03:04:05.678Z\",\n"
            "  \"schema_version\": 1,\n"
            "  \"retort_version\": \"0.3.12\",\n"
            "  \"parent_run_id\": null,\n"
            "  \"resource_limits\": {\n"
            "    \"memory_mb\": 4096,\n"
            "    \"vcpus\": 2,\n"
            "    \"workspace_disk_mb\": 10240,\n"
            "    \"wall_clock_seconds\": 1800\n"
            "  }\n"
            "}");
  RunMeta end = start;
  // The quote in the run id shows that string values are JSON-escaped.
  end.run_id = "01\"ID";
  end.started_at = "s";
  end.ended_at = "e";
  end.exit_reason = "agent_exit";
  end.parent_run_id = "p";
  end.resource_limits.reset();
  EXPECT_EQ(run_meta_json(end),
            "{\n"
            "  \"run_id\": \"01\\\"ID\",\n"
            "  \"started_at\": \"s\",\n"
            "  \"ended_at\": \"e\",\n"
            "  \"exit_reason\": \"agent_exit\",\n"
            "  \"schema_version\": 1,\n"
            "  \"retort_version\": \"0.3.12\",\n"
            "  \"parent_run_id\": \"p\"\n"
            "}");
}

// A run directory with the start values of a run's metadata at hand.
class RunMetaFile : public ::testing::Test {
 protected:
  // Each test gets a fresh run directory "01ID" and a RunMeta holding only the start fields. The
  // ASSERT stops the test if the directory cannot be made.
  void SetUp() override {
    auto made = create_run_dir(tmp.path(), "01ID");
    ASSERT_TRUE(made);
    dir = *made;
    meta.run_id = "01ID";
    meta.started_at = "s";
  }
  TempDir tmp;
  RunDir dir;
  RunMeta meta;
};

// The first write is the longer one. A shorter rewrite done in place would leave trailing bytes,
// so an exact match shows the whole file was replaced.
TEST_F(RunMetaFile, RewriteReplacesTheWholeFileAndLeavesNoTemporary) {
  meta.ended_at = "a much longer end value";
  meta.resource_limits = ResourceLimits{1, 2, 3, 4};
  ASSERT_TRUE(write_run_meta(dir, meta));
  meta.ended_at.reset();
  meta.resource_limits.reset();
  ASSERT_TRUE(write_run_meta(dir, meta));
  EXPECT_EQ(read_file(dir.meta_path()), run_meta_json(meta));
  std::vector<std::string> names;
  // Only meta.json may remain: no temporary from either write.
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"meta.json"});
  struct stat st;
  ASSERT_EQ(::stat(dir.meta_path().c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. With umask 022
  // or 077 the expected mode is still 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // A run's record is private to its user.
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
}

// The file-size cap makes writing the temporary fail with EFBIG. The old meta.json must stay byte
// for byte, and the directory must hold one entry, so the failed temporary is gone too.
TEST_F(RunMetaFile, FailedWriteKeepsTheOldFileAndWarns) {
  ASSERT_TRUE(write_run_meta(dir, meta));
  const std::string before = read_file(dir.meta_path());
  meta.exit_reason = "agent_exit";
  Result<void> r;
  {
    testing::FileSizeLimit full(before.size() + 4);  // the new, longer text does not fit
    r = write_run_meta(dir, meta);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), os_error_text(EFBIG));
  EXPECT_EQ(read_file(dir.meta_path()), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  {
    testing::StreamRedirect err(STDERR_FILENO, tmp / "stderr");
    // Only the failed result prints a warning; the default, successful Result prints nothing, so
    // stderr holds exactly one line.
    warn_if_unwritten(dir.meta_path(), r);
    warn_if_unwritten(dir.meta_path(), Result<void>());
  }
  EXPECT_EQ(read_file(tmp / "stderr"), "[retort-core] WARNING: failed to write " + dir.meta_path().string() +
                                           ": " + os_error_text(EFBIG) + "\n");
}

// A record written in the background is in its place, whole and alone, once it
// has been waited for or is gone; one that cannot be made says why, and warns
// when it goes unasked.
TEST_F(RunMetaFile, RecordWrittenInTheBackgroundIsInPlaceOnceWaitedForOrGone) {
  meta.exit_reason = "agent_exit";
  { RecordWrite unasked = start_run_meta(dir, meta); }
  EXPECT_EQ(read_file(dir.meta_path()), run_meta_json(meta));
  // The secret's value inside the spec text is replaced by a marker carrying the secret's name,
  // PW.
  RecordWrite spec = start_redacted_spec_json(dir, R"({"k":"hunter2"})", {{"PW", "hunter2"}});
  auto written = spec.wait();
  ASSERT_TRUE(written) << written.error().chain_text();
  EXPECT_EQ(read_file(dir.spec_path()), R"({"k":"<redacted:PW>"})");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "spec.json"}));

  // A RunDir built by hand whose directory was never created, so every write into it fails with
  // ENOENT.
  const RunDir gone{tmp / "gone", "01ID"};
  auto failed = start_run_meta(gone, meta).wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), os_error_text(ENOENT));
  {
    testing::StreamRedirect err(STDERR_FILENO, tmp / "stderr");
    // Destroyed unwaited after a failure: the warning on stderr is the only trace of the error.
    RecordWrite unasked = start_run_meta(gone, meta);
  }
  EXPECT_EQ(read_file(tmp / "stderr"), "[retort-core] WARNING: failed to write " + gone.meta_path().string() +
                                           ": " + os_error_text(ENOENT) + "\n");
}

// A limit equal to a secret that reads as a number is the marker, as the
// transcript writes such a number.
TEST(RunMeta, LimitsEqualToASecretAreRedacted) {
  RunMeta meta;
  meta.run_id = "01ID";
  meta.started_at = "s";
  meta.resource_limits = ResourceLimits{4096, 2, 10240, 1800};
  // Only wall_clock_seconds equals a secret that reads as a number ("1800"). It becomes the quoted
  // marker, while 4096 and the other limits stay plain numbers. The non-numeric secret changes
  // nothing.
  std::string text = run_meta_json(meta, {{"PIN", "1800"}, {"NAME", "hunter2"}});
  EXPECT_NE(text.find("\"wall_clock_seconds\": \"<redacted:PIN>\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"memory_mb\": 4096,"), std::string::npos) << text;
}

// All cases write into the same run directory, and each write replaces spec.json, so each check
// sees only its own case's text.
TEST(SpecJson, StoredWithoutSecretValues) {
  TempDir tmp;
  auto dir = create_run_dir(tmp.path(), "01ID");
  ASSERT_TRUE(dir);
  struct Case {
    std::string spec;
    TextMap secrets;
    std::string stored;
  } cases[] = {
      // No secrets: the text byte for byte.
      {"{\"adapter\" : \"a\",\n \"cmd\":[\"\\u0041\"]}", {}, "{\"adapter\" : \"a\",\n \"cmd\":[\"\\u0041\"]}"},
      // Raw values, values behind escapes, values inside keys; numbers untouched.
      {R"({"adapter":"a", "cmd":["run", "--key=hunter2"], "secrets": {"PW": "hunter2", "Q": "a\"b"}, "vcpus": 2})",
       {{"PW", "hunter2"}, {"Q", "a\"b"}},
       R"({"adapter":"a", "cmd":["run", "--key=<redacted:PW>"], "secrets": {"PW": "<redacted:PW>", "Q": "<redacted:Q>"}, "vcpus": 2})"},
      {R"({"env": {"hunter2": "\u0068unter2 \u00e9"}, "secrets": {"PW": "hunter2", "E": ""}})",
       {{"PW", "hunter2"}, {"E", ""}},
       "{\"env\": {\"<redacted:PW>\": \"<redacted:PW> \xC3\xA9\"}, \"secrets\": {\"PW\": \"<redacted:PW>\", \"E\": \"\"}}"},
      {R"({"secrets": {"PEM": "l1\nl2"}})", {{"PEM", "l1\nl2"}}, R"({"secrets": {"PEM": "<redacted:PEM>"}})"},
      // A number equal in value to a secret that reads as one, however spelt,
      // becomes the marker's string, as in the transcript; other numbers stay.
      {R"({"memory-mb": 512, "vcpus":2,"x":[5.12e2, 5120, -512, 0.512], "secrets": {"PIN": "0512"}, "t": true})",
       {{"PIN", "0512"}},
       R"({"memory-mb": "<redacted:PIN>", "vcpus":2,"x":["<redacted:PIN>", 5120, -512, 0.512], "secrets": {"PIN": "<redacted:PIN>"}, "t": true})"},
  };
  for (const auto& c : cases) {
    // With no secrets the text is stored untouched, escapes included. With secrets, strings
    // holding a value are rewritten, and the expected texts show their escapes decoded.
    auto r = start_redacted_spec_json(*dir, c.spec, c.secrets).wait();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(dir->spec_path()), c.stored) << c.spec;
  }
}

}  // namespace
}  // namespace retort
