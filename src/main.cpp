// Program entry: ignores SIGPIPE, parses the command line, makes the runtime and
// runs the main task on it, which hands the command line to the one command
// asked for. Only here does the process end: every command returns its outcome,
// which main prints before it exits with the outcome's code.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <variant>

#include "base/runtime.hpp"
#include "base/std_streams.hpp"
#include "base/unique_fd.hpp"
#include "cli/cli.hpp"
#include "cli/outcome.hpp"
#include "cli/run_command.hpp"
#include "cli/session_cli.hpp"
#include "core/target_user.hpp"
#include "sandbox/smoke_test.hpp"

namespace retort {
namespace {

// One overload per session verb: a verb without one does not compile.
awaitable<Outcome> run_verb(OpenArgs args) { co_return co_await session_open_cmd(std::move(args)); }
awaitable<Outcome> run_verb(CloseArgs args) { co_return co_await session_close_cmd(std::move(args)); }
awaitable<Outcome> run_verb(AttachArgs args) { co_return session_attach_cmd(args.id); }
awaitable<Outcome> run_verb(ListArgs args) { co_return session_list_cmd(args.all, args.with_tombstones); }
awaitable<Outcome> run_verb(ShowArgs args) { co_return session_show_cmd(args.id); }
awaitable<Outcome> run_verb(DiscardArgs args) { co_return session_discard_cmd(args.id); }
awaitable<Outcome> run_verb(LabelArgs args) { co_return session_label_cmd(args.id, args.label); }
awaitable<Outcome> run_verb(PurgeArgs args) { co_return session_purge_cmd(args.id); }

awaitable<Outcome> run_command(RunArgs args) { co_return co_await run_cmd(std::move(args)); }

awaitable<Outcome> run_command(SessionArgs session) {
  // Root is given up before any verb runs or any session file is touched.
  auto dropped = drop_privileges(session.as_user);
  if (!dropped) co_return Outcome::failure(dropped.error());
  // Named before the co_await (docs/STYLE.md, "Coroutines under g++ 12").
  auto verb = std::visit([](auto& args) { return run_verb(std::move(args)); }, session.command);
  co_return co_await std::move(verb);
}

awaitable<Outcome> run_command(SandboxSmokeTestArgs smoke) {
  auto result = co_await run_smoke_test(std::move(smoke.args));
  if (!result) co_return Outcome::failure(fmt::format("smoke-test failed: {:#}", result.error()));
  co_return Outcome::success();
}

awaitable<Outcome> async_main(Cli cli) {
  auto command = std::visit([](auto& args) { return run_command(std::move(args)); }, cli.command);
  co_return co_await std::move(command);
}

// Prints the outcome's text and ends the process with its code.
[[noreturn]] void finish(const Outcome& outcome) {
  int fd = outcome.stream == OutStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  // An error line may quote what the run was given, its secrets among it.
  std::string text = outcome.stream == OutStream::Stderr ? filter_stderr_text(outcome.text) : outcome.text;
  Result<void> written;
  {
    std::lock_guard lock(stdout_lock());
    written = write_all(fd, text);
  }
  // Help that meets a closed pipe is no failure; a result that is lost is.
  if (!written && outcome.result) {
    finish(Outcome::internal_error(fmt::format("write {}: {:#}", *outcome.result, written.error())));
  }
  exit_process(outcome.code);
}

// The words of the command line as given, kept before they are overwritten.
std::vector<std::string>* g_words = nullptr;

// Any user may read /proc/<pid>/cmdline: the run spec, and the secrets
// in it, are overwritten there before any other code of the program runs (the
// C library calls this right after loading, before any static constructor), so
// that they stand in it only for the instant the loader takes.
void keep_and_hide_words(int argc, char** argv, char**) {
  g_words = new std::vector<std::string>(argv, argv + std::max(argc, 0));
  hide_spec_arguments(argc, argv);
}

}  // namespace
}  // namespace retort

[[gnu::section(".preinit_array"), gnu::used]] static void (*const retort_hide_words)(int, char**, char**) =
    retort::keep_and_hide_words;

int main(int argc, char** argv) {
  using retort::Outcome;
  std::vector<std::string> words;
  if (retort::g_words != nullptr) {
    words = std::move(*retort::g_words);
  } else {
    words.assign(argv, argv + argc);
    retort::hide_spec_arguments(argc, argv);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A run moves pieces of agent output of up to 8 MiB between threads. With the
  // allocator's sliding threshold, buffers that size soon come from the threads'
  // heaps, which keep what is freed; a fixed threshold maps each one and gives
  // it back when freed, so a run's memory stays what it holds at the time.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  retort::reopen_closed_standard_fds();

  // Help and command-line errors are answered before any thread is started.
  std::variant<retort::Cli, Outcome> parsed;
  try {
    parsed = retort::parse_cli_args(words);
  } catch (const std::exception& e) {
    retort::finish(Outcome::internal_error(e.what()));
  }
  if (auto* answer = std::get_if<Outcome>(&parsed)) retort::finish(*answer);

  std::optional<retort::Runtime> runtime;
  try {
    // One worker, and the main thread the second while the command runs.
    runtime.emplace(1);
  } catch (const std::system_error&) {
    retort::finish(Outcome::internal_error("Failed building the Runtime"));
  }
  Outcome outcome;
  try {
    outcome = runtime->run_to_end(retort::async_main(std::move(std::get<retort::Cli>(parsed))));
  } catch (const std::exception& e) {
    outcome = Outcome::internal_error(e.what());
  } catch (...) {
    outcome = Outcome{retort::kInternalFailure, retort::OutStream::Stderr, "[retort-core] internal error\n", {}};
  }
  // The worker threads are joined, but the runtime is never destroyed and
  // static destructors never run: a control read of standard input may still be
  // blocked on a detached thread, and must not wake up into freed state.
  runtime->shutdown();
  retort::finish(outcome);
}
