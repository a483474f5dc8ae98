#include "vm/harvest_budget.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "images/ext4.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// A file of the kernel's memory holding `text`, read from its start.
Result<UniqueFd> memory_file(std::string_view name, std::string_view text) {
  UniqueFd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC));
  if (!fd) return fail(last_os_error());
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(last_os_error());
  return fd;
}

Result<std::string> read_all(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(last_os_error());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Most text one batch of directory listings may produce: far more than any
// real tree's level, and a bound on what a guest's can cost the host's memory.
constexpr rlim_t kMaxListingBytes = rlim_t{64} << 20;

// An entry of `ls -l`: inode, mode in octal, "(type)", uid, gid, size, date,
// time, then the name with every byte that is not printable written as "\xNN",
// so no name can span lines or pass for another entry.

std::optional<ListedEntry> parse_listed_entry(std::string_view line) {
  size_t pos = 0;
  auto token = [&]() -> std::string_view {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
  };
  auto number = [](std::string_view text, int base, auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  ListedEntry entry;
  std::string_view fields[8];
  for (auto& field : fields) {
    field = token();
    if (field.empty()) return std::nullopt;
  }
  if (!number(fields[0], 10, entry.ino) || !number(fields[1], 8, entry.mode) || !number(fields[5], 10, entry.size)) {
    return std::nullopt;
  }
  if (pos >= line.size()) return std::nullopt;
  entry.name = std::string(line.substr(pos + 1));
  return entry;
}

// The output of a batch of "ls -l" requests (debugfs echoes each request as
// "debugfs: <request>"): the entries listed under each request, "." and ".."
// left out. A request that failed lists nothing, as rdump then copies nothing.
std::optional<std::map<std::string, std::vector<ListedEntry>>> parse_listings(std::string_view out) {
  constexpr std::string_view kEcho = "debugfs: ";
  std::map<std::string, std::vector<ListedEntry>> listed;
  std::vector<ListedEntry>* current = nullptr;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.starts_with(kEcho)) {
      current = &listed[std::string(line.substr(kEcho.size()))];
      continue;
    }
    // An empty slot of a directory block (inode 0, no date): nothing rdump writes.
    if (line.find_first_not_of(' ') != std::string_view::npos &&
        line.substr(line.find_first_not_of(' ')).starts_with("0 ")) {
      continue;
    }
    auto entry = current ? parse_listed_entry(line) : std::nullopt;
    if (!entry) return std::nullopt;
    if (entry->name != "." && entry->name != "..") current->push_back(std::move(*entry));
  }
  return listed;
}

}  // namespace

namespace {

// The listing requests of a tree's first level: the parent of `src_path`.
std::vector<std::string> parent_listing(std::string_view src_path) {
  std::string parent(src_path.substr(0, src_path.rfind('/')));
  return {"ls -l " + (parent.empty() ? std::string("/") : parent)};
}

// The listing requests of the directories `level`, by inode.
std::vector<std::string> inode_listings(const std::vector<std::uint64_t>& level) {
  std::vector<std::string> requests;
  for (auto ino : level) requests.push_back(fmt::format("ls -l <{}>", ino));
  return requests;
}

// What debugfs wrote to standard error beside its banner ("debugfs 1.47.0
// (5-Feb-2023)"), its lines joined; nullopt when nothing.
std::optional<std::string> debugfs_complaint(std::string_view err) {
  std::string complaint;
  for (size_t start = 0; start < err.size();) {
    size_t end = std::min(err.find('\n', start), err.size());
    std::string_view line = err.substr(start, end - start);
    start = end + 1;
    if (line.empty() || (line.starts_with("debugfs ") && line.find(':') == std::string_view::npos)) continue;
    if (!complaint.empty()) complaint += "; ";
    complaint += utf8_lossy(line);
  }
  if (complaint.empty()) return std::nullopt;
  return complaint;
}

Command listing_command(const DebugfsJail& jail, int script_fd, int out_fd) {
  return jail.command({"-f", "-"}, script_fd, out_fd, kMaxListingBytes);
}

using Listings = std::map<std::string, std::vector<ListedEntry>>;

}  // namespace

awaitable<Result<void, HarvestError>> ResultScan::check(std::string_view src_path, const std::string& last) {
  while (src_path.size() > 1 && src_path.back() == '/') src_path.remove_suffix(1);
  std::vector<std::string> requests = parent_listing(src_path);
  auto listed = co_await list(requests);
  if (!listed) co_return fail(std::move(listed).error());
  std::vector<std::uint64_t> level;
  for (const auto& entry : (*listed)[requests.front()]) {
    if (entry.name != last) continue;
    // The first of the name, as the lookup that rdump makes finds it.
    if (auto r = take(entry, level); !r) co_return r;
    break;
  }
  for (int depth = 1; !level.empty(); ++depth) {
    if (depth > kMaxResultDepth) co_return refuse(fmt::format("results nested deeper than {} directories", kMaxResultDepth));
    requests = inode_listings(level);
    auto below = co_await list(requests);
    if (!below) co_return fail(std::move(below).error());
    std::vector<std::uint64_t> next;
    for (const auto& request : requests) {
      for (const auto& entry : (*below)[request]) {
        if (auto r = take(entry, next); !r) co_return r;
      }
    }
    level = std::move(next);
  }
  co_return Result<void, HarvestError>();
}

Unexpected<HarvestError> ResultScan::refuse(std::string detail) const {
  return fail(debugfs_error(what_, std::move(detail)));
}

// What rdump does with one entry: a directory is made and entered (a second
// sight of one would copy it again, or forever); a file is written whole under
// each of its names, holes as zeros, each name a new inode; a link's target is
// written out. Every name it writes takes an inode of the host's.
Result<void, HarvestError> ResultScan::take(const ListedEntry& entry, std::vector<std::uint64_t>& dirs) {
  const auto kind = entry.mode & S_IFMT;
  if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) return {};  // rdump skips every other kind
  if (budget_.names_left == 0) return refuse(std::string(kTooManyNames));
  --budget_.names_left;
  if (kind == S_IFDIR) {
    if (!dirs_seen_.insert(entry.ino).second) return refuse(std::string(kResultsTooLarge));
    dirs.push_back(entry.ino);
    return {};
  }
  if (entry.size > budget_.bytes_left) return refuse(std::string(kResultsTooLarge));
  budget_.bytes_left -= entry.size;
  return {};
}

awaitable<Result<Listings, HarvestError>> ResultScan::list(const std::vector<std::string>& requests) {
  std::string script;
  for (const auto& r : requests) script += r + "\n";
  auto in = memory_file("debugfs-script", script);
  if (!in) co_return fail(io_error(in.error()));
  UniqueFd out(::memfd_create("debugfs-listing", MFD_CLOEXEC));
  if (!out) co_return fail(io_error(last_os_error()));
  Command cmd = listing_command(jail_, in->get(), out.get());
  auto ran = co_await run_harvest_child(std::move(cmd), ctx_);
  if (!ran) co_return fail(io_error(ran.error()));
  if (auto stopped = stopped_error(*ran, ctx_)) co_return fail(std::move(*stopped));
  if (ran->timed_out) co_return refuse(overtime_text("debugfs", ctx_));
  if (ran->status.signal && *ran->status.signal == SIGXFSZ) {
    co_return refuse(fmt::format("directory listing longer than {} bytes", kMaxListingBytes));
  }
  if (!ran->status.success()) co_return refuse(utf8_lossy(ran->err) + std::string(ran->bound_text()));
  // debugfs ends well whatever its requests met: a file system it could not
  // open, or memory it could not have, shows only in its complaints.
  if (auto complaint = debugfs_complaint(ran->err)) co_return refuse("directory listing failed: " + *complaint);
  // Up to the listing's bound of text, read and parsed off the scheduler's threads.
  auto parse = [fd = out.get()]() -> Result<std::optional<Listings>> {
    auto text = read_all(fd);
    if (!text) return fail(std::move(text).error());
    return parse_listings(*text);
  };
  auto parsing = spawn_blocking(parse);
  auto listed = co_await std::move(parsing);
  if (!listed) co_return fail(io_error(listed.error()));
  if (!*listed) co_return refuse("unreadable directory listing");
  co_return std::move(**listed);
}

namespace {

// The smallest inode ext4 has, in bytes: an image cannot hold more inodes
// than its length has room for at this size.
constexpr std::uint64_t kSmallestInode = 128;

}  // namespace

// The data the guest left is in blocks the host has allocated to the image,
// and in blocks its file system counts as used: either alone may fall short
// (a host file system that compresses; a guest killed before its counts were
// written back), so the larger, and never more than the image's length. The
// names are the inodes the program made the file system with, when it
// recorded them; a superblock that claims another making is refused, and so
// is a file system left unclean or with errors recorded. Without
// a record, the superblock's count, never more than the image's length could
// hold at the smallest inode ext4 has.
Result<ResultBudget, ImageRefusal> ResultBudget::of_image(const fs::path& image,
                                                          std::optional<std::uint64_t> max_names) {
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(ImageRefusal{last_os_error(), false});
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(ImageRefusal{last_os_error(), false});
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  const std::optional<Ext4Counts> counts = read_ext4_counts(fd.get());
  auto made = made_ext4(image);
  if (!made) return fail(ImageRefusal{std::move(made).error(), false});
  std::uint64_t inodes = counts ? counts->inodes : UINT64_MAX;
  if (*made) {
    const bool same = counts && counts->inodes == (*made)->inodes && counts->blocks == (*made)->blocks &&
                      counts->block_size == (*made)->block_size;
    if (!same) return fail(ImageRefusal{Error(std::string(kDiskRemade)), true});
    inodes = (*made)->inodes;
  }
  // debugfs reads blocks as they are, without the journal's writes (which
  // `replay_journal` puts in place first), and reads a damaged file system as
  // if it were whole.
  if (counts && counts->needs_recovery) return fail(ImageRefusal{Error(std::string(kJournalNotReplayed)), true});
  if (counts && counts->has_errors) return fail(ImageRefusal{Error(std::string(kDiskErrors)), true});
  std::uint64_t used_blocks = counts ? counts->blocks - counts->free_blocks : 0;
  std::uint64_t block_size = counts ? counts->block_size : 0;
  std::uint64_t counted = used_blocks > UINT64_MAX / std::max<std::uint64_t>(block_size, 1) ? UINT64_MAX
                                                                                           : used_blocks * block_size;
  std::uint64_t used = std::min(std::max(allocated, counted), length);
  std::uint64_t names = std::min(inodes, length / kSmallestInode);
  if (max_names) names = std::min(names, *max_names);
  return ResultBudget{used, names, used};
}

}  // namespace retort
