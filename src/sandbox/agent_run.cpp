#include "sandbox/agent_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <unistd.h>

#include "base/dirs.hpp"
#include "base/std_streams.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "core/redactor.hpp"
#include "core/target_user.hpp"
#include "core/ulid.hpp"
#include "images/kernel.hpp"
#include "images/oci_cache.hpp"
#include "images/oci_pull.hpp"
#include "sandbox/firewall.hpp"
#include "sandbox/privileged_net.hpp"
#include "sandbox/sandbox_run.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

RunFailure failure(RunStep step, Error error) { return RunFailure{step, std::move(error)}; }

awaitable<Result<fs::path, RunFailure>> resolve_default_rootfs(const RunSpec& spec) {
  auto resolved = co_await resolve_rootfs(std::string(default_rootfs_image(spec)));
  if (!resolved) co_return fail(failure(RunStep::Rootfs, std::move(resolved).error()));
  co_return std::move(*resolved);
}

// Waits, off the scheduler's threads, for a record started earlier; a warning
// when it could not be written.
awaitable<void> settle(RecordWrite& record) {
  auto waited = spawn_blocking([&record] { return record.wait(); });
  Result<void> written = co_await std::move(waited);
  warn_if_unwritten(record.path(), written);
}

// A refusal of a sandbox input the user named, before anything is set up.
RunFailure unusable_input(std::string line) { return failure(RunStep::NoImage, Error(std::move(line))); }

// Why `path`, named by `option`, is no file the sandbox can use; nullopt when it is one.
std::optional<std::string> not_a_file(const char* option, const fs::path& path, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fmt::format("{} {}: {}; give the path of {}", option, path_text(path), std::strerror(errno), what);
  }
  if (!S_ISREG(st.st_mode)) return fmt::format("{} {}: not a regular file; give the path of {}", option, path_text(path), what);
  return std::nullopt;
}

// Whether `path` is a file this process may execute.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search list of a process without PATH, as the spawn uses it.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Whether `program` is an executable file in a directory of `path_list` (an
// empty entry, or a relative one, is taken from `base`), as execvp looks.
bool found_on_path(const std::string& program, const std::string& path_list, const fs::path& base) {
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = std::min(path_list.find(':', start), path_list.size());
    fs::path dir = end == start ? fs::path(".") : fs::path(path_list.substr(start, end - start));
    if (is_executable_file(base / dir / program)) return true;
    start = end + 1;
  }
  return false;
}

// The monitor's program: `--firecracker`, else "firecracker" found on PATH as
// the spawn will look it up. nullopt when it is there.
std::optional<std::string> missing_monitor(const std::optional<fs::path>& given) {
  constexpr std::string_view kHint =
      "install Firecracker 1.8 or later, or name its binary with --firecracker PATH (on a host without KVM, see "
      "the README's \"Trying the sandbox without KVM\")";
  if (given) {
    if (is_executable_file(*given)) return std::nullopt;
    return fmt::format("--firecracker {}: no executable file there; {}", path_text(*given), kHint);
  }
  std::string path_list = env_text("PATH").value_or(std::string(kDefaultPath));
  if (found_on_path("firecracker", path_list, fs::path("."))) return std::nullopt;
  return fmt::format("no \"firecracker\" program on PATH ({}); {}", utf8_lossy(path_list), kHint);
}

// What a sandboxed run needs that can be checked without setting anything up:
// the files named on the command line, the image reference's form and the
// monitor, all before a kernel download or a run directory.
std::optional<RunFailure> check_sandbox_inputs(const RunSpec& spec, const SandboxChoice& choice) {
  if (choice.kernel) {
    if (auto bad = not_a_file("--kernel", *choice.kernel, "an uncompressed guest kernel (vmlinux)"))
      return unusable_input(*bad);
  }
  if (choice.rootfs) {
    if (auto bad = not_a_file("--rootfs", *choice.rootfs,
                              "an ext4 root file system, such as the rootfs.ext4 scripts/guest-image.sh writes"))
      return unusable_input(*bad);
  } else if (auto ref = parse_image_ref(default_rootfs_image(spec)); !ref) {
    std::string image = spec.oci_image ? fmt::format("\"oci-image\" {}", json_quote(*spec.oci_image))
                                       : fmt::format("the build's default image {}", default_rootfs_image(spec));
    return unusable_input(fmt::format(
        "{} cannot be pulled: {}; write it as registry/repository@sha256:<64 hexadecimal digits>", image,
        ref.error().message()));
  }
  if (auto missing = missing_monitor(choice.firecracker)) return unusable_input(*missing);
  if (::geteuid() != 0) {
    return unusable_input(
        "a sandboxed run (--kernel, --rootfs or \"oci-image\") needs root to set up its network device and "
        "firewall table: run retort-core as root, for example through sudo");
  }
  return std::nullopt;
}

// Where the host would find the agent's program: a name with a slash from the
// workspace, any other on the agent's PATH, as the spawn looks for it.
bool agent_program_found(const RunSpec& spec, const fs::path& workspace) {
  const std::string& program = spec.cmd.front();
  if (program.find('/') != std::string::npos) return is_executable_file(workspace / program);
  auto path_entry = spec.env.find("PATH");
  std::string path_list = path_entry != spec.env.end() ? path_entry->second
                                                       : env_text("PATH").value_or(std::string(kDefaultPath));
  return found_on_path(program, path_list, workspace);
}

// A host backend that could not start the agent says which program it looked
// for and where; other failures keep their words.
Error explain_host_failure(Error error, const RunSpec& spec, const fs::path& workspace) {
  if (spec.cmd.empty() || agent_program_found(spec, workspace)) return error;
  const std::string& program = spec.cmd.front();
  std::string where = program.starts_with('/') ? std::string("check the path, and that the file is executable")
                      : program.find('/') == std::string::npos
                          ? std::string("give a program on PATH or its absolute path")
                          : fmt::format("a relative path is taken from the run's workspace, {}; give an absolute path",
                                        path_text(workspace));
  return Error(fmt::format("cannot start the agent program {}: {}; {}", json_quote(program), error.chain_text(), where));
}

// Only the sandbox asks the privileged worker anything: the host road starts no
// thread for it, and its handle refuses every request.
PrivNetHandle privileged_net_for(bool sandbox) {
  if (sandbox) return spawn_privileged_net();
  return make_privnet_queue(1).first;
}

// The backend: the sandbox when there is a kernel, else the host.
struct Backend {
  const RunSpec& spec;
  const SandboxChoice& choice;
  const std::optional<fs::path>& kernel;
  std::optional<fs::path> rootfs;  // when resolved before the run
  const PrivNetHandle& privnet;
  StopSignals& signals;
};

awaitable<Result<void>> run_backend(Backend& b, RunRoad& road, const RunDir& dir, const fs::path& workspace,
                                    Encoder& encoder) {
  if (!b.kernel) co_return co_await run_host_agent(b.spec, encoder, workspace, road.host_history_dir(dir), b.signals);
  SandboxRunInputs in;
  in.kernel = *b.kernel;
  if (b.choice.rootfs) {
    in.rootfs = *b.choice.rootfs;
  } else if (b.rootfs) {
    in.rootfs = *b.rootfs;
  } else {
    auto resolved = co_await resolve_default_rootfs(b.spec);
    if (!resolved) co_return fail(Error(resolved.error().error.chain_text()));
    in.rootfs = std::move(*resolved);
  }
  in.firecracker = b.choice.firecracker;
  in.run_id = road.run_id();
  in.workspace = workspace;
  in.tap_owner = current_user_name();
  in.harvest = road.harvest_target(dir);
  in.manage_firewall = b.choice.manage_firewall;
  in.run_dir = dir.path;
  co_return co_await run_sandboxed_agent(in, b.spec, encoder, b.privnet, b.signals);
}

}  // namespace

RunRoad::~RunRoad() {
  if (signals_) signals_->release_soon();
}

std::shared_ptr<CutOff> RunRoad::own_work_cut_off() const { return signals_ ? signals_->own_work() : nullptr; }
std::shared_ptr<CutOff> RunRoad::spare_work_cut_off() const {
  return signals_ ? signals_->spare_work() : nullptr;
}

std::string_view default_rootfs_image(const RunSpec& spec) {
  if (spec.oci_image) return *spec.oci_image;
  if (spec.adapter == "pi") return PI_IMAGE;
  if (spec.adapter == "codex") return CODEX_IMAGE;
  return BASE_IMAGE;
}

awaitable<Result<void, RunFailure>> run_agent(const RunSpec& spec, const SandboxChoice& choice, RunRoad& road) {
  // The spec's values are settled before anything is set up or downloaded:
  // a run that cannot start leaves no run directory behind.
  std::optional<Redactor> redactor;
  if (!spec.secrets.empty()) {
    auto built = new_redactor(spec.secrets);
    if (!built) co_return fail(failure(RunStep::Redactor, std::move(built).error()));
    redactor = std::move(*built);
  }
  // A placeholder default can never be pulled: say so before anything is set up
  // (the kernel may be a download) rather than after a failed pull.
  if (choice.sandboxed(spec) && !choice.rootfs && !spec.oci_image && is_placeholder_image(default_rootfs_image(spec))) {
    co_return fail(failure(
        RunStep::NoImage,
        Error(fmt::format("no guest image: the default image for adapter \"{}\" is a placeholder that no registry "
                          "serves; build one with scripts/guest-image.sh and pass --rootfs, or name one in "
                          "\"oci-image\"",
                          utf8_lossy(spec.adapter)))));
  }
  if (choice.sandboxed(spec)) {
    if (auto refused = check_sandbox_inputs(spec, choice)) co_return fail(std::move(*refused));
  }
  // The sandbox's inputs are settled, and maybe downloaded, before the run exists.
  std::optional<fs::path> kernel = choice.kernel;
  if (!kernel && choice.sandboxed(spec)) {
    auto ensured = co_await ensure_kernel();
    if (!ensured) co_return fail(failure(RunStep::Kernel, std::move(ensured).error()));
    kernel = std::move(*ensured);
  }
  std::optional<fs::path> rootfs;
  if (kernel && !choice.rootfs && road.rootfs_before_run()) {
    auto resolved = co_await resolve_default_rootfs(spec);
    if (!resolved) co_return fail(std::move(resolved).error());
    rootfs = std::move(*resolved);
  }

  PrivNetHandle privnet = privileged_net_for(kernel.has_value());
  if (kernel) {
    auto refused = co_await probe_host_firewall(privnet, choice.manage_firewall);
    if (refused) co_return fail(failure(RunStep::Firewall, Error(*refused)));
  }
  if (auto accepted = road.accept(); !accepted) co_return fail(std::move(accepted).error());

  // From the run id on, no stop signal may end the program with the run's
  // records unfinished; the backend takes them over while the agent runs.
  road.signals_ = StopSignals::watch(co_await asio::this_coro::executor);
  road.run_id_ = new_ulid();
  const std::string& run_id = road.run_id_;
  print_stderr_line(run_id);

  // The run's tree lives in the user's home: it is made, and its files are
  // written, with the user's ids, so it belongs to the user and nothing the
  // user plants there can lead the program anywhere the user could not go.
  auto base = road.runs_base();
  if (!base) co_return fail(std::move(base).error());
  auto run_dir = as_acting_user([&] { return create_run_dir(*base, run_id); });
  if (!run_dir) co_return fail(failure(RunStep::RunDir, std::move(run_dir).error()));
  // The run's spec as recorded, except that secret values never reach the disk.
  // It and the first meta.json reach the disk while the run goes on.
  RecordWrite spec_record = start_redacted_spec_json(*run_dir, road.recorded_spec(), spec.secrets);
  auto workspace = co_await road.make_workspace(*run_dir, run_id);
  if (!workspace) co_return fail(std::move(workspace).error());

  RunMeta meta;
  meta.run_id = run_id;
  meta.started_at = now_text();
  meta.resource_limits = ResourceLimits::of(spec);
  RecordWrite start_meta = start_run_meta(*run_dir, meta, spec.secrets);

  auto encoder =
      as_acting_user([&] { return open_transcript(run_id, run_dir->transcript_path(), std::move(redactor)); });
  if (!encoder) co_return fail(failure(RunStep::Transcript, std::move(encoder).error()));

  Json started = {{"adapter", spec.adapter}, {"transcript_path", path_text(run_dir->transcript_path())}};
  road.add_started_members(started, *workspace);
  if (auto r = emit_event(*encoder, "run_started", std::move(started)); !r) {
    co_return fail(failure(RunStep::RunStarted, std::move(r).error()));
  }

  co_await road.before_backend(*workspace);
  // Named, not a temporary in the co_await: g++ 12 frees a braced temporary
  // made inside a co_await expression twice.
  Backend backend_inputs{spec, choice, kernel, std::move(rootfs), privnet, *road.signals_};
  Result<void> backend = co_await run_backend(backend_inputs, road, *run_dir, *workspace, *encoder);
  road.signals_->agent_ended();
  if (!backend) {
    if (!kernel) backend = fail(explain_host_failure(std::move(backend).error(), spec, *workspace));
    // A transcript that has "run_started" ends with "run_ended", whatever step
    // of the backend failed; the detail is the failure's text, redacted as
    // every line is.
    if (!encoder->ended()) {
      Json ended = {{"reason", "supervisor_error"}, {"detail", backend.error().chain_text()}};
      warn_if_unwritten(run_dir->transcript_path(), emit_event(*encoder, "run_ended", std::move(ended)));
    }
  }
  const bool extracted = co_await road.after_backend(backend.ok(), *encoder, *run_dir, *workspace);

  // The end meta.json replaces the first one, never the other way round.
  co_await settle(spec_record);
  co_await settle(start_meta);
  meta.ended_at = now_text();
  meta.exit_reason = !backend ? "supervisor_error" : !extracted ? "extraction_error" : "agent_exit";
  warn_if_unwritten(run_dir->meta_path(), as_acting_user([&] { return write_run_meta(*run_dir, meta, spec.secrets); }));
  road.after_end(*workspace);
  if (!backend) co_return fail(failure(RunStep::Backend, std::move(backend).error()));
  if (!extracted) co_return fail(failure(RunStep::Road, Error()));
  co_return Result<void, RunFailure>{};
}

}  // namespace retort
