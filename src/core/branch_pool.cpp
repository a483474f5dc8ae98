#include "core/branch_pool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/json_out.hpp"
#include "base/text.hpp"

namespace retort {

std::string BranchPoolError::to_string() const {
  struct Text {
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.error); }
    std::string operator()(const Git& e) const { return fmt::format("git error in {}: {}", e.context, e.message); }
    std::string operator()(const ReservedNamespace& e) const {
      return fmt::format("ref name {} falls in reserved namespace {}", quote_text(e.name), quote_text(e.ns));
    }
    std::string operator()(const RefExists& e) const {
      return fmt::format("ref {} already exists in pool; refusing to overwrite", quote_text(e.name));
    }
    std::string operator()(const NonFastForward& e) const {
      return fmt::format("non-fast-forward push {} -> {} requires force: true", e.pool, e.host);
    }
    std::string operator()(const InvalidBranchName& e) const {
      return fmt::format("{} is not a valid branch name", quote_text(e.name));
    }
    std::string operator()(const RefConflict& e) const {
      return fmt::format("ref {} conflicts with pool ref {}", quote_text(e.name), quote_text(e.existing));
    }
  };
  return std::visit(Text{}, value);
}

Result<BranchPool, BranchPoolError> open_pool(std::filesystem::path path) {
  struct stat st;
  if (::stat((path / "HEAD").c_str(), &st) != 0) {
    return fail(BranchPoolError::Git{"open", fmt::format("{} does not look like a bare git repo",
                                                         utf8_lossy(path.native()))});
  }
  return BranchPool{std::move(path)};
}

Result<void, BranchPoolError> check_ref_namespace(std::string_view name) {
  for (std::string_view ns : {"host/", "runs/"}) {
    if (name.substr(0, ns.size()) == ns) {
      return fail(BranchPoolError::ReservedNamespace{std::string(ns), std::string(name)});
    }
  }
  return {};
}

namespace {

bool valid_ref_component(std::string_view part) {
  constexpr std::string_view kLock = ".lock";
  if (part.empty() || part.front() == '.') return false;
  return !(part.size() >= kLock.size() && part.substr(part.size() - kLock.size()) == kLock);
}

}  // namespace

Result<void, BranchPoolError> check_branch_name(std::string_view name) {
  auto refuse = [&] { return fail(BranchPoolError::InvalidBranchName{std::string(name)}); };
  if (name.empty() || name == "@" || name == "HEAD" || name.front() == '-' || name.front() == '+' || name.back() == '.') return refuse();
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return refuse();
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return refuse();
  }
  // Splitting on "/" also catches a leading or trailing "/" and "//": they make
  // an empty component.
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (!valid_ref_component(name.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return refuse();
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

OutputBounds transfer_bounds() {
  OutputBounds b;
  b.time = std::chrono::hours(1);
  return b;
}

namespace {

std::string pool_git_tree_name() { return fmt::format("retort-pool-git-{}", ::getpid()); }

awaitable<Result<BoundedOutput>> bounded_pool_git(std::optional<std::filesystem::path> cwd,
                                                  std::vector<std::string> args, const std::optional<UserIds>& owner,
                                                  OutputBounds bounds) {
  Command cmd("git", std::move(args));
  // A git that needs no directory of its own runs from the root, never from
  // wherever the program was started: that may be a directory the user the
  // program now runs as cannot enter, or a repository whose configuration git
  // would read.
  cmd.cwd = cwd ? cwd->native() : std::string("/");
  if (owner) run_as_user(cmd, owner);
  co_return co_await run_bounded(std::move(cmd), pool_git_tree_name(), std::move(bounds));
}

}  // namespace

std::string run_ref_name(std::string_view run_id) { return fmt::format("refs/heads/runs/{}", run_id); }

awaitable<Result<bool, BranchPoolError>> pool_branch_exists(const BranchPool& pool, std::string name) {
  std::vector<std::string> args = {"show-ref", "--verify", "--quiet", "refs/heads/" + name};
  auto out = co_await bounded_pool_git(pool.path, std::move(args), pool.owner, pool.bounds());
  if (!out) co_return fail(BranchPoolError::Io{out.error().chain_text()});
  // A show-ref that a bound ended answers nothing: no answer is taken for "no".
  if (!out->status.success() && !out->bound_text().empty()) {
    co_return fail(BranchPoolError::Git{"git show-ref refs/heads/" + name, std::string(out->bound_text().substr(1))});
  }
  co_return out->status.success();
}

namespace {

// A pool branch that `name` cannot stand beside: one of which it is a
// directory ("a" beside "a/b") or one that is a directory of it ("a/b" beside
// "a"); nullopt when there is none.
awaitable<Result<std::optional<std::string>, BranchPoolError>> conflicting_branch(const BranchPool& pool,
                                                                                   const std::string& name) {
  // A pattern matches its own ref and the refs below it; each leading part of
  // the name is one pattern, the name itself the last.
  std::vector<std::string> args = {"for-each-ref", "--format=%(refname)"};
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    args.push_back("refs/heads/" + name.substr(0, slash));
  }
  args.push_back(fmt::format("refs/heads/{}/", name));
  auto out = co_await run_pool_git(pool.path, std::move(args), pool.owner, pool.bounds());
  if (!out) co_return fail(std::move(out).error());
  const std::string below = fmt::format("refs/heads/{}/", name);
  std::string_view lines = out->out;
  while (!lines.empty()) {
    std::string_view ref = lines.substr(0, lines.find('\n'));
    lines.remove_prefix(std::min(lines.size(), ref.size() + 1));
    constexpr std::string_view kHeads = "refs/heads/";
    if (ref.substr(0, kHeads.size()) != kHeads) continue;
    std::string_view branch = ref.substr(kHeads.size());
    // A leading part of the name, or a ref below the name; siblings below a
    // leading part ("a/c" beside "a/b") do not collide.
    const bool leading = name.size() > branch.size() && name.compare(0, branch.size(), branch) == 0 &&
                         name[branch.size()] == '/';
    if (leading || ref.substr(0, below.size()) == below) co_return std::optional<std::string>(branch);
  }
  co_return std::optional<std::string>();
}

}  // namespace

Result<void, BranchPoolError> check_output_branch_name(const std::optional<std::string>& output_branch,
                                                       std::string_view run_id) {
  if (!output_branch) return {};
  if (auto r = check_ref_namespace(*output_branch); !r) return r;
  if (auto r = check_branch_name(*output_branch); !r) return r;
  // The run's own branch is made beside it.
  if (*output_branch == "runs") return fail(BranchPoolError::RefConflict{"runs", fmt::format("runs/{}", run_id)});
  return {};
}

awaitable<Result<void, BranchPoolError>> ensure_run_refs_free(const BranchPool& pool,
                                                              std::optional<std::string> output_branch,
                                                              std::string run_id) {
  if (auto r = check_output_branch_name(output_branch, run_id); !r) co_return r;
  if (output_branch) {
    auto exists = co_await pool_branch_exists(pool, *output_branch);
    if (!exists) co_return fail(std::move(exists).error());
    if (*exists) co_return fail(BranchPoolError::RefExists{*output_branch});
    auto conflict = co_await conflicting_branch(pool, *output_branch);
    if (!conflict) co_return fail(std::move(conflict).error());
    if (*conflict) co_return fail(BranchPoolError::RefConflict{*output_branch, std::move(**conflict)});
  }
  std::string run_branch = fmt::format("runs/{}", run_id);
  auto exists = co_await pool_branch_exists(pool, run_branch);
  if (!exists) co_return fail(std::move(exists).error());
  if (*exists) co_return fail(BranchPoolError::RefExists{std::move(run_branch)});
  co_return Result<void, BranchPoolError>{};
}

awaitable<Result<Output, BranchPoolError>> run_pool_git(std::optional<std::filesystem::path> cwd,
                                                       std::vector<std::string> args, std::optional<UserIds> owner,
                                                       OutputBounds bounds) {
  std::string context = "git";
  for (const auto& a : args) context += " " + a;
  auto out = co_await bounded_pool_git(std::move(cwd), std::move(args), owner, std::move(bounds));
  if (!out) co_return fail(BranchPoolError::Io{out.error().chain_text()});
  if (!out->success()) {
    co_return fail(BranchPoolError::Git{std::move(context), utf8_lossy(out->err) + std::string(out->bound_text())});
  }
  co_return Output{out->status, std::move(out->out), std::move(out->err)};
}

awaitable<Result<void, BranchPoolError>> create_pool_branch(const BranchPool& pool, std::string branch,
                                                            std::string commit) {
  // An empty old value: git creates the ref only where none is, under its own
  // lock on the ref.
  std::vector<std::string> args = {"update-ref", "--no-deref", "refs/heads/" + branch, commit, ""};
  auto made = co_await run_pool_git(pool.path, std::move(args), pool.owner, pool.bounds());
  if (made) co_return Result<void, BranchPoolError>{};
  // Another run took the name first: say so in the words of the check before the run.
  if (auto now = co_await pool_branch_exists(pool, branch); now && *now) {
    co_return fail(BranchPoolError::RefExists{std::move(branch)});
  }
  co_return fail(std::move(made).error());
}

std::vector<const PairSpec*> pushable_pairs(const std::vector<PairSpec>& pairs) {
  std::vector<const PairSpec*> kept;
  for (const auto& p : pairs) {
    if (p.pool.substr(0, 5) != "runs/") kept.push_back(&p);
  }
  return kept;
}

}  // namespace retort
