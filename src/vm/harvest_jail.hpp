// Copying one tree out of a workspace disk image with debugfs, which parses
// what the guest wrote and so is treated as the guest's: as root it runs in a
// jail of its own with the user's ids; and what it copies out is made harmless
// (`sanitize_extracted_tree`) before anything else reads it.
//
// Threading: the asynchronous operations may be awaited from any task; debugfs
// runs through `run_harvest_child`, so it is bounded in time and stopped with
// the harvest.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_tree.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/user_ids.hpp"
#include "vm/harvest_child.hpp"
#include "vm/harvest_error.hpp"

namespace retort {

struct ResultBudget;

// debugfs writes what it copies with plain open() and mkdir(), following links
// and joining names as the image spells them: a guest that puts a link and then
// a file of the same name in one directory (its raw disk allows that), or a
// name holding "/", has it write anywhere. As root, debugfs therefore runs in a
// mount namespace of its own, chrooted into an empty read-only root that holds
// the system directories it runs from (read-only), the image at "/image"
// (read-only) and the destination at "/out", the one writable place; and it
// runs there with the user's ids and no capability, so a fault in its parsing
// of the guest's disk is the user's, not root's. No file it writes may grow past
// the image's own size, which no file in the image can truly hold more than (a
// guest can claim any size for a file without storing it).
class DebugfsJail {
 public:
  static constexpr const char* kImage = "/image";
  static constexpr const char* kOut = "/out";
  static constexpr const char* kProgram = "/debugfs";

  static Result<DebugfsJail> prepare(const std::filesystem::path& image, const std::filesystem::path& dest,
                                     std::optional<UserIds> reader);
  // The same jail for e2fsck replaying the image's journal: the image, the
  // one place it may write, writable; no destination.
  static Result<DebugfsJail> prepare_replay(const std::filesystem::path& image, std::optional<UserIds> reader);

  // The jail's program run inside it with `args`, the image last. With
  // `script_fd`, its standard input is that file ("-f -"); with `out_fd`, its
  // standard output. `size_cap` bounds every file it writes, those included.
  Command command(std::vector<std::string> args, int script_fd = -1, int out_fd = -1,
                  std::optional<rlim_t> size_cap = std::nullopt) const;

  bool confined() const { return confined_; }

 private:
  struct Link {
    std::string target, at;
  };
  struct Bind {
    std::string from, at;
  };
  // The jail's root, its image, destination and program mount points, then the
  // host's image, destination and program.
  struct Steps {
    std::string root, image_at, out_at, program_at, image, dest, program;
  };

  // In the child, between fork and exec: only system calls on prepared texts.
  static int enter(const Steps& s, const std::vector<Bind>& binds, const std::vector<Link>& links, bool writable);
  static Result<DebugfsJail> prepare_for(const char* program, const std::filesystem::path& image,
                                         const std::filesystem::path& dest, std::optional<UserIds> reader);

  bool confined_ = false;
  bool image_writable_ = false;
  std::string name_;
  rlim_t file_size_cap_ = 0;
  std::optional<UserIds> reader_;
  std::string program_;
  std::string image_text_;
  std::shared_ptr<::retort::TempDir> root_;
  Steps steps_;
  std::vector<Bind> binds_;
  std::vector<Link> links_;
};

// Lends the image to the user debugfs runs as, as the workspace seed is lent
// to mkfs: read-only (writable for a journal's replay), in a directory the
// user cannot reach, and taken back (owner and mode) when it goes.
class ImageLoan {
 public:
  static Result<ImageLoan> lend(const std::filesystem::path& image, const std::optional<UserIds>& reader,
                                bool writable = false);
  ImageLoan() = default;
  ImageLoan(ImageLoan&&) noexcept = default;
  ImageLoan& operator=(ImageLoan&&) = delete;
  ~ImageLoan();

 private:
  UniqueFd fd_;
  struct stat owner_ {};
};

// Copies `src_path` (absolute, inside the image) into the existing directory
// `dest_dir` with `debugfs -R "rdump ..."`. True when the copy now exists in
// `dest_dir` under the source's last component. The tree is listed first, and
// when what rdump would write (every name of a file at its full length, holes
// included, and one inode per name) exceeds the budget (by default the
// image's own), or a directory shows up twice or nests deeper than
// kMaxResultDepth, nothing is written and the error's detail says so. As root,
// debugfs needs `reader`: it runs with those ids and no capability, where
// `dest_dir` (which `reader` must own) is the only place it can write, the
// image lent to `reader` meanwhile. Each debugfs is bounded by `ctx`'s limit
// for a child and ends with its stop.
awaitable<Result<bool, HarvestError>> debugfs_rdump(const std::filesystem::path& image, std::string src_path,
                                                 const std::filesystem::path& dest_dir,
                                                 std::optional<UserIds> reader = std::nullopt,
                                                 ResultBudget* budget = nullptr, HarvestContext ctx = HarvestContext());

// Below `root` (a directory, not a link; itself left unchanged): removes every
// symbolic link, named pipe, socket and device node, and clears the set-user-id
// and set-group-id bits of directories and regular files. Never follows a link,
// and holds one descriptor per level; a tree nested deeper than a little over
// kMaxResultDepth is refused. The first failure ends the walk. Blocking.
Result<void> sanitize_extracted_tree(const std::filesystem::path& root);

// A disk the guest left not unmounted has writes in its journal that debugfs,
// which reads blocks as they are, would not see: the journal is replayed into
// the image (the host's own, the VM having ended) by e2fsck in the jail, as
// `reader`, bounded as every harvest child is. A disk that needs no replay is
// left as it is; one whose replay fails stays as it was, for the budget to
// refuse.
awaitable<Result<void, HarvestError>> replay_journal(const std::filesystem::path& image, std::optional<UserIds> reader,
                                                     const HarvestContext& ctx);

// The last component of an image path: "sessions" of "/.pi/agent/sessions";
// none for "/" or a path ending in "..".
std::optional<std::string> last_component(std::string_view path);

// The error of a debugfs or git that did not end by itself: the harvest was
// stopped (`HarvestError::Stopped`), or nullopt when it ran out of its own
// time, which the caller words.
std::optional<HarvestError> stopped_error(const BoundedOutput& run, const HarvestContext& ctx);
// "<program> ran longer than <limit>".
std::string overtime_text(std::string_view program, const HarvestContext& ctx);

}  // namespace retort
