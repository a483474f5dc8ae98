#include "vm/harvest_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <cctype>
#include <sstream>
#include <system_error>

#include "base/dirs.hpp"
#include "base/file_tree.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/paths.hpp"
#include "core/target_user.hpp"
#include "vm/harvest_jail.hpp"

namespace retort {
namespace fs = std::filesystem;

std::vector<std::string> hardened_fetch_args(const fs::path& source, std::string_view run_id,
                                             const std::optional<std::string>& output_branch) {
  // upload-pack, left to itself, tries "<source>/.git" before "<source>" and
  // follows a gitfile there: `--strict` makes it read the path given and no
  // other.
  std::vector<std::string> args = {"-c",
                                   "core.hooksPath=/dev/null",
                                   "-c",
                                   "protocol.file.allow=user",
                                   "-c",
                                   "credential.helper=",
                                   "fetch",
                                   "--no-tags",
                                   "--no-recurse-submodules",
                                   "--upload-pack=git-upload-pack --strict",
                                   operand_text(source),
                                   fmt::format("HEAD:{}", run_ref_name(run_id))};
  if (output_branch) args.push_back(fmt::format("HEAD:refs/heads/{}", *output_branch));
  return args;
}

namespace {

// git over a repository someone else wrote, in an environment built from
// nothing: what the program's own environment says (a GIT_NO_LAZY_FETCH=0, a
// GIT_DIR, a GIT_CONFIG_PARAMETERS) must not reach it. No configuration of the
// system or the user, no lazy fetch of missing objects, no prompt, no
// transport but local files, which the fetch's own arguments allow, and none
// of the programs a repository's configuration may name for the commands
// that read it. Looks the user up: blocking.
Command guest_git(std::vector<std::string> args, const std::optional<UserIds>& user) {
  Command cmd("git", std::move(args));
  cmd.clear_env = true;
  auto path = env_text("PATH");
  cmd.set_env("PATH", path ? *path : "/usr/local/bin:/usr/bin:/bin");
  std::optional<std::string> home = env_text("HOME");
  if (::geteuid() == 0 && user) {
    auto entry = SystemUserDb{}.user_by_uid(user->uid);
    home = entry ? std::optional<std::string>(entry->home.native()) : std::nullopt;
  }
  cmd.set_env("HOME", home.value_or("/"));
  cmd.set_env("LC_ALL", "C")
      .set_env("GIT_NO_LAZY_FETCH", "1")
      .set_env("GIT_CONFIG_NOSYSTEM", "1")
      .set_env("GIT_CONFIG_GLOBAL", "/dev/null")
      .set_env("GIT_TERMINAL_PROMPT", "0")
      .set_env("GIT_CONFIG_COUNT", "4")
      .set_env("GIT_CONFIG_KEY_0", "protocol.allow")
      .set_env("GIT_CONFIG_VALUE_0", "never")
      .set_env("GIT_CONFIG_KEY_1", "core.fsmonitor")
      .set_env("GIT_CONFIG_VALUE_1", "false")
      .set_env("GIT_CONFIG_KEY_2", "core.alternateRefsCommand")
      .set_env("GIT_CONFIG_VALUE_2", "")
      // One thread of index-pack, so the memory bound holds one object's
      // inflated size at a time and not one per core.
      .set_env("GIT_CONFIG_KEY_3", "pack.threads")
      .set_env("GIT_CONFIG_VALUE_3", "1");
  return cmd;
}

// `guest_git` made on a blocking thread.
awaitable<Command> guest_git_command(std::vector<std::string> args, std::optional<UserIds> user) {
  auto make = [args = std::move(args), user = std::move(user)] { return guest_git(args, user); };
  auto blocking = spawn_blocking(std::move(make));
  co_return co_await std::move(blocking);
}

}  // namespace

BranchPool pool_for_user(const BranchPool& pool, const std::optional<UserIds>& fetch_user) {
  BranchPool checked = pool;
  if (fetch_user) checked.owner = fetch_user;
  return checked;
}

awaitable<Result<void, HarvestError>> hardened_fetch(const BranchPool& pool, fs::path source, std::string run_id,
                                                   std::optional<std::string> output_branch,
                                                   std::optional<UserIds> fetch_user, HarvestContext ctx) {
  // The fetch makes the run's own branch only: the output branch, which
  // another run may take meanwhile, is created from it afterwards only where
  // none exists. Only the output branch's name is checked first: a branch of
  // that name made by another run fails this one after its commits are safe
  // as runs/<run id>.
  // Named locals (docs/STYLE.md, "Coroutines under g++ 12").
  std::vector<std::string> args = hardened_fetch_args(source, run_id, std::nullopt);
  auto making = guest_git_command(std::move(args), fetch_user);
  Command cmd = co_await std::move(making);
  cmd.cwd = pool.path.native();
  const BranchPool user_pool = pool_for_user(pool, fetch_user);
  if (auto named = check_output_branch_name(output_branch, run_id); !named) {
    co_return fail(pool_error(std::move(named).error()));
  }
  if (auto free = co_await ensure_run_refs_free(user_pool, std::nullopt, run_id); !free) {
    co_return fail(pool_error(std::move(free).error()));
  }
  // git over a guest's repository must never hold root's ids or groups.
  if (!run_as_user(cmd, fetch_user)) {
    co_return fail(git_fetch_error("running as root without a target user to fetch as"));
  }
  auto out = co_await run_harvest_child(std::move(cmd), ctx);
  if (!out) co_return fail(io_error(out.error()));
  if (auto stopped = stopped_error(*out, ctx)) co_return fail(std::move(*stopped));
  if (out->timed_out) co_return fail(git_fetch_error(overtime_text("git", ctx)));
  if (!out->status.success()) co_return fail(git_fetch_error(utf8_lossy(out->err) + std::string(out->bound_text())));
  if (output_branch) {
    const std::string run_ref = run_ref_name(run_id);
    auto made = co_await create_pool_branch(user_pool, *output_branch, run_ref);
    if (!made) co_return fail(pool_error(std::move(made).error()));
  }
  co_return Result<void, HarvestError>();
}

namespace {

// The repository-format settings a copy keeps: without them git could not read
// its objects and refs; every other setting (remotes, partial clone, includes,
// programs of core and of upload-pack, hooks) goes with the old file.
constexpr const char* kKeptConfig = "^(core\\.repositoryformatversion|extensions\\.(objectformat|refstorage))$";

bool plain_word(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::vector<std::string> kept_config_args(const fs::path& git_dir) {
  return {"config", "--file", operand_text(git_dir / "config"), "--no-includes", "--get-regexp", kKeptConfig};
}

// The configuration text of what `git config --get-regexp` listed.
std::string config_of_listing(const std::string& listing) {
  std::string version = "0", extensions;
  std::istringstream lines(listing);
  for (std::string key, value; lines >> key >> value;) {
    if (!plain_word(value)) continue;
    if (key == "core.repositoryformatversion" && (value == "0" || value == "1")) version = value;
    if (key == "extensions.objectformat") extensions += "\tobjectformat = " + value + "\n";
    if (key == "extensions.refstorage") extensions += "\trefstorage = " + value + "\n";
  }
  std::string text = "[core]\n\trepositoryformatversion = " + (extensions.empty() ? version : "1") + "\n";
  if (!extensions.empty()) text += "[extensions]\n" + extensions;
  return text;
}

// Files through which a repository makes git read objects or refs from other
// places: in a guest's copy they would name host paths, and the fetch would
// bring host data into the pool.
constexpr const char* kRedirectingFiles[] = {"commondir", "objects/info/alternates", "objects/info/http-alternates"};

Result<void> drop_redirections(const fs::path& git_dir) {
  for (const char* rel : kRedirectingFiles) {
    if (auto r = remove_tree(git_dir / rel); !r) return r;
  }
  return {};
}

// Whether a `.git` lies anywhere below `git_dir`. No repository's own files
// are named so (a ref's name cannot begin with a dot), and git reads one as
// the way to another repository.
Result<bool> holds_git_entry(const fs::path& git_dir) {
  auto fd = open_dir_nofollow(git_dir);
  if (!fd) return fail(fd.error());
  bool found = false;
  auto visit = [&](int, const char* name, const struct stat&) -> Result<void> {
    if (std::string_view(name) != ".git") return {};
    found = true;
    return fail("found");  // ends the walk
  };
  auto walked = walk_below(fd->get(), visit, kNoLeave, kMaxResultDepth + 8);
  if (found) return true;
  if (!walked) return fail(std::move(walked).error());
  return false;
}

}  // namespace

awaitable<Result<std::string, HarvestError>> kept_config(const fs::path& git_dir, std::optional<UserIds> reader,
                                                       HarvestContext ctx) {
  std::vector<std::string> args = kept_config_args(git_dir);
  auto making = guest_git_command(std::move(args), reader);
  Command cmd = co_await std::move(making);
  cmd.cwd = "/";
  if (!run_as_user(cmd, reader)) co_return fail(git_fetch_error("running as root without a user to read the copy as"));
  auto out = co_await run_harvest_child(std::move(cmd), ctx);
  if (!out) co_return fail(io_error(out.error()));
  if (auto stopped = stopped_error(*out, ctx)) co_return fail(std::move(*stopped));
  if (out->timed_out) co_return fail(git_fetch_error(overtime_text("git config", ctx)));
  // No match, or a file git cannot read, leaves the defaults.
  co_return config_of_listing(out->status.success() ? out->out : std::string());
}

namespace {

std::vector<std::string> object_sizes_args(const fs::path& git_dir) {
  return {"--git-dir=" + git_dir.native(), "cat-file", "--batch-all-objects", "--unordered",
          "--batch-check=%(objectsize)"};
}

// The largest of the sizes git lists one a line, read piece by piece. An
// object git cannot read (an object file a killed VM never wrote out) is
// listed as "<id> missing".
struct LargestSize {
  std::uint64_t largest = 0;
  std::string line;  // a line not yet ended, its start
  std::optional<std::string> unreadable;  // the first line that is not a size

  void take(std::string_view piece) {
    for (char c : piece) {
      if (c != '\n') {
        if (line.size() < 100) line.push_back(c);
        continue;
      }
      auto size = parse_decimal<std::uint64_t>(line);
      if (!size && !unreadable) unreadable = utf8_lossy(line);
      largest = std::max(largest, size.value_or(0));
      line.clear();
    }
  }
};

}  // namespace

awaitable<Result<void, HarvestError>> objects_within(const fs::path& git_dir, std::optional<UserIds> reader,
                                                     std::uint64_t max_bytes, HarvestContext ctx) {
  std::vector<std::string> args = object_sizes_args(git_dir);
  auto making = guest_git_command(std::move(args), reader);
  Command cmd = co_await std::move(making);
  cmd.cwd = "/";
  if (!run_as_user(cmd, reader)) co_return fail(git_fetch_error("running as root without a user to read the copy as"));
  auto sizes = std::make_shared<LargestSize>();
  OutputSink sink = [sizes](std::string_view piece) { sizes->take(piece); };
  auto running = run_harvest_child(std::move(cmd), ctx, std::move(sink));
  auto out = co_await std::move(running);
  if (!out) co_return fail(io_error(out.error()));
  if (auto stopped = stopped_error(*out, ctx)) co_return fail(std::move(*stopped));
  if (out->timed_out) co_return fail(git_fetch_error(overtime_text("git cat-file", ctx)));
  if (!out->status.success()) co_return fail(git_fetch_error(utf8_lossy(out->err)));
  if (sizes->unreadable || !sizes->line.empty()) {
    co_return fail(git_fetch_error(fmt::format(
        "the repository on the workspace disk is damaged: git cannot read all of its objects ({})",
        sizes->unreadable ? fmt::format("it lists \"{}\"", *sizes->unreadable) : "its list of them ends mid-line")));
  }
  if (sizes->largest > max_bytes) {
    co_return fail(git_fetch_error(fmt::format(
        "the repository holds an object of {} bytes, more than the {} bytes of data on the workspace disk",
        sizes->largest, max_bytes)));
  }
  co_return Result<void, HarvestError>();
}

Result<std::optional<CopyRefusal>> prepare_copy(const fs::path& git_dir) {
  if (auto r = sanitize_extracted_tree(git_dir); !r) return fail(std::move(r).error());
  auto nested = holds_git_entry(git_dir);
  if (!nested) return fail(std::move(nested).error());
  if (*nested) return std::optional<CopyRefusal>(CopyRefusal{"the repository holds a .git of its own"});
  if (auto r = drop_redirections(git_dir); !r) return fail(std::move(r).error());
  if (auto packs = open_dir_nofollow(git_dir / "objects/pack")) {
    auto names = names_in(packs->get());
    if (!names) return fail(std::move(names).error());
    for (const auto& name : *names) {
      if (name.ends_with(".promisor") && ::unlinkat(packs->get(), name.c_str(), 0) != 0) return fail(last_os_error());
    }
  }
  return std::optional<CopyRefusal>();
}

Result<void> replace_config(const fs::path& git_dir, const std::string& config) {
  for (const char* name : {"config", "config.worktree"}) {
    if (auto r = remove_tree(git_dir / name); !r) return r;
  }
  auto dir = open_dir_nofollow(git_dir);
  if (!dir) return fail(dir.error());
  UniqueFd file(::openat(dir->get(), "config", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || ::write(file.get(), config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace retort
