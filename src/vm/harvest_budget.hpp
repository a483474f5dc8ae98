// What the results read out of one workspace disk image may cost the host:
// no more bytes than the image holds data, no more names than it has inodes,
// no directory twice and no deeper nesting than kMaxResultDepth. A guest can
// write its raw disk, so every figure it claims (sizes, link counts, the
// superblock's counts) is checked against the image's own length.
//
// Threading: the budget belongs to one harvest, which charges it one step at
// a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "vm/harvest_child.hpp"
#include "vm/harvest_error.hpp"
#include "vm/harvest_jail.hpp"

namespace retort {

// What the results read out of one image may still write on the host: bytes
// (at first the image's allocated size, never more than its length, which is
// all the data the guest can truly have left in it) and names, each of which
// rdump writes as an inode of its own, hard links included (at first the
// image's own inode count, never more than its length could hold).
// Why an image's budget could not be had: its error, and whether that is the
// guest's doing (a superblock that disagrees with what the program made)
// rather than the host's (an image or a record that cannot be read).
struct ImageRefusal {
  Error error;
  bool by_guest = false;
};

inline constexpr std::string_view kDiskRemade = "workspace disk was re-made in the guest";
inline constexpr std::string_view kJournalNotReplayed =
    "workspace disk was not unmounted: its journal holds writes not yet in place (the VM ended before the guest's "
    "power-off)";
inline constexpr std::string_view kDiskErrors =
    "workspace disk's file system recorded errors (a write the disk refused, or a damaged file system): its "
    "results are not whole";

struct ResultBudget {
  std::uint64_t bytes_left = 0;
  std::uint64_t names_left = 0;
  // The bytes at first: no one object of the guest's can be larger.
  std::uint64_t data_bytes = 0;
  // `max_names`, when given, lowers the names to that many.
  static Result<ResultBudget, ImageRefusal> of_image(const std::filesystem::path& image,
                                                     std::optional<std::uint64_t> max_names = std::nullopt);
};

// One entry of `ls -l`.
struct ListedEntry {
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::string name;
};

// Lists, with debugfs in `jail`, the tree that rdump of a path would write,
// level by level, and charges it to the budget before anything is written.
class ResultScan {
 public:
  ResultScan(const DebugfsJail& jail, std::string what, ResultBudget& budget, HarvestContext ctx)
      : jail_(jail), what_(std::move(what)), budget_(budget), ctx_(std::move(ctx)) {}

  // Whether what rdump of `src_path`, whose last component is `last`, would
  // write fits the budget; the budget is charged with it.
  awaitable<Result<void, HarvestError>> check(std::string_view src_path, const std::string& last);

 private:
  Unexpected<HarvestError> refuse(std::string detail) const;
  Result<void, HarvestError> take(const ListedEntry& entry, std::vector<std::uint64_t>& dirs);
  awaitable<Result<std::map<std::string, std::vector<ListedEntry>>, HarvestError>> list(
      const std::vector<std::string>& requests);

  const DebugfsJail& jail_;
  std::string what_;
  ResultBudget& budget_;
  HarvestContext ctx_;
  std::set<std::uint64_t> dirs_seen_;
};

}  // namespace retort
