/*
 * Copies a pipe into a log file on a detached thread. Writes go to a tracked offset with pwrite,
 * and whenever the file reaches twice the kept size its last kept bytes move to offset zero and
 * the file is truncated there. keep_log_tail hands back a shared future that becomes ready when
 * the pipe ends. log_tail_lines reads the file separately: it takes the tail bytes, drops a cut
 * first line and escapes control bytes in the last lines.
 */
#include "vm/bounded_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "base/utf8.hpp"

namespace retort {
namespace {

// Loops over short writes and retries on EINTR; a write of zero bytes counts as a failure, so the
// loop cannot spin.
bool write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Moves the last `keep` of the `size` bytes in `fd` to its start and cuts it
// there; returns the new size.
off_t compact(int fd, off_t size, std::size_t keep) {
  std::vector<char> tail(keep);
  ssize_t got = ::pread(fd, tail.data(), keep, size - static_cast<off_t>(keep));
  // If the read fails, nothing is moved and the file is cut to empty. If the move fails, the old
  // size is returned and later writes append after it.
  if (got < 0) got = 0;
  if (!write_all_at(fd, tail.data(), static_cast<std::size_t>(got), 0)) return size;
  (void)!::ftruncate(fd, got);
  return got;
}

void copy_bounded(UniqueFd source, UniqueFd file, std::size_t keep) {
  off_t size = 0;
  bool writable = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(source.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error or the end of the stream ends the copy, and both descriptors close as the
    // function returns.
    if (n <= 0) return;
    // A log that cannot be written any more is still drained, so the monitor
    // never blocks on its output.
    if (!writable) continue;
    writable = write_all_at(file.get(), buf.data(), static_cast<std::size_t>(n), size);
    size += n;
    // Example: with keep of 4 MiB, once size reaches 8 MiB the last 4 MiB move to the start and
    // writing resumes at 4 MiB; a keep of 0 never compacts.
    if (keep > 0 && size >= static_cast<off_t>(2 * keep)) size = compact(file.get(), size, keep);
  }
}

std::string printable(std::string_view line) {
  std::string text = utf8_lossy(line);
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F)
      out += fmt::format("\\x{:02x}", u);
    else
      out += c;
  }
  return out;
}

}  // namespace

std::shared_future<void> keep_log_tail(UniqueFd source, UniqueFd file, std::size_t keep) {
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  std::thread([source = std::move(source), file = std::move(file), keep, done = std::move(done)]() mutable {
    copy_bounded(std::move(source), std::move(file), keep);
    done.set_value();
  }).detach();
  return finished;
}

std::string log_tail_lines(const std::filesystem::path& path, std::size_t max_lines, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Example: a 10000-byte file with max_bytes 4096 is read from offset 5904.
  off_t start = st.st_size > static_cast<off_t>(max_bytes) ? st.st_size - static_cast<off_t>(max_bytes) : 0;
  std::string bytes(static_cast<std::size_t>(st.st_size - start), '\0');
  ssize_t got = ::pread(fd.get(), bytes.data(), bytes.size(), start);
  if (got <= 0) return {};
  bytes.resize(static_cast<std::size_t>(got));
  // A cut line at the start is not a line.
  if (start > 0) {
    auto nl = bytes.find('\n');
    bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Empty lines, including lines that held only a carriage return, are dropped and do not count
    // toward max_lines.
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += printable(lines[i]);
  }
  return out;
}

}  // namespace retort
