/*
 * Tests the pi adapter by feeding lines of pi's JSON-lines output to pi_parse_line and comparing
 * the events it yields against tables of expected strings, each written as an event type followed
 * by its JSON fields. Every case gets a fresh PiAdapter, so what a case probes is the state
 * carried across its own lines: the turn counter, whether a message's text or error was already
 * emitted, and whether any turn reported usage before agent_end. The tables cover lines that yield
 * nothing or raw output, turns and usage, assistant text and API errors, and tool executions. A
 * last table checks pi_egress_hosts, which derives the allowed hosts from the --model and
 * --provider arguments.
 */
#include "agent/pi_adapter.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace retort {
namespace {

// Builds its own PiAdapter on each call, so no state leaks between rows; feed_lines hands each
// line to the lambda in order, and the returned strings are what the tables compare.
std::vector<std::string> run_pi(const std::vector<std::string>& lines) {
  PiAdapter state;
  return testing::feed_lines(lines, [&](std::string_view line) { return pi_parse_line(state, line); });
}

// One table row: a label printed on failure, the raw lines with their line feeds, and the events
// they must yield in order; an empty events list means the lines must yield nothing at all.
struct PiCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

// Blank lines, lines of quiet types, objects without a type and JSON arrays give no event.
// Non-JSON text and the housekeeping types (queue_update, compaction_*, auto_retry_*) come back as
// stdout output. Non-JSON text keeps its line feed, while housekeeping lines lose the surrounding
// spaces and the trailing \r\n but keep their JSON byte for byte, key order included (followUp
// stays b, a).
TEST(PiParseLine, LinesWithoutEvents) {
  const PiCase cases[] = {
      {"empty", {"\n", "\xE3\x80\x80\t\n"}, {}},
      {"not json", {"Warning: no API key\n"}, {R"(output {"stream":"stdout","text":"Warning: no API key\n"})"}},
      {"quiet types",
       {R"({"type":"session","id":"s"})" "\n", R"({"type":"agent_start"})" "\n", R"({"type":"message_start"})" "\n",
        R"({"type":"message_update"})" "\n", R"({"type":"message_end"})" "\n", R"({"type":"whatever"})" "\n"},
       {}},
      {"no type, array", {R"({"toolCallId":"x"})" "\n", R"([{"type":"turn_start"}])" "\n"}, {}},
      {"housekeeping, trimmed",
       {"   {\"type\":\"queue_update\",\"steering\":[],\"followUp\":[\"b\",\"a\"]}  \r\n",
        R"({"type":"compaction_start","reason":"threshold"})" "\n", R"({"type":"compaction_end"})" "\n",
        R"({"type":"auto_retry_start","attempt":1})" "\n", R"({"type":"auto_retry_end","success":true})" "\n"},
       {R"(output {"stream":"stdout","text":"{\"type\":\"queue_update\",\"steering\":[],\"followUp\":[\"b\",\"a\"]}"})",
        R"(output {"stream":"stdout","text":"{\"type\":\"compaction_start\",\"reason\":\"threshold\"}"})",
        R"(output {"stream":"stdout","text":"{\"type\":\"compaction_end\"}"})",
        R"(output {"stream":"stdout","text":"{\"type\":\"auto_retry_start\",\"attempt\":1}"})",
        R"(output {"stream":"stdout","text":"{\"type\":\"auto_retry_end\",\"success\":true}"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_pi(c.lines), c.events) << c.name;
}

// A turn_end before any turn_start reports turn_id 0, and each turn_start raises the counter by
// one. A turn_end that carries usage is followed by a model_usage event, and agent_end adds an
// all-zero usage with cost 0.0 only while no turn has reported usage.
TEST(PiParseLine, TurnsUsageAndTotals) {
  // cacheRead and cacheWrite become cache_read_tokens 7 and cache_write_tokens 3, and cost_usd
  // takes cost.total (0.25), not cost.input (0.1).
  const std::string usage_100 =
      R"({"type":"turn_end","message":{"role":"assistant","model":"claude-sonnet-4-5","stopReason":"toolUse","usage":)"
      R"({"input":100,"output":20,"cacheRead":7,"cacheWrite":3,"cost":{"input":0.1,"total":0.25}}}})" "\n";
  // Has no cache counts and no stopReason: its model_usage fills both caches with 0, its turn_end
  // has no stop_reason, and the integer total 1 prints as 1.0. Because no turn_start comes between
  // the two usage lines, this turn_end still reports turn_id 1.
  const std::string usage_50 =
      R"({"type":"turn_end","message":{"model":"gpt-5","usage":{"input":50,"output":5,"cost":{"total":1}}}})" "\n";
  // In the row for absent, null or total-less usage, a stopReason of 5 is dropped, and a usage key
  // that is null still counts as reported: it yields an all-zero model_usage without cost_usd, so
  // the later agent_end adds nothing. A float input of 1.0 and an output of -4 both come out 0,
  // and a string total drops cost_usd. In the largest-counts row, the maximum 64-bit input is kept
  // exactly.
  const PiCase cases[] = {
      {"turn numbers",
       {R"({"type":"turn_end"})" "\n", R"({"type":"turn_start"})" "\n", R"({"type":"turn_end"})" "\n",
        R"({"type":"turn_start"})" "\n"},
       {R"(turn_end {"turn_id":0})", R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})",
        R"(turn_start {"turn_id":2})"}},
      {"agent end before any usage", {R"({"type":"agent_end","messages":[]})" "\n"},
       {R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":0,"output_tokens":0})"}},
      {"usage per turn, not again at the end",
       {R"({"type":"turn_start"})" "\n", usage_100, usage_50, R"({"type":"agent_end"})" "\n"},
       {R"(turn_start {"turn_id":1})",
        R"(turn_end {"model":"claude-sonnet-4-5","stop_reason":"toolUse","turn_id":1})",
        R"(model_usage {"cache_read_tokens":7,"cache_write_tokens":3,"cost_usd":0.25,"input_tokens":100,"model":"claude-sonnet-4-5","output_tokens":20})",
        R"(turn_end {"model":"gpt-5","turn_id":1})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":1.0,"input_tokens":50,"model":"gpt-5","output_tokens":5})"}},
      {"usage absent, null, or cost without total",
       {R"({"type":"turn_end","message":{"model":"m1","stopReason":5}})" "\n",
        R"({"type":"turn_end","message":{"usage":null}})" "\n",
        R"({"type":"turn_end","message":{"usage":{"input":1.0,"output":-4,"cost":{"total":"0.5"}}}})" "\n",
        R"({"type":"agent_end"})" "\n"},
       {R"(turn_end {"model":"m1","turn_id":0})", R"(turn_end {"turn_id":0})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":0,"output_tokens":0})",
        R"(turn_end {"turn_id":0})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":0,"output_tokens":0})"}},
      {"the end's zero usage only while no turn reported usage",
       {R"({"type":"turn_end","message":{"model":"m1"}})" "\n", R"({"type":"agent_end"})" "\n", usage_50,
        R"({"type":"agent_end"})" "\n", R"({"type":"agent_end"})" "\n"},
       {R"(turn_end {"model":"m1","turn_id":0})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":0,"output_tokens":0})",
        R"(turn_end {"model":"gpt-5","turn_id":0})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":1.0,"input_tokens":50,"model":"gpt-5","output_tokens":5})"}},
      {"largest counts kept",
       {R"({"type":"turn_end","message":{"usage":{"input":18446744073709551615,"cost":{"total":1.7e308}}}})" "\n"},
       {R"(turn_end {"turn_id":0})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":1.7e+308,"input_tokens":18446744073709551615,"output_tokens":0})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_pi(c.lines), c.events) << c.name;
}

// Assistant text parts go out as agent-stream output; message_start and message_update yield
// nothing. message_end emits the text, and the turn_end of the same turn does not repeat it.
// Without a message_end, each turn_end emits it, even a repeated one. A turn_start in between lets
// turn_end emit the text again. User, toolResult and roleless messages, and string content, give
// no output.
TEST(PiParseLine, AssistantTextOncePerMessage) {
  // Only the two non-empty text parts are expected as output. The tool call, the empty text, the
  // thinking part and the untyped part around them add nothing, and the Plan text keeps its line
  // feeds.
  const std::string said =
      R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"toolCall","id":"c1","name":"read"},)"
      R"({"type":"text","text":""},{"type":"thinking","thinking":"hm"},{"text":"untyped"},{"type":"text","text":"\n## Plan\n"}]})";
  const std::string done = R"({"role":"assistant","content":[{"type":"text","text":"Done."}],"stopReason":"stop"})";
  // Combines an empty content array, all-zero usage and an errorMessage. The error goes to stderr
  // once, the integer total 0 gives cost_usd 0.0, and the turn's model_usage still follows its
  // turn_end.
  const std::string refused =
      R"({"role":"assistant","content":[],"model":"m","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,)"
      R"("cost":{"total":0}},"stopReason":"error","errorMessage":"400 refused"})";
  // In the last row, error output follows any text of the same message and precedes its turn_end.
  // A roleless message with an errorMessage yields a single "aborted" output across its
  // message_end and turn_end, and a non-string errorMessage yields none.
  const PiCase cases[] = {
      {"from message_end, not again from turn_end",
       {R"({"type":"turn_start"})" "\n", R"({"type":"message_start","message":)" + said + "}\n",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Let"}})" "\n",
        R"({"type":"message_end","message":)" + said + "}\n", R"({"type":"turn_end","message":)" + said + "}\n"},
       {R"(turn_start {"turn_id":1})", R"(output {"stream":"agent","text":"Let me look."})",
        R"(output {"stream":"agent","text":"\n## Plan\n"})", R"(turn_end {"turn_id":1})"}},
      {"from turn_end when no message_end came",
       {R"({"type":"turn_start"})" "\n", R"({"type":"turn_end","message":)" + done + "}\n", R"({"type":"turn_start"})" "\n",
        R"({"type":"turn_end","message":)" + done + "}\n", R"({"type":"turn_end","message":)" + done + "}\n"},
       {R"(turn_start {"turn_id":1})", R"(output {"stream":"agent","text":"Done."})",
        R"(turn_end {"stop_reason":"stop","turn_id":1})", R"(turn_start {"turn_id":2})",
        R"(output {"stream":"agent","text":"Done."})", R"(turn_end {"stop_reason":"stop","turn_id":2})",
        R"(output {"stream":"agent","text":"Done."})", R"(turn_end {"stop_reason":"stop","turn_id":2})"}},
      {"each message_end is its own message",
       {R"({"type":"message_end","message":)" + done + "}\n", R"({"type":"message_end","message":)" + done + "}\n",
        R"({"type":"turn_start"})" "\n", R"({"type":"turn_end","message":)" + done + "}\n"},
       {R"(output {"stream":"agent","text":"Done."})", R"(output {"stream":"agent","text":"Done."})",
        R"(turn_start {"turn_id":1})", R"(output {"stream":"agent","text":"Done."})",
        R"(turn_end {"stop_reason":"stop","turn_id":1})"}},
      {"messages of other roles",
       {R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"fix it"}]}})" "\n",
        R"({"type":"message_end","message":{"role":"toolResult","content":[{"type":"text","text":"ok"}]}})" "\n",
        R"({"type":"message_end","message":{"content":[{"type":"text","text":"no role"}]}})" "\n",
        R"({"type":"turn_end","message":{"role":"user","content":[{"type":"text","text":"x"}]}})" "\n",
        R"({"type":"turn_end","message":{"role":"assistant","content":"plain"}})" "\n"},
       {R"(turn_end {"turn_id":0})", R"(turn_end {"turn_id":0})"}},
      // pi ends with status 0 when the model API refuses: the message is all
      // that tells of it.
      {"API error from message_end, not again from turn_end",
       {R"({"type":"turn_start"})" "\n", R"({"type":"message_end","message":)" + refused + "}\n",
        R"({"type":"turn_end","message":)" + refused + "}\n"},
       {R"(turn_start {"turn_id":1})", R"(output {"stream":"stderr","text":"400 refused"})",
        R"(turn_end {"model":"m","stop_reason":"error","turn_id":1})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":0,"model":"m","output_tokens":0})"}},
      {"API error from turn_end alone, after any text; of a message without role",
       {R"({"type":"turn_end","message":{"role":"assistant","content":[{"type":"text","text":"Part"}],"errorMessage":"terminated"}})" "\n",
        R"({"type":"message_end","message":{"errorMessage":"aborted"}})" "\n", R"({"type":"turn_end","message":{"errorMessage":"aborted"}})" "\n",
        R"({"type":"turn_end","message":{"role":"assistant","errorMessage":7}})" "\n"},
       {R"(output {"stream":"agent","text":"Part"})", R"(output {"stream":"stderr","text":"terminated"})",
        R"(turn_end {"turn_id":0})", R"(output {"stream":"stderr","text":"aborted"})", R"(turn_end {"turn_id":0})",
        R"(turn_end {"turn_id":0})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_pi(c.lines), c.events) << c.name;
}

// tool_call needs a string toolCallId and a toolName. Missing args give input null, and object
// args come out with sorted keys. tool_result needs a string toolCallId. A string result passes
// through with escapes turned into UTF-8, and a non-boolean isError counts as false. A result
// whose content is all text parts joins them with a line feed ("a\n" and "b" give "a\n\nb") and
// ignores details. An empty content array gives "". Any other shape, including a non-text part, a
// non-string text or null, is dumped as compact JSON with sorted keys.
TEST(PiParseLine, ToolExecutions) {
  const PiCase cases[] = {
      {"start and end",
       {R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":{"timeout":5,"command":"ls"}})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"c1","toolName":"bash","result":"a\nb\n","isError":false})" "\n"},
       {R"(tool_call {"input":{"command":"ls","timeout":5},"name":"bash","tool_call_id":"c1"})",
        R"(tool_result {"content":"a\nb\n","is_error":false,"tool_call_id":"c1"})"}},
      {"start without args or name",
       {R"({"type":"tool_execution_start","toolCallId":"c2","toolName":"read"})" "\n",
        R"({"type":"tool_execution_start","toolCallId":"c3"})" "\n",
        R"({"type":"tool_execution_start","toolCallId":4,"toolName":"read"})" "\n"},
       {R"(tool_call {"input":null,"name":"read","tool_call_id":"c2"})"}},
      {"result shapes",
       {R"({"type":"tool_execution_end","toolCallId":"o","result":{"z":[1,{"b":2,"a":1}],"content":"x"},"isError":true})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"n","result":null})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"m","isError":"true"})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"u","result":"caf\u00e9 \ud83d\ude00"})" "\n",
        R"({"type":"tool_execution_end","result":"orphan"})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"t","result":{"content":[{"type":"text","text":"a\n"},{"type":"text","text":"b"}],"details":{"x":1}}})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"e","result":{"content":[]}})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"i","result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"AA=="}]}})" "\n",
        R"({"type":"tool_execution_end","toolCallId":"s","result":{"content":[{"type":"text","text":5}]}})" "\n"},
       {R"(tool_result {"content":"{\"content\":\"x\",\"z\":[1,{\"a\":1,\"b\":2}]}","is_error":true,"tool_call_id":"o"})",
        R"(tool_result {"content":"null","is_error":false,"tool_call_id":"n"})",
        R"(tool_result {"content":"","is_error":false,"tool_call_id":"m"})",
        "tool_result {\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"is_error\":false,\"tool_call_id\":\"u\"}",
        R"(tool_result {"content":"a\n\nb","is_error":false,"tool_call_id":"t"})",
        R"(tool_result {"content":"","is_error":false,"tool_call_id":"e"})",
        R"(tool_result {"content":"{\"content\":[{\"text\":\"a\",\"type\":\"text\"},{\"data\":\"AA==\",\"type\":\"image\"}]}","is_error":false,"tool_call_id":"i"})",
        R"(tool_result {"content":"{\"content\":[{\"text\":5,\"type\":\"text\"}]}","is_error":false,"tool_call_id":"s"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_pi(c.lines), c.events) << c.name;
}

// A provider prefix before the slash in --model is matched without regard to case and wins over
// --provider. A model without a slash falls back to --provider. openai-codex and
// azure-openai-responses map to openai's host, and google-vertex maps to google's. An empty or
// unknown prefix, an option without a value, the --opt=value form and a repeated --model all yield
// no host. The first argument is scanned like any other.
TEST(PiEgressHosts, ProviderFromModelOrProviderOption) {
  // Shadows the file's PiCase within this test: each row pairs an argument vector with the hosts
  // expected, in order.
  struct PiCase {
    std::vector<std::string> args;
    std::vector<std::string> hosts;
  } cases[] = {
      {{"pi", "--model", "OpenAI/gpt-5"}, {"api.openai.com"}},
      {{"pi", "--model", "openai-codex/gpt-5-codex"}, {"api.openai.com"}},
      {{"pi", "--provider", "azure-openai-responses"}, {"api.openai.com"}},
      {{"pi", "--model", "gemini-2.5-pro", "--provider", "google"}, {"generativelanguage.googleapis.com"}},
      {{"pi", "--provider", "Google-Vertex"}, {"generativelanguage.googleapis.com"}},
      {{"pi", "--provider", "openai", "--model", "anthropic/claude-sonnet-4-5"}, {"api.anthropic.com"}},
      {{"pi", "--model", "/gpt-5", "--provider", "openai"}, {}},
      {{"pi", "--model", "openrouter/x"}, {}},
      {{"pi", "--provider"}, {}},
      {{"pi", "--model"}, {}},
      {{"pi", "--model=openai/gpt-5"}, {}},
      {{"pi", "--provider=openai"}, {}},
      {{"--provider", "anthropic"}, {"api.anthropic.com"}},
      {{"pi", "-p", "hello", "--model", "x", "--model", "openai/y"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The rows have no name, so a failure is labelled by printing its argument vector.
    EXPECT_EQ(pi_egress_hosts(c.args), c.hosts) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace retort
