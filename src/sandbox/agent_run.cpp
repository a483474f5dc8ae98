#include "sandbox/agent_run.hpp"

#include <fmt/format.h>

#include "base/std_streams.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "core/redactor.hpp"
#include "core/target_user.hpp"
#include "core/ulid.hpp"
#include "images/kernel.hpp"
#include "images/oci_cache.hpp"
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
