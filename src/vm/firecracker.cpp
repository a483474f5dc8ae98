#include "vm/firecracker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "agent/agent_line.hpp"
#include "base/dirs.hpp"
#include "base/json_out.hpp"
#include "base/utf8.hpp"
#include "base/std_streams.hpp"
#include "base/unique_fd.hpp"
#include "core/target_user.hpp"
#include "base/task.hpp"
#include "images/ext4.hpp"
#include "vm/bounded_log.hpp"
#include "vm/fc_api.hpp"
#include "vm/fc_config.hpp"
#include "vm/harvest_kept.hpp"

namespace retort {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

void remove_vm_dir_but_logs(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(dir.c_str());
    return;
  }
  std::error_code ec;
  bool told = false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name == kConsoleLogName || name == kMonitorLogName) {
      std::error_code size_ec;
      auto size = fs::file_size(it->path(), size_ec);
      told = told || (!size_ec && size > 0);
      continue;
    }
    remove_vm_dir(it->path());
  }
  // Logs that say nothing are no help.
  if (!told) remove_vm_dir(dir);
}

void remove_vm_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return;
  std::error_code ec;
  if (S_ISDIR(st.st_mode))
    fs::remove_all(dir, ec);
  else
    ::unlink(dir.c_str());
}

namespace {

// A directory only this user can enter, made here and now: whatever could not
// be removed at the name (or was put there since) fails the launch.
Result<void> make_fresh_vm_dir(const fs::path& dir) {
  remove_vm_dir(dir);
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(last_os_error("create firecracker run dir"));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error("create firecracker run dir"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(Error("VM directory was replaced while being made").context("create firecracker run dir"));
  return {};
}

void progress(const std::string& line) { print_stderr_line(line); }

// Runs `cmd` with its output on the program's standard error (standard output
// carries only transcript lines); only exit code 0 is success. A failure to
// start or wait is the I/O error under `start_context` (when given).
awaitable<Result<void>> run_tool(Command cmd, std::string_view start_context, std::string failure) {
  cmd.out = Stdio::Stderr;
  auto child = spawn_process(cmd);
  Result<ExitStatus> status = fail(Error());
  if (child)
    status = co_await child->wait();
  else
    status = fail(std::move(child).error());
  if (!status) {
    if (start_context.empty()) co_return fail(std::move(status).error());
    co_return fail(std::move(status).error().context(std::string(start_context)));
  }
  if (!status->success()) co_return fail(failure);
  co_return Result<void>{};
}

// Whether `dir` holds an entry; the listing runs on a blocking thread. A
// `dir` that cannot be looked up at all is treated as empty.
// Looked at with the acting user's ids: the directory is the user's to name.
awaitable<Result<bool>> seed_dir_has_entries(const fs::path& dir) {
  auto list = [dir]() -> Result<bool> {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(last_os_error());
    bool found = false;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return fail(os_error(err));
        return found;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      found = true;
      ::closedir(d);
      return found;
    }
  };
  auto list_as_user = [list = std::move(list)] { return as_acting_user(list); };
  co_return co_await spawn_blocking(std::move(list_as_user));
}

// The image is made in the VM directory and handed to mkfs.ext4 as a
// descriptor. With `reader`, the seed is a directory of the acting user's, who
// may plant a hard link to a file only root may read there, or swap one in
// during the copy: mkfs.ext4 reads it with the user's ids, so nothing the user
// could not read reaches the disk. Reopening the descriptor needs the file to
// be the user's, so it is theirs only while mkfs runs. The guest writes the
// disk anyway: the user writing it lends them nothing more.
awaitable<Result<void>> seed_image(const VmConfig& config, const fs::path& image, std::optional<UserIds> reader) {
  UniqueFd disk(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!disk) co_return fail(last_os_error("create workspace image"));
  if (reader && ::fchown(disk.get(), reader->uid, reader->gid) != 0)
    co_return fail(last_os_error("lend workspace image"));
  Command mkfs = mkfs_tree_command(config.workspace_dir, disk.get(), config.workspace_disk_mib);
  mkfs.user = reader;
  std::string failure = "mkfs.ext4 -d failed";
  auto made = co_await run_tool(std::move(mkfs), "mkfs.ext4 -d", std::move(failure));
  // Taken back whatever mkfs did: chmod also masks any access list the user set.
  if (reader && (::fchown(disk.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(disk.get(), 0600) != 0))
    co_return fail(last_os_error("take back workspace image"));
  co_return made;
}

awaitable<Result<void>> create_workspace_image(const VmConfig& config, const fs::path& image) {
  progress(fmt::format("[fc] creating workspace ext4 ({} MiB)", config.workspace_disk_mib));
  auto seeded = co_await seed_dir_has_entries(config.workspace_dir);
  if (!seeded) co_return fail(std::move(seeded).error());
  if (*seeded) {
    const auto& user = acting_user();
    std::optional<UserIds> reader;
    if (user && ::geteuid() == 0 && user->ids.uid != 0) reader = user->ids;
    co_return co_await seed_image(config, image, reader);
  }
  // A sparse image of the full size: the file system is the same, but an empty
  // disk costs no host space until the guest writes to it, and no program has
  // to be started to make it.
  UniqueFd disk(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!disk || ::ftruncate(disk.get(), static_cast<off_t>(config.workspace_disk_mib) << 20) != 0)
    co_return fail(last_os_error("dd workspace"));
  disk.reset();
  std::vector<std::string> mkfs_args = {"-q", path_text(image)};
  Command mkfs("mkfs.ext4", std::move(mkfs_args));
  std::string mkfs_failure = "mkfs.ext4 failed";
  co_return co_await run_tool(std::move(mkfs), "mkfs.ext4", std::move(mkfs_failure));
}

Result<stream_protocol::acceptor> bind_listener(const Executor& ex, const fs::path& path, const char* what) {
  stream_protocol::acceptor acceptor(ex);
  asio::error_code ec;
  stream_protocol::endpoint endpoint(path.string());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  return fail(os_error(ec).context(what));
}

awaitable<Result<UnixStream>> accept_one(stream_protocol::acceptor& acceptor, const char* accept_context) {
  auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
  if (ec) co_return fail(os_error(ec).context(accept_context));
  co_return std::move(sock);
}

// One accepted connection within `limit`.
awaitable<Result<UnixStream>> accept_within(stream_protocol::acceptor& acceptor,
                                            std::chrono::steady_clock::duration limit, const char* timeout_text,
                                            const char* accept_context) {
  auto accept = accept_one(acceptor, accept_context);
  auto accepted = co_await within(limit, std::move(accept));
  if (!accepted) co_return fail(timeout_text);
  co_return std::move(*accepted);
}

Result<UniqueFd> create_log(const fs::path& path, const char* what) {
  // Read too: a kept log moves its own tail to its start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error(what));
  return UniqueFd(fd);
}

// The copies of the monitor's two logs, each ready once its pipe has ended.
struct LaunchLogs {
  std::shared_future<void> console;
  std::shared_future<void> monitor;
};

// A log the monitor writes through a pipe, kept to its last bytes in `path`;
// returns the pipe's write end for the monitor.
Result<UniqueFd> bounded_log(const fs::path& path, const char* what, std::size_t keep,
                             std::shared_future<void>& copied) {
  auto file = create_log(path, what);
  if (!file) return fail(std::move(file).error());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error(what));
  copied = keep_log_tail(UniqueFd(ends[0]), std::move(*file), keep);
  return UniqueFd(ends[1]);
}

// Lets the copy of a log catch up with a monitor that has ended, briefly: a
// guest process may still hold the pipe.
awaitable<void> settle(std::shared_future<void> copied) {
  if (!copied.valid()) co_return;
  // Named first: see "Coroutines under g++ 12" in docs/STYLE.md.
  auto wait = [copied] { (void)copied.wait_for(std::chrono::seconds(1)); };
  auto waiting = spawn_blocking(std::move(wait));
  co_await std::move(waiting);
}

// The result of `op`, unless the monitor exits first: then its exit status and
// the end of its log, at once, instead of a wait for a guest that is gone.
template <typename T>
awaitable<Result<T>> unless_monitor_exits(Child& child, const fs::path& monitor_log, const LaunchLogs& logs,
                                          awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  auto exited = child.wait_exited();
  auto race = on_one_strand(std::move(op) || std::move(exited));
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  auto status = co_await child.wait();
  auto settling = settle(logs.monitor);
  co_await std::move(settling);
  std::string how = status ? status->to_string() : status.error().chain_text();
  std::string message = fmt::format("firecracker exited during the launch ({})", how);
  if (auto tail = log_tail_lines(monitor_log); !tail.empty())
    message += fmt::format("; {} ends with:\n{}", kMonitorLogName, tail);
  co_return fail(message);
}

// `error` with the last lines of the guest's console after its innermost
// message, the first place a user looks for why a guest did not come up.
Error with_console_tail(Error error, const fs::path& run_dir) {
  std::string tail = log_tail_lines(run_dir / kConsoleLogName);
  if (tail.empty() || error.chain().empty()) return error;
  const auto& chain = error.chain();
  Error out(fmt::format("{}\n{} ends with:\n{}", chain.back(), path_text(run_dir / kConsoleLogName), tail),
            error.os_code());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) out = std::move(out).context(*it);
  return out;
}

// Kills and reaps Firecracker when a launch that started it does not hand it
// over, whether it fails, is abandoned at a time limit or unwinds.
class KillUnlessHandedOver {
 public:
  KillUnlessHandedOver(Child& child, std::optional<DeathWatch>& watch) : child_(&child), watch_(&watch) {}
  ~KillUnlessHandedOver() {
    if (!child_) return;
    (void)child_->kill(SIGKILL);
    (void)child_->wait_blocking();
    if (*watch_) (*watch_)->dismiss();
  }
  void hand_over() { child_ = nullptr; }

 private:
  Child* child_;
  std::optional<DeathWatch>* watch_;
};

// Whether Firecracker takes connections on its API socket yet. The socket's
// file appears at bind, a moment before the listen: a request sent between the
// two is refused, so existing is not enough.
bool api_socket_ready(const fs::path& api_sock) {
  struct stat st;
  if (::stat(api_sock.c_str(), &st) != 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name too long to connect to is the API client's to report.
  if (api_sock.native().size() >= sizeof addr.sun_path) return true;
  api_sock.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return true;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

// Firecracker makes its API socket a few milliseconds after it starts: a short
// first gap catches it then, and gaps growing to a few milliseconds keep the
// lookups few when it is slow.
// `shown` names the socket in the error.
awaitable<Result<void>> wait_for_api_socket(const fs::path& api_sock, const fs::path& shown,
                                            const LaunchLimits& limits) {
  progress("[fc] waiting for API socket\u2026");
  const auto deadline = std::chrono::steady_clock::now() + limits.api_socket_wait;
  std::chrono::milliseconds gap{1};
  for (;;) {
    if (api_socket_ready(api_sock)) {
      progress("[fc] API socket ready");
      co_return Result<void>{};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(gap);
    gap = std::min(gap + std::chrono::milliseconds(1), limits.api_socket_max_gap);
  }
  co_return fail(Error(fmt::format("Firecracker API socket {} did not appear after {}ms", path_text(shown),
                                   limits.api_socket_wait.count()))
                     .context("Firecracker API socket did not appear"));
}

// One API request, answered within `limit`.
awaitable<Result<void>> api_put_within(const fs::path& api_sock, const FcRequest& request,
                                       std::chrono::steady_clock::duration limit) {
  auto send = fc_api_put(api_sock, request.path, request.body);
  auto put = co_await within(limit, std::move(send));
  if (!put)
    co_return fail(fmt::format("Firecracker did not answer PUT {} within {}ms", request.path,
                               std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  co_return std::move(*put);
}

awaitable<Result<void>> configure_vm(const fs::path& api_sock, const FcMachine& machine, const LaunchLimits& limits) {
  progress("[fc] configuring VM\u2026");
  for (const auto& request : configuration_requests(machine)) {
    auto put = co_await api_put_within(api_sock, request, limits.api_request);
    if (!put) co_return fail(std::move(put).error().context("configure Firecracker VM"));
  }
  co_return Result<void>{};
}

// One CONNECT handshake on a fresh connection: the socket and the trimmed reply.
awaitable<Result<std::pair<UnixStream, std::string>>> vsock_handshake(const fs::path& vsock) {
  const std::string handshake = fmt::format("CONNECT {}\n", kControlPort);
  UnixStream sock(co_await asio::this_coro::executor);
  stream_protocol::endpoint endpoint(vsock.string());
  auto [connect_ec] = co_await sock.async_connect(endpoint, use_tuple);
  if (connect_ec) co_return fail(os_error(connect_ec).context("connect to vsock UDS"));
  auto [write_ec, written] = co_await asio::async_write(sock, asio::buffer(handshake), use_tuple);
  if (write_ec) co_return fail(os_error(write_ec));
  char buf[64];
  auto [read_ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
  if (read_ec && read_ec != asio::error::eof) co_return fail(os_error(read_ec));
  std::string_view bytes(buf, read_ec ? 0 : n);
  std::string reply = is_valid_utf8(bytes) ? std::string(trim_white_space(bytes)) : std::string();
  co_return std::pair{std::move(sock), std::move(reply)};
}

awaitable<Result<UnixStream>> connect_control_vsock(const fs::path& vsock, const LaunchLimits& limits) {
  progress("[fc] connecting control vsock\u2026");
  const auto deadline = std::chrono::steady_clock::now() + limits.control_connect;
  for (;;) {
    // Each attempt has the whole limit: a monitor that takes the connection but
    // never answers cannot hold the launch.
    auto attempt = vsock_handshake(vsock);
    auto answered = co_await within(limits.control_connect, std::move(attempt));
    if (!answered)
      co_return fail(fmt::format("no answer to CONNECT {} within {}ms", kControlPort,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(limits.control_connect).count()));
    if (!*answered) co_return fail(std::move(*answered).error());
    auto& [sock, reply] = **answered;
    if (reply.starts_with("OK")) {
      progress("[fc] control vsock connected");
      co_return std::move(sock);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(fmt::format("vsock CONNECT rejected: {}", reply));
    co_await sleep_for(limits.control_retry);
  }
}

// Firecracker opens the kernel and the root file system by path, as root, a
// while after they were chosen, and both lie where the user may write (the
// user's cache, or names the user gave). So they are opened here, once, with
// the acting user's ids (nothing the user could not read reaches the guest) and
// Firecracker gets this process's descriptor of each, through /proc: a name
// swapped in the meantime changes nothing.
struct GuestFile {
  UniqueFd fd;
  fs::path handed_over;  // the path Firecracker opens
};

Result<GuestFile> open_guest_file(const fs::path& path, const char* what) {
  auto opened = as_acting_user([&]() -> Result<UniqueFd> {
    // Non-blocking, so a FIFO at the name cannot hold the launch.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(last_os_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return fail("not a regular file or block device");
    return fd;
  });
  if (!opened) return fail(std::move(opened).error().context(fmt::format("open {} {}", what, path_text(path))));
  fs::path handed_over = fmt::format("/proc/{}/fd/{}", ::getpid(), opened->get());
  return GuestFile{std::move(*opened), std::move(handed_over)};
}

}  // namespace

VmHandle::VmHandle(UnixStream out, UnixStream err, UnixStream control_stream, Child fc, fs::path dir)
    : guest_stdout(std::move(out)),
      guest_stderr(std::move(err)),
      control(std::move(control_stream)),
      child(std::move(fc)),
      run_dir(std::move(dir)) {}

VmHandle::VmHandle(VmHandle&& other) noexcept
    : guest_stdout(std::move(other.guest_stdout)),
      guest_stderr(std::move(other.guest_stderr)),
      control(std::move(other.control)),
      child(std::move(other.child)),
      run_dir(std::exchange(other.run_dir, {})),
      watch(std::move(other.watch)) {
  other.watch.reset();
}

VmHandle::~VmHandle() {
  if (child.pid() > 0) {
    // An error's way out: never a monitor left running unsupervised.
    (void)child.kill(SIGKILL);
    if (child.wait_blocking() && watch) watch->dismiss();
  }
  if (!run_dir.empty()) remove_vm_dir(run_dir);
}

fs::path vm_dir_path(const std::string& vm_id) {
  // Absolute: Firecracker works in the directory, and is given the workspace
  // disk's path, which a relative TMPDIR would make relative to it.
  std::error_code ec;
  fs::path dir = fs::absolute(temp_dir(), ec);
  if (ec) dir = temp_dir();
  return dir / fmt::format("retort-fc-{}", vm_id);
}

std::string control_line(std::string_view word) { return fmt::format("{{\"op\":\"{}\"}}\n", word); }

VmDisk& VmDisk::operator=(VmDisk&& other) noexcept {
  if (this != &other) {
    if (!run_dir_.empty()) remove_vm_dir(run_dir_);
    run_dir_ = std::exchange(other.run_dir_, {});
  }
  return *this;
}

VmDisk::~VmDisk() {
  if (!run_dir_.empty()) remove_vm_dir(run_dir_);
}

awaitable<Result<VmDisk>> prepare_vm_disk(const VmConfig& config) {
  fs::path run_dir = vm_dir_path(config.vm_id);
  if (auto made = make_fresh_vm_dir(run_dir); !made) co_return fail(std::move(made).error());
  VmDisk disk(std::move(run_dir));
  const fs::path image = workspace_image_in(disk.run_dir());
  if (auto made = co_await create_workspace_image(config, image); !made)
    co_return fail(std::move(made).error().context("create workspace ext4"));
  // What the harvest later holds the guest's superblock to.
  if (auto made = record_made_ext4(image); !made) co_return fail(std::move(made).error());
  co_return std::move(disk);
}

awaitable<Result<VmHandle>> launch_vm(const VmConfig& config, const fs::path& firecracker, LaunchLimits limits) {
  auto disk = co_await prepare_vm_disk(config);
  if (!disk) co_return fail(std::move(disk).error());
  co_return co_await launch_vm(std::move(*disk), config, firecracker, limits);
}

namespace {

awaitable<Result<VmHandle>> boot_vm(VmDisk disk, const VmConfig& config, const fs::path& firecracker,
                                    const LaunchLimits& limits, LaunchLogs& logs) {
  const fs::path run_dir = disk.run_dir();
  const fs::path image = workspace_image_in(run_dir);
  // A UNIX socket's path holds at most 107 bytes, and TMPDIR may be longer:
  // Firecracker works in the VM directory and names its sockets there
  // relatively, and this program reaches them through its descriptor of it.
  UniqueFd dir_fd(::open(run_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) co_return fail(last_os_error("open firecracker run dir"));
  const fs::path here = fmt::format("/proc/self/fd/{}", dir_fd.get());
  const fs::path fc_api_sock = "api.sock";
  const fs::path fc_vsock = "vsock.sock";
  const fs::path api_sock = here / fc_api_sock;
  const fs::path vsock = here / fc_vsock;

  auto kernel = open_guest_file(config.kernel, "kernel");
  if (!kernel) co_return fail(std::move(kernel).error());
  auto rootfs = open_guest_file(config.rootfs, "root file system");
  if (!rootfs) co_return fail(std::move(rootfs).error());
  // From here the directory holds the monitor's logs, kept after a failed
  // launch for diagnosis until the next launch of the id clears them.
  (void)disk.release();

  progress(fmt::format("[fc] binding vsock listeners at {}", path_text(run_dir / fc_vsock)));
  const Executor ex = co_await asio::this_coro::executor;
  auto spec_listener = bind_listener(ex, vsock_listener_path(vsock, kSpecPort), "bind spec vsock listener");
  if (!spec_listener) co_return fail(std::move(spec_listener).error());
  auto out_listener = bind_listener(ex, vsock_listener_path(vsock, kStdoutPort), "bind stdout vsock listener");
  if (!out_listener) co_return fail(std::move(out_listener).error());
  auto err_listener = bind_listener(ex, vsock_listener_path(vsock, kStderrPort), "bind stderr vsock listener");
  if (!err_listener) co_return fail(std::move(err_listener).error());

  const fs::path fc_log = run_dir / kMonitorLogName;
  const fs::path console_log = run_dir / kConsoleLogName;
  progress(fmt::format("[fc] spawning firecracker (log: {})", path_text(fc_log)));
  // The guest writes its serial console at will: both logs go through pipes
  // that keep only their last bytes on disk.
  auto console = bounded_log(console_log, "create console log", limits.log_bytes_kept, logs.console);
  if (!console) co_return fail(std::move(console).error());
  progress(fmt::format("[fc] console log: {}", path_text(console_log)));
  // Firecracker logs to its standard output, the console, unless told a path:
  // its own standard error, so that its panics land in the same log.
  std::vector<std::string> fc_args = {"--api-sock", path_text(fc_api_sock), "--log-path", "/proc/self/fd/2",
                                      "--level", "Warning"};
  Command cmd(firecracker.string(), std::move(fc_args));
  cmd.in = Stdio::Null;
  cmd.cwd = run_dir.native();
  // A program named by a relative path is the caller's, not the VM directory's.
  if (firecracker.is_relative() && firecracker.has_parent_path()) {
    std::error_code ec;
    cmd.program = fs::absolute(firecracker, ec).string();
  }
  auto log = bounded_log(fc_log, "create fc log", limits.log_bytes_kept, logs.monitor);
  if (!log) co_return fail(std::move(log).error());
  // In a session of its own: a terminal's Ctrl-C or hang-up reaches this
  // program alone, which stops the agent with its grace; Firecracker would die.
  cmd.pre_exec = [out = console->get(), err = log->get()] {
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::setsid() < 0) return errno;
    return 0;
  };
  // No monitor without a watch: one that outlived this program would keep its
  // guest running unsupervised, past every limit.
  auto death_watch = DeathWatch::start(nullptr);
  if (!death_watch) co_return fail(std::move(death_watch).error().context("spawn firecracker"));
  std::optional<DeathWatch> watch(std::move(*death_watch));
  auto child = spawn_process(cmd);
  if (!child) co_return fail(std::move(child).error().context("spawn firecracker"));
  watch->watch(child->pid());
  console->reset();
  log->reset();
  KillUnlessHandedOver guard(*child, watch);
  // Every wait from here ends at once when the monitor does.
  auto watched = [&]<typename T>(awaitable<Result<T>> step) {
    return unless_monitor_exits(*child, fc_log, logs, std::move(step));
  };

  if (auto ready = co_await watched(wait_for_api_socket(api_sock, run_dir / fc_api_sock, limits)); !ready)
    co_return fail(std::move(ready).error());
  FcMachine machine{kernel->handed_over, rootfs->handed_over, image, fc_vsock, config.tap, config.vcpus, config.memory_mib};
  if (auto configured = co_await watched(configure_vm(api_sock, machine, limits)); !configured)
    co_return fail(std::move(configured).error());
  progress("[fc] sending InstanceStart\u2026");
  const FcRequest start = instance_start_request();
  if (auto started = co_await watched(api_put_within(api_sock, start, limits.api_request)); !started)
    co_return fail(std::move(started).error().context("Firecracker InstanceStart"));

  progress("[fc] VM started \u2014 waiting for guest to connect vsock\u2026");
  auto spec = co_await watched(accept_within(*spec_listener, limits.spec_accept,
                                             "timeout waiting for guest spec vsock connection", "accept spec vsock"));
  if (!spec) co_return fail(std::move(spec).error());
  // The guest listens for control before it asks for the spec, and powers off
  // as soon as its agent ends: connected only after the output channels, an
  // agent that exits at once would take the listener with it and fail the run.
  auto control = co_await watched(connect_control_vsock(vsock, limits));
  if (!control) co_return fail(std::move(control).error().context("connect control vsock"));
  auto write_spec = [&]() -> awaitable<Result<void>> {
    auto [write_ec, written] = co_await asio::async_write(*spec, asio::buffer(config.spec_json), use_tuple);
    if (write_ec) co_return fail(os_error(write_ec).context("write spec JSON to guest"));
    co_return Result<void>{};
  };
  auto spec_written = co_await within(limits.spec_write, watched(write_spec()));
  if (!spec_written) co_return fail("the guest did not read its spec in time");
  if (!*spec_written) co_return fail(std::move(*spec_written).error());
  asio::error_code shutdown_ec;
  spec->shutdown(asio::socket_base::shutdown_send, shutdown_ec);
  if (shutdown_ec)
    co_return fail(os_error(shutdown_ec).context("half-close spec vsock so guest reads to EOF"));
  progress(fmt::format("[fc] spec sent to guest ({} bytes)", config.spec_json.size()));

  auto out = co_await watched(accept_within(*out_listener, limits.stdout_accept,
                                            "timeout waiting for guest stdout vsock connection", "accept stdout vsock"));
  if (!out) co_return fail(std::move(out).error());
  progress("[fc] stdout vsock connected");
  auto err = co_await watched(accept_within(*err_listener, limits.stderr_accept,
                                            "timeout waiting for guest stderr vsock connection", "accept stderr vsock"));
  if (!err) co_return fail(std::move(err).error());
  progress("[fc] stderr vsock connected");

  guard.hand_over();
  VmHandle handle(std::move(*out), std::move(*err), std::move(*control), std::move(*child), run_dir);
  handle.watch.emplace(std::move(*watch));
  co_return std::move(handle);
}

}  // namespace

awaitable<Result<VmHandle>> launch_vm(VmDisk disk, const VmConfig& config, const fs::path& firecracker,
                                      LaunchLimits limits) {
  const fs::path run_dir = disk.run_dir();
  LaunchLogs logs;
  auto launched = co_await boot_vm(std::move(disk), config, firecracker, limits, logs);
  if (launched) co_return std::move(launched);
  // The monitor is gone by now; what it last wrote is part of the answer.
  auto settling = settle(logs.console);
  co_await std::move(settling);
  co_return fail(with_console_tail(std::move(launched).error(), run_dir));
}

awaitable<Result<void>> wait_vm(VmHandle& handle) {
  auto status = co_await handle.child.wait();
  if (!status) co_return fail(std::move(status).error());
  co_return Result<void>{};
}

namespace {

struct ToolStep {
  Command cmd;
  std::string failure;
};

// A plain function: its braced lists stay out of the coroutine (docs/STYLE.md).
std::vector<ToolStep> tap_creation_steps(const std::string& tap, const std::string& address) {
  return {
      {Command("ip", {"tuntap", "add", "dev", tap, "mode", "tap"}), "ip tuntap add failed"},
      {Command("ip", {"link", "set", tap, "up"}), "ip link set up failed"},
      {Command("ip", {"addr", "add", address, "dev", tap}), fmt::format("ip addr add {} dev {} failed", address, tap)},
  };
}

}  // namespace

awaitable<Result<void>> create_tap_device(const std::string& tap, asio::ip::address_v4 ipv4, std::uint8_t prefix_len) {
  std::string address = fmt::format("{}/{}", ipv4.to_string(), prefix_len);
  std::vector<ToolStep> steps = tap_creation_steps(tap, address);
  for (auto& step : steps) {
    auto done = co_await run_tool(std::move(step.cmd), "", std::move(step.failure));
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

std::optional<std::string> tap_removal_complaint(std::string_view tap, const ExitStatus& status, std::string_view err) {
  if (status.success() || err.find("Cannot find device") != std::string_view::npos) return std::nullopt;
  std::string text(trim_white_space(utf8_lossy(err)));
  if (text.empty()) return std::nullopt;
  return fmt::format("[fc] removing TAP device {}: {}", tap, text);
}

awaitable<void> delete_tap_device(const std::string& tap) {
  std::vector<std::string> args = {"link", "del", tap};
  Command cmd("ip", std::move(args));
  auto removed = co_await run_output(std::move(cmd));
  if (!removed) co_return;
  if (auto complaint = tap_removal_complaint(tap, removed->status, removed->err)) progress(*complaint);
}

std::optional<ExitStatus> parse_exit_report(std::string_view line) {
  auto doc = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 1) return std::nullopt;
  auto number = [&](const char* key, std::uint64_t low, std::uint64_t high) -> std::optional<int> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    auto n = it->get<std::uint64_t>();
    if (n < low || n > high) return std::nullopt;
    return static_cast<int>(n);
  };
  if (auto code = number("exit_code", 0, 255)) return ExitStatus{code, std::nullopt};
  if (auto signal = number("signal", 1, 64)) return ExitStatus{std::nullopt, signal};
  return std::nullopt;
}

std::optional<OutputEnd> parse_output_end(std::string_view line) {
  auto doc = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 2) return std::nullopt;
  auto out = doc.find("stdout_bytes");
  auto err = doc.find("stderr_bytes");
  if (out == doc.end() || err == doc.end() || !out->is_number_unsigned() || !err->is_number_unsigned())
    return std::nullopt;
  return OutputEnd{out->get<std::uint64_t>(), err->get<std::uint64_t>()};
}

std::optional<LeftRunning> parse_left_running(std::string_view line) {
  auto doc = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 1) return std::nullopt;
  auto count = doc.find("left_running");
  if (count == doc.end() || !count->is_number_unsigned()) return std::nullopt;
  return LeftRunning{count->get<std::uint64_t>()};
}

std::optional<UncommittedReport> parse_uncommitted_report(std::string_view line) {
  constexpr std::size_t kMaxPath = 4096;
  auto doc = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 2) return std::nullopt;
  auto count = doc.find("uncommitted_count");
  auto paths = doc.find("uncommitted_paths");
  if (count == doc.end() || paths == doc.end() || !count->is_number_unsigned() || !paths->is_array())
    return std::nullopt;
  UncommittedReport report{count->get<std::uint64_t>(), {}};
  if (paths->size() > kMaxGuestUncommittedPaths || paths->size() > report.count) return std::nullopt;
  for (const auto& path : *paths) {
    if (!path.is_string()) return std::nullopt;
    const auto& text = path.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxPath) return std::nullopt;
    report.paths.push_back(text);
  }
  return report;
}

std::vector<GuestReport> GuestReportLines::feed(std::string_view bytes) {
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::vector<GuestReport> reports;
  if (done_) return reports;
  bytes = bytes.substr(0, kMaxBytes - taken_);
  taken_ += bytes.size();
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; !done_ && (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line = std::string_view(buffer_).substr(start, nl - start);
    // The first report of the agent's end is the one the guest's init made;
    // a guest that writes more cannot change it.
    if (auto exit = parse_exit_report(line); exit && !exit_taken_) {
      reports.emplace_back(*exit);
      exit_taken_ = true;
    }
    if (auto left = parse_left_running(line)) reports.emplace_back(*left);
    if (auto uncommitted = parse_uncommitted_report(line)) reports.emplace_back(std::move(*uncommitted));
    if (auto end = parse_output_end(line)) {
      reports.emplace_back(*end);
      done_ = true;
    }
  }
  buffer_.erase(0, start);
  done_ = done_ || taken_ >= kMaxBytes;
  return reports;
}

awaitable<std::optional<OutputEnd>> read_output_end(UnixStream& control) {
  GuestReportLines lines;
  std::array<char, 4096> buf;
  while (!lines.done()) {
    auto [ec, n] = co_await control.async_read_some(asio::buffer(buf), use_tuple);
    for (auto& report : lines.feed(std::string_view(buf.data(), n))) {
      if (auto* end = std::get_if<OutputEnd>(&report)) co_return *end;
    }
    if (ec) break;
  }
  co_return std::nullopt;
}

}  // namespace retort
