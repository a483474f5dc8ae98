// Lines per second through the adapter dispatch for a typical Claude Code
// "assistant" line: one text block and one tool-use block; the JSON reader alone
// and nlohmann's parser beside it.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/adapter.hpp"
#include "agent/agent_line.hpp"

namespace {

const std::string kAssistantLine =
    R"({"type":"assistant","message":{"id":"msg_01XbQ","type":"message","role":"assistant",)"
    R"("model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"I'll start by running the )"
    R"(test suite to see what fails."},{"type":"tool_use","id":"toolu_01A","name":"Bash","input":)"
    R"({"command":"npm test 2>&1 | tail -20","description":"Run the tests"}}],"stop_reason":null,)"
    R"("stop_sequence":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":4811,)"
    R"("cache_read_input_tokens":0,"output_tokens":97}},"parent_tool_use_id":null,)"
    R"("session_id":"5f1c2a9e-7d41-4b0e-9c6a-2f3e8d9b1a70"})"
    "\n";

void BM_ClaudeAssistantLine(benchmark::State& state) {
  retort::Adapter adapter = retort::select_adapter("claude-code");
  for (auto _ : state) {
    auto events = retort::parse_agent_line(adapter, kAssistantLine);
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kAssistantLine.size()));
}
BENCHMARK(BM_ClaudeAssistantLine);

// The JSON reader alone on the same line: the floor under the figure above.
void BM_JsonReaderOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto value = retort::parse_json_text(kAssistantLine);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonReaderOnly);

// Baseline: nlohmann's parser on the same line, the generic reader the
// project's own replaces.
void BM_NlohmannParseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto value = retort::Json::parse(kAssistantLine, nullptr, /*allow_exceptions=*/false);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannParseBaseline);

}  // namespace
