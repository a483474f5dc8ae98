#include "session/post_run_git.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "session/workspace_materializer.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// A porcelain line longer than this (paths are at most a few KiB) is kept cut.
constexpr size_t kMaxPorcelainLine = size_t{16} << 10;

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

std::string_view section_of(std::string_view key) { return key.substr(0, key.find('.')); }
std::string_view last_part(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

}  // namespace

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

void PorcelainPaths::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.size() <= 3) return;
  ++count_;
  if (kept_.size() < keep_) kept_.emplace_back(text.substr(3));
}

void PorcelainPaths::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!partial_cut_) {
      size_t room = kMaxPorcelainLine - partial_.size();
      partial_.append(piece.substr(0, room));
      partial_cut_ = piece.size() > room;
    }
    if (nl == std::string_view::npos) return;
    line(partial_);
    partial_.clear();
    partial_cut_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void PorcelainPaths::finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  partial_cut_ = false;
}

awaitable<Result<PostRunGit>> PostRunGit::open(fs::path workspace, std::string tree_name, OutputBounds bounds) {
  PostRunGit git(std::move(workspace), std::move(tree_name), bounds);
  std::vector<std::string> args = {"config", "--list", "--name-only", "-z"};
  auto listed = co_await run_bounded(git.command(std::move(args)), git.tree_name_, git.bounds_);
  if (!listed) co_return fail(std::move(listed).error());
  if (!listed->success()) {
    co_return fail(fmt::format("git config --list in {}: {}{}", path_text(git.workspace_), listed->status.to_string(),
                               listed->bound_text()));
  }
  std::vector<std::string> keys;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    keys.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  git.overrides_ = neutral_config(keys);
  co_return git;
}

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

}  // namespace retort
