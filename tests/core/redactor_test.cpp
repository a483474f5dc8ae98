#include "core/redactor.hpp"

#include <gtest/gtest.h>

#include <random>

namespace retort {
namespace {

Redactor make(TextMap secrets) {
  auto r = new_redactor(std::move(secrets));
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

TEST(Redactor, ReplacesLeftmostLongest) {
  struct Case {
    TextMap secrets;
    std::string text, expected;
  } cases[] = {
      // A value that is a prefix of another: the longer wins where it occurs.
      {{{"SHORT", "abc"}, {"LONG", "abcdef"}}, "abcdef abc abcde",
       "<redacted:LONG> <redacted:SHORT> <redacted:SHORT>de"},
      // Two equal characters in three: the occurrences at 0 and 1 overlap, so
      // the whole span goes; leaving the third would show part of the second.
      {{{"T", "xx"}}, "xxx", "<redacted:T>"},
      // Equal values: the name that sorts first.
      {{{"B", "same"}, {"A", "same"}}, "same", "<redacted:A>"},
      // Case-sensitive.
      {{{"K", "Secret"}}, "secret SECRET Secret", "secret SECRET <redacted:K>"},
      // A value inside another secret's name leaves that replacement alone,
      // and replacement texts are never searched again.
      {{{"TOKEN", "OK"}, {"X", "redacted"}}, "OK", "<redacted:TOKEN>"},
      // Overlapping values: one marker for the span, named after the one that
      // starts it (leftmost, then longest).
      {{{"A", "bcdef"}, {"B", "abc"}}, "abcdef", "<redacted:B>"},
      {{{"A", "abcdef12"}, {"B", "ef12ghij"}}, "abcdef12ghij!", "<redacted:A>!"},
      // A chain of overlaps is one span; a value just after a span is its own.
      {{{"A", "abcd"}, {"B", "cdef"}, {"C", "efgh"}}, "abcdefgh efghcdef", "<redacted:A> <redacted:C><redacted:B>"},
      // A longer pattern that fails late gives way to a shorter one inside it.
      {{{"A", "abcd"}, {"B", "bc"}}, "abce abcd", "a<redacted:B>e <redacted:A>"},
      {{{"A", "ab"}, {"B", "b"}}, "aab", "a<redacted:A>"},
      {{{"K", "\xC3\xA9t\xC3\xA9"}}, "caf\xC3\xA9t\xC3\xA9!", "caf<redacted:K>!"},
      {{}, "nothing to do", "nothing to do"},
      // Long values are found by sampling every fifth gram here: values whose
      // only sampled gram is their last or their first.
      {{{"K", "abcdefgh"}}, "12345abcdefgh!", "12345<redacted:K>!"},
      {{{"K", "abcdefgh"}}, "1234abcdefgh!", "1234<redacted:K>!"},
      {{{"K", "abcdefgh"}, {"L", "abcdefghij"}}, "123456abcdefghij", "123456<redacted:L>"},
  };
  for (const auto& c : cases) {
    Redactor r = make(c.secrets);
    EXPECT_EQ(r.redact(c.text), c.expected) << c.text;
  }
}

// The reference: leftmost-longest found by trying every position and pattern,
// then widened over every occurrence that starts inside the span.
std::string naive_redact(const std::vector<std::pair<std::string, std::string>>& sorted, std::string_view text) {
  std::string out;
  size_t p = 0;
  while (p < text.size()) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& s : sorted) {
      if (text.substr(p).starts_with(s.second) && (!best || s.second.size() > best->second.size())) best = &s;
    }
    if (!best) {
      out += text[p++];
      continue;
    }
    out += "<redacted:" + best->first + ">";
    size_t end = p + best->second.size();
    for (size_t q = p + 1; q < end; ++q) {
      for (const auto& s : sorted) {
        if (text.substr(q).starts_with(s.second)) end = std::max(end, q + s.second.size());
      }
    }
    p = end;
  }
  return out;
}

TEST(Redactor, AgreesWithBruteForceOnRandomTexts) {
  std::mt19937 rng(7);
  unsigned letters = 3;
  auto word = [&](size_t min_len, size_t max_len) {
    std::string w(min_len + rng() % (max_len - min_len + 1), 'a');
    for (auto& ch : w) ch = static_cast<char>('a' + rng() % letters);
    return w;
  };
  // Short values go through the automaton alone; values of eight bytes or
  // more are found by sampling the text first, and some rounds mix the two.
  struct Lengths {
    size_t min, max;
  } const lengths[] = {{1, 5}, {8, 12}, {8, 40}, {3, 12}};
  for (int round = 0; round < 6000; ++round) {
    letters = 2 + round % 4;
    Lengths len = lengths[round % std::size(lengths)];
    TextMap secrets;
    size_t count = 1 + rng() % 6;
    for (size_t i = 0; i < count; ++i) secrets["S" + std::to_string(i)] = word(len.min, len.max);
    std::vector<std::pair<std::string, std::string>> sorted(secrets.begin(), secrets.end());
    std::sort(sorted.begin(), sorted.end());
    // Long values seldom occur in random text: plant some, overlapping at times.
    std::string text = word(1, round % 2 ? 40 : 300);
    for (size_t planted = rng() % 4; planted > 0; --planted) {
      const std::string& value = sorted[rng() % sorted.size()].second;
      text.insert(rng() % (text.size() + 1), value.substr(rng() % 3 == 0 ? 1 : 0));
    }
    Redactor r = make(secrets);
    ASSERT_EQ(r.redact(text), naive_redact(sorted, text)) << "text " << text << " round " << round;
  }
}

// A text streamed in pieces of any size comes out as the whole text redacted
// at once: a value split between pieces is found, a held-back start that turns
// out to be nothing goes out as it was, and a chain of overlapping values far
// longer than any value is still one marker.
TEST(Redactor, StreamedTextComesOutAsTheWholeRedacted) {
  std::mt19937 rng(11);
  auto word = [&](size_t min_len, size_t max_len, unsigned letters) {
    std::string w(min_len + rng() % (max_len - min_len + 1), 'a');
    for (auto& ch : w) ch = static_cast<char>('a' + rng() % letters);
    return w;
  };
  for (int round = 0; round < 4000; ++round) {
    unsigned letters = 2 + round % 3;
    TextMap secrets;
    for (size_t i = 0, count = 1 + rng() % 4; i < count; ++i) {
      secrets["S" + std::to_string(i)] = word(round % 2 ? 1 : 6, round % 2 ? 4 : 12, letters);
    }
    std::string text = word(0, 400, letters);
    Redactor r = make(secrets);
    RedactingStream stream(r);
    std::string out;
    for (size_t at = 0; at < text.size();) {
      size_t n = std::min(text.size() - at, size_t{rng() % 9});
      stream.feed(std::string_view(text).substr(at, n), out);
      at += n;
    }
    stream.finish(out);
    ASSERT_EQ(out, r.redact(text)) << "text " << text << " round " << round;
  }
  // A chain of a value that overlaps itself, a byte at a time.
  Redactor r = make({{"T", "xx"}});
  RedactingStream stream(r);
  std::string out;
  for (char c : std::string(5000, 'x') + "y") stream.feed(std::string_view(&c, 1), out);
  stream.finish(out);
  EXPECT_EQ(out, "<redacted:T>y");
  // The stream can take another text after its end, and without secrets passes all.
  stream.feed("yx", out);
  stream.finish(out);
  EXPECT_EQ(out, "<redacted:T>yyx");
  Redactor none = make({});
  RedactingStream plain(none);
  out.clear();
  plain.feed("abc", out);
  EXPECT_EQ(out, "abc");
}

TEST(Redactor, AllByteValuesCanBeSecret) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  Redactor r = make({{"ALL", every}, {"Z", std::string("\0\xFF", 2)}});
  EXPECT_EQ(r.redact("x" + every + std::string("\0\xFF", 2)), "x<redacted:ALL><redacted:Z>");
}

TEST(Redactor, ChunksCarryAPossiblySplitValue) {
  Redactor r = make({{"K", "SECRET"}});
  EXPECT_EQ(r.redact_chunk("abSEC"), "");
  EXPECT_EQ(r.redact_chunk("RETcd"), "ab<redacted:K>");
  EXPECT_EQ(r.take_carry(), "cd");
  EXPECT_EQ(r.take_carry(), "");
  // The carry holds at most the longest value's length minus one.
  EXPECT_EQ(r.redact_chunk("0123456789"), "01234");
  EXPECT_EQ(r.take_carry(), "56789");
  // Without secrets chunks pass through and nothing is held.
  Redactor none = make({});
  EXPECT_EQ(none.redact_chunk("abc"), "abc");
  EXPECT_EQ(none.take_carry(), "");
}

TEST(Redactor, CutsTextThatGoesOnClearOfEveryOccurrence) {
  struct Case {
    const char* name;
    TextMap secrets;
    std::string text;
    size_t at, expected;
  } cases[] = {
      {"nothing near", {{"K", "secret12"}}, "0123456789", 8, 8},
      {"inside a whole occurrence", {{"K", "secret12"}}, "xxsecret12yy", 5, 2},
      {"right after an occurrence", {{"K", "secret12"}}, "xxsecret12yy", 10, 10},
      {"an end that may begin one", {{"K", "secret12"}}, "xxxxxxxxsecr", 12, 8},
      {"a whole one at the end may still grow", {{"K", "abc"}, {"L", "abcdef"}}, "xxxxxxabc", 9, 6},
      {"overlapping occurrences go whole", {{"A", "abcdef12"}, {"B", "ef12ghij"}}, "xxabcdef12ghijxx", 12, 2},
      // A value that overlaps itself, written on and on: no clear cut is near,
      // and the cut stays where it was asked for rather than come to nothing.
      {"a chain longer than the search", {{"T", "xx"}}, std::string(64, 'x'), 32, 32},
      {"at the start", {{"K", "secret12"}}, "secret12", 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make(c.secrets).clear_cut(c.text, c.at), c.expected) << c.name;
  }
}

TEST(Redactor, FindsTheFormsAValueTakesInATranscript) {
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nshort\n\n}\nAAECggEBAKj34GkxFhD90vcNLYLI\n"
      "-----END PRIVATE KEY-----\n";
  struct Case {
    const char* what;
    TextMap secrets;
    std::string text, expected;
  } cases[] = {
      {"a multi-line value whole", {{"KEY", pem}}, "x" + pem + "y", "x<redacted:KEY>y"},
      {"each long line of it on its own, short lines left alone",
       {{"KEY", pem}},
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nshort\n}\n-----END PRIVATE KEY-----",
       "<redacted:KEY>\nshort\n}\n<redacted:KEY>"},
      {"a line printed with a carriage return", {{"KEY", "line-one-long\r\nline-two-long"}},
       "line-one-long\r\n", "<redacted:KEY>\r\n"},
      {"the value escaped as JSON inside a string", {{"PW", "Tr0ub4dor\"&3"}}, R"({"pw":"Tr0ub4dor\"&3"})",
       R"({"pw":"<redacted:PW>"})"},
      {"a line escaped as JSON", {{"KEY", "first \"quoted\" line\nsecond line here"}},
       R"(first \"quoted\" line)", "<redacted:KEY>"},
      {"the whole multi-line value escaped as JSON", {{"KEY", "abc\ndef"}}, R"("abc\ndef")", R"("<redacted:KEY>")"},
      {"a short multi-line value is found only whole", {{"KEY", "abc\ndef"}}, "abc def", "abc def"},
      // As writers that keep to ASCII spell it: Python's, with surrogate pairs
      // beyond 16 bits; upper-case hex; Go's, which also escapes "<", ">", "&".
      {"non-ASCII escaped", {{"PW", "p\u00e4ss-\U0001F511-w\u00f6rd"}},
       R"({"pw":"p\u00e4ss-\ud83d\udd11-w\u00f6rd"})", R"({"pw":"<redacted:PW>"})"},
      {"non-ASCII escaped in upper case", {{"PW", "p\u00e4ss-w\u00f6rd"}}, R"(p\u00E4ss-w\u00F6rd)", "<redacted:PW>"},
      {"HTML characters escaped", {{"PW", "Tr0ub4dor\"&3<x>"}}, R"(Tr0ub4dor\"\u00263\u003cx\u003e)",
       "<redacted:PW>"},
      {"escaped in an agent's output line, as its transcript line holds it", {{"PW", "s\u00e9cret-v\u00e4lue"}},
       R"({"text":"{\"pw\":\"s\\u00e9cret-v\\u00e4lue\"}"})", R"({"text":"{\"pw\":\"<redacted:PW>\"}"})"},
  };
  for (const auto& c : cases) {
    Redactor r = make(c.secrets);
    EXPECT_EQ(r.redact(c.text), c.expected) << c.what;
  }
}

TEST(Redactor, NamesTheMarkerOfANumberEqualToASecret) {
  Redactor r = make({{"PIN", "73519468"},
                     {"ROUND", "1000"},
                     {"EXP", "2e3"},
                     {"ZEROS", "0042"},
                     {"NEG", "-17"},
                     {"BIG", "12345678901234567890"},
                     {"A_FIVE", "5.0"},
                     {"B_FIVE", "5"},
                     {"WORD", "not-a-number"}});
  struct Case {
    const char* number;  // as the JSON writer spells a payload number
    const char* marker;  // nullptr for none
  } cases[] = {
      {"73519468", "<redacted:PIN>"},
      {"7.3519468e7", "<redacted:PIN>"},
      {"7.3519468E+7", "<redacted:PIN>"},
      {"73519468.0", "<redacted:PIN>"},
      {"735194680", nullptr},
      {"-73519468", nullptr},
      {"1e3", "<redacted:ROUND>"},
      {"1000.0", "<redacted:ROUND>"},
      {"999", nullptr},
      {"2000", "<redacted:EXP>"},
      {"42", "<redacted:ZEROS>"},
      {"4.2e1", "<redacted:ZEROS>"},
      {"-17.0", "<redacted:NEG>"},
      {"17", nullptr},
      {"12345678901234567890", "<redacted:BIG>"},
      {"1.2345678901234567e+19", "<redacted:BIG>"},
      // Past 2^53 a double holds the neighbours too: integers count digit for digit.
      {"12345678901234567891", nullptr},
      // Two secrets of one value: the name that sorts first.
      {"5", "<redacted:A_FIVE>"},
      {"1", nullptr},
  };
  for (const auto& c : cases) {
    auto marker = r.number_marker(c.number);
    EXPECT_EQ(marker, c.marker ? std::optional<std::string_view>(c.marker) : std::nullopt) << c.number;
  }
  Redactor words = make({{"WORD", "not-a-number"}});
  EXPECT_EQ(words.number_marker("not-a-number"), std::nullopt);
  EXPECT_EQ(words.number_marker("1"), std::nullopt);
}

TEST(Redactor, EmptyValuesAreRefused) {
  auto one = new_redactor({{"EMPTY", ""}, {"OK", "v"}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "secret 'EMPTY' has empty value");
  auto several = new_redactor({{"A", ""}, {"B", ""}});
  ASSERT_FALSE(several);
  EXPECT_TRUE(several.error().message() == "secret 'A' has empty value" ||
              several.error().message() == "secret 'B' has empty value")
      << several.error().message();
}

}  // namespace
}  // namespace retort
