#include "adapter.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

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
