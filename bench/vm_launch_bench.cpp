// The host side of a microVM launch with the stand-in monitor: everything
// `launch_vm` does but wait for the guest's own start (the waits for the
// guest's vsock connections are taken out), for an empty 10 GiB workspace disk
// and for one seeded with a tree, next to a bare `mkfs.ext4 -F -d` of that tree.
//
// Run through bench/vm_launch_bench.sh, which builds the guest image and the
// seed tree, and runs this inside a network namespace of its own holding the
// TAP device "tap-bench".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "vm/firecracker.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace retort;

Runtime& runtime() {
  static Runtime* rt = new Runtime(2);
  return *rt;
}

// Timestamps each line written to standard error, where the progress lines go.
class ProgressClock {
 public:
  ProgressClock() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        auto now = Clock::now();
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(now, partial.substr(0, nl));
        }
      }
      ::close(fd);
    });
  }
  ~ProgressClock() {
    ::dup2(saved_, 2);
    ::close(saved_);
    reader_.join();
  }
  // When a line starting with `prefix` was seen; waits for it a little.
  Clock::time_point seen(const std::string& prefix) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& [at, line] : lines_)
          if (line.starts_with(prefix)) return at;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::abort();
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void launch(benchmark::State& state, const fs::path& seed) {
  const fs::path firecracker = env("RETORT_BENCH_FIRECRACKER"), rootfs = env("RETORT_BENCH_ROOTFS");
  if (firecracker.empty() || rootfs.empty()) {
    state.SkipWithError("run bench/vm_launch_bench.sh");
    return;
  }
  VmConfig config{rootfs, rootfs, seed, R"({"cmd":["sleep","30"]})", "bench", "tap-bench", 1, 128, 10240};
  for (auto _ : state) {
    Clock::time_point start, returned;
    std::optional<Result<VmHandle>> vm;
    ProgressClock progress;
    {
      start = Clock::now();
      vm.emplace(runtime().block_on(launch_vm(config, firecracker)));
      returned = Clock::now();
    }
    if (!*vm) {
      state.SkipWithError(vm->error().chain_text().c_str());
      return;
    }
    // The guest's own start lies between InstanceStart and its last connection.
    auto guest_start = progress.seen("[fc] stderr vsock connected") - progress.seen("[fc] VM started");
    state.SetIterationTime(std::chrono::duration<double>(returned - start - guest_start).count());
    // Where the time went, phase by phase (milliseconds, mean over iterations).
    const std::pair<const char*, const char*> phases[] = {
        {"", "[fc] binding vsock listeners"},
        {"[fc] binding vsock listeners", "[fc] waiting for API socket"},
        {"[fc] waiting for API socket", "[fc] API socket ready"},
        {"[fc] API socket ready", "[fc] sending InstanceStart"},
        {"[fc] sending InstanceStart", "[fc] VM started"},
        {"[fc] stderr vsock connected", ""},
    };
    const char* names[] = {"disk", "spawn", "api_wait", "configure", "start", "control"};
    for (size_t i = 0; i < std::size(phases); ++i) {
      auto from = *phases[i].first ? progress.seen(phases[i].first) : start;
      auto to = *phases[i].second ? progress.seen(phases[i].second) : returned;
      auto& counter = state.counters[names[i]];
      counter.value += std::chrono::duration<double, std::milli>(to - from).count();
      counter.flags = benchmark::Counter::kAvgIterations;
    }
    std::string kill = control_line("kill");
    (void)!::write((*vm)->control.native_handle(), kill.data(), kill.size());
    (void)runtime().block_on(wait_vm(**vm));
    vm.reset();
    // The last launch's disk goes with its loop device a moment after the
    // monitor has ended; let that settle outside the measured time, as it
    // would between real runs, rather than charge it to the next mkfs.
    (void)run_output_blocking(Command("sync"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

void BM_LaunchEmptyDisk10G(benchmark::State& state) { launch(state, "/nonexistent-seed"); }
void BM_LaunchSeededDisk10G(benchmark::State& state) { launch(state, env("RETORT_BENCH_SEED")); }

// The baseline: the same file system build with nothing around it.
void BM_BareMkfsSeeded10G(benchmark::State& state) {
  const std::string seed = env("RETORT_BENCH_SEED");
  if (seed.empty()) {
    state.SkipWithError("run bench/vm_launch_bench.sh");
    return;
  }
  const std::string image = env("RETORT_BENCH_SCRATCH") + "/bare.ext4";
  for (auto _ : state) {
    ::unlink(image.c_str());
    auto start = Clock::now();
    auto out = run_output_blocking(Command("mkfs.ext4", {"-F", "-d", seed, "-b", "4096", image, "10240M"}));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!out || !out->status.success()) state.SkipWithError("mkfs.ext4 failed");
  }
  ::unlink(image.c_str());
}

BENCHMARK(BM_LaunchEmptyDisk10G)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LaunchSeededDisk10G)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareMkfsSeeded10G)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
