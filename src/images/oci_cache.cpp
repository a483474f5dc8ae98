/*
 * Turns an OCI image reference into a cached ext4 root file system image, keyed by the image
 * digest. A valid cached entry is reused and an unusable one is removed. Otherwise the image is
 * pulled and flattened into a temporary directory, an image size is derived from `du`, and
 * mkfs.ext4 fills a temporary file beside the entry, which is renamed into place once mkfs
 * succeeds. Every cache file operation runs with the acting user's ids through a descriptor of the
 * cache directory.
 */
#include "images/oci_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/digest.hpp"
#include "base/dirs.hpp"
#include "base/file_tree.hpp"
#include "base/std_streams.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/target_user.hpp"
#include "core/user_dirs.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// The first whitespace-separated token of `du -sm` output as MiB, or 512.
std::uint32_t du_content_mib(std::string_view output) {
  // The output is made valid UTF-8 first. "1234\t/tmp/x\n" gives 1234, while empty or non-numeric
  // output gives 512.
  std::string text = utf8_lossy(output);
  size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string::npos) return 512;
  size_t end = text.find_first_of(" \t\n\r\f\v", start);
  // When no whitespace follows the token, npos as the length takes the rest of the text.
  std::string_view token = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
  return parse_decimal<std::uint32_t>(token).value_or(512);
}

// Built outside the coroutines below (docs/STYLE.md, "Coroutines under g++ 12").
Command du_command(const fs::path& tree) { return Command("du", {"-sm", tree.string()}); }

// `Absent`: no directory or no name there. `Invalid`: something was there and has been removed.
enum class CacheEntry { Absent, Valid, Invalid };

// Whether the cache holds a usable image at `entry`; an unusable one is removed.
// Run with the user's ids. The entry is opened through its directory's
// descriptor and never through a link; only a regular file of the user's or
// root's that carries the ext4 signature is usable.
Result<CacheEntry> look_up_cache_entry(const fs::path& entry) {
  // A cache directory that cannot be opened is treated as an empty cache, not as an error.
  auto dir = open_user_dir(entry.parent_path());
  if (!dir) return CacheEntry::Absent;
  const std::string name = entry.filename().native();
  struct stat st;
  // A name that is missing, checked without following a link, means no entry.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return CacheEntry::Absent;
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const auto& user = acting_user();
  // A failed open (a link refused by O_NOFOLLOW, for one) makes the entry unusable. With no acting
  // user, the owner check is skipped.
  bool usable = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                (!user || st.st_uid == user->ids.uid || st.st_uid == 0) && has_ext4_magic(fd.get());
  if (usable) return CacheEntry::Valid;
  ::unlinkat(dir->get(), name.c_str(), 0);
  return CacheEntry::Invalid;
}

}  // namespace

// One and a half times the content, at least 512, plus 256 MiB: 100 gives 768 and 2000 gives 3256.
// The sum is computed in 64 bits and clamped to the 32-bit range.
std::uint32_t rootfs_image_mib(std::uint32_t content_mib) {
  std::uint64_t grown = std::max<std::uint64_t>(static_cast<std::uint64_t>(content_mib) * 3 / 2, 512) + 256;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, 0xffffffffu));
}

// Opens an existing cache directory without creating it; `resolve_rootfs` creates it before
// calling `build_rootfs_image_at` itself.
awaitable<Result<void>> build_rootfs_image(const fs::path& tree, const fs::path& entry) {
  auto dir = as_acting_user([&] { return open_user_dir(entry.parent_path()); });
  if (!dir) co_return fail(std::move(dir).error());
  co_return co_await build_rootfs_image_at(tree, dir->get(), entry);
}

awaitable<Result<void>> build_rootfs_image_at(const fs::path& tree, int dir, const fs::path& entry) {
  auto du = co_await run_output(du_command(tree));
  if (!du) co_return fail(std::move(du), "du -sm");
  std::uint32_t content = du_content_mib(du->out);
  std::uint32_t image = rootfs_image_mib(content);
  print_stderr_line(fmt::format("[oci] image content: {} MiB → ext4: {} MiB", content, image));

  // The temporary file sits in the same directory as the entry, so the final rename stays within
  // one directory.
  const fs::path temp = temp_path_beside(entry);
  const std::string temp_name = temp.filename().native();
  const std::string entry_name = entry.filename().native();
  // Made by the user, in the directory opened for the user: a name planted in
  // its place is removed, never written through.
  auto image_fd = as_acting_user([&]() -> Result<UniqueFd> {
    ::unlinkat(dir, temp_name.c_str(), 0);
    // Any stale file of that name from an earlier run is unlinked first, so the image is a file
    // just made here.
    return create_file_at(dir, temp_name, 0666);
  });
  if (!image_fd) co_return fail(std::move(image_fd).error().context(fmt::format("create {}", path_text(temp))));
  // Used only on failure paths; an error from the unlink is ignored.
  auto remove_temp = [&] { (void)as_acting_user([&]() -> Result<void> { ::unlinkat(dir, temp_name.c_str(), 0); return {}; }); };

  // mkfs receives the open descriptor of the temporary file, never its path.
  auto child = spawn_process(mkfs_tree_command(tree, image_fd->get(), image));
  if (!child) {
    remove_temp();
    co_return fail(std::move(child).error().context("mkfs.ext4"));
  }
  auto status = co_await child->wait();
  // A failed wait or a non-zero exit removes the temporary file and leaves any existing entry as
  // it was.
  if (!status || !status->success()) {
    remove_temp();
    co_return fail(fmt::format("mkfs.ext4 failed for {}", path_text(entry)));
  }
  // The rename replaces the entry in one step, so a reader sees either the old entry or the
  // finished image.
  auto renamed = as_acting_user([&]() -> Result<void> {
    if (::renameat(dir, temp_name.c_str(), dir, entry_name.c_str()) != 0) return fail(last_os_error());
    return {};
  });
  if (!renamed)
    co_return fail(std::move(renamed).error().context(fmt::format("rename {} -> {}", path_text(temp), path_text(entry))));
  co_return Result<void>{};
}

fs::path rootfs_cache_dir() { return cache_dir() / "retort" / "rootfs"; }

// The entry is named after the digest with `kSha256Prefix` stripped, plus ".ext4".
awaitable<Result<fs::path>> resolve_rootfs(std::string reference) {
  auto ref = parse_image_ref(reference);
  if (!ref) co_return fail(std::move(ref).error());
  const fs::path entry = rootfs_cache_dir() / fmt::format("{}.ext4", ref->digest.substr(kSha256Prefix.size()));

  // A lookup that fails with an error is neither of the cases below, so it falls through to a
  // rebuild.
  auto found = as_acting_user([&] { return look_up_cache_entry(entry); });
  if (found && *found == CacheEntry::Valid) {
    print_stderr_line(fmt::format("[oci] cache hit: {}", path_text(entry)));
    co_return entry;
  }
  if (found && *found == CacheEntry::Invalid) {
    print_stderr_line(fmt::format("[oci] cache entry {} is not a valid ext4 (interrupted build?) — rebuilding",
                                  path_text(entry)));
  }

  print_stderr_line(fmt::format("[oci] pulling {}", reference));
  // The extraction tree lives as long as `tree`, until the function returns.
  auto tree = TempDir::create("retort-oci-");
  if (!tree) co_return fail(std::move(tree), "create temp dir for OCI extraction");
  if (auto pulled = co_await pull_and_flatten(*ref, tree->path()); !pulled)
    co_return fail(std::move(pulled), "pull and flatten OCI image");

  print_stderr_line("[oci] creating ext4 rootfs…");
  // Creates the cache directory if it is missing, which `build_rootfs_image` would not do.
  auto dir = as_acting_user([&] { return open_user_dir(entry.parent_path(), DirSteps{.create = true}); });
  if (!dir) co_return fail(std::move(dir).error().context("create rootfs cache dir"));
  if (auto built = co_await build_rootfs_image_at(tree->path(), dir->get(), entry); !built)
    co_return fail(std::move(built).error().context("create rootfs ext4"));
  co_return entry;
}

}  // namespace retort
