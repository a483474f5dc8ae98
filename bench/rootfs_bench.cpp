// Root filesystem pull-and-build and cache-hit times of `resolve_rootfs`.
//
// Needs RETORT_BENCH_IMAGE, a digest-pinned reference to an image in a local
// registry (bench/rootfs_bench.sh prepares one and runs this binary). Every
// iteration of the cold benchmark starts from an empty cache directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/runtime.hpp"
#include "images/oci_cache.hpp"

namespace {

namespace fs = std::filesystem;

retort::Runtime& runtime() {
  static retort::Runtime* rt = new retort::Runtime(4);
  return *rt;
}

const char* bench_image(benchmark::State& state) {
  const char* image = std::getenv("RETORT_BENCH_IMAGE");
  if (!image || !*image) state.SkipWithError("RETORT_BENCH_IMAGE is not set");
  return image;
}

fs::path fresh_cache() {
  std::string tmpl = (fs::temp_directory_path() / "retort-bench-cache-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  ::setenv("XDG_CACHE_HOME", tmpl.c_str(), 1);
  return tmpl;
}

void resolve_or_fail(benchmark::State& state, const std::string& image) {
  auto r = runtime().block_on(retort::resolve_rootfs(image));
  if (!r) state.SkipWithError(r.error().chain_text().c_str());
}

// The process's own peak resident memory (children such as mkfs.ext4 excluded).
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_PullAndBuild(benchmark::State& state) {
  const char* image = bench_image(state);
  if (!image) return;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path cache = fresh_cache();
    state.ResumeTiming();
    resolve_or_fail(state, image);
    state.PauseTiming();
    fs::remove_all(cache);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_PullAndBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CacheHit(benchmark::State& state) {
  const char* image = bench_image(state);
  if (!image) return;
  fs::path cache = fresh_cache();
  resolve_or_fail(state, image);
  for (auto _ : state) resolve_or_fail(state, image);
  fs::remove_all(cache);
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
