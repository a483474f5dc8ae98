// What today's agents print (tests/support/agent-samples) against the adapters:
// the events each line of a sample gives, fed line by line to the adapter, and
// the same events in order in the transcript of the built binary running an
// agent that prints the sample.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <variant>

#include "agent/adapter.hpp"
#include "event_text.hpp"
#include "host_run.hpp"

namespace retort {
namespace {

using Lines = std::vector<std::string>;

// One row per line of a sample file. `holds` only labels failures. `events` is what the adapter
// must give for that line, each in the same "type {payload}" form that testing::event_texts
// produces, in emit order. An empty list means the line must give no event at all.
struct SampleLine {
  const char* holds;  // what the line is, for failure messages
  Lines events;       // what it gives, "type {payload}"
};

// `file` is looked up under support_dir()/agent-samples. `adapter` goes both to select_adapter and
// to the spec's "adapter" key, so both tests drive the same adapter. `lines` must have exactly as
// many rows as the file has lines, or EachLineGivesItsEvents stops at its size check.
struct Sample {
  const char* file;
  const char* adapter;
  std::vector<SampleLine> lines;  // one per line of the file, in order
  // In EachLineGivesItsEvents this is filled only when the adapter holds an AiderAdapter. So a
  // nonempty `at_end` on any other sample fails that test.
  Lines at_end;                   // what the end of the agent's output gives
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a Sample parameter.
// Printing just the file name keeps failure output to one word instead of the whole table.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.file; }

// Adjacent R"x(...)x" pieces join into one string. The x delimiter lets the payloads hold `)"`
// without ending the literal. Every string is compared exactly, so key order, spacing and number
// forms such as 0.0 must match what the code emits. Rows depend on earlier rows of the same
// sample: in pi-02 the error goes to stderr at message_end and the following turn_end gives no
// second copy. In the pi-01 rows, turn_id rises 1, 2, 3. The same table also drives the transcript
// test, where all rows are joined in order.
const Sample kSamples[] = {
    {"claude-01-cc2.1.72-capture.jsonl", "claude-code",
     {
      {"system init: nothing", {}},
      {"thinking block of message msg_019EUx: turn 1, nothing inside", {R"x(turn_start {"turn_id":1})x",
        R"x(turn_end {"model":"claude-sonnet-4-6","turn_id":1})x"}},
      {"tool use of the same message: still turn 1", {R"x(turn_start {"turn_id":1})x",
        R"x(tool_call {"input":{"description":"Read all changed Dart files for QA review","prompt":"Read ALL of )x"
         R"x(the following files completely and return their full contents. Do not summarize - return the actual )x"
         R"x(file contents with line numbers for each file:\n\n1. )x"
         R"x(/home/dev/project/lib/src/components/buttons/oi_button_group.dart\n2. )x"
         R"x(/home/dev/project/lib/src/components/buttons/oi_icon_button.dart\n3. )x"
         R"x(/home/dev/project/lib/src/components/buttons/oi_toggle_button.dart\n4. )x"
         R"x(/home/dev/project/lib/src/components/display/oi_diff_view.dart\n5. )x"
         R"x(/home/dev/project/lib/src/composites/data/oi_tree.dart\n6. )x"
         R"x(/home/dev/project/lib/src/composites/media/oi_gallery.dart\n7. )x"
         R"x(/home/dev/project/lib/src/composites/media/oi_lightbox.dart\n8. )x"
         R"x(/home/dev/project/lib/src/composites/media/oi_video_player.dart\n9. )x"
         R"x(/home/dev/project/lib/src/composites/onboarding/oi_tour.dart\n10. )x"
         R"x(/home/dev/project/lib/src/composites/scheduling/oi_timeline.dart\n11. )x"
         R"x(/home/dev/project/lib/src/composites/search/oi_combo_box.dart\n12. )x"
         R"x(/home/dev/project/lib/src/composites/search/oi_command_bar.dart\n13. )x"
         R"x(/home/dev/project/lib/src/composites/search/oi_search.dart\n14. )x"
         R"x(/home/dev/project/lib/src/composites/workflow/oi_state_diagram.dart\n15. )x"
         R"x(/home/dev/project/test/src/composites/search/oi_combo_box_test.dart\n16. )x"
         R"x(/home/dev/project/test/src/composites/search/oi_command_bar_test.dart\n17. )x"
         R"x(/home/dev/project/test/src/composites/search/oi_search_test.dart\n18. )x"
         R"x(/home/dev/project/test/src/modules/oi_file_manager_test.dart\n\nReturn the full content of each )x"
         R"x(file with line numbers.","subagent_type":"Explore"},"name":"Agent",)x"
         R"x("tool_call_id":"toolu_01L9oWRHmYdDJfxC4pgYAVTK"})x",
        R"x(turn_end {"model":"claude-sonnet-4-6","turn_id":1})x"}},
     },
     {}},
    {"claude-04-issue19912-error-result.jsonl", "claude-code",
     {
      {"error result, cause in \"errors\", no \"usage\"", {R"x(output {"stream":"stderr","text":"No conversation found with session ID: )x"
         R"x(d56965c9-c855-4042-a8f5-f12bbb14d6f6"})x"}},
     },
     {}},
    {"claude-05-cc2.1.346-api-error.jsonl", "claude-code",
     {
      {"API error message: no turn, its text on stderr", {R"x(output {"stream":"stderr","text":"API Error: 400 stand-in refuses"})x"}},
      {"error result: the text again and the run's usage", {R"x(output {"stream":"stderr","text":"API Error: 400 stand-in refuses"})x",
        R"x(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":0,"output_tokens":0})x"}},
     },
     {}},
    {"codex-01-docs-exec-md.jsonl", "codex",
     {
      {"thread.started: kept raw", {R"x(output {"stream":"stdout","text":"{\"type\":\"thread.started\",)x"
         R"x(\"thread_id\":\"0199a213-81c0-7800-8aa1-bbab2a035a53\"}\n"})x"}},
      {"turn.started", {R"x(turn_start {"turn_id":1})x"}},
      {"reasoning: nothing", {}},
      {"command started", {R"x(tool_call {"input":{"aggregated_output":"","command":"bash -lc ls","id":"item_1",)x"
         R"x("status":"in_progress","type":"command_execution"},"name":"command_execution",)x"
         R"x("tool_call_id":"item_1"})x"}},
      {"command completed: its aggregated_output", {R"x(tool_result {"content":"2025-09-11\nAGENTS.md\nCHANGELOG.md\ncliff.toml\ncodex-cli\ncodex-rs\n)x"
         R"x(docs\nexamples\nflake.lock\nflake.nix\nLICENSE\nnode_modules\nNOTICE\npackage.json\n)x"
         R"x(pnpm-lock.yaml\npnpm-workspace.yaml\nPNPM.md\nREADME.md\nscripts\nsdk\ntmp\n",)x"
         R"x("tool_call_id":"item_1"})x"}},
      {"reasoning: nothing", {}},
      {"agent message", {R"x(output {"stream":"agent","text":"Yep — there’s a `README.md` in the repository root."})x"}},
      {"turn.completed: output_tokens as printed (reasoning is part of it)", {R"x(turn_end {"turn_id":1})x",
        R"x(model_usage {"cache_read_tokens":24448,"input_tokens":24763,"output_tokens":122})x"}},
     },
     {}},
    {"codex-02-captures-items.jsonl", "codex",
     {
      {"file_change started", {R"x(tool_call {"input":{"changes":[{"kind":"add","path":"/tmp/codor-diag-codexraw-n7jC18/notes.txt"}],)x"
         R"x("id":"item_1","status":"in_progress","type":"file_change"},"name":"file_change",)x"
         R"x("tool_call_id":"item_1"})x"}},
      {"file_change completed: no output to report", {R"x(tool_result {"content":"","tool_call_id":"item_1"})x"}},
      {"failed mcp_tool_call, never started: its result text", {R"x(tool_call {"input":{"arguments":{"app":"Messages","element_index":"11"},"error":null,"id":"item_25",)x"
         R"x("result":{"content":[{"text":"Apple event error -10005: 11 is an invalid element ID",)x"
         R"x("type":"text"}],"structured_content":null},"server":"computer-use","status":"failed","tool":"click",)x"
         R"x("type":"mcp_tool_call"},"name":"mcp_tool_call","tool_call_id":"item_25"})x",
        R"x(tool_result {"content":"Apple event error -10005: 11 is an invalid element ID",)x"
         R"x("tool_call_id":"item_25"})x"}},
      {"item.updated: kept raw", {R"x(output {"stream":"stdout","text":"{\"type\":\"item.updated\",\"item\":{\"id\":\"item_8\",)x"
         R"x(\"type\":\"todo_list\",\"items\":[{\"text\":\"Scan docs\",\"completed\":true},{\"text\":\"Write )x"
         R"x(cheatsheet\",\"completed\":false}]}}\n"})x"}},
     },
     {}},
    {"codex-03-cli0.171-custom-provider-api-error.jsonl", "codex",
     {
      {"thread.started: kept raw", {R"x(output {"stream":"stdout","text":"{\"type\":\"thread.started\",)x"
         R"x(\"thread_id\":\"01a26e32-5487-7313-8b57-3a061185ec37\"}\n"})x"}},
      {"warning item: on stderr, no tool call", {R"x(output {"stream":"stderr","text":"Model metadata for `standin-model` not )x"
         R"x(found. Defaulting to fallback metadata; this can degrade performance and cause issues."})x"}},
      {"turn.started", {R"x(turn_start {"turn_id":1})x"}},
      {"error line: kept raw", {R"x(output {"stream":"stdout","text":"{\"type\":\"error\",\"message\":\"{\\\"type\\\": )x"
         R"x(\\\"error\\\", \\\"error\\\": {\\\"type\\\": \\\"invalid_request_error\\\", \\\"message\\\": )x"
         R"x(\\\"stand-in refuses\\\"}}\"}\n"})x"}},
      {"turn.failed: its message on stderr, the turn closed", {R"x(output {"stream":"stderr","text":"{\"type\": \"error\", )x"
         R"x(\"error\": {\"type\": \"invalid_request_error\", \"message\": \"stand-in refuses\"}}"})x",
        R"x(turn_end {"turn_id":1})x"}},
     },
     {}},
    {"aider-01-docs-session-oneline-cost.txt", "aider",
     {
      {"banner", {R"x(output {"stream":"stdout","text":"Aider v0.75.3"})x"}},
      {"main model", {R"x(output {"stream":"stdout","text":"Main model: anthropic/claude-3-7-sonnet-20250219 with diff edit )x"
         R"x(format, prompt cache, infinite output"})x"}},
      {"weak model", {R"x(output {"stream":"stdout","text":"Weak model: claude-3-5-sonnet-20241022"})x"}},
      {"git repo", {R"x(output {"stream":"stdout","text":"Git repo: .git with 406 files"})x"}},
      {"repo map", {R"x(output {"stream":"stdout","text":"Repo-map: using 4096 tokens, files refresh"})x"}},
      {"rule", {R"x(output {"stream":"stdout","text":"──────────────────────────────────────────────────────────────────)x"
         R"x(───────────────────────────────────"})x"}},
      {"prompt", {R"x(turn_start {"turn_id":1})x",
        R"x(output {"stream":"stdout","text":"> Make a program that asks for a number and prints its factorial"})x"}},
      {"tokens and cost on one line", {R"x(turn_end {"model":"anthropic/claude-3-7-sonnet-20250219","turn_id":1})x",
        R"x(model_usage {"cost_usd":0.06,"input_tokens":19000,"model":"anthropic/claude-3-7-sonnet-20250219",)x"
         R"x("output_tokens":1000})x"}},
     },
     {}},
    {"aider-03-v0.4x-oneline.txt", "aider",
     {
      {"thousands commas, cost on the line", {R"x(model_usage {"cost_usd":0.08,"input_tokens":11740,"output_tokens":1159})x"}},
     },
     {}},
    {"aider-05-unpriced-model.txt", "aider",
     {
      {"tokens without cost: held for a cost line", {}},
     },
     {R"x(model_usage {"input_tokens":2400,"output_tokens":1100})x"}},
    {"pi-01-json-mode-session.jsonl", "pi",
     {
      {"session", {}},
      {"agent_start", {}},
      {"turn_start", {R"x(turn_start {"turn_id":1})x"}},
      {"user message_start", {}},
      {"user message_end", {}},
      {"text delta", {}},
      {"assistant message_end, tool calls only: no text", {}},
      {"tool_execution_start", {R"x(tool_call {"input":{"path":"/Users/dev/workspaces/pi-mono/packages/coding-agent/src/main.ts"},)x"
         R"x("name":"read","tool_call_id":"toolu_012yuiPP1VAfh196GXaAmT8D"})x"}},
      {"tool_execution_update", {}},
      {"tool_execution_end: the text of its result", {R"x(tool_result {"content":"import { Agent, type Attachment, )x"
         R"x(ProviderTransport, type ThinkingLevel } from \"@mariozechner/pi-agent-core\";\nimport type { )x"
         R"x(Api, AssistantMessage, KnownProvider, Model } from \"@mariozechner/pi-ai\";\nimp",)x"
         R"x("is_error":false,"tool_call_id":"toolu_012yuiPP1VAfh196GXaAmT8D"})x"}},
      {"turn_end of the message already seen at message_end", {R"x(turn_end {"model":"claude-opus-4-5","stop_reason":"toolUse","turn_id":1})x",
        R"x(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.017400000000000002,)x"
         R"x("input_tokens":2775,"model":"claude-opus-4-5","output_tokens":141})x"}},
      {"turn_start", {R"x(turn_start {"turn_id":2})x"}},
      {"turn_end whose text came in no message_end", {R"x(output {"stream":"agent","text":"Now I have a complete picture. Let me do a deep analysis.\n\n## )x"
         R"x(Deep Analysis: `main.ts` and `tui-renderer.ts`\n\n### Overview of the Problem\n\nThe code has )x"
         R"x(evolved organically around three distinct run mo"})x",
        R"x(turn_end {"model":"claude-opus-4-5","stop_reason":"stop","turn_id":2})x",
        R"x(model_usage {"cache_read_tokens":33637,"cache_write_tokens":7594,"cost_usd":0.127436,)x"
         R"x("input_tokens":1,"model":"claude-opus-4-5","output_tokens":2526})x"}},
      {"turn_start", {R"x(turn_start {"turn_id":3})x"}},
      {"turn_end of a failed request: its error first", {R"x(output {"stream":"stderr","text":"400 {\"type\":\"error\",)x"
         R"x(\"error\":{\"type\":\"invalid_request_error\",\"message\":\"messages.236: `tool_use` ids were )x"
         R"x(found without `tool_result` blocks immediately after: toolu_019tYDrbzifrra2KYzmYqWvk. Each `tool_use` )x"
         R"x(block must have a corresponding `tool_result` block in the next message.\"},)x"
         R"x(\"request_id\":\"req_011CVvAQm5gLufA1cDeHobKh\"}"})x",
        R"x(turn_end {"model":"claude-opus-4-5","stop_reason":"error","turn_id":3})x",
        R"x(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":0,)x"
         R"x("model":"claude-opus-4-5","output_tokens":0})x"}},
      {"auto_retry_start", {R"x(output {"stream":"stdout","text":"{\"type\":\"auto_retry_start\",\"attempt\":1,\"maxAttempts\":3,)x"
         R"x(\"delayMs\":2000,\"errorMessage\":\"529 {\\\"type\\\":\\\"error\\\",)x"
         R"x(\\\"error\\\":{\\\"type\\\":\\\"overloaded_error\\\",\\\"message\\\":\\\"Overloaded\\\"}}\"}"})x"}},
      {"auto_retry_end", {R"x(output {"stream":"stdout","text":"{\"type\":\"auto_retry_end\",\"success\":false,\"attempt\":3,)x"
         R"x(\"finalError\":\"529 overloaded_error: Overloaded\"}"})x"}},
      {"agent_end: the turns already gave the run's usage", {}},
      {"queue_update", {R"x(output {"stream":"stdout","text":"{\"type\":\"queue_update\",\"steering\":[\"Focus on error )x"
         R"x(handling\"],\"followUp\":[\"After that, summarize the result\"]}"})x"}},
      {"compaction_start", {R"x(output {"stream":"stdout","text":"{\"type\":\"compaction_start\",\"reason\":\"threshold\"}"})x"}},
      {"compaction_end", {R"x(output {"stream":"stdout","text":"{\"type\":\"compaction_end\",\"reason\":\"threshold\",)x"
         R"x(\"result\":{\"summary\":\"Summary of conversation...\",\"firstKeptEntryId\":\"abc123\",)x"
         R"x(\"tokensBefore\":150000,\"estimatedTokensAfter\":32000,\"usage\":{\"input\":32000,\"output\":1200,)x"
         R"x(\"cacheRead\":0,\"cacheWrite\":0,\"totalTokens\":33200,\"cost\":{\"input\":0.01,\"output\":0.02,)x"
         R"x(\"cacheRead\":0,\"cacheWrite\":0,\"total\":0.03}},\"details\":{}},\"aborted\":false,)x"
         R"x(\"willRetry\":false}"})x"}},
      {"auto_compaction_start", {}},
      {"agent_end again", {}},
      {"agent_settled", {}},
      {"extension_error", {}},
     },
     {}},
    {"pi-02-0.73.1-api-error.jsonl", "pi",
     {
      {"turn_start", {R"x(turn_start {"turn_id":1})x"}},
      {"message_end of the refused request: its error", {R"x(output {"stream":"stderr","text":"400 stand-in refuses"})x"}},
      {"turn_end of the same message: the error not again", {R"x(turn_end {"model":"standin-model","stop_reason":"error","turn_id":1})x",
        R"x(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":0,"model":"standin-model",)x"
         R"x("output_tokens":0})x"}},
      {"agent_end: the turn gave the run's usage", {}},
     },
     {}},
    {"pi-03-0.73.1-tool-call.jsonl", "pi",
     {
      {"turn_start", {R"x(turn_start {"turn_id":1})x"}},
      {"assistant message_end: its text", {R"x(output {"stream":"agent","text":"Listing."})x"}},
      {"tool_execution_start", {R"x(tool_call {"input":{"command":"ls"},"name":"bash","tool_call_id":"call_1"})x"}},
      {"tool_execution_end: the text of its result", {R"x(tool_result {"content":"note.txt\n","is_error":false,)x"
         R"x("tool_call_id":"call_1"})x"}},
      {"turn_end: the turn's usage", {R"x(turn_end {"model":"standin-model","stop_reason":"toolUse","turn_id":1})x",
        R"x(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":100,"model":"standin-model",)x"
         R"x("output_tokens":20})x"}},
      {"turn_start", {R"x(turn_start {"turn_id":2})x"}},
      {"assistant message_end: its text", {R"x(output {"stream":"agent","text":"One file: note.txt."})x"}},
      {"turn_end: the turn's usage", {R"x(turn_end {"model":"standin-model","stop_reason":"stop","turn_id":2})x",
        R"x(model_usage {"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"input_tokens":100,"model":"standin-model",)x"
         R"x("output_tokens":20})x"}},
      {"agent_end: nothing more, the two turns are the run's usage", {}},
     },
     {}},
};

// Both tests read the sample through here, so the per-line test and the binary run see the same
// bytes.
std::string sample_text(const Sample& s) {
  return testing::read_file(testing::support_dir() / "agent-samples" / s.file);
}

// The lines of `text` as the output pump hands them on, each with its "\n".
Lines split_lines(const std::string& text) {
  // Each entry of the result is passed on its own to parse_agent_line, standing in for one line
  // handed on by the pump.
  Lines lines;
  std::istringstream in(text);
  // getline drops the "\n", so it is added back. A last line without a newline gets one too. After
  // a trailing newline getline fails instead of giving an empty piece, so "a\nb\n" yields exactly
  // two lines. A "\r" before the newline stays in the line.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// Value-parameterized fixture with no state of its own. INSTANTIATE_TEST_SUITE_P below runs both
// tests once per kSamples entry.
class AgentSample : public ::testing::TestWithParam<Sample> {};

// The same adapter value is passed for every line of the file. This matters because expected
// events depend on earlier lines, as with turn ids counting up and errors not repeated at
// turn_end.
TEST_P(AgentSample, EachLineGivesItsEvents) {
  const Sample& s = GetParam();
  Lines lines = split_lines(sample_text(s));
  // ASSERT rather than EXPECT, because the loop below indexes s.lines[i] by the file's line count.
  // A mismatch would read past the table.
  ASSERT_EQ(lines.size(), s.lines.size()) << "the table has one row per line of the sample";
  Adapter adapter = select_adapter(s.adapter);
  for (size_t i = 0; i < lines.size(); ++i) {
    // EXPECT keeps the loop going, so every wrong line is reported. The message gives a 1-based
    // line number and the row's `holds` label.
    EXPECT_EQ(testing::event_texts(parse_agent_line(adapter, lines[i])), s.lines[i].events)
        << "line " << i + 1 << ": " << s.lines[i].holds;
  }
  Lines at_end;
  // std::get_if returns null unless the variant holds an AiderAdapter, so other adapters give no
  // end events here. aider_finish hands over what is still held. In aider-05 the tokens line
  // without a cost gives nothing, and its usage appears only here.
  if (auto* aider = std::get_if<AiderAdapter>(&adapter)) at_end = testing::event_texts(aider_finish(*aider));
  EXPECT_EQ(at_end, s.at_end) << "end of output";
}

// Runs the built binary on an agent that cats the sample. The lines reach the adapter through the
// real output pump rather than split_lines. Every event must then appear in the transcript in the
// table's order, with nothing else between them.
TEST_P(AgentSample, TranscriptHoldsTheEventsOfEveryLine) {
  const Sample& s = GetParam();
  // The fixture supplies a working directory; the sample is written into it so the agent command
  // can print it unchanged.
  testing::HostRunFixture fx;
  std::filesystem::path printed = fx.dir() / "sample";
  testing::write_file(printed, sample_text(s));
  // fx.agent turns the cat command string into the single entry of "cmd". The 30-second wall-clock
  // limit bounds the run if the agent does not end.
  Json spec = {{"adapter", s.adapter},
               {"cmd", Json::array({fx.agent("cat '" + printed.string() + "'")})},
               {"wall-clock-seconds", 30}};
  testing::HostRun run = fx.run_spec(spec, fx.options());
  // The binary must exit with 0. On failure its stderr is shown, which usually says why the run
  // was refused or broke.
  ASSERT_EQ(run.bin.code, 0) << run.bin.err;

  Lines expected;
  // Expected transcript: the events of every row flattened in file order, then the end events.
  // This mirrors the per-line test.
  for (const SampleLine& line : s.lines) expected.insert(expected.end(), line.events.begin(), line.events.end());
  expected.insert(expected.end(), s.at_end.begin(), s.at_end.end());
  Lines written;
  for (const Json& event : run.events) {
    std::string type = event.value("type", "");
    // run_started and run_ended frame every run, and no sample row lists them, so they are left
    // out of the comparison.
    if (type == "run_started" || type == "run_ended") continue;
    Json payload = event;
    // Removes the envelope fields every event carries. seq, ts and run_id differ from run to run.
    // What is left is the same payload the table writes after the type.
    for (const char* key : {"schema_version", "run_id", "seq", "ts", "type"}) payload.erase(key);
    // Relies on dump_compact rendering payloads exactly as event_texts does, key order included,
    // so strings from the two sources compare equal.
    written.push_back(type + " " + dump_compact(payload));
  }
  EXPECT_EQ(written, expected);
  // Besides the events, HostRun must find that what the binary printed on stdout matches the
  // transcript it wrote.
  EXPECT_TRUE(run.stdout_matches_transcript());
}

// Test names come from the file name. Everything after the last dot is dropped, and any character
// that is not a letter or digit becomes '_', since GoogleTest names allow only those and
// underscores. Example: "claude-01-cc2.1.72-capture.jsonl" becomes "claude_01_cc2_1_72_capture".
INSTANTIATE_TEST_SUITE_P(Samples, AgentSample, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.rfind('.'));
                           for (char& c : name) {
                             // std::isalnum is undefined for negative char values, so bytes of
                             // non-ASCII names are cast to unsigned char first.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace retort
