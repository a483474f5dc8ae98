/*
 * Checks that codex_parse_line maps JSON event lines to event texts. Each case feeds its lines in
 * order through one adapter from new_codex_adapter, and that state carries the turn counter, the
 * last seen model and the item ids already announced. turn.* lines drive turns and usage, and
 * item.* lines become tool calls, tool results, agent messages or stderr warnings. Every other
 * line, parseable or not, is echoed unchanged as stdout output.
 */
#include "agent/codex_adapter.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace retort {
namespace {

// Fresh state for each list, so turn ids start at 0 before any turn.started.
std::vector<std::string> run_codex(const std::vector<std::string>& lines) {
  CodexAdapter state = new_codex_adapter();
  return testing::feed_lines(lines, [&](std::string_view line) { return codex_parse_line(state, line); });
}

struct CodexCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

// The raw "output" event of a line, as the adapter records it.
std::string raw(const std::string& line) {
  return "output " + dump_compact(Json{{"stream", "stdout"}, {"text", line}});
}

// thread.started, unknown types, missing types, arrays and non-JSON text are all kept raw, and
// whitespace-only lines produce nothing.
TEST(CodexParseLine, UninterpretedLinesAreKeptRaw) {
  const std::string thread = R"({"type":"thread.started","thread_id":"0199a"})" "\n";
  const std::string other = R"({"type":"error","message":"stream disconnected"})" "\n";
  const std::string no_type = R"({"msg":"x"})" "\n";
  const std::string array = R"(["turn.started"])" "\n";
  const std::string not_json = "  Reading prompt from stdin...\r\n";
  // 2000 opening brackets and then 2000 closing ones. The row name marks this as nesting too deep,
  // and the line must still come out as raw text instead of failing.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']') + "\n";
  const CodexCase cases[] = {
      {"empty", {"\n", " \t \n"}, {}},
      {"thread started", {thread}, {raw(thread)}},
      {"other type", {other}, {raw(other)}},
      {"no type", {no_type}, {raw(no_type)}},
      {"array", {array}, {raw(array)}},
      {"not json", {not_json}, {raw(not_json)}},
      {"nested too deep", {deep}, {raw(deep)}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_codex(c.lines), c.events) << c.name;
}

// turn.started increments the counter. turn.completed ends the current id without incrementing, so
// a completion before any start reports turn 0. The model of a turn_end is the line's own string
// model, or else the last string model seen on any earlier line, raw lines included. A numeric
// model is ignored. Usage reports input, cached (as cache_read_tokens) and output counts, and
// wrong-shaped counts fall back to 0 or are left out. usage null still yields zeros. Reasoning
// tokens are never added to output: the unsigned 64-bit maximum plus 2 stays the maximum, and
// reasoning alone gives 0.
TEST(CodexParseLine, TurnsAndUsage) {
  const CodexCase cases[] = {
      {"turn numbers",
       {R"({"type":"turn.started"})" "\n", R"({"type":"turn.completed"})" "\n", R"({"type":"turn.started"})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})", R"(turn_start {"turn_id":2})"}},
      {"completed before started", {R"({"type":"turn.completed"})" "\n"}, {R"(turn_end {"turn_id":0})"}},
      {"model from any line, this line's own first",
       {R"({"type":"thread.started","model":"gpt-5-codex"})" "\n", R"({"type":"turn.started"})" "\n",
        R"({"type":"turn.completed","model":"o3","usage":{"input_tokens":100,"cached_input_tokens":80,"output_tokens":10,"reasoning_output_tokens":5}})" "\n"},
       {raw(R"({"type":"thread.started","model":"gpt-5-codex"})" "\n"), R"(turn_start {"turn_id":1})",
        R"(turn_end {"model":"o3","turn_id":1})",
        R"(model_usage {"cache_read_tokens":80,"input_tokens":100,"model":"o3","output_tokens":10})"}},
      {"usage null or of the wrong shape",
       {R"({"type":"turn.completed","usage":null})" "\n",
        R"({"type":"turn.completed","usage":{"input_tokens":"5","output_tokens":1.5,"cached_input_tokens":-2}})" "\n"},
       {R"(turn_end {"turn_id":0})", R"(model_usage {"input_tokens":0,"output_tokens":0})", R"(turn_end {"turn_id":0})",
        R"(model_usage {"input_tokens":0,"output_tokens":0})"}},
      {"reasoning tokens are already in the output count",
       {R"({"type":"turn.completed","usage":{"output_tokens":18446744073709551615,"reasoning_output_tokens":2}})" "\n",
        R"({"type":"turn.completed","usage":{"reasoning_output_tokens":64}})" "\n"},
       {R"(turn_end {"turn_id":0})", R"(model_usage {"input_tokens":0,"output_tokens":18446744073709551615})",
        R"(turn_end {"turn_id":0})", R"(model_usage {"input_tokens":0,"output_tokens":0})"}},
      {"model not text is ignored",
       {R"({"type":"turn.started","model":"gpt-5"})" "\n", R"({"type":"turn.completed","model":5})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(turn_end {"model":"gpt-5","turn_id":1})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_codex(c.lines), c.events) << c.name;
}

// Codex's own warnings and failures are no tool calls, and a failed turn ends.
TEST(CodexParseLine, WarningsAndFailedTurnsGoToStderr) {
  // An error item whose message becomes one stderr line when it completes.
  const std::string warning =
      R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":"Model metadata for `m` not found."}})" "\n";
  // Error items are reported only on item.completed, with "unknown error" when the message is not
  // a string; item.started of an error yields nothing. turn.failed prints error.message, or
  // "unknown error" when error is absent or not an object. It ends a turn only while one is open,
  // using the remembered model. A second failure, or a failure after turn.completed, therefore
  // prints without a turn_end.
  const CodexCase cases[] = {
      {"error item, started or completed",
       {R"({"type":"item.started","item":{"id":"item_0","type":"error","message":"x"}})" "\n", warning,
        R"({"type":"item.completed","item":{"id":"item_1","type":"error","message":null}})" "\n"},
       {R"(output {"stream":"stderr","text":"Model metadata for `m` not found."})",
        R"(output {"stream":"stderr","text":"unknown error"})"}},
      {"failed turn closes the open turn, once",
       {R"({"type":"turn.started","model":"gpt-5"})" "\n", R"({"type":"turn.failed","error":{"message":"401 Unauthorized"}})" "\n",
        R"({"type":"turn.failed","error":{"message":"again"}})" "\n"},
       {R"(turn_start {"turn_id":1})", R"(output {"stream":"stderr","text":"401 Unauthorized"})",
        R"(turn_end {"model":"gpt-5","turn_id":1})", R"(output {"stream":"stderr","text":"again"})"}},
      {"failed turn after a completed one, or before any; no message",
       {R"({"type":"turn.failed","error":"boom"})" "\n", R"({"type":"turn.started"})" "\n",
        R"({"type":"turn.completed"})" "\n", R"({"type":"turn.failed"})" "\n"},
       {R"(output {"stream":"stderr","text":"unknown error"})", R"(turn_start {"turn_id":1})", R"(turn_end {"turn_id":1})",
        R"(output {"stream":"stderr","text":"unknown error"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_codex(c.lines), c.events) << c.name;
}

TEST(CodexParseLine, ItemsBecomeToolCallsResultsAndMessages) {
  // The started form, whose in_progress status is what the tool_call input keeps, even though the
  // completion carries more fields.
  const std::string cmd_item = R"({"id":"item_1","type":"command_execution","command":"ls","status":"in_progress"})";
  const std::string cmd_done =
      R"({"id":"item_1","type":"command_execution","command":"ls","aggregated_output":"a\n","exit_code":0,"output":"a\n","status":"completed"})";
  const CodexCase cases[] = {
      {"started then completed",
       {R"({"type":"item.started","item":)" + cmd_item + "}\n", R"({"type":"item.completed","item":)" + cmd_done + "}\n"},
       {R"(tool_call {"input":{"command":"ls","id":"item_1","status":"in_progress","type":"command_execution"},"name":"command_execution","tool_call_id":"item_1"})",
        R"(tool_result {"content":"a\n","tool_call_id":"item_1"})"}},
      {"completed alone, then again",
       {R"({"type":"item.completed","item":{"id":"f1","type":"file_change","text":"patched"}})" "\n",
        R"({"type":"item.completed","item":{"id":"f1","type":"file_change","output":"again"}})" "\n"},
       {R"(tool_call {"input":{"id":"f1","text":"patched","type":"file_change"},"name":"file_change","tool_call_id":"f1"})",
        R"(tool_result {"content":"patched","tool_call_id":"f1"})", R"(tool_result {"content":"again","tool_call_id":"f1"})"}},
      {"started twice", {R"({"type":"item.started","item":{"id":"x","type":"mcp_tool_call"}})" "\n",
                         R"({"type":"item.started","item":{"id":"x","type":"mcp_tool_call"}})" "\n"},
       {R"(tool_call {"input":{"id":"x","type":"mcp_tool_call"},"name":"mcp_tool_call","tool_call_id":"x"})"}},
      {"agent message and reasoning",
       {R"({"type":"item.started","item":{"id":"m","type":"agent_message"}})" "\n",
        R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Done."}})" "\n",
        R"({"type":"item.completed","item":{"id":"m2","type":"agent_message"}})" "\n",
        R"({"type":"item.started","item":{"id":"r","type":"reasoning","text":"thinking"}})" "\n",
        R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"thinking"}})" "\n"},
       {R"(output {"stream":"agent","text":"Done."})", R"(output {"stream":"agent","text":""})"}},
      {"no kind, no content",
       {R"({"type":"item.completed","item":{"id":"q","type":7,"output":3,"text":null}})" "\n"},
       {R"(tool_call {"input":{"id":"q","output":3,"text":null,"type":7},"name":"","tool_call_id":"q"})",
        R"(tool_result {"content":"","tool_call_id":"q"})"}},
      {"command output in aggregated_output, output and text first",
       {R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","aggregated_output":"a\nb\n","exit_code":0}})" "\n",
        R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","aggregated_output":"agg","text":"t"}})" "\n",
        R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","aggregated_output":7}})" "\n"},
       {R"(tool_call {"input":{"aggregated_output":"a\nb\n","exit_code":0,"id":"c1","type":"command_execution"},"name":"command_execution","tool_call_id":"c1"})",
        R"(tool_result {"content":"a\nb\n","tool_call_id":"c1"})", R"(tool_result {"content":"t","tool_call_id":"c1"})",
        R"(tool_result {"content":"","tool_call_id":"c1"})"}},
      {"mcp call result texts, else its error",
       {R"({"type":"item.started","item":{"id":"m1","type":"mcp_tool_call"}})" "\n",
        R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","result":{"content":[)"
        R"({"type":"text","text":"one"},{"type":"image","data":"x"},{"text":"untyped"},{"type":"text","text":"two"}]},)"
        R"("error":{"message":"not used"}}})" "\n",
        R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","result":{"content":[]},"error":{"message":"denied"}}})" "\n",
        R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","result":null,"error":{"message":"timed out"}}})" "\n",
        R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","result":null,"error":null}})" "\n",
        R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","output":"own output","error":{"message":"e"}}})" "\n",
        R"({"type":"item.completed","item":{"id":"w1","type":"web_search","result":{"content":[{"type":"text","text":"x"}]}}})" "\n"},
       {R"(tool_call {"input":{"id":"m1","type":"mcp_tool_call"},"name":"mcp_tool_call","tool_call_id":"m1"})",
        R"(tool_result {"content":"one\ntwo","tool_call_id":"m1"})", R"(tool_result {"content":"denied","tool_call_id":"m1"})",
        R"(tool_result {"content":"timed out","tool_call_id":"m1"})", R"(tool_result {"content":"","tool_call_id":"m1"})",
        R"(tool_result {"content":"own output","tool_call_id":"m1"})",
        R"(tool_call {"input":{"id":"w1","result":{"content":[{"text":"x","type":"text"}]},"type":"web_search"},"name":"web_search","tool_call_id":"w1"})",
        R"(tool_result {"content":"","tool_call_id":"w1"})"}},
      {"no usable id",
       {R"({"type":"item.completed","item":{"id":3,"type":"command_execution"}})" "\n", R"({"type":"item.completed"})" "\n",
        R"({"type":"item.started","item":"item_1"})" "\n"},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_codex(c.lines), c.events) << c.name;
}

}  // namespace
}  // namespace retort
