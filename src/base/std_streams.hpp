// The process's standard streams.
//
// Standard output carries only the program's results (transcript lines, result
// lines); whoever writes a line there holds `stdout_lock()` so lines from several
// tasks never interleave. Progress and warnings go to standard error, one line each.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace retort {

// The process-wide lock held while a line goes to standard output.
std::mutex& stdout_lock();

// Writes `line` and a newline to standard output under the lock.
Result<void> print_stdout_line(std::string_view line);

// Writes `line`, through the standard-error filter, and a newline to standard
// error; failures are ignored, since there is nowhere left to report them.
void print_stderr_line(std::string_view line);

// What every line the program itself writes to standard error goes through
// once a run's secrets are known: the run redacts them there as it does in its
// transcript. Set it before the lines it must reach; it may be set from any thread.
using StderrFilter = std::function<std::string(std::string_view)>;
void set_stderr_filter(StderrFilter filter);
// `text` as the filter gives it (as it is while none is set).
std::string filter_stderr_text(std::string_view text);

// Ends the process at once with `code`, after flushing C stdio. Static
// destructors do not run: worker and blocking threads may still be live, and a
// blocking thread may sit in a read that never returns.
[[noreturn]] void exit_process(int code);

// Reopens any of descriptors 0, 1 and 2 that is closed on the null device, so no
// file the program opens later can take their place. Call first thing in main.
void reopen_closed_standard_fds();

}  // namespace retort
