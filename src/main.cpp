// Program entry: ignores SIGPIPE, makes the runtime and runs the main task on it,
// which parses the command line and hands it to the one command asked for.
#include <malloc.h>
#include <signal.h>

#include <exception>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/runtime.hpp"
#include "base/std_streams.hpp"
#include "cli/cli.hpp"
#include "cli/run_command.hpp"
#include "cli/session_cli.hpp"
#include "core/target_user.hpp"
#include "vm/smoke_test.hpp"

namespace retort {
namespace {

constexpr int kInternalFailure = 101;

// Every session verb ends the process with its own exit code.
awaitable<int> run_session_verb(SessionCommand command) {
  if (auto* open = std::get_if<OpenArgs>(&command)) co_return co_await session_open_cmd(std::move(*open));
  if (auto* close = std::get_if<CloseArgs>(&command)) co_return co_await session_close_cmd(std::move(*close));
  co_return std::visit(
      [](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, AttachArgs>) return session_attach_cmd(args.id);
        if constexpr (std::is_same_v<T, ListArgs>) return session_list_cmd(args.all, args.with_tombstones);
        if constexpr (std::is_same_v<T, ShowArgs>) return session_show_cmd(args.id);
        if constexpr (std::is_same_v<T, DiscardArgs>) return session_discard_cmd(args.id);
        if constexpr (std::is_same_v<T, LabelArgs>) return session_label_cmd(args.id, args.label);
        if constexpr (std::is_same_v<T, PurgeArgs>) return session_purge_cmd(args.id);
        // open and close were awaited above.
        return 1;
      },
      command);
}

// The main task. Returns only after a `run` or a smoke test that succeeded;
// every other outcome ends the process with its exit code.
awaitable<void> async_main(int argc, char** argv) {
  Cli cli = parse_cli(argc, argv);

  if (auto* run = std::get_if<RunArgs>(&cli.command)) {
    co_await run_cmd(std::move(*run));
    co_return;
  }

  if (auto* smoke = std::get_if<SandboxSmokeTestArgs>(&cli.command)) {
    auto result = co_await run_smoke_test(std::move(smoke->args));
    if (!result) {
      print_stderr_line(fmt::format("smoke-test failed: {:#}", result.error()));
      exit_process(1);
    }
    co_return;
  }

  auto& session = std::get<SessionArgs>(cli.command);
  // Root is given up before any verb runs or any session file is touched.
  auto dropped = drop_privileges(session.as_user);
  if (!dropped) {
    print_stderr_line(dropped.error());
    exit_process(1);
  }
  exit_process(co_await run_session_verb(std::move(session.command)));
}

}  // namespace
}  // namespace retort

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A run moves pieces of agent output of up to 8 MiB between threads. With the
  // allocator's sliding threshold, buffers that size soon come from the threads'
  // heaps, which keep what is freed; a fixed threshold maps each one and gives
  // it back when freed, so a run's memory stays what it holds at the time.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  retort::reopen_closed_standard_fds();

  std::optional<retort::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error&) {
    retort::print_stderr_line("[retort-core] internal error: Failed building the Runtime");
    retort::exit_process(retort::kInternalFailure);
  }
  try {
    runtime->block_on(retort::async_main(argc, argv));
  } catch (const std::exception& e) {
    retort::print_stderr_line(fmt::format("[retort-core] internal error: {}", e.what()));
    retort::exit_process(retort::kInternalFailure);
  } catch (...) {
    retort::print_stderr_line("[retort-core] internal error");
    retort::exit_process(retort::kInternalFailure);
  }
  // The worker threads are joined, but the runtime is never destroyed and
  // static destructors never run: a control read of standard input may still be
  // blocked on a detached thread, and must not wake up into freed state.
  runtime->shutdown();
  retort::exit_process(0);
}
