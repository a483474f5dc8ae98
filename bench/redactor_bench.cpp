// Redactor throughput over 1 MiB of transcript-like text, by number of secrets,
// beside a plain memmem per value over the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "core/redactor.hpp"

namespace {

std::string random_token(std::mt19937_64& rng, size_t len) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(len, ' ');
  for (auto& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

retort::TextMap make_secrets(size_t count, std::mt19937_64& rng) {
  retort::TextMap secrets;
  for (size_t i = 0; i < count; ++i) secrets["SECRET_" + std::to_string(i)] = random_token(rng, 20 + rng() % 29);
  return secrets;
}

// Agent output: prose, code and paths, with a secret value now and then.
std::string make_text(size_t bytes, const retort::TextMap& secrets, std::mt19937_64& rng) {
  static const char* kWords[] = {"the", "function", "returns", "a", "value", "error:", "src/main.rs", "{",
                                 "}", "let", "x", "=", "42;", "Running", "tests", "...", "ok", "fn",
                                 "impl", "for", "self.inner", "\"path\":", "/home/user/project", "//",
                                 "TODO", "config", "token", "Bearer", "export", "API_KEY", "=>", "0x7f3a"};
  std::vector<std::string> values;
  for (const auto& [name, value] : secrets) values.push_back(value);
  std::string text;
  text.reserve(bytes + 64);
  size_t next_secret = 64 * 1024;
  while (text.size() < bytes) {
    if (text.size() >= next_secret && !values.empty()) {
      text += values[rng() % values.size()];
      next_secret += 64 * 1024;
    } else {
      text += kWords[rng() % std::size(kWords)];
    }
    text += rng() % 12 == 0 ? '\n' : ' ';
  }
  text.resize(bytes);
  return text;
}

void measure_redaction(benchmark::State& state, const retort::TextMap& secrets, const std::string& text) {
  auto redactor = retort::new_redactor(secrets);
  if (!redactor) {
    state.SkipWithError("redactor build failed");
    return;
  }
  for (auto _ : state) {
    std::string out = redactor->redact(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Redact(benchmark::State& state) {
  std::mt19937_64 rng(42);
  auto secrets = make_secrets(static_cast<size_t>(state.range(0)), rng);
  measure_redaction(state, secrets, make_text(1 << 20, secrets, rng));
}
BENCHMARK(BM_Redact)->Arg(1)->Arg(16)->Arg(256);

// Sixteen secrets of which one is a 3 KB private key: its lines are values of
// their own, as is its JSON-escaped form, and the scan must keep its speed.
void BM_RedactWithPemKey(benchmark::State& state) {
  std::mt19937_64 rng(42);
  auto secrets = make_secrets(15, rng);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (int line = 0; line < 47; ++line) pem += random_token(rng, 64) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  secrets["TLS_KEY"] = pem;
  measure_redaction(state, secrets, make_text(1 << 20, secrets, rng));
}
BENCHMARK(BM_RedactWithPemKey);
// Baseline: a plain memmem per secret value over the same text, counting the
// occurrences without replacing them.
void BM_MemmemBaseline(benchmark::State& state) {
  std::mt19937_64 rng(42);
  auto secrets = make_secrets(static_cast<size_t>(state.range(0)), rng);
  std::string text = make_text(1 << 20, secrets, rng);
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& [name, value] : secrets) {
      const char* at = text.data();
      const char* end = text.data() + text.size();
      while (const void* hit = ::memmem(at, static_cast<size_t>(end - at), value.data(), value.size())) {
        ++found;
        at = static_cast<const char*>(hit) + value.size();
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MemmemBaseline)->Arg(1)->Arg(16)->Arg(256);

// The worst text for skipping: 1 MiB that keeps a long value's first bytes
// matched (a run of dashes against a PEM key), next to a short value. The
// throughput must stay of the order of the ordinary text's.
void BM_RedactRunOfDashes(benchmark::State& state) {
  std::string pem = "-----BEGIN PRIVATE KEY-----\n" + std::string(3000, 'A') + "\n-----END PRIVATE KEY-----";
  auto redactor = retort::new_redactor({{"PEM", pem}, {"TOKEN", "tok_0123"}});
  if (!redactor) {
    state.SkipWithError("redactor build failed");
    return;
  }
  std::string text(1 << 20, '-');
  for (auto _ : state) {
    std::string out = redactor->redact(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactRunOfDashes);

}  // namespace
