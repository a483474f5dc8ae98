// Copies an agent's own history files (session logs, chat transcripts, input
// history) into a run's `agent-history` directory.
//
// Two copies with different trust:
// - `copy_agent_history` copies from a host agent's working directory after the
//   agent, which ran with this program's own ids, has ended. Links are followed
//   and anything that is not a directory or a regular file fails the copy.
// - `capture_agent_history` copies from a tree whose author is not trusted (a
//   guest's extracted disk, a session workspace). It never follows a symbolic
//   link, not even in the middle of a history path, and skips everything that is
//   not a directory or a regular file.
//
// Both run synchronously with blocking file-system calls, on the caller's thread.
// Errors are the bare operating-system error of the failing call; the first one
// ends the copy and what was copied before it stays.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace retort {

// Relative paths below the working directory where the adapter's agent keeps its
// history: ".pi/agent/sessions" for "pi", the three Aider files for "aider",
// nothing for "codex", ".claude" for every other name.
std::vector<std::string> agent_history_paths(std::string_view adapter);

// The host copy. For Claude Code (and unknown adapters) the contents of
// `.claude` land directly in `history_dir`; missing sources are skipped.
Result<void> copy_agent_history(std::string_view adapter, const std::filesystem::path& workdir,
                                const std::filesystem::path& history_dir);

// The narrow copy: each history path keeps its relative place below `dest_root`.
// A missing `source_root` is success with nothing created.
Result<void> capture_agent_history(std::string_view adapter, const std::filesystem::path& source_root,
                                   const std::filesystem::path& dest_root);

// Copies the directory `src` to `dst`, turning links to regular files into
// regular files; a link to a directory, a dangling link or a special file fails.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies directories and regular files from `src` to `dst`, skipping symbolic
// links and special files; a missing `src` is success.
Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace retort
