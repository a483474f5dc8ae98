#include "session/post_run_git.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/process_tree.hpp"
#include "base/std_streams.hpp"
#include "base/task.hpp"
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

// Reads `fd` to its end, handing each piece to `take`.
awaitable<Result<void>> read_pieces(UniqueFd fd, std::function<void(std::string_view)> take) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd.release());
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) take(std::string_view(buf, n));
    if (ec == asio::error::eof) co_return Result<void>{};
    if (ec) co_return fail(os_error(ec));
  }
}

// The time bound of one command. Its handler may run on any thread, also after
// the command's task has gone on: it reaches the tree only while the task has
// not yet let it go.
struct Watchdog {
  std::mutex mutex;
  const ProcessTree* tree = nullptr;
  std::atomic<bool> fired{false};

  void fire() {
    std::lock_guard lock(mutex);
    if (!tree) return;
    fired = true;
    tree->signal(SIGKILL);
  }
  void release() {
    std::lock_guard lock(mutex);
    tree = nullptr;
  }
};

awaitable<Result<ExitStatus>> wait_then_end(Child& child, ProcessTree& tree) {
  auto status = co_await child.wait();
  // Whatever it started goes with it, and their ends of its pipes with them.
  if (!co_await tree.end()) print_stderr_line("[session] some processes of a git command outlived SIGKILL");
  co_return status;
}

}  // namespace

awaitable<Result<BoundedOutput>> run_bounded(Command cmd, std::string tree_name, OutputBounds bounds,
                                             OutputSink sink) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  ProcessTree tree = ProcessTree::hold(tree_name);
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  if (cmd.in == Stdio::Inherit) cmd.in = Stdio::Null;
  tree.place(cmd);
  auto spawned = spawn_process(cmd);
  if (!spawned) co_return fail(std::move(spawned).error());
  Child child = std::move(*spawned);
  tree.set_root(child.pid());

  BoundedOutput result;
  auto watchdog = std::make_shared<Watchdog>();
  watchdog->tree = &tree;
  auto timer = std::make_shared<asio::steady_timer>(ex, bounds.time);
  timer->async_wait([watchdog, timer](const asio::error_code& ec) {
    if (!ec) watchdog->fire();
  });
  size_t read_bytes = 0;
  auto take_out = [&](std::string_view piece) {
    if (result.cut) return;
    read_bytes += piece.size();
    if (read_bytes > bounds.max_output) {
      result.cut = true;
      tree.signal(SIGKILL);
      return;
    }
    if (sink) {
      sink(piece);
    } else {
      result.out.append(piece);
    }
  };
  auto take_err = [&](std::string_view piece) {
    result.err.append(piece.substr(0, kMaxKeptStderr - std::min(kMaxKeptStderr, result.err.size())));
  };
  // On one strand, the pieces, the signal of a cut and the end of the tree
  // never meet on two threads.
  auto all = on_one_strand(read_pieces(std::move(child.stdout_pipe()), take_out) &&
                           read_pieces(std::move(child.stderr_pipe()), take_err) && wait_then_end(child, tree));
  auto [out, err, status] = co_await std::move(all);
  watchdog->release();
  timer->cancel();
  result.timed_out = watchdog->fired;
  if (!status) co_return fail(std::move(status).error());
  if (!out) co_return fail(std::move(out).error());
  if (!err) co_return fail(std::move(err).error());
  result.status = *status;
  co_return result;
}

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
                               listed->timed_out ? " (timed out)" : listed->cut ? " (output too large)" : ""));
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
