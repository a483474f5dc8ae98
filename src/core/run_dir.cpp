#include "core/run_dir.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/dirs.hpp"
#include "base/file_tree.hpp"
#include "base/json_out.hpp"
#include "base/json_reader.hpp"
#include "base/std_streams.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "core/redactor.hpp"
#include "core/target_user.hpp"

namespace retort {

ResourceLimits ResourceLimits::of(const RunSpec& spec) {
  return {spec.memory_mb, spec.vcpus, spec.workspace_disk_mb, spec.wall_clock_seconds};
}

namespace {

// A run killed between writing a record and renaming it leaves the temporary
// file in its directory, which no later run writes in. Each new run sweeps its
// newest siblings: run ids sort by time, so the directory of a run that died
// before this one started is among them unless more runs than that began in
// between. Directories that are links are not entered.
void remove_dead_runs_temporaries(const std::filesystem::path& runs, std::string_view own_id) {
  UniqueFd dir(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  auto names = names_in(dir.get(), kMaxListedRuns);
  if (!names) return;
  std::sort(names->begin(), names->end(), std::greater<>());
  static constexpr std::string_view kRecords[] = {"spec.json", "meta.json"};
  size_t looked_at = 0;
  for (const auto& name : *names) {
    if (name == own_id) continue;
    if (looked_at++ == kMaxSweptRuns) break;
    UniqueFd run(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (run) (void)remove_dead_temporaries(run.get(), kRecords, kMaxSweptRunEntries);
  }
}

}  // namespace

Result<RunDir> create_run_dir(const std::filesystem::path& base, std::string_view run_id) {
  auto path = base / "runs" / run_id;
  if (auto made = create_dirs(path.parent_path()); !made) return fail(std::move(made).error());
  if (auto made = create_private_dir(path); !made) return fail(std::move(made).error());
  remove_dead_runs_temporaries(path.parent_path(), run_id);
  return RunDir{std::move(path), std::string(run_id)};
}

Result<void> create_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return fail(last_os_error());
  return {};
}

namespace {

// The redactor of a run's records; nullopt when no secret has a value.
Result<std::optional<Redactor>> records_redactor(const TextMap& secrets) {
  TextMap values;
  for (const auto& [name, value] : secrets) {
    if (!value.empty()) values.emplace(name, value);
  }
  if (values.empty()) return std::optional<Redactor>();
  auto redactor = new_redactor(std::move(values));
  if (!redactor) return fail(std::move(redactor).error());
  return std::optional<Redactor>(std::move(*redactor));
}

}  // namespace

std::string run_meta_json(const RunMeta& meta, const TextMap& secrets) {
  OrderedJson j;
  j["run_id"] = meta.run_id;
  j["started_at"] = meta.started_at;
  if (meta.ended_at) j["ended_at"] = *meta.ended_at;
  if (meta.exit_reason) j["exit_reason"] = *meta.exit_reason;
  j["schema_version"] = meta.schema_version;
  j["retort_version"] = meta.retort_version;
  j["parent_run_id"] = meta.parent_run_id ? OrderedJson(*meta.parent_run_id) : OrderedJson(nullptr);
  if (const auto& limits = meta.resource_limits) {
    // A redactor that cannot be built fails the run; its limits are not shown meanwhile.
    auto redactor = records_redactor(secrets);
    auto limit = [&](std::uint64_t value) {
      if (!redactor) return OrderedJson("<redacted>");
      if (*redactor) {
        if (auto marker = (*redactor)->number_marker(std::to_string(value))) return OrderedJson(std::string(*marker));
      }
      return OrderedJson(value);
    };
    OrderedJson l;
    l["memory_mb"] = limit(limits->memory_mb);
    l["vcpus"] = limit(limits->vcpus);
    l["workspace_disk_mb"] = limit(limits->workspace_disk_mb);
    l["wall_clock_seconds"] = limit(limits->wall_clock_seconds);
    j["resource_limits"] = std::move(l);
  }
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<void> write_run_meta(const RunDir& dir, const RunMeta& meta, const TextMap& secrets) {
  return replace_file(dir.meta_path(), run_meta_json(meta, secrets), kPrivateFileMode);
}

void warn_if_unwritten(const std::filesystem::path& file, const Result<void>& written) {
  if (written) return;
  print_stderr_line(fmt::format("[retort-core] WARNING: failed to write {}: {:#}",
                                utf8_lossy(file.native()), written.error()));
}

Result<std::string> redacted_json_text(std::string_view text, const TextMap& secrets) {
  auto redactor = records_redactor(secrets);
  if (!redactor) return fail(std::move(redactor).error());
  if (!*redactor) return std::string(text);
  const Redactor& r = **redactor;
  auto rewritten = rewrite_json_strings(
      text,
      [&](std::string_view decoded) -> std::optional<std::string> {
        if (!r.finds_any(decoded)) return std::nullopt;
        return r.redact(decoded);
      },
      [&](std::string_view number) -> std::optional<std::string> {
        if (auto marker = r.number_marker(number)) return std::string(*marker);
        return std::nullopt;
      });
  // Text that is not JSON has no string syntax to respect: redact its bytes.
  return rewritten ? *rewritten : r.redact(text);
}

RecordWrite RecordWrite::start(const std::filesystem::path& path, std::string_view bytes) {
  auto pending = as_acting_user([&] { return PendingFile::write_beside(path, bytes, kPrivateFileMode); });
  if (!pending) return failed(path, std::move(pending).error());
  auto file = std::make_shared<PendingFile>(std::move(*pending));
  auto done = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> finished = done->get_future();
  // The run's records reach the disk one after another on one thread: each
  // flush waits on the disk, and a thread each would cost more than the wait.
  auto job = [file, done] {
    Result<void> flushed = file->flush();
    Result<void> placed = as_acting_user([&]() -> Result<void> {
      if (!flushed) {
        file->discard();
        return flushed;
      }
      return file->put_in_place();
    });
    done->set_value(std::move(placed));
  };
  try {
    run_detached_in_turn(std::move(job));
  } catch (const std::system_error& e) {
    // No thread to flush it (a process limit): the record is not written.
    (void)as_acting_user([&]() -> Result<void> {
      file->discard();
      return {};
    });
    return failed(path, Error(e.what()));
  }
  return RecordWrite(path, std::move(finished));
}

RecordWrite RecordWrite::failed(const std::filesystem::path& path, Error error) {
  std::promise<Result<void>> done;
  done.set_value(fail(std::move(error)));
  return RecordWrite(path, done.get_future());
}

// Waits here, on whatever thread: the program must not go on to end with the
// record half made, and the wait is one flush at most. Nobody asked how it went,
// so a failure is told here.
RecordWrite::~RecordWrite() {
  if (done_.valid()) warn_if_unwritten(path_, done_.get());
}

Result<void> RecordWrite::wait() { return done_.get(); }

RecordWrite start_redacted_spec_json(const RunDir& dir, std::string_view spec_text, const TextMap& secrets) {
  auto text = redacted_json_text(spec_text, secrets);
  if (!text) return RecordWrite::failed(dir.spec_path(), std::move(text).error());
  return RecordWrite::start(dir.spec_path(), *text);
}

RecordWrite start_run_meta(const RunDir& dir, const RunMeta& meta, const TextMap& secrets) {
  return RecordWrite::start(dir.meta_path(), run_meta_json(meta, secrets));
}

}  // namespace retort
