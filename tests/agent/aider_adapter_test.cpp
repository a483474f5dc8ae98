/*
 * Checks the line parser for aider output. run_aider feeds lines to one fresh AiderAdapter through
 * aider_parse_line, optionally ends the stream with aider_finish, and compares the resulting event
 * texts. The cases pin down the parser's states. A prompt line opens a turn and closes the one
 * before it. A "Tokens:" line is held as pending usage until a cost line, the next other line or
 * the finish reports it. The last model word seen goes into turn_end and model_usage. Separate
 * tests cover parse_token_count and aider_model_arg.
 */
#include "agent/aider_adapter.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace retort {
namespace {

// Feeds the lines, then ends the stream when `finish` is set.
std::vector<std::string> run_aider(const std::vector<std::string>& lines, bool finish = false) {
  // A fresh state per call, so no case inherits a turn counter, a pending usage or a model from
  // another.
  AiderAdapter state;
  // Each line goes through the lambda with the same `state`, so later lines see what earlier ones
  // left open.
  auto events = testing::feed_lines(lines, [&](std::string_view line) { return aider_parse_line(state, line); });
  // Finishing after the last line reports a pending usage and closes an open turn. "finish with
  // usage and open turn" expects turn_end first, then model_usage.
  if (finish) {
    for (const auto& text : testing::event_texts(aider_finish(state))) events.push_back(text);
  }
  return events;
}

// Expected text for a line passed through unchanged as stdout output. It is built with
// dump_compact so the JSON escaping matches the adapter's own.
std::string out(const std::string& text) {
  return "output " + dump_compact(Json{{"stream", "stdout"}, {"text", text}});
}

// `name` labels failures. With `finish` false the stream is never ended, so anything still pending
// stays unreported and does not appear in `events`.
struct AiderCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  bool finish = false;
};

// The prompt "> add a test" opens turn 1. "Tokens: 2.4k sent, 1.1k received." is held as 2400 in
// and 1100 out, and the blank line after it gives nothing. The Cost line adds 0.01 and emits
// turn_end and model_usage, both with the model from "Main model:"; the Cost line itself is not
// output. The next prompt opens turn 2, with "\r\n" stripped.
TEST(AiderParseLine, TypicalExchange) {
  const AiderCase c{"exchange",
               {"Aider v0.86.1\n", "Main model: gpt-4o with diff edit format\n", "> add a test\n",
                "I'll add it.\n", "Tokens: 2.4k sent, 1.1k received.\n", "\n",
                "Cost: $0.01 message, $0.03 session.\n", "> now run it\r\n"},
               {out("Aider v0.86.1"), out("Main model: gpt-4o with diff edit format"), R"(turn_start {"turn_id":1})",
                out("> add a test"), out("I'll add it."), R"(turn_end {"model":"gpt-4o","turn_id":1})",
                R"(model_usage {"cost_usd":0.01,"input_tokens":2400,"model":"gpt-4o","output_tokens":1100})",
                R"(turn_start {"turn_id":2})", out("> now run it")}};
  EXPECT_EQ(run_aider(c.lines), c.events);
}

// Shows what flushes a pending usage. An ordinary line reports it without cost, before the line's
// own output. A second tokens line reports the first. A cost line attaches its cost to the held
// usage. A blank-only line such as " \t" flushes nothing. A prompt may have leading blanks and may
// be ">" alone, but ">> quoted" stays plain output. In the "Model:" case the turn_end shows
// gpt-4o, the last of those lines the adapter took a model from.
TEST(AiderParseLine, TurnsAndPendingUsage) {
  const AiderCase cases[] = {
      {"usage flushed by the next line",
       {"> q\n", "Tokens: 10 sent, 5 received.\n", "Applied edit to a.py\n"},
       {R"(turn_start {"turn_id":1})", out("> q"), R"(turn_end {"turn_id":1})",
        R"(model_usage {"input_tokens":10,"output_tokens":5})", out("Applied edit to a.py")}},
      {"second tokens line reports the first",
       {"Tokens: 1 sent, 2 received.\n", "Tokens: 3 sent, 4 received.\n", "Cost: $0.50 message\n"},
       {R"(model_usage {"input_tokens":1,"output_tokens":2})",
        R"(model_usage {"cost_usd":0.5,"input_tokens":3,"output_tokens":4})"}},
      {"prompt closes the open turn",
       {"> a\n", "  > b with blanks\n", ">> quoted\n", ">\n"},
       {R"(turn_start {"turn_id":1})", out("> a"), R"(turn_end {"turn_id":1})", R"(turn_start {"turn_id":2})",
        out("  > b with blanks"), out(">> quoted"), R"(turn_end {"turn_id":2})", R"(turn_start {"turn_id":3})", out(">")}},
      {"finish with usage and open turn",
       {"Main model: claude-sonnet-4-5\n", "> go\n", "Tokens: 7 sent, 8 received\n", " \t\n"},
       {out("Main model: claude-sonnet-4-5"), R"(turn_start {"turn_id":1})", out("> go"),
        R"(turn_end {"model":"claude-sonnet-4-5","turn_id":1})",
        R"(model_usage {"input_tokens":7,"model":"claude-sonnet-4-5","output_tokens":8})"},
       true},
      {"finish with only an open turn", {"> go\n"}, {R"(turn_start {"turn_id":1})", out("> go"), R"(turn_end {"turn_id":1})"},
       true},
      {"finish with nothing open", {"hello\n"}, {out("hello")}, true},
      {"model line without a word keeps the model",
       {"Main model:  gpt-4o\n", "Main model:\t\n", "> x\n", "> y\n"},
       {out("Main model:  gpt-4o"), out("Main model:\t"), R"(turn_start {"turn_id":1})", out("> x"),
        R"(turn_end {"model":"gpt-4o","turn_id":1})", R"(turn_start {"turn_id":2})", out("> y")}},
      {"model line when the weak model is the main model",
       {"Model: claude-3-5-haiku-20241022 with whole edit format\n", "Model: gpt-4o with diff edit format, infinite output\n",
        "Model: o3-mini (reasoning effort high)\n", "Model: with edit format\n", "Model:\n", "> q\n"},
       {out("Model: claude-3-5-haiku-20241022 with whole edit format"), out("Model: gpt-4o with diff edit format, infinite output"),
        out("Model: o3-mini (reasoning effort high)"), out("Model: with edit format"), out("Model:"),
        R"(turn_start {"turn_id":1})", out("> q"), R"(turn_end {"model":"gpt-4o","turn_id":1})"},
       true},
      {"model word ends at unicode white space",
       {"Main model: o3\xE2\x80\x83(high)\n", "Tokens: 1 sent, 1 received\n", "Cost: $1 x\n"},
       {out("Main model: o3\xE2\x80\x83(high)"), R"(model_usage {"cost_usd":1.0,"input_tokens":1,"model":"o3","output_tokens":1})"}},
      {"trailing carriage returns and line feeds dropped, other blanks kept",
       {"  keep  \r\r\n\n"}, {out("  keep  ")}},
  };
  // Each case gets its own adapter through run_aider, and the case name labels any mismatch.
  for (const auto& c : cases) EXPECT_EQ(run_aider(c.lines, c.finish), c.events) << c.name;
}

// Commas count only when they group thousands in threes: "1,234" reads as 1234 and "12,345,678" as
// 12345678. "3,1k" and "1,2345" make the whole line plain output. Only "cache write" and "cache
// hit" parts may sit between sent and received; they are ignored. A cost on the tokens line
// reports at once. A cost line without "$", a number and a blank after it discards the pending
// usage and is output as is. "$inf" gives a null cost. After a cost has closed the turn, the
// finish adds no second turn_end.
TEST(AiderParseLine, TokenAndCostLineShapes) {
  const AiderCase cases[] = {
      {"thousands comma in sent is read", {"Tokens: 1,234 sent, 56 received.\n"},
       {R"(model_usage {"input_tokens":1234,"output_tokens":56})"}, true},
      {"thousands comma in received", {"Tokens: 12k sent, 3,456 received...\n", "Cost: $0.20 x\n"},
       {R"(model_usage {"cost_usd":0.2,"input_tokens":12000,"output_tokens":3456})"}},
      {"commas that group no thousands separate",
       {"Tokens: 3,1k sent, 1,204 received.\n", "Tokens: 1,2345 sent, 5 received.\n", "Tokens: 12,345,678 sent,9 received\n"},
       {out("Tokens: 3,1k sent, 1,204 received."), out("Tokens: 1,2345 sent, 5 received."),
        R"(model_usage {"input_tokens":12345678,"output_tokens":9})"}, true},
      {"cache counts between",
       {"Tokens: 2.4k sent, 1.2k cache write, 1.1k received.\n", "Tokens: 1,500 sent, 900 cache hit, 20 received.\n",
        "Tokens: 10k sent, 9k cache write, 1k cache hit, 2k received.\n", "Cost: $0.30 message, $0.90 session.\n"},
       {R"(model_usage {"input_tokens":2400,"output_tokens":1100})", R"(model_usage {"input_tokens":1500,"output_tokens":20})",
        R"(model_usage {"cost_usd":0.3,"input_tokens":10000,"output_tokens":2000})"}},
      {"other parts between", {"Tokens: 2.4k sent, 1.2k cached, 1.1k received.\n", "Tokens: 1 sent, cache hit, 2 received\n",
                               "Tokens: 1 sent, 2 received, 3 cache hit\n"},
       {out("Tokens: 2.4k sent, 1.2k cached, 1.1k received."), out("Tokens: 1 sent, cache hit, 2 received"),
        out("Tokens: 1 sent, 2 received, 3 cache hit")}},
      {"cost on the same line",
       {"> go\n", "Tokens: 19k sent, 1.0k received. Cost: $0.06 message, $0.12 session.\n", "> next\n",
        "Tokens: 11,740 sent, 1,159 received.  Cost: $0.08 request, $0.08 session.\n"},
       {R"(turn_start {"turn_id":1})", out("> go"), R"(turn_end {"turn_id":1})",
        R"(model_usage {"cost_usd":0.06,"input_tokens":19000,"output_tokens":1000})", R"(turn_start {"turn_id":2})",
        out("> next"), R"(turn_end {"turn_id":2})",
        R"(model_usage {"cost_usd":0.08,"input_tokens":11740,"output_tokens":1159})"},
       true},
      {"same-line cost after a pending usage",
       {"Tokens: 1 sent, 2 received.\n", "Tokens: 3 sent, 4 received. Cost: $0.50 message, $1 session.\n",
        "Cost: $0.70 message\n"},
       {R"(model_usage {"input_tokens":1,"output_tokens":2})",
        R"(model_usage {"cost_usd":0.5,"input_tokens":3,"output_tokens":4})", out("Cost: $0.70 message")}},
      {"unreadable same-line cost", {"Tokens: 1 sent, 2 received. Cost: $abc message\n", "Tokens: 1 sent, 2 received. Cost:\n"},
       {out("Tokens: 1 sent, 2 received. Cost: $abc message"), out("Tokens: 1 sent, 2 received. Cost:")}, true},
      {"no comma", {"Tokens: 10 sent 5 received\n"}, {out("Tokens: 10 sent 5 received")}},
      {"only dots after comma", {"Tokens: 10 sent, ...\n"}, {out("Tokens: 10 sent, ...")}},
      {"cost without blank, without dollar, unreadable: usage discarded",
       {"Tokens: 1 sent, 1 received\n", "Cost: $0.01\n", "Tokens: 1 sent, 1 received\n", "Cost: 0.01 x\n",
        "Tokens: 1 sent, 1 received\n", "Cost: $abc x\n", "next\n"},
       {out("Cost: $0.01"), out("Cost: 0.01 x"), out("Cost: $abc x"), out("next")}},
      {"cost without pending usage", {"Cost: $0.01 message\n"}, {out("Cost: $0.01 message")}},
      {"infinite cost", {"> a\n", "Tokens: 5 sent, 6 received\n", "Cost: $inf message\n"},
       {R"(turn_start {"turn_id":1})", out("> a"), R"(turn_end {"turn_id":1})",
        R"(model_usage {"cost_usd":null,"input_tokens":5,"output_tokens":6})"}},
      {"cost closes the turn only once", {"> a\n", "Tokens: 5 sent, 6 received\n", "Cost: $0 x\n"},
       {R"(turn_start {"turn_id":1})", out("> a"), R"(turn_end {"turn_id":1})",
        R"(model_usage {"cost_usd":0.0,"input_tokens":5,"output_tokens":6})"},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(run_aider(c.lines, c.finish), c.events) << c.name;
}

// Values are rounded half away from zero, so 0.5 gives 1 and 2.5 gives 3. A "k" or "M" suffix
// scales by a thousand or a million. Negatives and NaN give 0, while infinity and anything past
// the 64-bit range give UINT64_MAX. Text that is empty, a bare suffix, has inner or leading
// blanks, is hex, has two suffixes or is otherwise malformed gives nullopt. This local AiderCase
// has its own fields and hides the outer one only inside this test.
TEST(ParseTokenCount, DecimalWithSuffixRoundedAndClamped) {
  struct AiderCase {
    std::string text;
    std::optional<uint64_t> count;
  } cases[] = {
      {"1.5k", 1500},     {"2M", 2000000},  {"0.5", 1},        {"2.5", 3},         {"-3", 0},
      {"1e3", 1000},      {"1,000", 1000},  {"12", 12},        {"+7", 7},          {".5k", 500},
      {"5.", 5},          {"1.1k", 1100},   {"-0.4", 0},       {"NaN", 0},         {"inf", UINT64_MAX},
      {"-Infinity", 0},   {"1e30", UINT64_MAX}, {"18446744073709551616", UINT64_MAX},
      {"k", std::nullopt}, {"", std::nullopt}, {",", std::nullopt}, {"12 000", std::nullopt},
      {"1.2.3", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt}, {"1kk", std::nullopt},
      {".", std::nullopt}, {"infin", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token_count(c.text), c.count) << c.text;
}

// Cases show aider_model_arg returning the first "--model" value that is not empty. "--model"
// takes the next argument even when it starts with "--". An empty "--model=" is passed over, and a
// later "--model o3" is used. The first element is checked too, so "--model=..." alone counts,
// while "--weak-model" never matches.
TEST(AiderModelArg, FirstModelOption) {
  struct AiderCase {
    std::vector<std::string> args;
    std::optional<std::string> model;
  } cases[] = {
      {{"aider", "--model", "gpt-4o", "--yes"}, "gpt-4o"},
      {{"aider", "--model=sonnet"}, "sonnet"},
      {{"aider", "--model", "--yes"}, "--yes"},
      {{"aider", "--model="}, std::nullopt},
      {{"aider", "--model"}, std::nullopt},
      {{"aider", "--model=", "--model", "o3"}, "o3"},
      {{"aider", "--weak-model", "x"}, std::nullopt},
      {{"--model=gemini/gemini-2.5-pro"}, "gemini/gemini-2.5-pro"},
      {{}, std::nullopt},
  };
  // PrintToString renders the argument vector, so a failure shows which command line gave the
  // wrong model.
  for (const auto& c : cases) EXPECT_EQ(aider_model_arg(c.args), c.model) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace retort
