/*
 * Checks that claude_parse_line turns stream-JSON lines into events, rendered as "kind json" text
 * with object keys in sorted order. Each case feeds its lines in order through one
 * ClaudeCodeAdapter. Its state carries the turn counter, the last message id and the last model
 * from line to line, so cases that depend on order have several lines. Blank lines give nothing,
 * and lines that are not a single JSON value are echoed to stdout. Assistant lines become turns,
 * user lines give tool results, and result lines give errors and usage.
 */
#include "agent/claude_code_adapter.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace retort {
namespace {

using testing::feed_lines;

// A fresh adapter for each call, so turn ids in every case start at 1. feed_lines runs each line
// through the lambda and returns the events as the text strings compared below.
std::vector<std::string> run_claude(const std::vector<std::string>& lines) {
  ClaudeCodeAdapter state;
  return feed_lines(lines, [&](std::string_view line) { return claude_parse_line(state, line); });
}

// One table row. name appears only in the failure message. events are the expected event texts in
// order, and an empty list means the lines must produce nothing at all.
struct ClaudeCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

// EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
void check(const ClaudeCase& c) {
  EXPECT_EQ(run_claude(c.lines), c.events) << c.name;
}

// Whitespace-only lines produce nothing. A line that fails to parse as exactly one JSON value is
// echoed unchanged as a stdout output, with its blanks and line end kept and invalid bytes
// replaced. Such lines include text, a second value after the first, and a number too large for a
// double. Valid JSON whose "type" is not a string naming a known kind, or which is not an object
// at all, is silently dropped.
TEST(ClaudeParseLine, LinesThatAreNotUsable) {
  const ClaudeCase cases[] = {
      {"empty", {"\n"}, {}},
      {"blanks", {" \t\r\n"}, {}},
      {"unicode blanks", {"\xE2\x80\x83\xC2\xA0\n"}, {}},
      {"not json", {"Loading...\n"}, {R"(output {"stream":"stdout","text":"Loading...\n"})"}},
      {"not json keeps blanks", {"  {oops \r\n"}, {R"(output {"stream":"stdout","text":"  {oops \r\n"})"}},
      {"two values", {R"({"type":"user"} {})" "\n"},
       {R"(output {"stream":"stdout","text":"{\"type\":\"user\"} {}\n"})"}},
      {"invalid utf-8", {"caf\xE9\n"}, {"output {\"stream\":\"stdout\",\"text\":\"caf\xEF\xBF\xBD\\n\"}"}},
      {"number too large for a float", {R"({"type":"result","usage":{"input_tokens":1e999}})" "\n"},
       {R"(output {"stream":"stdout","text":"{\"type\":\"result\",\"usage\":{\"input_tokens\":1e999}}\n"})"}},
      {"other type", {R"({"type":"system","subtype":"init","model":"m"})" "\n"}, {}},
      {"no type", {R"({"message":{"content":[]}})" "\n"}, {}},
      {"type not text", {R"({"type":["assistant"]})" "\n"}, {}},
      {"array", {R"(["assistant"])" "\n"}, {}},
      {"string", {R"("assistant")" "\n"}, {}},
  };
  for (const auto& c : cases) check(c);
}

// Each assistant line is one turn. It emits turn_start, then its text blocks as agent output, then
// its tool_use blocks as tool_call events, then turn_end. turn_end names the model and stop_reason
// only when the line gives them as strings. A missing or non-object message, or content that is
// not an array, still gives an empty turn. Tool blocks need a string id and a string name; a
// missing input becomes null. Text blocks need string text, empty text is dropped, and thinking
// blocks are skipped. In the last row, the first line's model is remembered for the result's
// model_usage. The second line's numeric model is neither reported nor allowed to replace it.
TEST(ClaudeParseLine, AssistantLinesAreWholeTurns) {
  const ClaudeCase cases[] = {
      {"text and tool use",
       {R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","stop_reason":"tool_use","content":[)"
        R"({"type":"text","text":"Let me look."},)"
        R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{"z":1,"command":"ls","a":{"y":2,"b":3}}}]}})" "\n"},
       {R"(turn_start {"turn_id":1})",
        R"(output {"stream":"agent","text":"Let me look."})",
        R"(tool_call {"input":{"a":{"b":3,"y":2},"command":"ls","z":1},"name":"Bash","tool_call_id":"toolu_1"})",
        R"(turn_end {"model":"claude-sonnet-4-5","stop_reason":"tool_use","turn_id":1})"}},
      {"turn ids count assistant lines only",
       {R"({"type":"assistant","message":{}})" "\n", R"({"type":"user","message":{"content":[]}})" "\n",
        R"({"type":"result","is_error":false})" "\n", R"({"type":"assistant","message":{}})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})", R"(turn_start {"turn_id":2})",
        R"(turn_end {"turn_id":2})"}},
      {"no message", {R"({"type":"assistant"})" "\n"}, {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})"}},
      {"message not an object", {R"({"type":"assistant","message":"hi"})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})"}},
      {"text kept unchanged, empty text dropped",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"text","text":"  indented\n"}]}})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(output {"stream":"agent","text":"  indented\n"})", R"(turn_end {"turn_id":1})"}},
      {"unusable content elements",
       {R"({"type":"assistant","message":{"content":[)"
        R"({"type":"tool_use","id":7,"name":"Bash"},{"type":"tool_use","id":"t","name":null},)"
        R"({"text":"no type"},{"type":"thinking","thinking":"hm"},{"type":"text","text":5},3,null,)"
        R"({"type":"tool_use","id":"t2","name":"Read"}]}})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(tool_call {"input":null,"name":"Read","tool_call_id":"t2"})",
        R"(turn_end {"turn_id":1})"}},
      {"content not an array", {R"({"type":"assistant","message":{"content":{"type":"text","text":"x"}}})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})"}},
      {"model of the line only, kept for usage",
       {R"({"type":"assistant","message":{"model":"claude-opus-4","content":[]}})" "\n",
        R"({"type":"assistant","message":{"model":42}})" "\n",
        R"({"type":"result","usage":{"input_tokens":3,"output_tokens":4}})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"model":"claude-opus-4","turn_id":1})",
        R"(turn_start {"turn_id":2})", R"(turn_end {"turn_id":2})",
        R"(model_usage {"input_tokens":3,"model":"claude-opus-4","output_tokens":4})"}},
  };
  for (const auto& c : cases) check(c);
}

// Consecutive assistant lines with the same string message id reuse the current turn id, yet each
// line still emits its own start and end pair. For example, m1, m1, m1, m2 gives turns 1, 1, 1, 2.
// A line without a model gives a turn_end without one, even inside the same message. User and
// system lines in between do not break the run. Only the latest id continues: m1, m2, m1 gives 1,
// 2, 3. A missing or numeric id always opens a new turn, so the repeated id 7 gives 4 and then 5.
TEST(ClaudeParseLine, OneApiMessageIsOneTurn) {
  // Claude Code prints each content block of a message as its own line.
  auto line = [](const std::string& message) { return R"({"type":"assistant","message":)" + message + "}\n"; };
  const ClaudeCase cases[] = {
      {"blocks of one message keep the turn",
       {line(R"({"id":"m1","model":"claude-sonnet-4-6","content":[{"type":"thinking","thinking":"hm"}],"stop_reason":null})"),
        line(R"({"id":"m1","model":"claude-sonnet-4-6","content":[{"type":"text","text":"Reading."}]})"),
        line(R"({"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]})"),
        line(R"({"id":"m2","content":[{"type":"text","text":"Done."}]})")},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"model":"claude-sonnet-4-6","turn_id":1})",
        R"(turn_start {"turn_id":1})", R"(output {"stream":"agent","text":"Reading."})",
        R"(turn_end {"model":"claude-sonnet-4-6","turn_id":1})", R"(turn_start {"turn_id":1})",
        R"(tool_call {"input":{},"name":"Read","tool_call_id":"t1"})", R"(turn_end {"turn_id":1})",
        R"(turn_start {"turn_id":2})", R"(output {"stream":"agent","text":"Done."})", R"(turn_end {"turn_id":2})"}},
      {"tool results between blocks keep the turn",
       {line(R"({"id":"m1"})"), R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})" "\n",
        R"({"type":"system","subtype":"status"})" "\n", line(R"({"id":"m1"})")},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})",
        R"(tool_result {"content":"","is_error":false,"tool_call_id":"t1"})", R"(turn_start {"turn_id":1})",
        R"(turn_end {"turn_id":1})"}},
      {"only the latest message continues",
       {line(R"({"id":"m1"})"), line(R"({"id":"m2"})"), line(R"({"id":"m1"})")},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})", R"(turn_start {"turn_id":2})",
        R"(turn_end {"turn_id":2})", R"(turn_start {"turn_id":3})", R"(turn_end {"turn_id":3})"}},
      {"lines without a text id are turns of their own",
       {line(R"({"id":"m1"})"), line("{}"), line(R"({"id":"m1"})"), line(R"({"id":7})"), line(R"({"id":7})"),
        R"({"type":"assistant"})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})", R"(turn_start {"turn_id":2})",
        R"(turn_end {"turn_id":2})", R"(turn_start {"turn_id":3})", R"(turn_end {"turn_id":3})",
        R"(turn_start {"turn_id":4})", R"(turn_end {"turn_id":4})", R"(turn_start {"turn_id":5})",
        R"(turn_end {"turn_id":5})", R"(turn_start {"turn_id":6})", R"(turn_end {"turn_id":6})"}},
  };
  for (const auto& c : cases) check(c);
}

// Claude Code reports a refused model API request as an assistant message of
// its own ("<synthetic>" model): the error, not a turn of the model.
TEST(ClaudeParseLine, ApiErrorMessagesAreNoTurns) {
  // A normal turn, so the model used by the later usage event comes from this line.
  const std::string answered = R"({"type":"assistant","message":{"id":"m1","model":"claude-sonnet-4-6","content":[]}})" "\n";
  // A failed result with usage. Its result text is itself echoed to stderr, after any error
  // message line.
  const std::string usage = R"({"type":"result","is_error":true,"result":"API Error: 400 x","usage":{"input_tokens":5}})" "\n";
  // A line counts as an error message when is_api_error_message is boolean true, or when the model
  // is "<synthetic>". Such a line emits only its non-empty text blocks as stderr output. It opens
  // no turn, emits no tool_call and does not advance the counter, so the next line is turn 2. It
  // also leaves the remembered model alone: the usage still names the first line's model. In the
  // second row no real turn ever happens, so model_usage has no model, and an error line without
  // content prints nothing.
  const ClaudeCase cases[] = {
      {"marked, between a turn and the result",
       {answered,
        R"({"type":"assistant","message":{"id":"e1","model":"<synthetic>","content":[{"type":"text","text":"API Error: 400 x"},)"
        R"({"type":"text","text":""},{"type":"tool_use","id":"t","name":"Bash"}]},"is_api_error_message":true,"api_error_status":400})" "\n",
        R"({"type":"assistant","message":{"id":"m2","content":[]}})" "\n", usage},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"model":"claude-sonnet-4-6","turn_id":1})",
        R"(output {"stream":"stderr","text":"API Error: 400 x"})", R"(turn_start {"turn_id":2})", R"(turn_end {"turn_id":2})",
        R"(output {"stream":"stderr","text":"API Error: 400 x"})",
        R"(model_usage {"input_tokens":5,"model":"claude-sonnet-4-6","output_tokens":0})"}},
      {"marked only, or synthetic model only",
       {R"({"type":"assistant","message":{"model":"claude-opus-4","content":[{"type":"text","text":"Overloaded"}]},"is_api_error_message":true})" "\n",
        R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"Prompt is too long"}]}})" "\n",
        R"({"type":"assistant","message":{"model":"<synthetic>"},"is_api_error_message":true})" "\n", usage},
       {R"(output {"stream":"stderr","text":"Overloaded"})", R"(output {"stream":"stderr","text":"Prompt is too long"})",
        R"(output {"stream":"stderr","text":"API Error: 400 x"})", R"(model_usage {"input_tokens":5,"output_tokens":0})"}},
      {"a mark that is no boolean is no error",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]},"is_api_error_message":"true"})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(output {"stream":"agent","text":"hi"})", R"(turn_end {"turn_id":1})"}},
  };
  for (const auto& c : cases) check(c);
}

// Only elements with type "tool_result" and a string tool_use_id become tool_result events. String
// content is used as is. Array content joins, with no separator, the string "text" of object
// elements whatever their type, and skips bare strings and non-string text. Any other content
// gives "". is_error is true only for a boolean true. A prompt given as plain string content
// yields nothing.
TEST(ClaudeParseLine, UserLinesCarryToolResults) {
  const ClaudeCase cases[] = {
      {"text content and error flag",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok\n","is_error":true}]}})" "\n"},
       {R"(tool_result {"content":"ok\n","is_error":true,"tool_call_id":"t1"})"}},
      {"array content joins text blocks",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":"yes","content":[)"
        R"({"type":"text","text":"a"},{"type":"image","source":{}},{"text":"b"},{"text":1},"c"]}]}})" "\n"},
       {R"(tool_result {"content":"ab","is_error":false,"tool_call_id":"t1"})"}},
      {"content null, absent or a number",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":null},)"
        R"({"type":"tool_result","tool_use_id":"b"},{"type":"tool_result","tool_use_id":"c","content":12}]}})" "\n"},
       {R"(tool_result {"content":"","is_error":false,"tool_call_id":"a"})",
        R"(tool_result {"content":"","is_error":false,"tool_call_id":"b"})",
        R"(tool_result {"content":"","is_error":false,"tool_call_id":"c"})"}},
      {"other elements skipped",
       {R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_result","tool_use_id":1},)"
        R"({"tool_use_id":"x"},{"type":"tool_result","tool_use_id":"y"}]}})" "\n"},
       {R"(tool_result {"content":"","is_error":false,"tool_call_id":"y"})"}},
      {"plain prompt text", {R"({"type":"user","message":{"content":"fix the bug"}})" "\n"}, {}},
      {"no message", {R"({"type":"user"})" "\n"}, {}},
  };
  for (const auto& c : cases) check(c);
}

// A result line emits stderr output only when is_error is boolean true. The text comes from a
// string "result"; failing that, from the non-empty joined string elements of "errors", separated
// by line feeds; failing that, "unknown error". model_usage is emitted whenever a usage key is
// present, even when it is null. Token counts must be JSON integers that fit an unsigned 64-bit
// value. 12.0, 1e2, -1, "12" and 2^64 all fall back to 0 for input and output tokens, while the
// cache counts are then simply left out. Cost is read only from the top level and becomes a
// double, so 2 prints as 2.0. The model is the one remembered from an earlier assistant line.
TEST(ClaudeParseLine, ResultLinesCarryErrorsAndUsage) {
  const ClaudeCase cases[] = {
      {"full usage",
       {R"({"type":"assistant","message":{"model":"claude-sonnet-4-5"}})" "\n",
        R"({"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.0123,"usage":)"
        R"({"input_tokens":1200,"output_tokens":340,"cache_read_input_tokens":0,"cache_creation_input_tokens":18446744073709551615}})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"model":"claude-sonnet-4-5","turn_id":1})",
        R"(model_usage {"cache_read_tokens":0,"cache_write_tokens":18446744073709551615,"cost_usd":0.0123,"input_tokens":1200,"model":"claude-sonnet-4-5","output_tokens":340})"}},
      {"error with text", {R"({"type":"result","is_error":true,"result":"API Error: 529"})" "\n"},
       {R"(output {"stream":"stderr","text":"API Error: 529"})"}},
      {"error without text, then usage",
       {R"({"type":"result","is_error":true,"result":{"m":1},"usage":null})" "\n"},
       {R"(output {"stream":"stderr","text":"unknown error"})",
        R"(model_usage {"input_tokens":0,"output_tokens":0})"}},
      {"error whose cause is in errors",
       {R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["No conversation found"]})" "\n"},
       {R"(output {"stream":"stderr","text":"No conversation found"})"}},
      {"errors joined by lines, other values skipped",
       {R"({"type":"result","is_error":true,"errors":["first",7,null,"second"]})" "\n"},
       {R"(output {"stream":"stderr","text":"first\nsecond"})"}},
      {"result text wins over errors", {R"({"type":"result","is_error":true,"result":"boom","errors":["x"]})" "\n"},
       {R"(output {"stream":"stderr","text":"boom"})"}},
      {"errors without texts",
       {R"({"type":"result","is_error":true,"errors":[]})" "\n", R"({"type":"result","is_error":true,"errors":"x"})" "\n",
        R"({"type":"result","is_error":true,"errors":[""]})" "\n"},
       {R"(output {"stream":"stderr","text":"unknown error"})", R"(output {"stream":"stderr","text":"unknown error"})",
        R"(output {"stream":"stderr","text":"unknown error"})"}},
      {"errors of a result that is no error", {R"({"type":"result","is_error":false,"errors":["x"]})" "\n"}, {}},
      {"is_error not a boolean", {R"({"type":"result","is_error":"true"})" "\n"}, {}},
      {"usage empty", {R"({"type":"result","usage":{}})" "\n"}, {R"(model_usage {"input_tokens":0,"output_tokens":0})"}},
      {"counts of the wrong form",
       {R"({"type":"result","total_cost_usd":"0.5","usage":{"input_tokens":12.0,"output_tokens":-1,)"
        R"("cache_read_input_tokens":"12","cache_creation_input_tokens":18446744073709551616}})" "\n"},
       {R"(model_usage {"input_tokens":0,"output_tokens":0})"}},
      {"integer cost", {R"({"type":"result","total_cost_usd":2,"usage":{"input_tokens":1e2}})" "\n"},
       {R"(model_usage {"cost_usd":2.0,"input_tokens":0,"output_tokens":0})"}},
      {"cost inside usage is not read",
       {R"({"type":"result","usage":{"total_cost_usd":1.5,"output_tokens":9}})" "\n"},
       {R"(model_usage {"input_tokens":0,"output_tokens":9})"}},
  };
  for (const auto& c : cases) check(c);
}

// Takes the string "text" of every object element, whether it has type "text", another type or no
// type. Non-object elements, null text and nested arrays are skipped, and an empty array gives an
// empty result.
TEST(CollectTextBlocks, TakesTextOfObjectsOnly) {
  Json elements = Json::parse(R"([{"type":"text","text":"a"},{"type":"x"},{"text":"b"},{"text":null},"c",[{"text":"d"}]])");
  EXPECT_EQ(collect_text_blocks(elements.get_ref<const Json::array_t&>()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_text_blocks({}).empty());
}

// The counter is 32-bit and a new turn increments it, so UINT32_MAX wraps to 0.
TEST(ClaudeParseLine, TurnCounterWraps) {
  ClaudeCodeAdapter state;
  state.turn = UINT32_MAX;
  auto events = claude_parse_line(state, R"({"type":"assistant"})" "\n");
  EXPECT_EQ(testing::event_texts(events),
            (std::vector<std::string>{R"(turn_start {"turn_id":0})", R"(turn_end {"turn_id":0})"}));
  // Setting message_id to the id of the next line makes that line a continuation. It reuses
  // UINT32_MAX instead of incrementing, so no wrap happens.
  state.turn = UINT32_MAX;
  state.message_id = "m";
  events = claude_parse_line(state, R"({"type":"assistant","message":{"id":"m"}})" "\n");
  EXPECT_EQ(testing::event_texts(events), (std::vector<std::string>{R"(turn_start {"turn_id":4294967295})",
                                                                     R"(turn_end {"turn_id":4294967295})"}));
}

}  // namespace
}  // namespace retort
