#include "agent/adapter.hpp"

#include <gtest/gtest.h>

#include <random>

#include "agent/agent_line.hpp"
#include "event_text.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

using testing::event_texts;

TEST(SelectAdapter, OnlyExactNamesSelectAParser) {
  struct Case {
    std::string name;
    size_t variant;
  } cases[] = {
      {"claude-code", 0}, {"aider", 1},        {"codex", 2},       {"pi", 3},
      {"Claude-Code", 4}, {" aider", 4},       {"codex ", 4},      {"claude_code", 4},
      {"PI", 4},          {"", 4},             {"passthrough", 4}, {std::string("pi\0", 3), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(select_adapter(c.name).index(), c.variant) << c.name;
}

TEST(SelectAdapter, EachRunStartsFresh) {
  Adapter first = select_adapter("codex");
  parse_agent_line(first, R"({"type":"turn.started","model":"gpt-5"})" "\n");
  parse_agent_line(first, R"({"type":"item.started","item":{"id":"i1","type":"command_execution"}})" "\n");
  Adapter second = select_adapter("codex");
  const auto& fresh = std::get<CodexAdapter>(second);
  EXPECT_EQ(fresh.turn, 0u);
  EXPECT_FALSE(fresh.model);
  EXPECT_TRUE(fresh.started_items.empty());
  // The same item id yields its tool call again in the new run.
  auto events = parse_agent_line(second, R"({"type":"item.started","item":{"id":"i1","type":"command_execution"}})" "\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "tool_call");
}

TEST(ParseAgentLine, PassthroughKeepsEveryLineAsOutput) {
  struct Case {
    std::string line, text;
  } cases[] = {
      {"plain words\n", R"(output {"stream":"stdout","text":"plain words\n"})"},
      {"\n", R"(output {"stream":"stdout","text":"\n"})"},
      {R"({"type":"assistant"})" "\n", R"(output {"stream":"stdout","text":"{\"type\":\"assistant\"}\n"})"},
      {"  padded \t\n", R"(output {"stream":"stdout","text":"  padded \t\n"})"},
      {"bad \xFF byte\n", "output {\"stream\":\"stdout\",\"text\":\"bad \xEF\xBF\xBD byte\\n\"}"},
  };
  for (const auto& c : cases) {
    Adapter adapter = select_adapter("my-own-agent");
    EXPECT_EQ(event_texts(parse_agent_line(adapter, c.line)), std::vector<std::string>{c.text}) << c.line;
  }
}

TEST(ParseAgentLine, DispatchesToTheChosenAdapter) {
  const std::string line = R"({"type":"turn_start"})" "\n";
  struct Case {
    std::string adapter;
    std::vector<std::string> events;
  } cases[] = {
      {"pi", {R"(turn_start {"turn_id":1})"}},
      {"codex", {R"(output {"stream":"stdout","text":"{\"type\":\"turn_start\"}\n"})"}},
      {"claude-code", {}},
      {"aider", {R"(output {"stream":"stdout","text":"{\"type\":\"turn_start\"}"})"}},
  };
  for (const auto& c : cases) {
    Adapter adapter = select_adapter(c.adapter);
    EXPECT_EQ(event_texts(parse_agent_line(adapter, line)), c.events) << c.adapter;
  }
}

TEST(ParseControlOp, ReadsOneObjectWithAControlWord) {
  struct Case {
    std::string line;
    std::optional<ControlOp> op;
  } cases[] = {
      {R"({"op":"stop"})", ControlOp::Stop},
      {" \t{\"op\":\"kill\"}\t \n", ControlOp::Kill},
      {R"({"op":"pause","reason":"lunch","n":[1,2]})", ControlOp::Pause},
      {R"({"op": "resume"})" "\r\n", ControlOp::Resume},
      // Unicode White_Space around the object: NBSP, ideographic space, NEL.
      {"\xC2\xA0{\"op\":\"stop\"}\xE3\x80\x80\xC2\x85", ControlOp::Stop},
      {R"({"op":"Stop"})", std::nullopt},
      {R"({"op":"STOP"})", std::nullopt},
      {R"({"op":"timeout"})", std::nullopt},
      {R"({"op":" stop"})", std::nullopt},
      {R"({"op":1})", std::nullopt},
      {R"({"op":null})", std::nullopt},
      {R"({"op":["stop"]})", std::nullopt},
      {R"({"op":{"op":"stop"}})", std::nullopt},
      {R"({"cmd":"stop"})", std::nullopt},
      {R"(["stop"])", std::nullopt},
      {R"("stop")", std::nullopt},
      {"stop", std::nullopt},
      {R"({"op":"stop"} {"op":"kill"})", std::nullopt},
      {R"({"op":"stop"}x)", std::nullopt},
      {R"({"op":"stop")", std::nullopt},
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"{\"op\":\"st\xFFop\"}", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_control_op(c.line), c.op) << c.line.substr(0, 80);
}

TEST(ParseJsonText, ReadsExactlyOneValueWithinTheNestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::optional<std::string> value;  // compact JSON, or nullopt when refused
  };
  const Case cases[] = {
      {R"( {"b":1,"a":[true,null,"x"]} )", R"({"a":[true,null,"x"],"b":1})"},
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"n":18446744073709551616})", R"({"n":1.8446744073709552e+19})"},
      {nested(kMaxJsonDepth), nested(kMaxJsonDepth)},
      {nested(kMaxJsonDepth + 1), std::nullopt},
      {R"({"a":1} {"b":2})", std::nullopt},
      {R"({"a":1}x)", std::nullopt},
      {R"({"n":1e999})", std::nullopt},
      {"{\"s\":\"\xFF\"}", std::nullopt},
      {R"({"a":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Json> value = parse_json_text(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text.substr(0, 40);
    if (value) {
      EXPECT_EQ(dump_compact(*value), *c.value);
    }
  }
}

TEST(ModelProviderHosts, PrefixOfTheLowerCasedName) {
  struct Case {
    std::string model;
    std::vector<std::string> hosts;
  } cases[] = {
      {"claude-sonnet-4-5", {"api.anthropic.com"}},
      {"anthropic/claude-opus-4", {"api.anthropic.com"}},
      {"Claude-3", {"api.anthropic.com"}},
      {"gpt-4o", {"api.openai.com"}},
      {"GPT-4.1", {"api.openai.com"}},
      {"o1-mini", {"api.openai.com"}},
      {"o3", {"api.openai.com"}},
      {"OpenAI/gpt-5", {"api.openai.com"}},
      {"gemini-2.5-pro", {"generativelanguage.googleapis.com"}},
      {"gemini/gemini-2.0-flash", {"generativelanguage.googleapis.com"}},
      {"o4-mini", {}},
      {"claude", {}},
      {"deepseek/deepseek-chat", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_provider_hosts(c.model), c.hosts) << c.model;
}

}  // namespace
}  // namespace retort

namespace retort {
namespace {

// The agent's output as the output pump delivers it: each line with its own
// line end ("\n" or "\r\n") replaced by a single "\n".
std::vector<std::string> pump_lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    size_t next = end == std::string::npos ? output.size() : end + 1;
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < output.size()) line.pop_back();
    lines.push_back(line + "\n");
    start = next;
  }
  return lines;
}

std::vector<std::string> run_session(const std::string& adapter_name, const std::vector<std::string>& lines) {
  Adapter adapter = select_adapter(adapter_name);
  std::vector<std::string> events =
      testing::feed_lines(lines, [&](std::string_view line) { return parse_agent_line(adapter, line); });
  if (auto* aider = std::get_if<AiderAdapter>(&adapter)) {
    for (const auto& text : event_texts(aider_finish(*aider))) events.push_back(text);
  }
  return events;
}

TEST(AgentSessions, RecordedSessionsEndToEnd) {
  for (std::string agent : {"claude-code", "codex", "pi", "aider"}) {
    SCOPED_TRACE(agent);
    auto dir = testing::support_dir() / "sessions";
    std::vector<std::string> lines = pump_lines(testing::read_file(dir / (agent + ".out")));
    std::vector<std::string> expected = pump_lines(testing::read_file(dir / (agent + ".events")));
    for (auto& e : expected) e.pop_back();
    std::vector<std::string> actual = run_session(agent, lines);
    EXPECT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
      EXPECT_EQ(i < actual.size() ? actual[i] : "<none>", i < expected.size() ? expected[i] : "<none>")
          << "event " << i;
    }
  }
}

const char* const kAdapterNames[] = {"claude-code", "aider", "codex", "pi", "plain"};

// Every event an adapter can yield must survive the transcript writer: a JSON
// object payload whose compact text is valid UTF-8 and reads back unchanged.
void expect_writable(const std::vector<AgentEvent>& events, const std::string& line) {
  for (const AgentEvent& event : events) {
    ASSERT_FALSE(event.type.empty()) << line;
    ASSERT_TRUE(event.payload.is_object()) << line;
    std::string text = dump_compact(event.payload);
    ASSERT_TRUE(is_valid_utf8(text)) << line;
    ASSERT_EQ(Json::parse(text), event.payload) << line;
  }
}

std::vector<std::string> seed_lines() {
  std::vector<std::string> seeds;
  for (std::string agent : {"claude-code", "codex", "pi", "aider"}) {
    for (auto& line : pump_lines(testing::read_file(testing::support_dir() / "sessions" / (agent + ".out")))) {
      seeds.push_back(line);
    }
  }
  return seeds;
}

TEST(AdapterFuzz, RandomAndTruncatedLinesAlwaysBecomeWritableEvents) {
  const std::vector<std::string> seeds = seed_lines();
  const uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed() + 20261212u;
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "rng seed " << seed);
  const std::string alphabet = "{}[]\",:\\ 0123456789.-+eEtruefalsnl\t\r\x01\x7F\xC2\xA0\xE2\x80\xA8\xF0\x9F\xFF";
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  std::vector<Adapter> adapters;
  for (const char* name : kAdapterNames) adapters.push_back(select_adapter(name));
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[pick(seeds.size())];
    line.pop_back();
    switch (pick(5)) {
      case 0:  // truncated
        line.resize(pick(line.size() + 1));
        break;
      case 1:  // bytes overwritten with arbitrary values
        for (size_t n = 1 + pick(4); n > 0 && !line.empty(); --n) line[pick(line.size())] = static_cast<char>(pick(256));
        break;
      case 2:  // JSON-ish noise inserted
        for (size_t n = 1 + pick(6); n > 0; --n) line.insert(pick(line.size() + 1), 1, alphabet[pick(alphabet.size())]);
        break;
      case 3: {  // a value replaced by an extreme one
        const std::string extremes[] = {"1e999", "-1e400", "18446744073709551616", "-0", "1.5e308",
                                        std::string(600, '[') + std::string(600, ']'), "\"\\ud800\"", "{}", "[]",
                                        "null"};
        size_t colon = line.find(':', pick(line.size() + 1));
        if (colon != std::string::npos) line.insert(colon + 1, extremes[pick(std::size(extremes))]);
        break;
      }
      default:  // random bytes
        line.assign(pick(200), '\0');
        for (char& c : line) c = static_cast<char>(pick(256));
        break;
    }
    line += "\n";
    for (Adapter& adapter : adapters) {
      ASSERT_NO_FATAL_FAILURE(expect_writable(parse_agent_line(adapter, line), line));
    }
    parse_control_op(line);
  }
  for (Adapter& adapter : adapters) {
    if (auto* aider = std::get_if<AiderAdapter>(&adapter)) expect_writable(aider_finish(*aider), "<finish>");
  }
}

TEST(AdapterFuzz, TruncatedJsonLinesAreKeptAsOutput) {
  for (const std::string& seed : seed_lines()) {
    if (seed.front() != '{') continue;
    for (size_t cut = 1; cut + 1 < seed.size(); cut += 7) {
      const std::string line = seed.substr(0, cut) + "\n";
      const std::vector<std::string> expected = {
          "output " + dump_compact(Json{{"stream", "stdout"}, {"text", line}})};
      for (const char* name : {"claude-code", "codex", "pi"}) {
        Adapter adapter = select_adapter(name);
        ASSERT_EQ(event_texts(parse_agent_line(adapter, line)), expected) << name << ": " << line;
      }
    }
  }
}

TEST(AdapterFuzz, ExtremeLinesNeverLoseOutput) {
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']') + "\n";
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    s += "1" + std::string(100000, '}') + "\n";
    return s;
  }();
  const std::string long_text = "x" + std::string(8 << 20, 'y') + "\n";
  const std::string bad_utf8 = "{\"type\":\"assistant\",\"message\":\"\xC3\x28\"}\n";
  for (const std::string* line : {&deep, &deep_object, &long_text, &bad_utf8}) {
    for (const char* name : kAdapterNames) {
      Adapter adapter = select_adapter(name);
      std::vector<AgentEvent> events = parse_agent_line(adapter, *line);
      ASSERT_EQ(events.size(), 1u) << name;
      EXPECT_EQ(events[0].type, "output") << name;
      EXPECT_EQ(events[0].payload["stream"], "stdout") << name;
      std::string expected = utf8_lossy(*line);
      if (std::string_view(name) == "aider") expected.pop_back();
      EXPECT_EQ(events[0].payload["text"], expected) << name;
    }
  }
  // Nesting within the reader's limit is read, and a tool input that deep is
  // written whole.
  std::string input = std::string(kMaxJsonDepth - 5, '[') + std::string(kMaxJsonDepth - 5, ']');
  Adapter claude = select_adapter("claude-code");
  auto events = parse_agent_line(claude, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"n","input":)" +
                                             input + "}]}}\n");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(dump_compact(events[1].payload["input"]), input);
}

}  // namespace
}  // namespace retort
