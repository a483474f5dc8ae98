// Points one of the process's standard streams (descriptor 1 or 2) somewhere
// else for the length of a test, so code that writes there can be checked.
#pragma once

#include <filesystem>

namespace retort::testing {

class StreamRedirect {
 public:
  // `stream` goes to descriptor `target` (which the redirect does not take
  // over), or is closed when `target` is negative.
  StreamRedirect(int stream, int target);
  // `stream` is appended to the file `path`, created when missing.
  StreamRedirect(int stream, const std::filesystem::path& path);
  ~StreamRedirect();
  StreamRedirect(const StreamRedirect&) = delete;
  StreamRedirect& operator=(const StreamRedirect&) = delete;

 private:
  int stream_;
  int saved_;
};

// Caps the size of files this process writes (RLIMIT_FSIZE, which binds root
// too), so writes past `bytes` fail with EFBIG as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long saved_cur_;
};

}  // namespace retort::testing
