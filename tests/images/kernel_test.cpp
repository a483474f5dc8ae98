/*
 * Tests kernel acquisition: where the kernel and rootfs caches live, taken from XDG_CACHE_HOME and
 * HOME, and how acquire_kernel uses an override, downloads, checks SHA-256 and reuses its cache.
 * Most tests go through acquire, which runs one acquire_kernel call to completion on the shared
 * test runtime with the version fixed at 6.1.155, so the cached file is always named
 * vmlinux-6.1.155. The fixture HTTP server supplies bodies, statuses and redirects, and its
 * request log shows whether the network was used.
 */
#include "images/kernel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/digest.hpp"
#include "base/dirs.hpp"
#include "base/runtime.hpp"
#include "images/oci_cache.hpp"
#include "fixture_http.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// One call's result together with everything it wrote to stderr.
struct Outcome {
  Result<fs::path> result;
  std::string err;
};

// Capture starts before block_on and ends after it, so err holds only this call's log lines and
// tests can compare it exactly.
Outcome acquire(std::optional<std::string> override_path, const fs::path& dir, const std::string& url,
                const std::string& digest) {
  Runtime& rt = testing::test_runtime();
  ::testing::internal::CaptureStderr();
  auto r = rt.block_on(acquire_kernel(std::move(override_path), dir, url, digest, "6.1.155"));
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

// Folds success ("ok: " and the path) and failure (the whole error chain) into one string, so a
// single EXPECT_EQ checks either outcome.
std::string chain(const Result<fs::path>& r) { return r.ok() ? "ok: " + r->string() : r.error().chain_text(); }

// Sorted so comparisons do not depend on directory order; a missing directory yields an empty list
// because the error_code absorbs the failure.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A null optional unsets the variable, while an empty string sets it empty. An empty
// XDG_CACHE_HOME gives the relative "retort/kernel"; with neither variable set the base is
// /tmp/.cache; a non-UTF-8 XDG value falls back to HOME.
TEST(KernelCache, DirectoriesFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string kernel_dir;
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache/retort/kernel"},
      {"", "/home/u", "retort/kernel"},
      {std::nullopt, "/home/u", "/home/u/.cache/retort/kernel"},
      {std::nullopt, std::nullopt, "/tmp/.cache/retort/kernel"},
      {std::nullopt, "", ".cache/retort/kernel"},
      {std::string("/bad\xff"), "/home/u", "/home/u/.cache/retort/kernel"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(kernel_cache_dir().string(), c.kernel_dir) << c.xdg.value_or("(unset)");
    EXPECT_EQ(rootfs_cache_dir(), kernel_cache_dir().parent_path() / "rootfs");
    // Going three levels up from the kernel file must reach cache_dir, so the kernel directory is
    // always cache_dir/retort/kernel, with rootfs as its sibling.
    EXPECT_EQ((kernel_cache_dir() / "vmlinux-6.1.155").parent_path().parent_path().parent_path(), cache_dir())
        << c.kernel_dir;
  }
}

// The standard SHA-256 values for the empty string and "abc".
TEST(KernelCache, Sha256Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The override is returned as given, even when it is relative and does not exist: no request is
// made and nothing is logged.
TEST(KernelCache, OverrideIsUsedUnchecked) {
  TempDir dir;
  FixtureHttpServer server;
  auto out = acquire(std::string("relative/missing-vmlinux"), dir.path(), server.url("/k"), sha256_hex("x"));
  EXPECT_EQ(chain(out.result), "ok: relative/missing-vmlinux");
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(server.requests().empty());
}

TEST(KernelCache, EnsureKernelReadsOverrideAndCacheFromEnvironment) {
  TempDir dir;
  Runtime& rt = testing::test_runtime();
  {
    ScopedEnv k("RETORT_KERNEL", "/no/such/kernel");
    auto r = rt.block_on(ensure_kernel());
    EXPECT_EQ(chain(r), "ok: /no/such/kernel");
  }
  // An empty or non-UTF-8 override counts as absent: the cache is consulted. A
  // directory in the kernel's place fails without any network traffic.
  fs::create_directories(dir / "retort/kernel/vmlinux-6.1.155");
  ScopedEnv xdg("XDG_CACHE_HOME", dir.path().string());
  // Both values must behave like an unset override, so each reaches the cached path and fails on
  // reading a directory.
  for (std::string value : {std::string(""), std::string("/k\xfe")}) {
    ScopedEnv k("RETORT_KERNEL", value);
    auto r = rt.block_on(ensure_kernel());
    std::string p = (dir / "retort/kernel/vmlinux-6.1.155").string();
    EXPECT_EQ(chain(r), "hash cached kernel at " + p + ": read " + p + ": Is a directory (os error 21)");
  }
}

// The three acquires share one cache: the first downloads and logs once, the second is a silent
// hit, and the third finds the file damaged and fetches it again, which the request counts 1 and 2
// confirm.
TEST(KernelCache, DownloadsVerifiesAndReusesTheCache) {
  TempDir dir;
  const std::string body(300000, 'k');
  write_file(dir / "served", body);
  FixtureHttpServer server(nlohmann::json{{"/vmlinux", {{"body_file", (dir / "served").string()}}}});
  const fs::path cache = dir / "cache" / "kernel";
  const std::string url = server.url("/vmlinux");
  // Upper-case digest text is read as its lower-case form.
  std::string upper = sha256_hex(body);
  // The digest is uppercased here to show that the comparison ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  auto first = acquire(std::nullopt, cache, url, upper);
  EXPECT_EQ(chain(first.result), "ok: " + (cache / "vmlinux-6.1.155").string());
  EXPECT_EQ(first.err, "[kernel] downloading vmlinux-6.1.155 from " + url + "\n");
  EXPECT_EQ(read_file(cache / "vmlinux-6.1.155"), body);
  // Only the final name remains, so no temporary download file is left behind.
  EXPECT_EQ(names_in(cache), std::vector<std::string>{"vmlinux-6.1.155"});

  auto second = acquire(std::nullopt, cache, url, sha256_hex(body));
  EXPECT_TRUE(second.result.ok());
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(server.requests().size(), 1u);

  // A damaged cached file is reported, removed and downloaded again.
  write_file(cache / "vmlinux-6.1.155", "damaged");
  auto third = acquire(std::nullopt, cache, url, sha256_hex(body));
  EXPECT_TRUE(third.result.ok()) << chain(third.result);
  EXPECT_EQ(third.err, "[kernel] cached file at " + (cache / "vmlinux-6.1.155").string() +
                           " has wrong SHA-256 (expected " + sha256_hex(body) + ", got " + sha256_hex("damaged") +
                           ") — removing and re-downloading\n[kernel] downloading vmlinux-6.1.155 from " + url +
                           "\n");
  EXPECT_EQ(read_file(cache / "vmlinux-6.1.155"), body);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The fixture answers 404 for any path it does not list. /moved redirects to /ok, so following the
// redirect is the one case that succeeds.
TEST(KernelCache, FailedDownloadsLeaveNoFiles) {
  TempDir dir;
  write_file(dir / "served", "not the kernel");
  FixtureHttpServer server(nlohmann::json{
      {"/ok", {{"body_file", (dir / "served").string()}}},
      {"/moved", {{"status", 302}, {"headers", {{"Location", "/ok"}}}}},
      {"/teapot", {{"status", 599}, {"body", "?"}}},
  });
  const std::string good = sha256_hex("not the kernel");
  const std::string bad = sha256_hex("the kernel");
  struct Case {
    std::string url;
    std::string digest;
    std::string error;  // empty: success
  } cases[] = {
      {server.url("/missing"), good, "kernel download from " + server.url("/missing") + " returned HTTP 404 Not Found"},
      {server.url("/teapot"), good,
       "kernel download from " + server.url("/teapot") + " returned HTTP 599 <unknown status code>"},
      {server.url("/ok"), bad,
       "kernel SHA-256 mismatch on download from " + server.url("/ok") + ": expected " + bad + ", got " + good},
      {server.url("/moved"), good, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new cache directory, so a file left by one case cannot hide another case's
    // leftovers.
    TempDir cache;
    auto out = acquire(std::nullopt, cache.path(), c.url, c.digest);
    if (c.error.empty()) {
      EXPECT_EQ(chain(out.result), "ok: " + (cache / "vmlinux-6.1.155").string());
      EXPECT_EQ(names_in(cache.path()), std::vector<std::string>{"vmlinux-6.1.155"});
    } else {
      EXPECT_EQ(chain(out.result), c.error);
      EXPECT_TRUE(names_in(cache.path()).empty()) << c.url;
    }
  }

  // Nothing listening: the request itself fails, under its own context.
  int port = testing::free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/vmlinux";
  auto refused = acquire(std::nullopt, dir / "c2", url, good);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error().message(), "download kernel from " + url);

  // The cache directory cannot be created under a file.
  write_file(dir / "file", "");
  // Creating the directory under a regular file fails with ENOTDIR before any request is made.
  auto blocked = acquire(std::nullopt, dir / "file" / "kernel", server.url("/ok"), good);
  EXPECT_EQ(chain(blocked.result),
            "create kernel cache dir " + (dir / "file" / "kernel").string() + ": Not a directory (os error 20)");
}

TEST(KernelCache, ConcurrentDownloadsNeverShareATemporaryFile) {
  TempDir dir;
  std::string body;
  // Each number is zero-padded to eight digits (7 becomes "00000007"), so the body is 160000 bytes
  // of varied content that would show if two writers interleaved.
  for (int i = 0; i < 20000; ++i) body += fmt::format("{:08}", i);
  write_file(dir / "served", body);
  // Slow enough that the two downloads overlap.
  FixtureHttpServer server(nlohmann::json{{"/vmlinux", {{"body_file", (dir / "served").string()}, {"chunk_delay", 0.02}}}});
  const fs::path cache = dir / "cache";
  Runtime& rt = testing::test_runtime();
  ::testing::internal::CaptureStderr();
  // Both acquires are spawned on one executor and each sends its result through its own oneshot.
  // They run concurrently, so awaiting rx1 before rx2 does not serialize them.
  auto both = rt.block_on([&]() -> awaitable<std::pair<Result<fs::path>, Result<fs::path>>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx1, rx1] = oneshot<Result<fs::path>>();
    auto [tx2, rx2] = oneshot<Result<fs::path>>();
    auto one = [&](OneShotSender<Result<fs::path>> tx) -> awaitable<void> {
      tx.send(co_await acquire_kernel(std::nullopt, cache, server.url("/vmlinux"), sha256_hex(body), "6.1.155"));
    };
    spawn(ex, one(std::move(tx1)));
    spawn(ex, one(std::move(tx2)));
    auto a = co_await rx1.receive();
    auto b = co_await rx2.receive();
    co_return std::pair{std::move(*a), std::move(*b)};
  }());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(both.first.ok()) << chain(both.first);
  EXPECT_TRUE(both.second.ok()) << chain(both.second);
  // Two requests mean neither download waited for the other, yet the cache ends with exactly one
  // intact file.
  EXPECT_EQ(server.requests().size(), 2u) << err;
  EXPECT_EQ(read_file(cache / "vmlinux-6.1.155"), body);
  EXPECT_EQ(names_in(cache), std::vector<std::string>{"vmlinux-6.1.155"});
}

}  // namespace
}  // namespace retort
