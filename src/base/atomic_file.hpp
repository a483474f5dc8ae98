// Whole files: replacing a file's content so that readers, and a crash or a
// full disk, see either the old content or the new one in full, never a partial
// file; and reading a file whole.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace retort {

// Writes `bytes` to a new file beside `path` (`mode` before the umask), flushes
// it to disk and renames it over `path`. On failure the temporary file is
// removed, `path` is left as it was, and the operating-system error is returned
// without context. Temporary files of `path` that dead writers left go first
// (`remove_dead_temporaries`).
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// `replace_file` in its three steps, for a caller that takes them on different
// threads: writing and renaming are done as the file's owner, while the flush
// needs no ids and may take milliseconds. A file is renamed over `path` only
// once its content is on disk, so a crash leaves the old file or the new one,
// never an empty one. Errors are the operating system's, without context.
class PendingFile {
 public:
  // Writes `bytes` to a new file beside `path` (`mode` before the umask); on
  // failure nothing is left. Temporary files of `path` that dead writers left
  // go first.
  static Result<PendingFile> write_beside(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode = 0666);
  // Flushes the content to disk and closes the file.
  Result<void> flush();
  // Renames the flushed file over `path`.
  Result<void> put_in_place();
  // Removes the temporary file (after a failed step).
  void discard();

 private:
  PendingFile(std::filesystem::path path, std::filesystem::path temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  std::filesystem::path temp_;
  UniqueFd fd_;
};

// The most entries of one directory that a sweep for dead writers' temporary
// files reads.
inline constexpr size_t kMaxSweptEntries = 4096;

// Removes from the open directory `dir_fd` the temporary files that writers
// (`replace_file`, `PendingFile`) left when they died between writing and
// renaming: regular files named "<stem>.tmp.<pid>.<n>", for a stem of `stems`,
// whose process no longer exists. A live writer's file stays, and so does
// anything else of such a name (a link, a directory); no link is followed. At
// most `max_entries` entries are read. Returns how many files went.
size_t remove_dead_temporaries(int dir_fd, std::span<const std::string_view> stems,
                               size_t max_entries = kMaxSweptEntries);

// The whole content of the regular file at `path`, or the errno of the failed
// open or read, so a caller can tell a missing file (ENOENT) from an unreadable
// one. The file may be another user's plant: a link as the last component fails
// with ELOOP, anything but a regular file (a FIFO would block the reader, a
// device never end) with EINVAL, and a file larger than `max_size` with EFBIG.
inline constexpr size_t kMaxRecordSize = size_t{1} << 20;
Result<std::string, int> read_file(const std::filesystem::path& path, size_t max_size = kMaxRecordSize);
// The same for `name` relative to the open directory `dir_fd`, which spares the
// kernel the walk of the whole path when many files of one directory are read.
Result<std::string, int> read_file_at(int dir_fd, const char* name, size_t max_size = kMaxRecordSize);

}  // namespace retort
