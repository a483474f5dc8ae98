// The guest-image caches of a root process acting for an ordinary user: the
// caches are the user's, made and used with the user's ids and through the
// cache directory's descriptor, so links the user plants there lead nowhere.
// Needs root; the user is made for the test and removed afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/process.hpp"
#include "core/target_user.hpp"
#include "fixture_http.hpp"
#include "images/kernel.hpp"
#include "images/oci_cache.hpp"
#include "scoped_env.hpp"
#include "scratch_user.hpp"
#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchUser;
using testing::TempDir;

const std::string kEntryHex(64, 'a');

class CacheAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(base_.path().c_str(), 0755);
    user_ = std::make_unique<ScratchUser>("ca", base_ / "home");
    ASSERT_TRUE(user_->ok()) << user_->error();
    set_acting_user(ActingUser{UserIds{user_->uid(), user_->gid(), {user_->gid()}}, user_->home()});
    // Root-only proof: a secret, a file that must keep its content, and an ext4 image.
    fs::create_directories(proof_);
    ::chmod(proof_.c_str(), 0700);
    testing::write_file(proof_ / "secret", "retort-proof-secret", 0600);
    testing::write_file(proof_ / "target", "root's own content", 0600);
    std::string image(4096, '\0');
    image[1080] = '\x53';
    image[1081] = '\xef';
    testing::write_file(proof_ / "disk.ext4", image, 0600);
  }
  void TearDown() override { set_acting_user(std::nullopt); }

  // Makes `dir` (below the user's home) as the user would.
  void user_dirs(const fs::path& dir) {
    auto made = run_output_blocking([&] {
      Command cmd("mkdir", {"-p", dir.string()});
      cmd.user = UserIds{user_->uid(), user_->gid(), {user_->gid()}};
      return cmd;
    }());
    ASSERT_TRUE(made.ok() && made->status.success());
  }
  void plant_link(const fs::path& target, const fs::path& at) {
    fs::create_symlink(target, at);
    ::lchown(at.c_str(), user_->uid(), user_->gid());
  }
  void expect_proof_untouched(const std::string& what) {
    EXPECT_EQ(testing::read_file(proof_ / "target"), "root's own content") << what;
    EXPECT_EQ(testing::read_file(proof_ / "secret"), "retort-proof-secret") << what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(proof_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"disk.ext4", "secret", "target"})) << what;
  }
  void expect_users(const fs::path& path) {
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, user_->uid()) << path;
  }

  TempDir base_;
  fs::path proof_ = base_ / "proof";
  std::unique_ptr<ScratchUser> user_;
};

// A link at a cache entry is no cache hit, however good the file it names
// looks: it is removed and the image pulled again (here from nowhere).
TEST_F(CacheAsUser, LinkAtARootfsCacheEntryIsNoHit) {
  ScopedEnv cache("XDG_CACHE_HOME", (user_->home() / ".cache").string());
  const fs::path dir = user_->home() / ".cache/retort/rootfs";
  user_dirs(dir);
  plant_link(proof_ / "disk.ext4", dir / (kEntryHex + ".ext4"));
  ::testing::internal::CaptureStderr();
  auto r = testing::test_runtime().block_on(resolve_rootfs("127.0.0.1:1/img@sha256:" + kEntryHex));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pull and flatten OCI image");
  EXPECT_EQ(err.find("cache hit"), std::string::npos) << err;
  EXPECT_NE(err.find("is not a valid ext4"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (kEntryHex + ".ext4"))));
  expect_proof_untouched("cache entry link");
}

// A link planted at the temporary image's name is never written through: the
// image is built in a new file of the user's and renamed into place.
TEST_F(CacheAsUser, LinkAtTheRootfsTemporaryNameIsNotWrittenThrough) {
  const fs::path dir = user_->home() / ".cache/retort/rootfs";
  user_dirs(dir);
  fs::create_directories(base_ / "tree/etc");
  testing::write_file(base_ / "tree/etc/hostname", "guest\n");
  const fs::path entry = dir / (kEntryHex + ".ext4");
  // Temporary names are the entry's with this process's id and a counter.
  for (int n = 0; n < 64; ++n) {
    plant_link(proof_ / "target", dir / (kEntryHex + ".ext4.tmp." + std::to_string(::getpid()) + "." + std::to_string(n)));
  }
  ::testing::internal::CaptureStderr();
  auto r = testing::test_runtime().block_on(build_rootfs_image(base_ / "tree", entry));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  struct stat st;
  ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  expect_users(entry);
  EXPECT_TRUE(is_valid_ext4(entry));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_TRUE(e.path() == entry || e.is_symlink()) << e.path() << ": no temporary file is left";
  }
  expect_proof_untouched("temporary name link");

  // A cache directory that is itself a link is refused, not followed.
  fs::remove_all(dir);
  plant_link(proof_, dir);
  ::testing::internal::CaptureStderr();
  auto refused = testing::test_runtime().block_on(build_rootfs_image(base_ / "tree", entry));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain_text(), os_error_text(ENOTDIR));
  expect_proof_untouched("cache directory link");
}

// The kernel cache: a link at the kernel's name is never read (so no digest of
// root's file is ever shown), and a download lands in a file of the user's, in
// cache directories the user owns and can still use.
TEST_F(CacheAsUser, KernelCacheIsTheUsers) {
  const fs::path cache = user_->home() / ".cache/retort/kernel";
  user_dirs(cache);
  plant_link(proof_ / "secret", cache / "vmlinux-6.1.155");
  ::testing::internal::CaptureStderr();
  auto linked = testing::test_runtime().block_on(
      acquire_kernel(std::nullopt, cache, "http://127.0.0.1:1/k", sha256_hex("x"), "6.1.155"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(linked.ok());
  const std::string k = (cache / "vmlinux-6.1.155").string();
  EXPECT_EQ(linked.error().chain_text(), "hash cached kernel at " + k + ": read " + k + ": " + os_error_text(ELOOP));
  EXPECT_EQ(err, "");
  expect_proof_untouched("kernel link");

  fs::remove_all(user_->home() / ".cache");
  const std::string body(5000, 'k');
  testing::write_file(base_ / "served", body);
  testing::FixtureHttpServer server(nlohmann::json{{"/vmlinux", {{"body_file", (base_ / "served").string()}}}});
  ::testing::internal::CaptureStderr();
  auto got = testing::test_runtime().block_on(
      acquire_kernel(std::nullopt, cache, server.url("/vmlinux"), sha256_hex(body), "6.1.155"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok()) << got.error().chain_text();
  EXPECT_EQ(testing::read_file(*got), body);
  for (const fs::path& p : {user_->home() / ".cache", user_->home() / ".cache/retort", cache, *got}) expect_users(p);
  auto made = run_output_blocking([&] {
    Command cmd("mkdir", {(user_->home() / ".cache/x").string()});
    cmd.user = UserIds{user_->uid(), user_->gid(), {user_->gid()}};
    return cmd;
  }());
  EXPECT_TRUE(made.ok() && made->status.success());
}

}  // namespace
}  // namespace retort
