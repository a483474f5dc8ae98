// Copies an agent's own history files (session logs, chat transcripts, input
// history) into a run's `agent-history` directory.
//
// Neither copy ever follows a symbolic link, anywhere in a history path or
// below it: links are skipped. Regular files are copied with their permission
// bits (set-id bits dropped), holes kept as holes, and each copy stops with an
// error once the data it has written reaches its size limit. The directories
// the copies make are private to their owner. A copy from a tree the program
// does not own must run with that tree owner's ids (see `as_acting_user`).
// - `copy_agent_history` copies from a host agent's working directory after the
//   agent has ended; FIFOs, sockets and devices fail the copy.
// - `capture_agent_history` copies from a guest's extracted disk or a session
//   workspace, and skips everything that is not a directory or a regular file.
//
// With a redactor, every file's contents and every name go through it on
// their way (each file one text, so a secret split across the copy's reads is
// found whole): the copy then holds no secret in any form the transcript
// redacts, and is otherwise the source byte for byte. The host copy then
// removes the raw history from the working directory once it is copied.
//
// Claude Code's own transcripts (`claude_config_dir`) land in "projects" below
// where `.claude`'s contents do. Every copy walks within the bounds of a tree
// walk (base/file_tree.hpp) and ends when its cut-off is cut.
//
// Both run synchronously with blocking file-system calls, on the caller's thread.
// Errors are the bare operating-system error of the failing call; the first one
// ends the copy and what was copied before it stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cut_off.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "core/redactor.hpp"

namespace retort {

// How much file data one history copy writes at most.
inline constexpr std::uint64_t kAgentHistoryMaxBytes = 1ull << 30;

// How one history copy treats what it copies.
struct HistoryCopyOptions {
  const Redactor* redactor = nullptr;  // the run's, when it has secrets
  std::uint64_t max_bytes = kAgentHistoryMaxBytes;
  // Ends the copy at its next entry or piece of a file once cut.
  std::shared_ptr<CutOff> cut_off = {};
  // Where Claude Code keeps its state for the agent (see `claude_config_dir`):
  // the transcripts it wrote there for the working directory are copied too.
  std::optional<std::filesystem::path> claude_config_dir = {};
};

// The directory where a Claude Code started with `agent_env` over the
// program's own environment keeps its state: CLAUDE_CONFIG_DIR, else
// "$HOME/.claude". Its transcripts are in "projects/<folder>/<session>.jsonl",
// the folder named after the working directory.
std::optional<std::filesystem::path> claude_config_dir(const TextMap& agent_env);

// Relative paths below the working directory where the adapter's agent keeps its
// history: ".pi/agent/sessions" and ".pi/sessions" for "pi", the three Aider
// files for "aider", nothing for "codex", ".claude" for every other name.
std::vector<std::string> agent_history_paths(std::string_view adapter);

// The host copy. For Claude Code (and unknown adapters) the contents of
// `.claude` land directly in `history_dir`; missing sources are skipped.
Result<void> copy_agent_history(std::string_view adapter, const std::filesystem::path& workdir,
                                const std::filesystem::path& history_dir, const HistoryCopyOptions& options = {});

// The narrow copy: each history path keeps its relative place below `dest_root`.
// A missing `source_root` is success with nothing created.
Result<void> capture_agent_history(std::string_view adapter, const std::filesystem::path& source_root,
                                   const std::filesystem::path& dest_root, const HistoryCopyOptions& options = {});

// Copies the directory `src` to `dst` by the host copy's rules.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst,
                                const HistoryCopyOptions& options = {});

// Copies directories and regular files from `src` to `dst`, skipping symbolic
// links and special files; a missing `src` is success.
Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst,
                       const HistoryCopyOptions& options = {});

}  // namespace retort
