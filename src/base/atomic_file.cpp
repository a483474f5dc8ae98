/*
 * Replaces a file whole by creating a temporary beside it, writing it, flushing it and renaming it
 * over the target, and reads regular files whole under a size bound. `write_beside` first sweeps
 * temporaries of the same name left by dead writers. `flush` must precede `put_in_place`, and
 * `discard` cleans up after a failed step. `read_file_at` fails on a link as the last component,
 * on anything but a regular file, and on content past `max_size`.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/dirs.hpp"
#include "base/file_tree.hpp"
#include "base/process_tree.hpp"
#include "base/unique_fd.hpp"

namespace retort {

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto pending = PendingFile::write_beside(path, bytes, mode);
  if (!pending) return fail(std::move(pending).error());
  auto written = pending->flush();
  // `put_in_place` runs only after a successful flush, and `discard` only when a step failed, so a
  // good rename is never undone.
  if (written) written = pending->put_in_place();
  if (!written) pending->discard();
  return written;
}

namespace {

// The writer's pid in `name` when it is "<stem>.tmp.<pid>.<n>".
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return std::nullopt;
  name.remove_prefix(stem.size());
  if (!name.starts_with(".tmp.")) return std::nullopt;
  // Skips ".tmp.". For stem "spec.json" and name "spec.json.tmp.412.3", `name` is now "412.3": the
  // count "3" is all digits and "412" goes to `parse_pid`.
  name.remove_prefix(5);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view count = name.substr(dot + 1);
  // An empty or non-digit count, as in "spec.json.tmp.412.", matches no writer.
  if (count.empty() || !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return parse_pid(name.substr(0, dot));
}

// Sweeps the directory of `path` for temporaries of its name that dead writers left.
void remove_dead_temporaries_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const std::string stem = path.filename().native();
  const std::string_view stems[] = {stem};
  (void)remove_dead_temporaries(dir.get(), stems);
}

}  // namespace

size_t remove_dead_temporaries(int dir_fd, std::span<const std::string_view> stems, size_t max_entries) {
  auto names = names_in(dir_fd, max_entries);
  if (!names) return 0;
  size_t removed = 0;
  for (const auto& name : *names) {
    std::optional<pid_t> writer;
    for (std::string_view stem : stems) {
      if ((writer = temporary_writer(name, stem))) break;
    }
    // A live writer's temporary stays; its rename may still come.
    if (!writer || process_exists(*writer)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW checks the entry itself, so a link or directory of a matching name is
    // kept.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Should the entry be swapped meanwhile, unlinkat removes a name and
    // follows nothing, and a directory is refused.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<PendingFile> PendingFile::write_beside(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  remove_dead_temporaries_of(path);
  std::filesystem::path temp;
  UniqueFd fd;
  for (;;) {
    temp = temp_path_beside(path);
    // O_EXCL refuses a name that already exists; only EEXIST leads to another try, and any other
    // error is returned.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) break;
    if (errno != EEXIST) return fail(last_os_error());
  }
  // A partial temporary is unlinked so that a failed write leaves nothing behind.
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(temp.c_str());
    return fail(std::move(written).error());
  }
  return PendingFile(path, std::move(temp), std::move(fd));
}

Result<void> PendingFile::flush() {
  // The content reaches disk before any rename, and an error from close is reported as well.
  if (::fsync(fd_.get()) != 0) return fail(last_os_error());
  if (::close(fd_.release()) != 0) return fail(last_os_error());
  return {};
}

Result<void> PendingFile::put_in_place() {
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(last_os_error());
  return {};
}

void PendingFile::discard() { ::unlink(temp_.c_str()); }

Result<std::string, int> read_file(const std::filesystem::path& path, size_t max_size) {
  return read_file_at(AT_FDCWD, path.c_str(), max_size);
}

Result<std::string, int> read_file_at(int dir_fd, const char* name, size_t max_size) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  std::string text;
  // Session records and run specifications are small: one read usually takes all.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return text;
    // Comparing against `max_size - text.size()` cannot wrap, since `text` never grows past
    // `max_size`; with the default 1 MiB bound, one byte past 1,048,576 fails with EFBIG.
    if (static_cast<size_t>(n) > max_size - text.size()) return fail(EFBIG);
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace retort
