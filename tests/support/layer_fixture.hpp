// Small OCI layer archives (tar, gzip-compressed unless asked otherwise) built in
// the tests with libarchive, entry by entry, hostile paths included.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace retort::testing {

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, BlockDevice, Fifo };
  std::string path;
  Kind kind = File;
  std::string data;  // file content, or the link target
  mode_t mode = 0644;
  long mtime = 1'600'000'000;
  dev_t rdev = 0;  // of a device node
  // A file of this size holding `data` at its start and a hole after it
  // (a sparse entry); 0 for a plain file of `data`.
  long long sparse_size = 0;
};

// Writes the entries as a tar archive to `out`, gzip-compressed when `gzip`.
void write_layer(const std::filesystem::path& out, const std::vector<TarEntry>& entries, bool gzip = true);

}  // namespace retort::testing
