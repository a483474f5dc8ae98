/*
 * Runs git in a finished workspace with every configured key that names a program overridden by a
 * value that runs nothing. `open` lists the workspace's config key names once, before any other
 * git call, and keeps the overrides. Each later `command` passes those overrides to git through
 * its environment and turns off every transport. `PorcelainPaths` is fed NUL-separated status
 * output in chunks, then `finish`. It counts every entry and keeps at most `keep_` paths, each
 * field capped in size.
 */
#include "session/post_run_git.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "base/text.hpp"

#include "base/utf8.hpp"
#include "session/workspace_materializer.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// A porcelain field longer than this (paths are at most a few KiB) is kept cut.
constexpr size_t kMaxPorcelainField = size_t{16} << 10;

struct Neutral {
  std::string_view name;  // the key's last part, lower-case as git lists it
  std::string_view value;
};

// Keys whose value is a program or a command line, by their last part, with a
// value that runs nothing. Whatever section they stand in, none of them is
// needed to read a workspace.
constexpr std::array<Neutral, 25> kNeutral = {{
    {"clean", ""},          {"smudge", ""},       {"process", ""},     {"required", "false"},
    {"textconv", ""},       {"command", ""},      {"driver", ""},      {"external", ""},
    {"helper", ""},         {"program", ""},      {"editor", ""},      {"pager", ""},
    {"sshcommand", ""},     {"askpass", ""},      {"gitproxy", ""},    {"alternaterefscommand", ""},
    {"packobjectshook", ""}, {"uploadpack", ""},  {"receivepack", ""}, {"cmd", ""},
    {"vcs", ""},            {"proxy", ""},        {"promisor", "false"}, {"fsmonitor", "false"},
    {"hookspath", "/dev/null"},
}};

// The text before the first dot, or the whole key when it has none: "pager.log" gives "pager".
std::string_view section_of(std::string_view key) { return key.substr(0, key.find('.')); }
// The text after the last dot: "filter.lfs.clean" gives "clean", which `neutral_config` then looks
// up in `kNeutral`.
std::string_view last_part(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

}  // namespace

// Keys that match nothing give no override, so the result can be shorter than `keys`; its order
// follows `keys`.
std::vector<std::pair<std::string, std::string>> neutral_config(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& key : keys) {
    // Every pager setting names a program, whatever its last part.
    if (section_of(key) == "pager") {
      overrides.emplace_back(key, "false");
      continue;
    }
    std::string_view name = last_part(key);
    auto found = std::find_if(kNeutral.begin(), kNeutral.end(), [&](const Neutral& n) { return n.name == name; });
    if (found != kNeutral.end()) overrides.emplace_back(key, std::string(found->value));
  }
  return overrides;
}

// Each status field is two status columns, a space and the path, so the path starts at offset 3.
// `source_kept_` remembers whether this entry was kept, so its source field is joined only to a
// kept path. For example "R  new" then "old" keeps "old -> new".
void PorcelainPaths::field(std::string_view text) {
  if (source_next_) {
    // The path a rename or copy came from follows the entry, in a field of its own.
    source_next_ = false;
    if (source_kept_) kept_.back() = utf8_lossy(text) + " -> " + kept_.back();
    return;
  }
  // A field with no path after the status is skipped and not counted.
  if (text.size() <= 3) return;
  ++count_;
  source_kept_ = kept_.size() < keep_;
  if (source_kept_) kept_.push_back(utf8_lossy(text.substr(3)));
  // A rename or copy in either column means the next field is a source path, not an entry.
  source_next_ = text[0] == 'R' || text[0] == 'C' || text[1] == 'R' || text[1] == 'C';
}

// A field can span chunks: its bytes gather in `partial_` until its NUL comes. Once `partial_cut_`
// is set, the rest of that field is dropped.
void PorcelainPaths::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t end = chunk.find('\0');
    std::string_view piece = chunk.substr(0, end);
    if (!partial_cut_) {
      // `partial_` never grows past the cap, so `room` cannot wrap below zero.
      size_t room = kMaxPorcelainField - partial_.size();
      partial_.append(piece.substr(0, room));
      partial_cut_ = piece.size() > room;
    }
    if (end == std::string_view::npos) return;
    field(partial_);
    partial_.clear();
    partial_cut_ = false;
    chunk.remove_prefix(end + 1);
  }
}

// A last field with no trailing NUL is still handed over. Resetting `source_next_` keeps a pending
// source from reaching the next use.
void PorcelainPaths::finish() {
  if (!partial_.empty()) field(partial_);
  partial_.clear();
  partial_cut_ = false;
  source_next_ = false;
}

// The listing gets its own byte bound, `kMaxConfigBytes`, in place of the caller's output bound.
awaitable<Result<PostRunGit>> PostRunGit::open(fs::path workspace, std::string tree_name, OutputBounds bounds) {
  PostRunGit git(std::move(workspace), std::move(tree_name), bounds);
  std::vector<std::string> args = {"config", "--list", "--name-only", "-z"};
  OutputBounds listing = git.bounds_;
  listing.max_output = kMaxConfigBytes;
  // Taken as it comes: a key named many times is kept once.
  std::set<std::string> keys;
  std::string partial;
  size_t entries = 0;
  std::optional<std::string> over;  // the key past the bound on entries
  auto sink = [&](std::string_view piece) {
    while (!piece.empty()) {
      size_t end = piece.find('\0');
      partial.append(piece.substr(0, end));
      if (end == std::string_view::npos) return;
      piece.remove_prefix(end + 1);
      // `over` takes the first key past `kMaxConfigEntries`. No key is added after it, although
      // counting goes on.
      if (++entries > kMaxConfigEntries && !over) over = partial;
      if (!over) keys.insert(partial);
      partial.clear();
    }
  };
  auto listed = co_await run_bounded(git.command(std::move(args)), git.tree_name_, listing, sink);
  if (!listed) co_return fail(std::move(listed).error());
  auto where = path_text(git.workspace_);
  if (over) {
    co_return fail(fmt::format("git config --list in {}: more than {} entries, the first past them {}", where,
                               kMaxConfigEntries, quote_text(utf8_lossy(*over))));
  }
  if (listed->cut) {
    // `keys` is sorted, so this names the key that sorts last, not the one read last.
    std::string last = keys.empty() ? std::string() : " after " + quote_text(utf8_lossy(*keys.rbegin()));
    co_return fail(fmt::format("git config --list in {}: more than {} bytes, cut off at {}{}", where, kMaxConfigBytes,
                               quote_text(utf8_lossy(partial)), last));
  }
  if (!listed->success()) {
    co_return fail(fmt::format("git config --list in {}: {}{}", where, listed->status.to_string(),
                               listed->bound_text()));
  }
  // A final key with no trailing NUL is still kept.
  if (!partial.empty()) keys.insert(partial);
  git.overrides_ = neutral_config(std::vector<std::string>(keys.begin(), keys.end()));
  co_return git;
}

// The overrides go in as GIT_CONFIG_COUNT with numbered GIT_CONFIG_KEY_i and GIT_CONFIG_VALUE_i
// pairs. Git gives these the precedence of `-c` options, above the workspace's config files.
Command PostRunGit::command(std::vector<std::string> args) const {
  // No transport at all: nothing after a run fetches from anywhere.
  std::vector<std::string> words = {"-c", "protocol.allow=never", "-c", "protocol.file.allow=never"};
  words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  Command cmd = workspace_git_command(std::move(words));
  cmd.cwd = workspace_.native();
  cmd.set_env("GIT_DIR", (workspace_ / ".git").native()).set_env("GIT_WORK_TREE", workspace_.native());
  cmd.set_env("GIT_NO_LAZY_FETCH", "1").set_env("GIT_OPTIONAL_LOCKS", "0");
  cmd.set_env("GIT_CONFIG_COUNT", std::to_string(overrides_.size()));
  for (size_t i = 0; i < overrides_.size(); ++i) {
    cmd.set_env(fmt::format("GIT_CONFIG_KEY_{}", i), overrides_[i].first);
    cmd.set_env(fmt::format("GIT_CONFIG_VALUE_{}", i), overrides_[i].second);
  }
  return cmd;
}

awaitable<Result<BoundedOutput>> PostRunGit::run(std::vector<std::string> args, OutputSink sink) const {
  co_return co_await run_bounded(command(std::move(args)), tree_name_, bounds_, std::move(sink));
}

// Only a copy of the bounds gets `cut_off`, so `bounds_` stays as it was for other calls.
awaitable<Result<BoundedOutput>> PostRunGit::run(std::vector<std::string> args, OutputSink sink,
                                                 std::shared_ptr<CutOff> cut_off) const {
  OutputBounds bounds = bounds_;
  bounds.cut_off = std::move(cut_off);
  co_return co_await run_bounded(command(std::move(args)), tree_name_, bounds, std::move(sink));
}

}  // namespace retort
