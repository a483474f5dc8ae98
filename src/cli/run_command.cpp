#include "cli/run_command.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "agent/supervisor.hpp"
#include "base/dirs.hpp"
#include "base/json_out.hpp"
#include "base/std_streams.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "core/encoder.hpp"
#include "core/paths.hpp"
#include "core/redactor.hpp"
#include "core/run_dir.hpp"
#include "core/target_user.hpp"
#include "core/ulid.hpp"
#include "images/kernel.hpp"
#include "images/oci_cache.hpp"
#include "sandbox/firewall.hpp"
#include "sandbox/privileged_net.hpp"
#include "sandbox/sandbox_run.hpp"
#include "session/session.hpp"

namespace retort {
namespace fs = std::filesystem;

namespace {

// The process keeps its ids, so that it can still set up the sandbox's
// network; its data and cache directories move to the user's home, and all
// work there, and the agent itself, runs with the user's ids. Not a coroutine:
// g++ 12 mishandles braced temporaries in one.
void act_for(const TargetUser& user) {
  apply_user_env(user);
  set_acting_user(ActingUser{user_ids(user), user.home});
}

awaitable<Outcome> run_in_session_road(const RunArgs& args, RunSpec spec) {
  auto session = load_session(*args.session);
  if (!session)
    co_return Outcome::failure(
        fmt::format("session attach {} failed: {}", json_quote(*args.session), session.error()));
  auto result = co_await run_in_session(spec, args.kernel, args.rootfs, args.firecracker, args.manage_firewall,
                                        std::move(*session));
  if (!result) co_return Outcome::failure(fmt::format("session run failed: {}", result.error()));
  OrderedJson line = OrderedJson::object();
  line["output_branch_pushed"] = result->output_branch_pushed ? OrderedJson(*result->output_branch_pushed) : nullptr;
  line["pool_sha"] = result->pool_sha ? OrderedJson(*result->pool_sha) : nullptr;
  line["run_id"] = result->run_id;
  line["uncommitted_paths"] = result->uncommitted_paths;
  co_return Outcome::result_line(dump_compact(line), "the session-run result");
}

// What the sandbox backend needs besides the encoder.
struct SandboxInputs {
  fs::path kernel;
  const RunArgs& args;
  const PrivNetHandle& privnet;
  std::string run_id;
  fs::path workspace;
};

awaitable<Result<void>> run_sandbox_backend(const SandboxInputs& in, const RunSpec& spec, Encoder& encoder) {
  fs::path rootfs;
  if (in.args.rootfs) {
    rootfs = *in.args.rootfs;
  } else {
    auto resolved = co_await resolve_rootfs(std::string(default_rootfs_image(spec)));
    if (!resolved) co_return fail(resolved.error().chain_text());
    rootfs = std::move(*resolved);
  }
  co_return co_await run_sandboxed_agent(in.kernel, rootfs, in.args.firecracker, spec, in.run_id, encoder,
                                         in.workspace, in.privnet, current_user_name(), nullptr,
                                         in.args.manage_firewall);
}

awaitable<Outcome> run_without_session(const RunArgs& args, const RunSpec& spec) {
  // The kernel is settled, and maybe downloaded, before the run exists.
  std::optional<fs::path> kernel = args.kernel;
  if (!kernel && (spec.oci_image || args.rootfs)) {
    auto ensured = co_await ensure_kernel();
    if (!ensured)
      co_return Outcome::failure(fmt::format("[retort-core] failed to acquire guest kernel: {:#}", ensured.error()));
    kernel = std::move(*ensured);
  }

  PrivNetHandle privnet = spawn_privileged_net();
  if (kernel) {
    auto refused = co_await probe_host_firewall(privnet, args.manage_firewall);
    if (refused) co_return Outcome::failure(*refused);
  }

  std::string run_id = new_ulid();
  print_stderr_line(run_id);

  // The run's tree lives in the user's home: it is made, and its files are
  // written, with the user's ids, so it belongs to the user and nothing the
  // user plants there can lead the program anywhere the user could not go.
  fs::path cli_base = sessions_dir() / "__cli__";
  if (auto made = as_acting_user([&] { return create_dirs(cli_base); }); !made)
    co_return Outcome::failure(fmt::format("failed to create cli session dir: {}", made.error()));
  auto run_dir = as_acting_user([&] { return create_run_dir(cli_base, run_id); });
  if (!run_dir) co_return Outcome::failure(fmt::format("failed to create run dir: {}", run_dir.error()));
  // The run specification as given, except that secret values never reach the disk.
  warn_if_unwritten(run_dir->spec_path(),
                    as_acting_user([&] { return write_redacted_spec_json(*run_dir, args.spec, spec.secrets); }));
  fs::path workspace = run_dir->path / "workspace";
  if (auto made = as_acting_user([&] { return create_private_dir(workspace); }); !made)
    co_return Outcome::failure(fmt::format("failed to create workspace dir: {}", made.error()));

  RunMeta meta;
  meta.run_id = run_id;
  meta.started_at = now_text();
  meta.resource_limits = ResourceLimits::of(spec);
  warn_if_unwritten(run_dir->meta_path(), as_acting_user([&] { return write_run_meta(*run_dir, meta); }));

  std::optional<Redactor> redactor;
  if (!spec.secrets.empty()) {
    auto built = new_redactor(spec.secrets);
    if (!built) co_return Outcome::failure(fmt::format("invalid secrets: {}", built.error()));
    redactor = std::move(*built);
  }
  auto encoder = as_acting_user([&]() -> Result<Encoder> {
    if (auto made = create_private_file(run_dir->transcript_path()); !made) return fail(std::move(made).error());
    return open_transcript(run_id, run_dir->transcript_path(), std::move(redactor));
  });
  if (!encoder) co_return Outcome::failure(fmt::format("failed to open transcript: {}", encoder.error()));

  Json started = {{"adapter", spec.adapter},
                  {"transcript_path", path_text(run_dir->transcript_path())},
                  {"workspace_path", path_text(workspace)}};
  if (auto r = emit_event(*encoder, "run_started", std::move(started)); !r) {
    co_return Outcome::internal_error(fmt::format("write the run_started event: {:#}", r.error()));
  }

  Result<void> backend;
  if (kernel) {
    // Named, not a temporary in the co_await: g++ 12 frees a braced temporary
    // made inside a co_await expression twice.
    SandboxInputs inputs{*kernel, args, privnet, run_id, workspace};
    backend = co_await run_sandbox_backend(inputs, spec, *encoder);
  } else {
    backend = co_await run_host_agent(spec, *encoder, workspace, run_dir->path / "agent-history");
  }

  meta.ended_at = now_text();
  meta.exit_reason = backend ? "agent_exit" : "supervisor_error";
  warn_if_unwritten(run_dir->meta_path(), as_acting_user([&] { return write_run_meta(*run_dir, meta); }));
  if (!backend) co_return Outcome::failure(fmt::format("supervisor error: {:#}", backend.error()));
  co_return Outcome::success();
}

}  // namespace

std::string_view default_rootfs_image(const RunSpec& spec) {
  if (spec.oci_image) return *spec.oci_image;
  if (spec.adapter == "pi") return PI_IMAGE;
  if (spec.adapter == "codex") return CODEX_IMAGE;
  return BASE_IMAGE;
}

awaitable<Outcome> run_cmd(RunArgs args) {
  auto spec = parse_run_spec(args.spec);
  if (!spec) co_return Outcome::failure(fmt::format("invalid spec: {}", spec.error()));

  SystemUserDb users;
  auto target = resolve_target_user(read_host_identity(args.as_user), users);
  if (!target)
    co_return Outcome::failure(fmt::format("[retort-core] target-user resolution failed: {}", target.error()));
  if (*target) act_for(**target);

  if (args.session) co_return co_await run_in_session_road(args, std::move(*spec));
  co_return co_await run_without_session(args, *spec);
}

}  // namespace retort
