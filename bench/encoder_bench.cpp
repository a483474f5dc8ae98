// Events per second through emit_event into a transcript file, with standard
// output on /dev/null, a typical 300-byte payload and 16 secrets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/encoder.hpp"

namespace {

// The text of an "output" event of about 300 bytes, as agents print them.
const std::string kOutputText =
    "Compiling retort-core v0.3.12 (/home/user/project)\n    Finished dev [unoptimized + debuginfo] "
    "target(s) in 4.21s\n     Running `target/debug/retort-core run --spec spec.json`\n"
    "test result: ok. 42 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.37s\n";

void BM_EmitEvent(benchmark::State& state) {
  int devnull = ::open("/dev/null", O_WRONLY);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(devnull, STDOUT_FILENO);
  ::close(devnull);

  std::string dir_template = (std::filesystem::temp_directory_path() / "retort-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(dir_template.data());

  std::mt19937_64 rng(1);
  retort::TextMap secrets;
  for (int i = 0; i < 16; ++i) {
    std::string value(32, 'x');
    for (auto& c : value) c = static_cast<char>('a' + rng() % 26);
    secrets["SECRET_" + std::to_string(i)] = value;
  }
  std::optional<retort::Redactor> redactor;
  if (state.range(0) != 0) redactor = std::move(*retort::new_redactor(secrets));
  auto encoder = retort::open_transcript("01JBENCHRUN0000000000000000", dir / "transcript.ndjson",
                                         std::move(redactor));
  if (!encoder) {
    state.SkipWithError("open transcript failed");
    return;
  }
  retort::Json payload = retort::output_payload("stdout", kOutputText);
  for (auto _ : state) {
    auto r = retort::emit_event(*encoder, "output", payload);
    if (!r) state.SkipWithError("emit failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["text_bytes"] = static_cast<double>(kOutputText.size());

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmitEvent)->Arg(0)->Arg(16);

// The floor on this machine: the two writes every event needs, of a line as
// long as the one above, with nothing else.
void BM_TwoWritesFloor(benchmark::State& state) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "retort-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(dir_template.data());
  int file = ::open((dir / "floor").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int devnull = ::open("/dev/null", O_WRONLY);
  auto event = retort::new_transcript_event("01JBENCHRUN0000000000000000", 0, "output",
                                            retort::output_payload("stdout", kOutputText));
  std::string line = *retort::serialize_transcript_event(event) + "\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(file, line.data(), line.size()));
    benchmark::DoNotOptimize(::write(devnull, line.data(), line.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
  ::close(file);
  ::close(devnull);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TwoWritesFloor);

}  // namespace
