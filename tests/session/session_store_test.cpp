#include "session/session_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "scoped_env.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kId = "01JABCDEFGHJKMNPQRSTVWXYZ0";

SessionMeta sample_meta() {
  SessionMeta meta;
  meta.id = kId;
  meta.state = SessionState::FailedToClose;
  meta.host_repo = "/work/r\u00e9po";
  meta.mirror_refs = {"main", "dev"};
  meta.labels = {};
  meta.created_at = "2026-01-02T03:04:05.006Z";
  meta.last_close_failure = "git error in git push: \"x\"\n";
  return meta;
}

TEST(SessionMetaText, WritesThePrettyLayout) {
  auto text = serialize_session_meta(sample_meta());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"id\": \"01JABCDEFGHJKMNPQRSTVWXYZ0\",\n"
            "  \"state\": \"failed_to_close\",\n"
            "  \"host_repo\": \"/work/r\u00e9po\",\n"
            "  \"mirror_refs\": [\n"
            "    \"main\",\n"
            "    \"dev\"\n"
            "  ],\n"
            "  \"labels\": [],\n"
            "  \"created_at\": \"2026-01-02T03:04:05.006Z\",\n"
            "  \"last_close_failure\": \"git error in git push: \\\"x\\\"\\n\"\n"
            "}");

  SessionMeta bad = sample_meta();
  bad.host_repo = "/work/\xff";
  auto refused = serialize_session_meta(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "metadata parse error: path contains invalid UTF-8 characters");
}

TEST(SessionMetaText, ReadsRecords) {
  const std::string required =
      R"("id": "S", "state": "open", "host_repo": "/h", "mirror_refs": ["main"], "created_at": "T")";
  SessionMeta minimal{"S", SessionState::Open, "/h", {"main"}, {}, "T", std::nullopt, std::nullopt};
  SessionMeta full = minimal;
  full.labels = {"a", "a"};
  full.discarded_at = "D";
  full.state = SessionState::Discarded;
  struct Case {
    std::string text;
    std::optional<SessionMeta> expected;
    std::string error;
  } cases[] = {
      {"{" + required + "}", minimal, ""},
      {"{" + required + R"(, "discarded_at": null, "last_close_failure": null, "extra": {"x": [1]}})", minimal, ""},
      {R"({"labels": ["a", "a"], "discarded_at": "D", "created_at": "T", "mirror_refs": ["main"],
          "host_repo": "/h", "state": "discarded", "id": "S"})",
       full, ""},
      {R"({"id": "S", "state": "open", "host_repo": "/h", "created_at": "T"})", std::nullopt,
       "missing field `mirror_refs` at line 1 column 66"},
      {R"({"id": "S", "id": "T"})", std::nullopt, "duplicate field `id` at line 1 column 16"},
      {R"({"id": "S", "state": "paused"})", std::nullopt,
       "unknown variant `paused`, expected one of `open`, `closing`, `closed`, `failed_to_close`, `discarded` at "
       "line 1 column 29"},
      {"[]", std::nullopt, "invalid type: sequence, expected struct SessionMeta at line 1 column 1"},
      {"{" + required + "} x", std::nullopt, "trailing characters at line 1 column 93"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = deserialize_session_meta(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }

  // What the writer makes, the reader takes back unchanged.
  auto written = serialize_session_meta(sample_meta());
  ASSERT_TRUE(written.ok());
  auto reread = deserialize_session_meta(*written);
  ASSERT_TRUE(reread.ok()) << reread.error().message();
  EXPECT_EQ(*reread, sample_meta());
}

TEST(SessionIds, OnlyUlidsAreSessionIds) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {kId, true},
      {"0123456789ABCDEFGHJKMNPQRS", true},
      {"", false},
      {"../x", false},
      {"/etc", false},
      {"..", false},
      {"01JABCDEFGHJKMNPQRSTVWXYZ", false},    // 25
      {"01JABCDEFGHJKMNPQRSTVWXYZ00", false},  // 27
      {"01JABCDEFGHJKMNPQRSTVWXYZU", false},   // U is not in the alphabet
      {"01JABCDEFGHJKMNPQRSTVWXYZI", false},
      {"01jabcdefghjkmnpqrstvwxyz0", false},
      {"01JABCDEFGHJKMNPQRSTVW/../", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_id(c.id), c.ok) << c.id;
}

TEST(SessionStates, TransitionsFollowTheTable) {
  using S = SessionState;
  using E = SessionEvent;
  const S states[] = {S::Open, S::Closing, S::Closed, S::FailedToClose, S::Discarded};
  struct Rule {
    E event;
    std::string target;
    std::vector<std::pair<S, S>> allowed;  // from, to
  } rules[] = {
      {E::BeginClose, "closing", {{S::Open, S::Closing}, {S::FailedToClose, S::Closing}}},
      {E::FinishClose, "closed", {{S::Closing, S::Closed}}},
      {E::FailClose, "failed_to_close", {{S::Closing, S::FailedToClose}}},
      {E::Discard, "discarded", {{S::Open, S::Discarded}, {S::FailedToClose, S::Discarded}}},
      {E::AcceptRun, "accept-new-run", {{S::Open, S::Open}, {S::FailedToClose, S::FailedToClose}}},
  };
  for (const auto& rule : rules) {
    for (S from : states) {
      auto got = session_transition(from, rule.event);
      std::optional<S> to;
      for (const auto& [f, t] : rule.allowed) {
        if (f == from) to = t;
      }
      std::string shown = fmt::format("{} {}", session_state_name(from), rule.target);
      if (to) {
        ASSERT_TRUE(got.ok()) << shown;
        EXPECT_EQ(*got, *to) << shown;
      } else {
        ASSERT_FALSE(got.ok()) << shown;
        EXPECT_EQ(got.error().to_string(), fmt::format("invalid session transition {} \u2192 {}",
                                                       session_state_display_name(from), rule.target));
      }
    }
    for (S s : states) EXPECT_EQ(session_state_from_name(session_state_name(s)), s);
  }
}

// A sessions directory of its own, with records written straight to disk.
class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest() : data_("XDG_DATA_HOME", (dir_ / "data").native()) {}

  fs::path sessions() const { return dir_ / "data/retort/sessions"; }

  // A session directory holding `meta` and a pool that opens.
  fs::path add(const SessionMeta& meta, const std::string& dir_name = "") {
    fs::path dir = sessions() / (dir_name.empty() ? meta.id : dir_name);
    auto text = serialize_session_meta(meta);
    EXPECT_TRUE(text.ok());
    write_file(dir / "meta.json", *text);
    write_file(dir / "pool/HEAD", "ref: refs/heads/main\n");
    return dir;
  }
  static SessionMeta meta_of(const std::string& id, SessionState state) {
    return SessionMeta{id, state, "/h", {"main"}, {"l"}, "T", std::nullopt, std::nullopt};
  }

  TempDir dir_;
  ScopedEnv data_;
};

TEST_F(SessionStoreTest, ListsByStateAndIdSkippingWhatIsNotARecord) {
  auto empty = list_sessions(true, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  add(meta_of("01B", SessionState::Closed));
  add(meta_of("01A", SessionState::Open));
  add(meta_of("01E", SessionState::Discarded));
  add(meta_of("01C", SessionState::FailedToClose));
  add(meta_of("01D", SessionState::Closing));
  // The record's own id counts, not the directory's name.
  add(meta_of("00Z", SessionState::Open), "ZZZ");
  write_file(sessions() / "01F/meta.json", "{\"id\": ");
  write_file(sessions() / "01G/meta.json", "{}");
  fs::create_directories(sessions() / "__cli__/runs/x");
  fs::create_directories(sessions() / ".workspace/a-b");
  write_file(sessions() / "01H", "a file");
  fs::create_directories(sessions() / "01I/meta.json");
  // A link to a session directory elsewhere counts as that directory.
  add(meta_of("01K", SessionState::Open), "../elsewhere");
  fs::create_directory_symlink("../elsewhere", sessions() / "01K");
  fs::create_symlink("01K/meta.json", sessions() / "01L");

  struct Case {
    bool all, with_tombstones;
    std::vector<std::string> ids;
  } cases[] = {
      {false, false, {"00Z", "01A", "01C", "01D", "01K"}},
      {true, false, {"00Z", "01A", "01B", "01C", "01D", "01K"}},
      {false, true, {"00Z", "01A", "01C", "01D", "01E", "01K"}},
      {true, true, {"00Z", "01A", "01B", "01C", "01D", "01E", "01K"}},
  };
  for (const auto& c : cases) {
    auto got = list_sessions(c.all, c.with_tombstones);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    std::vector<std::string> ids;
    for (const auto& s : *got) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.all << c.with_tombstones;
  }
}

TEST_F(SessionStoreTest, LoadRefusesWhatIsNotALoadableSession) {
  const std::string open_id = "01J0PEN0000000000000000000";
  const std::string gone_id = "01JG0NE0000000000000000000";
  const std::string bad_id = "01JBAD00000000000000000000";
  const std::string nopool_id = "01JN0P00000000000000000000";
  add(meta_of(open_id, SessionState::Open));
  add(meta_of(gone_id, SessionState::Discarded));
  write_file(sessions() / bad_id / "meta.json", R"({"id": "x"})");
  write_file(sessions() / nopool_id / "meta.json", *serialize_session_meta(meta_of(nopool_id, SessionState::Open)));
  // A valid session outside the sessions directory, where a path-like id would lead.
  add(meta_of("victim", SessionState::Closed), "../victim");

  auto loaded = load_session(open_id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->dir, sessions() / open_id);
  EXPECT_EQ(loaded->meta, meta_of(open_id, SessionState::Open));

  const std::string victim = (sessions() / "../victim").native();
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"01JM1SS1NG0000000000000000", "session \"01JM1SS1NG0000000000000000\" not found"},
      {gone_id, "session \"01JG0NE0000000000000000000\" not found"},
      {"../victim", "session \"../victim\" not found"},
      {victim, fmt::format("session \"{}\" not found", victim)},
      {"", "session \"\" not found"},
      {bad_id, "metadata parse error: missing field `state` at line 1 column 11"},
      {nopool_id, fmt::format("pool error: git error in open: {} does not look like a bare git repo",
                              (sessions() / nopool_id / "pool").native())},
  };
  for (const auto& c : cases) {
    auto got = load_session(c.id);
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST_F(SessionStoreTest, DiscardKeepsATombstoneAndTheWorkspaces) {
  const std::string id = "01JD1SCARD0000000000000000";
  fs::path dir = add(meta_of(id, SessionState::FailedToClose));
  write_file(dir / "runs/01R/meta.json", "{}");
  write_file(sessions() / ".workspace" / (id + "-01R") / "file", "x");
  auto session = load_session(id);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(discard_session(std::move(*session)).ok());

  EXPECT_FALSE(fs::exists(dir / "pool"));
  EXPECT_FALSE(fs::exists(dir / "runs"));
  EXPECT_TRUE(fs::exists(sessions() / ".workspace" / (id + "-01R") / "file"));
  auto meta = deserialize_session_meta(read_file(dir / "meta.json"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->state, SessionState::Discarded);
  EXPECT_TRUE(meta->discarded_at.has_value());
  EXPECT_EQ(load_session(id).error().to_string(), fmt::format("session \"{}\" not found", id));
}

TEST_F(SessionStoreTest, DiscardAndPurgeOnlyFromTheirStates) {
  using S = SessionState;
  struct Case {
    S state;
    std::string discard_error;  // empty: allowed
    std::string purge_error;
  } cases[] = {
      {S::Open, "", "purge of session \"{}\" not permitted from state Open (closed required)"},
      {S::FailedToClose, "", "purge of session \"{}\" not permitted from state FailedToClose (closed required)"},
      {S::Closing,
       "invalid session transition Closing \u2192 discarded: session {} is being closed; try again once the close has "
       "ended",
       "purge of session \"{}\" not permitted from state Closing (closed required)"},
      {S::Closed, "invalid session transition Closed \u2192 discarded", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("01JSTATE{:018}", n++);
    fs::path dir = add(meta_of(id, c.state));
    const std::string before = read_file(dir / "meta.json");

    auto purged = purge_session(*load_session(id));
    if (c.purge_error.empty()) {
      ASSERT_TRUE(purged.ok()) << purged.error().to_string();
      EXPECT_FALSE(fs::exists(dir));
      continue;
    }
    ASSERT_FALSE(purged.ok());
    EXPECT_EQ(purged.error().to_string(), fmt::vformat(c.purge_error, fmt::make_format_args(id)));
    EXPECT_EQ(read_file(dir / "meta.json"), before);

    auto discarded = discard_session(*load_session(id));
    if (c.discard_error.empty()) {
      EXPECT_TRUE(discarded.ok());
    } else {
      ASSERT_FALSE(discarded.ok());
      EXPECT_EQ(discarded.error().to_string(), fmt::vformat(c.discard_error, fmt::make_format_args(id)));
      EXPECT_EQ(read_file(dir / "meta.json"), before);
      EXPECT_TRUE(fs::exists(dir / "pool/HEAD"));
    }
  }
}

// Two writers at once (a close and a label) each replace the record whole: a
// reader never sees a mixture or a half-written file, and no temporary is left.
TEST_F(SessionStoreTest, ConcurrentWritersNeverCorruptTheRecord) {
  const std::string id = "01JC0NCVRRENT0000000000000";
  SessionMeta a = meta_of(id, SessionState::Closing);
  a.labels.assign(200, std::string(100, 'a'));
  SessionMeta b = meta_of(id, SessionState::Open);
  b.labels = {"b"};
  fs::path dir = add(b);
  auto writer = [&](const SessionMeta& meta) {
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(write_session_meta(dir, meta).ok());
  };
  std::thread ta(writer, a), tb(writer, b);
  for (int i = 0; i < 200; ++i) {
    auto meta = deserialize_session_meta(read_file(dir / "meta.json"));
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    EXPECT_TRUE(*meta == a || *meta == b) << *serialize_session_meta(*meta);
  }
  ta.join();
  tb.join();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "pool"}));
}

}  // namespace
}  // namespace retort
