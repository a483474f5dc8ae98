/*
 * Tests parse_run_spec, which reads a run specification either as a JSON object with kebab-case
 * keys or as a positional array of up to 13 elements. It fills defaults for anything absent and
 * refuses bad input with a message giving a line and column. Error wording is fixed per kind
 * (type, value, length, missing or duplicate field, syntax), so the tests compare messages whole.
 * Once the JSON is accepted, further checks refuse an illegal or reserved output branch and any
 * NUL byte or '=' that would change what runs. Unknown keys and adapters warn with the nearest
 * known name, and no error message may hold a value from env or secrets.
 */
#include "core/run_spec.hpp"

#include <gtest/gtest.h>

namespace retort {
namespace {

// Wraps `members` in a run specification that has the two required fields.
std::string spec_with(const std::string& members) {
  // spec_with("") gives {"adapter":"a","cmd":[]}, 24 characters long. Added members therefore
  // start with the comma at column 24, which is the count the error columns below rely on.
  return R"({"adapter":"a","cmd":[])" + (members.empty() ? "" : "," + members) + "}";
}

TEST(ParseRunSpec, MinimalFormsTakeEveryDefault) {
  // Three minimal forms: the object with only the two required fields, the two-element array, and
  // that array wrapped in JSON whitespace. All must give the same defaults.
  for (std::string text : {spec_with(""), std::string(R"(["a",[]])"), std::string(" \t\r\n[\"a\",[]] \n")}) {
    auto spec = parse_run_spec(text);
    ASSERT_TRUE(spec) << text << ": " << spec.error().message();
    EXPECT_EQ(spec->adapter, "a");
    EXPECT_TRUE(spec->cmd.empty());
    EXPECT_TRUE(spec->env.empty());
    EXPECT_TRUE(spec->secrets.empty());
    EXPECT_EQ(spec->branching_strategy, BranchingStrategy{});
    EXPECT_FALSE(spec->output_branch);
    EXPECT_EQ(spec->stop_grace_seconds, 10u);
    EXPECT_EQ(spec->wall_clock_seconds, 1800u);
    EXPECT_EQ(spec->memory_mb, 4096u);
    EXPECT_EQ(spec->vcpus, 2u);
    EXPECT_EQ(spec->workspace_disk_mb, 10240u);
    EXPECT_FALSE(spec->oci_image);
    EXPECT_TRUE(spec->egress_endpoints.empty());
  }
}

// The object repeats "A" in env, and the last value wins. "wall_clock_seconds" uses underscores,
// so it is an unknown key: its 5 does not replace the maximum. Unknown members, including "other"
// inside branching-strategy, are skipped. Both limits are at their type maxima (u64 and u32) and
// are accepted.
TEST(ParseRunSpec, ReadsEveryFieldInBothForms) {
  const std::string object = R"({
    "adapter": "claude-code", "cmd": ["claude", "-p", "hi"],
    "env": {"A": "1", "A": "2", "B": "\u00e9"}, "secrets": {"TOKEN": "s3cret"},
    "branching-strategy": {"base": "main", "kind": "pool-clone", "import": ["x", "y"], "other": {"deep": [1]}},
    "output-branch": "feature/x", "stop-grace-seconds": 0, "wall-clock-seconds": 18446744073709551615,
    "memory-mb": 4294967295, "vcpus": 0, "workspace-disk-mb": 1, "oci-image": "img@sha256:00",
    "egress-endpoints": ["example.org"], "wall_clock_seconds": 5, "unknown": [null, true, -1.5e3]
  })";
  // The array lists fields in object order: adapter, cmd, env, secrets, branching-strategy,
  // output-branch, stop-grace, wall-clock, memory, vcpus, disk, oci-image, egress-endpoints.
  // Inside it, the strategy is given as kind, base, import.
  const std::string array = R"(["claude-code", ["claude", "-p", "hi"], {"A": "1", "A": "2", "B": "\u00e9"},
    {"TOKEN": "s3cret"}, ["pool-clone", "main", ["x", "y"]], "feature/x", 0, 18446744073709551615,
    4294967295, 0, 1, "img@sha256:00", ["example.org"]])";
  for (const auto& text : {object, array}) {
    auto spec = parse_run_spec(text);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->adapter, "claude-code");
    EXPECT_EQ(spec->cmd, (std::vector<std::string>{"claude", "-p", "hi"}));
    EXPECT_EQ(spec->env, (TextMap{{"A", "2"}, {"B", "\xC3\xA9"}}));
    EXPECT_EQ(spec->secrets, (TextMap{{"TOKEN", "s3cret"}}));
    EXPECT_EQ(spec->branching_strategy, (BranchingStrategy{BranchingStrategy::PoolClone{"main", {"x", "y"}}}));
    EXPECT_EQ(spec->output_branch, "feature/x");
    EXPECT_EQ(spec->stop_grace_seconds, 0u);
    EXPECT_EQ(spec->wall_clock_seconds, UINT64_MAX);
    EXPECT_EQ(spec->memory_mb, UINT32_MAX);
    EXPECT_EQ(spec->vcpus, 0u);
    EXPECT_EQ(spec->workspace_disk_mb, 1u);
    EXPECT_EQ(spec->oci_image, "img@sha256:00");
    EXPECT_EQ(spec->egress_endpoints, std::vector<std::string>{"example.org"});
  }
}

// A null output-branch or oci-image reads as absent rather than as an error.
TEST(ParseRunSpec, NullOptionalsAreAbsent) {
  auto spec = parse_run_spec(spec_with(R"("output-branch":null,"oci-image":null)"));
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->output_branch);
  EXPECT_FALSE(spec->oci_image);
}

// "none" ignores every other member, even a base that is not a string. "pool-clone" needs base,
// and import defaults to empty. The array form puts the kind first, then base and import by
// position.
TEST(ParseRunSpec, BranchingStrategyForms) {
  using PC = BranchingStrategy::PoolClone;
  struct Case {
    std::string strategy;
    BranchingStrategy expected;
  } cases[] = {
      {R"({"kind":"none","base":5,"anything":[1]})", {}},
      {R"(["none"])", {}},
      {R"({"base":"main","kind":"pool-clone"})", {PC{"main", {}}}},
      {R"({"kind":"pool-clone","base":"m","import":[],"x":1})", {PC{"m", {}}}},
      {R"(["pool-clone","main"])", {PC{"main", {}}}},
      {R"(["pool-clone","main",["a"]])", {PC{"main", {"a"}}}},
  };
  for (const auto& c : cases) {
    auto spec = parse_run_spec(spec_with(R"("branching-strategy":)" + c.strategy));
    ASSERT_TRUE(spec) << c.strategy << ": " << spec.error().message();
    EXPECT_EQ(spec->branching_strategy, c.expected) << c.strategy;
  }
}

TEST(ParseRunSpec, ErrorMessagesAndPositions) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct RunSpec at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct RunSpec at line 1 column 3)"},
      {"null", "invalid type: null, expected struct RunSpec at line 1 column 4"},
      {"{}", "missing field `adapter` at line 1 column 2"},
      {R"({"cmd":[]})", "missing field `adapter` at line 1 column 10"},
      {R"({"adapter":"a"})", "missing field `cmd` at line 1 column 15"},
      {"[]", "invalid length 0, expected struct RunSpec with 13 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct RunSpec with 13 elements at line 1 column 5"},
      {R"(["a",[],{},{},{"kind":"none"},null,1,2,3,4,5,null,[],6])", "trailing characters at line 1 column 54"},
      {spec_with("") + " x", "trailing characters at line 1 column 26"},
      // The trailing text is refused before the output branch is looked at.
      {spec_with(R"("output-branch":"host/x")") + "x", "trailing characters at line 1 column 50"},
      // A duplicate is refused as soon as its key is read, before its bad value.
      {R"({"adapter":"a","cmd":[],"adapter":})", "duplicate field `adapter` at line 1 column 33"},
      {spec_with(R"("vcpus":1,"vcpus":null)"), "duplicate field `vcpus` at line 1 column 41"},
      {spec_with(R"("vcpus":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {spec_with(R"("memory-mb":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {spec_with(R"("stop-grace-seconds":-5)"),
       "invalid value: integer `-5`, expected u64 at line 1 column 47"},
      {spec_with(R"("vcpus":2.0)"), "invalid type: floating point `2.0`, expected u32 at line 1 column 35"},
      {spec_with(R"("vcpus":-0)"), "invalid type: floating point `-0.0`, expected u32 at line 1 column 34"},
      {spec_with(R"("vcpus":1e2)"), "invalid type: floating point `100.0`, expected u32 at line 1 column 35"},
      {spec_with(R"("vcpus":"2")"), R"(invalid type: string "2", expected u32 at line 1 column 35)"},
      {spec_with(R"("wall-clock-seconds":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 65"},
      {spec_with(R"("adapter2":1,"vcpus":[])"), "invalid type: sequence, expected u32 at line 1 column 46"},
      {R"({"adapter":null,"cmd":[]})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"adapter":"a","cmd":"ls"})", R"(invalid type: string "ls", expected a sequence at line 1 column 25)"},
      {R"({"adapter":"a","cmd":[1]})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {spec_with(R"("env":null)"), "invalid type: null, expected a map at line 1 column 34"},
      // In "env" and "secrets" a misplaced value is named by its kind alone:
      // it is most likely a secret.
      {spec_with(R"("env":{"A":1})"), "invalid type: integer, expected a string at line 1 column 36"},
      {spec_with(R"("env":{"A":2.5})"), "invalid type: floating point, expected a string at line 1 column 38"},
      {spec_with(R"("secrets":{"S":12345678})"), "invalid type: integer, expected a string at line 1 column 47"},
      {spec_with(R"("secrets":{"K":true})"), "invalid type: boolean, expected a string at line 1 column 43"},
      {spec_with(R"("secrets":"sk-live-1")"), "invalid type: string, expected a map at line 1 column 45"},
      {R"(["a",["ok"],{},{"S":12345678}])", "invalid type: integer, expected a string at line 1 column 28"},
      {spec_with(R"("secrets":[])"), "invalid type: sequence, expected a map at line 1 column 35"},
      {spec_with(R"("oci-image":true)"), "invalid type: boolean `true`, expected a string at line 1 column 40"},
      // Unknown members are skipped but must still be JSON.
      {spec_with(R"("x":{"y":[1,}]})"), "expected value at line 1 column 37"},
      {spec_with(R"("x":tru)"), "expected ident at line 1 column 32"},
      {spec_with(R"("x":"\q")"), "invalid escape at line 1 column 31"},
      {spec_with(R"("x":01)"), "invalid number at line 1 column 30"},
      {spec_with(R"("x":"\ud800")"), "lone leading surrogate in hex escape at line 1 column 35"},
      {"{\"adapter\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"adapter\":\"\xFF\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"adapter":"a",})", "trailing comma at line 1 column 16"},
      {R"({"adapter" "a"})", "expected `:` at line 1 column 12"},
      {R"({"adapter":"a" "cmd":[]})", "expected `,` or `}` at line 1 column 16"},
      {R"({"adapter":"a","cmd":[)", "EOF while parsing a list at line 1 column 22"},
      {R"({"adapter":"a)", "EOF while parsing a string at line 1 column 13"},
      {R"({"adapter":"a")", "EOF while parsing an object at line 1 column 14"},
      {spec_with("\"x\":" + std::string(200, '[') + std::string(200, ']')),
       "recursion limit exceeded at line 1 column 157"},
      {"{\n  \"adapter\": \"a\",\n  \"cmd\": [],\n  \"vcpus\": true\n}",
       "invalid type: boolean `true`, expected u32 at line 4 column 15"},
      // Branching strategy.
      {spec_with(R"("branching-strategy":"none")"),
       R"(invalid type: string "none", expected internally tagged enum BranchingStrategy at line 1 column 51)"},
      {spec_with(R"("branching-strategy":null)"),
       "invalid type: null, expected internally tagged enum BranchingStrategy at line 1 column 49"},
      {spec_with(R"("branching-strategy":{})"), "missing field `kind` at line 1 column 47"},
      {spec_with(R"("branching-strategy":[])"), "missing field `kind` at line 1 column 47"},
      {spec_with(R"("branching-strategy":{"kind":"None"})"),
       "unknown variant `None`, expected `none` or `pool-clone` at line 1 column 59"},
      {spec_with(R"("branching-strategy":{"kind":5})"),
       "invalid type: integer `5`, expected variant identifier at line 1 column 54"},
      {spec_with(R"("branching-strategy":{"kind":"none","kind":"none"})"),
       "duplicate field `kind` at line 1 column 66"},
      {spec_with(R"("branching-strategy":{"kind":"pool-clone"})"), "missing field `base` at line 1 column 66"},
      {spec_with(R"("branching-strategy":{"kind":"pool-clone","base":"a","base":"b"})"),
       "duplicate field `base` at line 1 column 83"},
      {spec_with(R"("branching-strategy":{"import":[],"kind":"pool-clone","base":"a","import":[]})"),
       "duplicate field `import` at line 1 column 97"},
      {spec_with(R"("branching-strategy":{"kind":"pool-clone","base":7})"),
       "invalid type: integer `7`, expected a string at line 1 column 74"},
      {spec_with(R"("branching-strategy":["pool-clone"])"),
       "invalid length 0, expected struct variant BranchingStrategy::PoolClone with 2 elements at line 1 column 59"},
      {spec_with(R"("branching-strategy":["pool-clone","a",[],1])"),
       "invalid length 3, expected 2 elements in sequence at line 1 column 68"},
      {spec_with(R"("branching-strategy":["none",1,2])"),
       "invalid length 2, expected 0 elements in sequence at line 1 column 57"},
      // Output branch.
      {spec_with(R"("output-branch":"")"), "output_branch  is not a legal git branch name"},
      {spec_with(R"("output-branch":"host/")"), "output_branch host/ falls in reserved namespace host/"},
      {spec_with(R"("output-branch":"runs/x..y")"), "output_branch runs/x..y falls in reserved namespace runs/"},
      {spec_with(R"("output-branch":"a b")"), "output_branch a b is not a legal git branch name"},
      // What cannot run as written.
      {R"({"adapter":"a","cmd":["safe\u0000 injected"]})", "cmd[0] holds a NUL byte"},
      {R"({"adapter":"a","cmd":["sh","-c","x\u0000y"]})", "cmd[2] holds a NUL byte"},
      {R"(["a",["ok"],{"K":"v\u0000w"}])", R"(env value of "K" holds a NUL byte)"},
      {spec_with(R"("env":{"K=INJ":"v"})"),
       R"(env name "K=INJ" is not a legal variable name (empty, or holding "=" or a NUL byte))"},
      {spec_with(R"("env":{"":"v"})"), R"(env name "" is not a legal variable name (empty, or holding "=" or a NUL byte))"},
      {spec_with(R"("env":{"K\u0000X":"v"})"),
       R"(env name "K\u0000X" is not a legal variable name (empty, or holding "=" or a NUL byte))"},
      {spec_with(R"("env":{"B":"\u0000","A=":"v"})"),
       R"(env name "A=" is not a legal variable name (empty, or holding "=" or a NUL byte))"},
      // Secrets reach the agent as variables too.
      {spec_with(R"("secrets":{"K=X":"v"})"),
       R"(secrets name "K=X" is not a legal variable name (empty, or holding "=" or a NUL byte))"},
  };
  // Every case must be refused, and the whole message must match, including its position.
  for (const auto& c : cases) {
    auto spec = parse_run_spec(c.text);
    ASSERT_FALSE(spec) << c.text;
    EXPECT_EQ(spec.error().message(), c.message) << c.text;
  }
}

// Only a NUL byte or a misplaced "=" changes what runs: everything else a
// program may be given stays allowed.
TEST(ParseRunSpec, RunnableTextStaysAllowed) {
  // An empty argument, '=' inside an argument or an env value, a newline, a non-ASCII env name and
  // an underscore-led name are all accepted, and the env value is kept exactly as given.
  auto spec = parse_run_spec(R"({"adapter":"a","cmd":["","a=b","\u00e9\n"],"env":{"K":"=v=","_x1":"","\u00e9":"x"},"secrets":{"s":"a\u0000b"}})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->env.at("K"), "=v=");
}

// A key the record does not know, or an adapter none of the parsers is for, is
// named with the nearest known name; the run goes on as if it were not there.
TEST(ParseRunSpec, UnknownNamesWarnWithTheNearestKnownOne) {
  // Each unknown key warns once, in text order. With no close match, the warning lists every known
  // key instead. An unknown adapter's warning adds that its output is recorded as plain text, and
  // a match is found despite a difference in case.
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"adapter":"plain","cmd":["x"],"secret":{"K":"v"}})",
       {R"(unknown key "secret" in the run specification (did you mean "secrets"?))"}},
      {R"({"adapter":"aider","cmd":["x"],"wall-clock-second":5,"wall_clock_seconds":6})",
       {R"(unknown key "wall-clock-second" in the run specification (did you mean "wall-clock-seconds"?))",
        R"(unknown key "wall_clock_seconds" in the run specification (did you mean "wall-clock-seconds"?))"}},
      {R"({"adapter":"pi","cmd":["x"],"zzqqxx":1})",
       {R"(unknown key "zzqqxx" in the run specification (known: "adapter", "cmd", "env", "secrets", )"
        R"("branching-strategy", "output-branch", "stop-grace-seconds", "wall-clock-seconds", "memory-mb", "vcpus", )"
        R"("workspace-disk-mb", "oci-image", "egress-endpoints"))"}},
      {R"({"adapter":"claude","cmd":["x"]})",
       {R"(unknown adapter "claude" in the run specification (did you mean "claude-code"?); its output is )"
        R"(recorded as plain text)"}},
      {R"(["Codex",["x"]])",
       {R"(unknown adapter "Codex" in the run specification (did you mean "codex"?); its output is recorded as )"
        R"(plain text)"}},
      {R"({"adapter":"codex","cmd":["x"],"branching-strategy":{"kind":"pool-clone","base":"b","imports":["c"]}})",
       {R"(unknown key "imports" in "branching-strategy" (did you mean "import"?))"}},
      {R"({"adapter":"claude-code","cmd":["x"],"branching-strategy":{"kind":"none","base":"b","bse":"b"}})",
       {R"(unknown key "bse" in "branching-strategy" (did you mean "base"?))"}},
      {R"({"adapter":"plain","cmd":["x"]})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    // Warnings are collected only when a vector is passed. A parse with warnings still succeeds.
    auto spec = parse_run_spec(c.text, &warnings);
    ASSERT_TRUE(spec) << c.text << ": " << spec.error().message();
    EXPECT_EQ(warnings, c.warnings) << c.text;
    // These checks show an unknown key has no effect: the wall clock keeps its default, and a
    // misspelt "secret" fills nothing.
    EXPECT_EQ(spec->wall_clock_seconds, 1800u) << c.text;
    EXPECT_TRUE(spec->secrets.empty()) << c.text;
  }
}

// The message that refuses a run specification is shown on standard error: it never
// holds a value of "secrets" or "env", wherever in the text the value stands.
TEST(ParseRunSpec, ErrorsNeverEchoAValueOfSecretsOrEnv) {
  // A secret value is redacted even when it appears in the text before env or secrets, as in the
  // output branch placed first. So redaction needs the whole specification before any message is
  // built.
  struct Case {
    std::string text;
    std::string shown;  // a piece of the message
  } cases[] = {
      {R"({"adapter":"a","cmd":["x"],"secrets":{"K":"hunter2-value"},"output-branch":"host/hunter2-value"})",
       "output_branch host/<redacted:K> falls in reserved namespace host/"},
      {R"({"output-branch":"runs/topsecret1","adapter":"a","cmd":["x"],"env":{"E":"topsecret1"}})",
       "output_branch runs/<redacted:E> falls"},
      {R"({"adapter":"a","cmd":["x"],"branching-strategy":{"kind":"s3cr3t-kind"},"secrets":{"K":"s3cr3t-kind"}})",
       "unknown variant `<redacted:K>`"},
      {R"(["a",["x"],{},{"K":"hunter2-value"},{"kind":"none"},"host/hunter2-value"])", "host/<redacted:K>"},
      // Only one value of a name given twice could be redacted: refused.
      {R"({"adapter":"a","cmd":["x"],"secrets":{"K":"first-value","K":"second-value"}})",
       R"(secret name "K" is given twice in "secrets"; give each secret once)"},
  };
  for (const auto& c : cases) {
    auto spec = parse_run_spec(c.text);
    ASSERT_FALSE(spec) << c.text;
    // chain_text covers the error and all its causes, so a value hidden in a nested cause would
    // also fail the test.
    std::string message = spec.error().chain_text();
    EXPECT_NE(message.find(c.shown), std::string::npos) << message;
    // Every planted value is checked against every case's message, not only the one from its own
    // case.
    for (const char* value : {"hunter2-value", "topsecret1", "s3cr3t-kind", "first-value", "second-value"}) {
      EXPECT_EQ(message.find(value), std::string::npos) << message;
    }
  }
}

// The reserved namespaces match only the exact lowercase prefixes "host/" and "runs/". A bare
// "host", "hosts/x", "HOST/x", "x/host/y" and "run" are accepted and kept as given.
TEST(ParseRunSpec, ReservedNamespacesAreExactPrefixes) {
  for (std::string branch : {"host", "hosts/x", "HOST/x", "x/host/y", "run"}) {
    auto spec = parse_run_spec(spec_with(R"("output-branch":")" + branch + "\""));
    ASSERT_TRUE(spec) << branch << ": " << spec.error().message();
    EXPECT_EQ(spec->output_branch, branch);
  }
}

// Refused: empty, "HEAD", "@", a leading '-' or '/', a trailing '.' or '/', "..", "@{", "//",
// whitespace, the byte 0x7f, the characters ~ ^ : ? * [ \, and components ending ".lock" or
// starting with '.'.
TEST(IsLegalBranchName, FollowsGitRules) {
  for (std::string name : {"", "HEAD", "@", "-x", "/x", "x.", "x/", "a..b", "a@{b", "a//b", "a b", "a\tb",
                           "a~b", "a^b", "a:b", "a?b", "a*b", "a[b", "a\\b", "a\x7f" "b", "x.lock",
                           "a/x.lock/b", "a/.b", ".a"}) {
    EXPECT_FALSE(is_legal_branch_name(name)) << name;
  }
  // Accepted: lowercase "head", HEAD as a first component, '@' not followed by '{', a component
  // named "lock" or ending ".lockx", and non-ASCII bytes.
  for (std::string name : {"head", "HEAD/x", "x-", "a.b", "lock", "feature/x", "a@b", "caf\xC3\xA9", "x.lockx"}) {
    EXPECT_TRUE(is_legal_branch_name(name)) << name;
  }
}

}  // namespace
}  // namespace retort
