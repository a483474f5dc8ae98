#include "sandbox/smoke_test.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdlib>
#include <optional>

#include "base/dirs.hpp"
#include "base/file_tree.hpp"
#include "base/json_out.hpp"
#include "base/utf8.hpp"
#include "base/std_streams.hpp"
#include "sandbox/privileged_net.hpp"
#include "sandbox/sandbox_net.hpp"
#include "base/task.hpp"
#include "vm/fc_api.hpp"

namespace retort {
namespace {

namespace fs = std::filesystem;

// A fresh id per test: "smoke" and six random characters, so the VM
// directory and the TAP device ("tap-" and the id, 15 characters) carry names
// nobody can foresee and plant first.
Result<std::string> fresh_smoke_vm_id() {
  constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return fail(last_os_error());
  std::string id = "smoke";
  for (unsigned char b : bytes) id += kChars[b % kChars.size()];
  return id;
}

// Sent as it stands: it names an adapter and has neither network nor grace.
constexpr std::string_view kSmokeSpec =
    "{\n"
    "  \"adapter\": \"black-box\",\n"
    "  \"cmd\": [\"sh\", \"-c\", \"echo hello world && sleep 30\"],\n"
    "  \"env\": {}\n"
    "}";

// An empty seed directory made here and now, so nothing another user put in
// the shared temporary directory reaches the VM's disk; removed when it goes.
class SmokeSeedDir {
 public:
  static Result<SmokeSeedDir> create() {
    auto made = make_temp_dir("retort-smoke-workspace-");
    if (!made) return fail(std::move(made).error());
    SmokeSeedDir dir;
    dir.path_ = std::move(*made);
    return dir;
  }
  SmokeSeedDir() = default;
  SmokeSeedDir(SmokeSeedDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  SmokeSeedDir& operator=(SmokeSeedDir&&) = delete;
  // The test writes nothing in it: an entry there now is not ours, and stays.
  ~SmokeSeedDir() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void print_step(std::string_view line) { (void)print_stdout_line(line); }

// Reads the guest's standard output until "hello world\n" has come, each read
// under its own limit.
awaitable<Result<void>> wait_for_hello(VmHandle& vm, std::chrono::steady_clock::duration limit) {
  std::string seen;
  std::array<char, 256> buf;
  for (;;) {
    auto read_some = vm.guest_stdout->async_read_some(asio::buffer(buf), use_tuple);
    auto read = co_await within(limit, std::move(read_some));
    if (!read) co_return fail("timeout waiting for stdout output");
    auto [ec, n] = *read;
    if (ec == asio::error::eof) co_return fail("stdout vsock closed before 'hello world' was received");
    if (ec) co_return fail(os_error(ec));
    seen += utf8_lossy(std::string_view(buf.data(), n));
    if (seen.find("hello world\n") != std::string::npos) co_return Result<void>{};
  }
}

// Steps 6 to 11; `vm` keeps the handle so the caller releases it before the TAP.
awaitable<Result<void>> boot_and_check(const SmokeFlags& flags, const std::string& vm_id, const SandboxNet& net,
                                       const SmokeLimits& limits, std::optional<VmHandle>& vm) {
  auto seed = SmokeSeedDir::create();
  if (!seed) co_return fail(std::move(seed).error().context("create smoke workspace dir"));

  print_step("[1/4] Starting Firecracker VM\u2026");
  VmConfig config{flags.kernel, flags.rootfs, seed->path(), std::string(kSmokeSpec), vm_id, net.tap_name, 1, 512, 128};
  auto launch = launch_vm(config, flags.firecracker, limits.vm);
  auto launched = co_await within(limits.launch, std::move(launch));
  if (!launched) co_return fail("VM start timed out");
  if (!*launched) co_return fail(std::move(*launched).error());
  vm.emplace(std::move(**launched));

  print_step("[2/4] Waiting for 'hello world' on stdout vsock\u2026");
  if (auto hello = co_await wait_for_hello(*vm, limits.stdout_read); !hello) co_return hello;

  print_step("[3/4] Sending 'pause' then 'resume' over control vsock\u2026");
  if (auto sent = co_await smoke_send_control(*vm, "pause"); !sent) co_return sent;
  co_await sleep_for(limits.pause);
  if (auto sent = co_await smoke_send_control(*vm, "resume"); !sent) co_return sent;

  print_step("[4/4] Sending 'stop' over control vsock\u2026");
  if (auto sent = co_await smoke_send_control(*vm, "stop"); !sent) co_return sent;
  // The guest powers off once the host says it has read its output; what it
  // wrote besides "hello world" does not matter here.
  auto stopped = [&]() -> awaitable<Result<void>> {
    auto end = co_await read_output_end(vm->control);
    if (end) {
      if (auto sent = co_await smoke_send_control(*vm, kOutputReadWord); !sent) co_return sent;
    }
    vm->guest_stdout.reset();
    vm->guest_stderr.reset();
    co_return co_await wait_vm(*vm);
  };
  auto stopping = stopped();
  auto exited = co_await within(limits.exit_after_stop, std::move(stopping));
  if (!exited) co_return fail("VM did not exit after stop");
  if (!*exited) co_return fail(std::move(*exited).error());
  print_step("PASS");
  co_return Result<void>{};
}

}  // namespace

Result<SmokeFlags> parse_smoke_flags(const std::vector<std::string>& args) {
  std::optional<fs::path> kernel, rootfs;
  fs::path firecracker = "firecracker";
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    bool known = flag == "--kernel" || flag == "--rootfs" || flag == "--firecracker";
    if (!known || i + 1 >= args.size()) return fail(fmt::format("unknown flag: {}", flag));
    const std::string& value = args[i + 1];
    if (flag == "--kernel")
      kernel = value;
    else if (flag == "--rootfs")
      rootfs = value;
    else
      firecracker = value;
  }
  if (!kernel) return fail("--kernel is required");
  if (!rootfs) return fail("--rootfs is required");
  return SmokeFlags{*kernel, *rootfs, firecracker};
}

awaitable<Result<void>> run_smoke_test(std::vector<std::string> args, SmokeLimits limits) {
  auto flags = parse_smoke_flags(args);
  if (!flags) co_return fail(std::move(flags).error());
  print_step("retort sandbox-smoke-test");
  print_step(fmt::format("{:<15}{}", "  kernel:", path_text(flags->kernel)));
  print_step(fmt::format("{:<15}{}", "  rootfs:", path_text(flags->rootfs)));
  print_step(fmt::format("{:<15}{}", "  firecracker:", path_text(flags->firecracker)));

  auto vm_id = fresh_smoke_vm_id();
  if (!vm_id) co_return fail(std::move(vm_id).error().context("choose smoke VM id"));
  const SandboxNet net = SandboxNet::from_id(*vm_id);
  // The name is new: a device already there is not this test's, and the
  // creation refuses it.
  if (auto tap = co_await create_tap_device(net.tap_name, net.host_ip, net.prefix_len); !tap)
    co_return fail(std::move(tap).error().context("create smoke TAP"));
  TapGuard tap_guard(net.tap_name);
  std::optional<VmHandle> vm;
  auto outcome = co_await boot_and_check(*flags, *vm_id, net, limits, vm);
  // The handle (and with it the VM directory) goes before the TAP device.
  vm.reset();
  co_return outcome;
}

awaitable<Result<void>> smoke_send_control(VmHandle& handle, std::string_view word) {
  std::string line = control_line(word);
  auto [ec, n] = co_await asio::async_write(handle.control, asio::buffer(line), use_tuple);
  if (ec) co_return fail(os_error(ec).context("write control command"));
  co_return Result<void>{};
}

}  // namespace retort
