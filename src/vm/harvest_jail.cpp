/*
 * Runs debugfs and e2fsck against a workspace image. DebugfsJail prepares, in the parent, every
 * path text and mount list the child needs. command() turns these into a Command whose pre_exec
 * enters the jail, caps file sizes, redirects standard streams, sets no-new-privileges and takes
 * the reader's ids. ImageLoan hands the image to the reader while the child runs and gives it back
 * when destroyed. debugfs_rdump and replay_journal check their inputs, prepare the jail and then
 * the loan, run the child bounded by the harvest context, and map its end to a HarvestError.
 */
#include "vm/harvest_jail.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <system_error>

#include "base/dirs.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "images/ext4.hpp"
#include "vm/harvest_budget.hpp"
#include "vm/harvest_child.hpp"

namespace retort {
namespace fs = std::filesystem;

Result<DebugfsJail> DebugfsJail::prepare(const fs::path& image, const fs::path& dest, std::optional<UserIds> reader) {
  return prepare_for("debugfs", image, dest, std::move(reader));
}

Result<DebugfsJail> DebugfsJail::prepare_replay(const fs::path& image, std::optional<UserIds> reader) {
  auto jail = prepare_for("e2fsck", image, fs::path(), std::move(reader));
  // Only the replay jail binds the image writable; its empty destination makes enter() skip the
  // /out mount.
  if (jail) jail->image_writable_ = true;
  return jail;
}

Result<DebugfsJail> DebugfsJail::prepare_for(const char* name, const fs::path& image, const fs::path& dest,
                                             std::optional<UserIds> reader) {
  DebugfsJail jail;
  jail.name_ = name;
  struct stat st;
  if (::stat(image.c_str(), &st) != 0) return fail(last_os_error());
  // The image's size becomes the child's default RLIMIT_FSIZE, so with a 1 GiB image no file the
  // child writes can pass 1 GiB.
  jail.file_size_cap_ = static_cast<rlim_t>(st.st_size);
  // Confinement needs root for unshare, mount and chroot; an unprivileged run returns below,
  // before any jail is built, and uses host paths directly.
  jail.confined_ = ::geteuid() == 0;
  jail.reader_ = std::move(reader);
  auto path = env_text("PATH");
  // Without PATH the usual system directories are searched; when confined, the program found is
  // bound read-only at kProgram inside the jail.
  auto program = find_in_path(name, path ? *path : "/usr/local/bin:/usr/bin:/bin");
  if (!program) return fail(os_error(ENOENT));
  jail.program_ = *program;
  jail.image_text_ = operand_text(image);
  if (!jail.confined_) return jail;
  auto root = TempDir::create(harvest_scratch_prefix());
  if (!root) return fail(root.error());
  jail.root_ = std::make_shared<TempDir>(std::move(*root));
  const std::string r = jail.root_->path().native();
  // A system directory that is a symlink on the host (as with a merged /usr) is recreated as the
  // same link in the jail root, a real directory is bind-mounted, and an absent one is skipped.
  for (const char* dir : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    std::string host = std::string("/") + dir;
    if (::lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(host, ec);
      if (ec) return fail(os_error(ec.value()));
      jail.links_.push_back({target.native(), r + host});
    } else if (S_ISDIR(st.st_mode)) {
      jail.binds_.push_back({host, r + host});
    }
  }
  // Every text is built now, in the same order as the Steps fields, because the child between fork
  // and exec makes only system calls on these prepared strings.
  jail.steps_ = {r, r + kImage, r + kOut, r + kProgram, image.native(), dest.native(), jail.program_};
  return jail;
}


Command DebugfsJail::command(std::vector<std::string> args, int script_fd, int out_fd,
                           std::optional<rlim_t> size_cap) const {
  // Confined, the image operand is always kImage; unconfined, it is the host image's operand text.
  args.push_back(confined_ ? kImage : image_text_);
  Command cmd(name_, std::move(args));
  cmd.program = confined_ ? kProgram : program_;
  rlim_t cap = size_cap.value_or(file_size_cap_);
  // It becomes the reader itself, after its jail is made.
  cmd.user_in_pre_exec = reader_.has_value();
  cmd.pre_exec = [cap, script_fd, out_fd, confined = confined_, reader = reader_, steps = steps_, binds = binds_,
                  links = links_, writable = image_writable_]() {
    if (confined) {
      if (int err = enter(steps, binds, links, writable); err != 0) return err;
    }
    // The size cap is set after the jail is entered and before the ids are dropped, so it bounds
    // every file written under /out as well.
    struct rlimit limit = {cap, cap};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return errno;
    if (script_fd >= 0 && ::dup2(script_fd, STDIN_FILENO) < 0) return errno;
    if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0) return errno;
    // No-new-privileges is set before the reader's ids are taken, so nothing the child execs can
    // gain privileges back.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    // Taking the reader's ids comes last, because the mounts and the chroot before it need root.
    if (reader) return take_user_ids(*reader);
    return 0;
  };
  return cmd;
}


int DebugfsJail::enter(const Steps& s, const std::vector<Bind>& binds, const std::vector<Link>& links, bool writable) {
  // Every mount made in the jail forbids set-user-id bits and device files.
  constexpr unsigned long kLocked = MS_NOSUID | MS_NODEV;
  auto bind = [](const std::string& from, const std::string& at, unsigned long flags) {
    // The flags given with the first bind mount are not applied, so read-only and the locked flags
    // come from a second remount of the bind.
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | flags, nullptr) != 0) return errno;
    return 0;
  };
  auto make_file = [](const std::string& at) {
    // O_EXCL requires each file mount point to be new in the fresh tmpfs; an existing entry fails
    // the entry into the jail.
    int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Nothing mounted below may reach the host's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // The root is a 64k tmpfs because it holds only links, empty mount points and files; it is
  // writable only until the remount near the end.
  if (::mount("tmpfs", s.root.c_str(), "tmpfs", kLocked, "mode=0755,size=64k") != 0) return errno;
  for (const auto& l : links) {
    if (::symlink(l.target.c_str(), l.at.c_str()) != 0) return errno;
  }
  for (const auto& b : binds) {
    if (::mkdir(b.at.c_str(), 0755) != 0) return errno;
    if (int err = bind(b.from, b.at, MS_RDONLY | kLocked); err != 0) return err;
  }
  if (int err = make_file(s.program_at); err != 0) return err;
  if (int err = bind(s.program, s.program_at, MS_RDONLY | kLocked); err != 0) return err;
  if (int err = make_file(s.image_at); err != 0) return err;
  // The image is never executable in the jail, and writable only for a journal replay.
  if (int err = bind(s.image, s.image_at, (writable ? 0 : MS_RDONLY) | MS_NOEXEC | kLocked); err != 0) return err;
  if (!s.dest.empty()) {
    // The destination's mount point is made with mode 0700; /out and a replay's image are the only
    // mounts left writable.
    if (::mkdir(s.out_at.c_str(), 0700) != 0) return errno;
    if (int err = bind(s.dest, s.out_at, MS_NOEXEC | kLocked); err != 0) return err;
  }
  // The root is remounted read-only once every mount point exists, so nothing new can be created
  // at the jail's top level.
  if (::mount(nullptr, s.root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kLocked, nullptr) != 0) return errno;
  // chdir after chroot puts the working directory inside the new root; either failure returns its
  // errno for the child to report.
  if (::chroot(s.root.c_str()) != 0 || ::chdir("/") != 0) return errno;
  return 0;
}


Result<ImageLoan> ImageLoan::lend(const fs::path& image, const std::optional<UserIds>& reader, bool writable) {
  ImageLoan loan;
  // Without a reader, or when not root, no loan is needed; the empty loan restores nothing when
  // destroyed.
  if (!reader || ::geteuid() != 0) return loan;
  // The image is opened with O_NOFOLLOW, checked to be a regular file, and changed only through
  // this descriptor, so the checked inode is the one that is chowned.
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
  if (::fchown(fd.get(), reader->uid, reader->gid) != 0) return fail(last_os_error());
  loan.fd_ = std::move(fd);
  // The original stat is stored before fchmod, so if fchmod fails the dropped loan still restores
  // owner, group and mode.
  loan.owner_ = st;
  // Mode 0400 gives the reader read access only; 0600 is for the journal replay, which writes.
  if (::fchmod(loan.fd_.get(), writable ? 0600 : 0400) != 0) return fail(last_os_error());
  return loan;
}

ImageLoan::~ImageLoan() {
  if (!fd_) return;
  (void)::fchown(fd_.get(), owner_.st_uid, owner_.st_gid);
  (void)::fchmod(fd_.get(), owner_.st_mode & 07777);
}


namespace {

// How deep a walk below an extraction's directory may go: the results' own
// nesting, below the few components of a history path.
constexpr int kMaxWalkDepth = kMaxResultDepth + 8;

// debugfs copying `src_path` to `dest` (the jail's own destination when confined).
Command rdump_command(const DebugfsJail& jail, const std::string& src_path, const std::string& dest) {
  // Confined, debugfs writes to kOut, the bind of dest; unconfined, it writes to the host path
  // itself.
  std::string request = fmt::format("rdump {} {}", src_path, jail.confined() ? DebugfsJail::kOut : dest);
  return jail.command({"-R", std::move(request)});
}

// A blank is any space, tab, newline, form feed or carriage return.
bool has_blank(std::string_view text) { return text.find_first_of(" \t\n\f\r") != std::string_view::npos; }

}  // namespace

// Splits on '/' and keeps the last part that is neither empty nor ".". So "/a/b/" gives "b" and
// "/a/./" gives "a", while "/" and "" give nullopt.
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string> last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  // Only a final ".." is refused; "/a/../b" still yields "b".
  if (last == "..") return std::nullopt;
  return last;
}

std::optional<HarvestError> stopped_error(const BoundedOutput& run, const HarvestContext& ctx) {
  if (!run.stopped) return std::nullopt;
  // A stop without a reason still yields Stopped, worded "stop requested".
  return HarvestError(HarvestError::Stopped{ctx.stop->reason().value_or("stop requested")});
}

std::string overtime_text(std::string_view program, const HarvestContext& ctx) {
  return fmt::format("{} ran longer than {}", program, limit_text(ctx.limits.each_child));
}

awaitable<Result<bool, HarvestError>> debugfs_rdump(const fs::path& image, std::string src_path, const fs::path& dest_dir,
                                                 std::optional<UserIds> reader, ResultBudget* budget,
                                                 HarvestContext ctx) {
  // The last component names what rdump creates inside dest_dir, and is the name looked for after
  // debugfs ends.
  auto last = last_component(src_path);
  if (!last) co_return fail(debugfs_error(fmt::format("rdump: invalid src_path {}", src_path), ""));
  if (has_blank(src_path)) {
    co_return fail(debugfs_error(fmt::format("rdump: src_path must not contain whitespace: {}", src_path), ""));
  }
  // debugfs splits its request at blanks, so a blank in the destination would
  // make it read part of the path as another argument.
  std::string dest = operand_text(dest_dir);
  if (has_blank(dest)) {
    co_return fail(debugfs_error(fmt::format("rdump: dest_path must not contain whitespace: {}", dest), ""));
  }
  std::string image_text = operand_text(image);
  const std::string what = fmt::format("rdump {} from {}", src_path, image_text);
  // As root, debugfs must not keep root's ids, so a missing reader fails here instead of falling
  // back.
  if (root_without_user(reader)) {
    co_return fail(debugfs_error(what, "running as root without a user to read the disk as"));
  }
  // When not root, the process already has its own ids, so the reader is dropped and no ids are
  // taken and no image is lent.
  if (::geteuid() != 0) reader.reset();
  std::optional<ResultBudget> own_budget;
  // Without a caller's budget, one sized from this image is built; own_budget keeps it alive for
  // the pointer during this call.
  if (!budget) {
    auto of_image = ResultBudget::of_image(image, ctx.limits.max_names);
    if (!of_image) {
      const Error& error = of_image.error().error;
      // A budget error caused by the guest's image is worded as a debugfs failure; any other is a
      // host I/O error.
      co_return fail(of_image.error().by_guest ? debugfs_error(what, error.message()) : io_error(error));
    }
    budget = &own_budget.emplace(*of_image);
  }
  auto jail = DebugfsJail::prepare(image, dest_dir, reader);
  if (!jail) co_return fail(io_error(jail.error()));
  // The loan lives until the coroutine returns, so the image goes back to its owner only after
  // debugfs has ended.
  auto loan = ImageLoan::lend(image, reader);
  if (!loan) co_return fail(io_error(loan.error()));

  // The scan lists the tree against the budget, depth and repeated directories, and refuses it
  // before rdump writes anything.
  ResultScan scan(*jail, what, *budget, ctx);
  if (auto fits = co_await scan.check(src_path, *last); !fits) co_return fail(std::move(fits).error());
  Command rdump = rdump_command(*jail, src_path, dest);
  auto out = co_await run_harvest_child(std::move(rdump), ctx);
  if (!out) co_return fail(io_error(out.error()));
  // The stop is checked before the timeout, so a harvest stopped while the child ran reports
  // Stopped rather than overtime.
  if (auto stopped = stopped_error(*out, ctx)) co_return fail(std::move(*stopped));
  if (out->timed_out) co_return fail(debugfs_error(what, overtime_text("debugfs", ctx)));
  if (!out->status.success()) co_return fail(debugfs_error(what, utf8_lossy(out->err)));
  // The status of debugfs alone is not taken as the copy: the result is whether dest_dir/last now
  // exists, false when it does not.
  auto present = [path = dest_dir / *last] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  co_return present();
}

awaitable<Result<void, HarvestError>> replay_journal(const fs::path& image, std::optional<UserIds> reader,
                                                     const HarvestContext& ctx) {
  {
    // The block scopes the descriptor, so it is closed before e2fsck is prepared and run on the
    // image.
    UniqueFd fd(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A missing image, or one without a file system, is the reads' to report.
    const auto counts = fd ? read_ext4_counts(fd.get()) : std::nullopt;
    // Only an image whose ext4 counts show needs_recovery is replayed; an unreadable image or a
    // clean one returns success untouched.
    if (!counts || !counts->needs_recovery) co_return Result<void, HarvestError>();
  }
  const std::string what = fmt::format("journal replay of {}", operand_text(image));
  if (root_without_user(reader)) {
    co_return fail(debugfs_error(what, "running as root without a user to replay it as"));
  }
  if (::geteuid() != 0) reader.reset();
  auto jail = DebugfsJail::prepare_replay(image, reader);
  if (!jail) co_return fail(io_error(jail.error()));
  // The image is lent writable, because e2fsck writes the replayed journal into it.
  auto loan = ImageLoan::lend(image, reader, true);
  if (!loan) co_return fail(io_error(loan.error()));
  // The journal alone, and no question asked: whatever else e2fsck would
  // change (a journal it finds invalid, which it clears) makes it end with
  // another status than 0, and the disk is refused.
  Command replay = jail->command({"-E", "journal_only", "-p"});
  auto out = co_await run_harvest_child(std::move(replay), ctx);
  if (!out) co_return fail(io_error(out.error()));
  if (auto stopped = stopped_error(*out, ctx)) co_return fail(std::move(*stopped));
  if (out->timed_out) co_return fail(debugfs_error(what, overtime_text("e2fsck", ctx)));
  // Any unsuccessful end refuses the disk; both output streams go into the message.
  if (!out->success()) {
    co_return fail(debugfs_error(what, fmt::format("{}; e2fsck {}{}: {}", kJournalNotReplayed, out->status.to_string(),
                                                   out->bound_text(), utf8_lossy(out->out + out->err))));
  }
  co_return Result<void, HarvestError>();
}

Result<void> sanitize_extracted_tree(const fs::path& root) {
  auto fd = open_dir_nofollow(root);
  if (!fd) return fail(fd.error());
  auto visit = [](int dir_fd, const char* name, const struct stat& st) -> Result<void> {
    // Directories and regular files are kept, with their set-user-id and set-group-id bits
    // cleared; every other kind of entry is unlinked.
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      if ((st.st_mode & (S_ISUID | S_ISGID)) == 0) return {};
      // The entry was just seen as no link; should its owner swap one in, the
      // change, made with the owner's ids, leads nowhere the owner could not go.
      if (::fchmodat(dir_fd, name, st.st_mode & 07777 & ~(S_ISUID | S_ISGID), 0) != 0) return fail(last_os_error());
      return {};
    }
    // unlinkat with flag 0 removes the entry itself without following it, so a symbolic link is
    // removed, not its target.
    if (::unlinkat(dir_fd, name, 0) != 0) return fail(last_os_error());
    return {};
  };
  return walk_below(fd->get(), visit, kNoLeave, kMaxWalkDepth);
}

}  // namespace retort
