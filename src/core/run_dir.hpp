// A run's directory and its two metadata files.
//
// `<base>/runs/<run id>/` holds `spec.json`, `meta.json`, `transcript.ndjson`,
// `agent-history/` and, for runs without a session, `workspace/`. This module
// creates the directory and writes `spec.json` and `meta.json`; the other
// entries belong to their writers. Every function may be called from any
// thread; two writers of one `meta.json` are not coordinated (the last wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/run_spec.hpp"

namespace retort {

inline constexpr std::string_view kRetortVersion = "0.3.12";

// A run's record is its user's alone: the run directory and the directories in
// it are made with `kPrivateDirMode`, its files with `kPrivateFileMode` (both
// before the umask).
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

struct RunDir {
  std::filesystem::path path;
  std::string run_id;

  std::filesystem::path spec_path() const { return path / "spec.json"; }
  std::filesystem::path meta_path() const { return path / "meta.json"; }
  std::filesystem::path transcript_path() const { return path / "transcript.ndjson"; }
};

struct ResourceLimits {
  uint32_t memory_mb = 0;
  uint32_t vcpus = 0;
  uint32_t workspace_disk_mb = 0;
  uint64_t wall_clock_seconds = 0;

  // The limits a run specification sets.
  static ResourceLimits of(const RunSpec& spec);
};

// The content of a run's `meta.json`.
struct RunMeta {
  std::string run_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> exit_reason;  // "agent_exit", "supervisor_error", ...
  uint32_t schema_version = 1;
  std::string retort_version{kRetortVersion};
  std::optional<std::string> parent_run_id;  // written as null when absent
  std::optional<ResourceLimits> resource_limits;
};

// How far a new run looks for the record temporaries that runs killed while
// writing them left: the newest `kMaxSweptRuns` of the first `kMaxListedRuns`
// run directories listed, `kMaxSweptRunEntries` entries of each.
inline constexpr size_t kMaxListedRuns = size_t{1} << 16;
inline constexpr size_t kMaxSweptRuns = 256;
inline constexpr size_t kMaxSweptRunEntries = 64;

// Creates `<base>/runs/<run id>` (`kPrivateDirMode`) with its missing ancestors
// (mode 0o777 before the umask); an existing directory is kept as it is. The
// "spec.json" and "meta.json" temporaries of runs that died while writing them
// are removed from the newest other run directories.
Result<RunDir> create_run_dir(const std::filesystem::path& base, std::string_view run_id);

// Creates the directory `path` (`kPrivateDirMode`); an existing one is kept.
Result<void> create_private_dir(const std::filesystem::path& path);

// `meta.json`'s text: pretty-printed, two spaces per level, members in field
// order, no final newline. A resource limit equal in value to a secret that
// reads as a number is written as that secret's marker, as the transcript
// writes such a number.
std::string run_meta_json(const RunMeta& meta, const TextMap& secrets = {});

// Replaces `meta.json` atomically (a temporary file, then a rename;
// `kPrivateFileMode`).
Result<void> write_run_meta(const RunDir& dir, const RunMeta& meta, const TextMap& secrets = {});

// For callers that go on when a metadata file could not be written: one
// warning line on standard error naming the file, nothing on success.
void warn_if_unwritten(const std::filesystem::path& file, const Result<void>& written);

// A record written while the run goes on. It is made and filled with the acting
// user's ids (`as_acting_user`) before `start` returns; its flush to disk, which
// may take milliseconds, runs on a blocking thread, and only then does it take
// its name (with the user's ids again), so a crash never leaves it empty. The
// next writer of the same file waits for it first, and so does its end: the
// destructor blocks until it is done (and warns, as `warn_if_unwritten`, when
// it failed unasked), so no return path leaves it half made.
class RecordWrite {
 public:
  static RecordWrite start(const std::filesystem::path& path, std::string_view bytes);
  // One that failed before it could start; `wait` gives `error`.
  static RecordWrite failed(const std::filesystem::path& path, Error error);
  RecordWrite(RecordWrite&&) noexcept = default;
  RecordWrite& operator=(RecordWrite&&) = delete;
  ~RecordWrite();

  const std::filesystem::path& path() const { return path_; }
  // Blocks until the record is in place or has failed, and tells which; once.
  Result<void> wait();

 private:
  RecordWrite(std::filesystem::path path, std::future<Result<void>> done)
      : path_(std::move(path)), done_(std::move(done)) {}
  std::filesystem::path path_;
  std::future<Result<void>> done_;
};

// JSON text kept free of secret values: every JSON string (key or value) that
// holds one, however it was escaped, is written anew with the value replaced by
// "<redacted:NAME>", and every number equal in value to a secret that reads as
// a number becomes that marker's string; all other bytes stay as given. Text
// that is not JSON has its bytes redacted. Secrets with empty values are left
// out (they fail the run when its redactor is built).
Result<std::string> redacted_json_text(std::string_view text, const TextMap& secrets);

// Replaces `spec.json` with `redacted_json_text` of the `--spec` text.
RecordWrite start_redacted_spec_json(const RunDir& dir, std::string_view spec_text, const TextMap& secrets);
// `write_run_meta` as a `RecordWrite`.
RecordWrite start_run_meta(const RunDir& dir, const RunMeta& meta, const TextMap& secrets = {});

}  // namespace retort
