// Booting one Firecracker microVM and connecting its guest channels.
//
// `launch_vm` makes a fresh VM directory, builds the workspace disk, binds the
// host ends of the guest-initiated vsock ports, starts Firecracker, configures
// and starts the VM through its API socket, hands over the guest specification
// on port 5000, accepts its standard output (5001) and error (5002) and opens
// the control channel to guest port 5003.
//
// Channels: 5000 carries the guest specification host to guest, then the host closes
// its sending half; 5001 and 5002 carry the agent's output guest to host; 5003
// carries control lines {"op":"<word>"} host to guest and, once the agent has
// ended, lines guest to host: {"exit_code":N} or {"signal":N}, then the end of
// the output, {"stderr_bytes":M,"stdout_bytes":N}. A host-initiated connection
// writes "CONNECT <port>\n" on the vsock socket and waits for "OK".
//
// Firecracker never passes on a guest's half-close, and drops what the host
// has not read of a connection 2 s after the guest has closed it. So the end
// of the output is agreed on in the data: the guest says how many bytes it
// wrote on each output channel, the host answers {"op":"output-read"} once it
// has read that many, and only then does the guest close its channels and
// power off.
//
// Firecracker runs in a session of its own, so that a terminal's signals reach
// this program alone, watched by a `DeathWatch` that kills it (and so its
// guest) should this program die first, and in the VM directory, which it is given its sockets
// by relative names: the paths of UNIX sockets are short, whatever TMPDIR is.
// This program reaches them through its descriptor of the directory.
//
// Every wait of a launch has a time limit and ends at once when the monitor
// exits; the guest's console and the monitor's log are kept to their last
// few MiB, and stay in the VM directory after a failed launch, whose error
// ends with the console's last lines.
//
// All of it runs inside the caller's task; progress lines go to standard error.
// A launch that fails once Firecracker runs kills and reaps it first, so no
// microVM is ever left running unsupervised.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/process_tree.hpp"
#include "vm/bounded_log.hpp"
#include "base/runtime.hpp"

namespace retort {

inline constexpr std::uint32_t kSpecPort = 5000;
inline constexpr std::uint32_t kStdoutPort = 5001;
inline constexpr std::uint32_t kStderrPort = 5002;
inline constexpr std::uint32_t kControlPort = 5003;

// The guest's serial console and the monitor's own log, in the VM directory.
inline constexpr const char* kConsoleLogName = "console.log";
inline constexpr const char* kMonitorLogName = "firecracker.log";

using UnixStream = asio::local::stream_protocol::socket;

struct VmConfig {
  std::filesystem::path kernel;
  std::filesystem::path rootfs;
  std::filesystem::path workspace_dir;  // its contents seed the workspace disk
  std::string spec_json;                // sent to the guest byte for byte
  std::string vm_id;                    // names the VM directory
  std::string tap;
  std::uint32_t vcpus = 2;
  std::uint32_t memory_mib = 4096;
  std::uint32_t workspace_disk_mib = 10240;
};

// The waits of a launch; tests shorten them.
struct LaunchLimits {
  // The API socket is looked for after 1 ms, then at gaps growing by 1 ms up to
  // `api_socket_max_gap`, until `api_socket_wait` has passed.
  std::chrono::milliseconds api_socket_wait{5000};
  std::chrono::milliseconds api_socket_max_gap{10};
  std::chrono::steady_clock::duration spec_accept = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stdout_accept = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stderr_accept = std::chrono::seconds(10);
  std::chrono::steady_clock::duration control_connect = std::chrono::seconds(2);
  std::chrono::milliseconds control_retry{50};
  // Each API request, and the write of the spec, must be done within these.
  std::chrono::steady_clock::duration api_request = std::chrono::seconds(10);
  std::chrono::steady_clock::duration spec_write = std::chrono::seconds(30);
  // Each log keeps at least this many of its last bytes, and at most twice as many.
  std::size_t log_bytes_kept = kKeptLogBytes;
};

// A running microVM. Releasing it kills Firecracker (when it still runs) and
// removes the VM directory (not following links): await `wait_vm` first for
// an orderly end.
class VmHandle {
 public:
  VmHandle(UnixStream out, UnixStream err, UnixStream control, Child child, std::filesystem::path run_dir);
  // The moved-from handle no longer owns the directory.
  VmHandle(VmHandle&& other) noexcept;
  VmHandle& operator=(VmHandle&&) = delete;
  ~VmHandle();

  // The guest's standard output and error; the supervision loop moves them out.
  std::optional<UnixStream> guest_stdout;
  std::optional<UnixStream> guest_stderr;
  UnixStream control;
  Child child;
  std::filesystem::path run_dir;
  // Kills Firecracker should this program die first.
  std::optional<DeathWatch> watch;
};

// `<TMPDIR or /tmp>/retort-fc-<vm id>`.
std::filesystem::path vm_dir_path(const std::string& vm_id);

// Removes what stands at `dir` without following a link planted there: a link
// or a file goes by itself, a directory with everything in it. Failures are
// ignored.
void remove_vm_dir(const std::filesystem::path& dir);
// The same, but the console and monitor logs stay when either holds
// something: what a failed launch leaves for the user to read.
void remove_vm_dir_but_logs(const std::filesystem::path& dir);

// A fresh VM directory holding the workspace disk, made before the VM boots so
// that the disk can be built while the network is being set up. Released
// without being handed to `launch_vm`, it removes the directory.
class VmDisk {
 public:
  explicit VmDisk(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}
  VmDisk(VmDisk&& other) noexcept : run_dir_(std::exchange(other.run_dir_, {})) {}
  // Removes the directory held so far.
  VmDisk& operator=(VmDisk&& other) noexcept;
  ~VmDisk();
  const std::filesystem::path& run_dir() const { return run_dir_; }
  // Gives up the directory to its next owner.
  std::filesystem::path release() { return std::exchange(run_dir_, {}); }

 private:
  std::filesystem::path run_dir_;
};

// Makes the VM directory of `config.vm_id` and its workspace disk, seeded from
// `config.workspace_dir`; only the vm id, workspace dir and disk size are read.
awaitable<Result<VmDisk>> prepare_vm_disk(const VmConfig& config);

// Boots the VM of `config` on `disk` with the program `firecracker` (looked up
// on PATH when it holds no "/"). A launch that fails leaves the directory, with
// the monitor's logs, for diagnosis.
awaitable<Result<VmHandle>> launch_vm(VmDisk disk, const VmConfig& config, const std::filesystem::path& firecracker,
                                      LaunchLimits limits = {});
// Both steps, one after the other.
awaitable<Result<VmHandle>> launch_vm(const VmConfig& config, const std::filesystem::path& firecracker,
                                      LaunchLimits limits = {});

// Waits until Firecracker has exited; its exit status does not matter.
awaitable<Result<void>> wait_vm(VmHandle& handle);

// How the guest says its agent ended, on the control channel: one line
// {"exit_code":N} (0-255) or {"signal":N} (1-64); nullopt for anything else.
std::optional<ExitStatus> parse_exit_report(std::string_view line);

// How many bytes the guest wrote on its output channels, the last line it
// writes on the control channel: {"stderr_bytes":M,"stdout_bytes":N}.
struct OutputEnd {
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  bool operator==(const OutputEnd&) const = default;
};
std::optional<OutputEnd> parse_output_end(std::string_view line);

// How many processes the agent left running in the guest, which the guest
// then ended: {"left_running":N}, after the exit report when there were any.
struct LeftRunning {
  std::uint64_t count = 0;
  bool operator==(const LeftRunning&) const = default;
};
std::optional<LeftRunning> parse_left_running(std::string_view line);

// Which files the agent left uncommitted, as the guest's git listed them, a
// line the guest may write before how its agent ended:
// {"uncommitted_count":N,"uncommitted_paths":[...]}. The guest's word only:
// taken when it is a count and at most kMaxGuestUncommittedPaths paths, each a
// string of 1 to 4096 bytes (valid UTF-8, as any JSON text), no more of them
// than the count.
struct UncommittedReport {
  std::uint64_t count = 0;
  std::vector<std::string> paths;
  bool operator==(const UncommittedReport&) const = default;
};
inline constexpr std::size_t kMaxGuestUncommittedPaths = 1000;
std::optional<UncommittedReport> parse_uncommitted_report(std::string_view line);

// What the guest writes on its control channel once its agent has ended, in
// order: the files left uncommitted (in a session's workspace), how the agent
// ended (when it ran), how many processes it left, then where the output ends.
using GuestReport = std::variant<ExitStatus, OutputEnd, LeftRunning, UncommittedReport>;

// Splits the bytes the guest writes on its control channel into its reports,
// taking nothing after the end of the output or past 64 KiB, and no exit
// report after the first: what else a guest writes there is ignored.
class GuestReportLines {
 public:
  // The reports that `bytes` completes, in order.
  std::vector<GuestReport> feed(std::string_view bytes);
  // Nothing more is taken: the output's end has come, or the limit.
  bool done() const { return done_; }

 private:
  std::string buffer_;
  std::size_t taken_ = 0;
  bool done_ = false;
  bool exit_taken_ = false;
};

// Reads the guest's reports on `control` until the end of its output (or the
// channel's end, or 64 KiB), for a caller that reads the output itself.
awaitable<std::optional<OutputEnd>> read_output_end(UnixStream& control);

// The control line of `word`, with its line feed: {"op":"<word>"}.
std::string control_line(std::string_view word);
// The word that tells the guest the host has read all of its output.
inline constexpr std::string_view kOutputReadWord = "output-read";

// The line a removal of TAP device `tap` that printed `err` and ended with
// `status` shows the user: the tool's own complaint, none when the device went
// or was not there at all.
std::optional<std::string> tap_removal_complaint(std::string_view tap, const ExitStatus& status, std::string_view err);

// The TAP device for a VM made with `ip` (the program's own streams), and its
// removal, quiet unless it fails for another reason than a missing device.
awaitable<Result<void>> create_tap_device(const std::string& tap, asio::ip::address_v4 ipv4, std::uint8_t prefix_len);
awaitable<void> delete_tap_device(const std::string& tap);

}  // namespace retort
