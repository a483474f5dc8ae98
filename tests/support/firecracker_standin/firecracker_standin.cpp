// A stand-in for the Firecracker monitor, for machines where no microVM can run.
//
// It serves the subset of Firecracker's API that retort uses on "--api-sock"
// (HTTP/1.1 over a UNIX socket; request bodies checked against the shapes
// Firecracker accepts), bridges the vsock device's UNIX sockets as Firecracker
// does (a guest's half-close never reaches the host, see `relay`), and on InstanceStart "boots" a guest made of Linux namespaces (mount,
// PID, UTS, IPC and network): the root image mounted read-only through a loop
// device, the workspace image read-write as /dev/vdb, and the image's
// /sbin/retort-init as PID 1 with this program's standard output as its console.
// Frames are relayed between the host TAP named by the network interface and an
// eth0 TAP inside the guest's network namespace. The program exits when the
// guest's PID 1 ends, as Firecracker does when its guest reboots.
//
// Nothing outlives it: the loop devices clear themselves once the guest's mounts
// are gone, the guest's processes are killed with their namespace when this
// program dies (parent-death signals), and every mount lives only in the
// guest's own mount namespace.
//
// Knobs for the faults the tests need, read from the environment:
//   RETORT_STANDIN_API_DELAY_MS=N   create the API socket N ms late
//   RETORT_STANDIN_NO_API=1         never create it
//   RETORT_STANDIN_LISTEN_DELAY_MS=N  bind the API socket N ms before listening on it
//   RETORT_STANDIN_REFUSE=PATH      answer 400 to PUT PATH
//   RETORT_STANDIN_HANG=PATH        never answer PUT PATH
//   RETORT_STANDIN_CONNECT_CLOSE=1  close every host CONNECT at once
//   RETORT_STANDIN_HOLD_PORT=P      take the guest's connection to port P and never pass it on
//   RETORT_STANDIN_LOSE_PORT=P      pass the guest's connection to port P on, but none of its bytes
//   RETORT_STANDIN_DEAF_CONTROL=1   accept host CONNECTs and discard what they carry (a guest
//                                   that ignores "stop" and "kill")
//   RETORT_STANDIN_LINGER=1         stay up after the guest has ended (a guest that closes its
//                                   output but never powers the VM off)
//   RETORT_STANDIN_ORPHAN_CHANNELS=1  never pass the end of the guest's output on, and at exit
//                                   leave a child holding the program's side of the guest's
//                                   channels until the program closes them (at most 60 s)
//   RETORT_STANDIN_EXIT_AT_START=N  answer InstanceStart, log a line and exit with code N (a
//                                   monitor or guest that dies while booting)
//   RETORT_STANDIN_CONSOLE_FLOOD=N  write N lines "flood <i>" and a last line "flood end" to the
//                                   console once the guest has started (a guest that floods its serial console)
//   RETORT_STANDIN_UNCLEAN_KILL=1   when killed, leave the workspace disk as a killed VM does: a
//                                   witness process keeps the guest's mounts (and so the disk's
//                                   journal unreplayed, its last writes unwritten) until the disk
//                                   file is removed, at most 120 s; an orderly exit ends it first
//   RETORT_STANDIN_OVERSTATE_OUTPUT=N  pass the guest's end of output on the control channel on
//                                   with N bytes more of standard output than it wrote (a
//                                   guest that announces output it never writes)
//   RETORT_STANDIN_LATE_OUTPUT=TEXT write TEXT on the guest's standard output channel once its
//                                   end of output has been passed on (a guest that writes past
//                                   the end it announced)
//   RETORT_STANDIN_DISK_AT_OUTPUT_END=1  before the guest's end of output is passed on, make the
//                                   workspace disk's file a copy of what the guest's disk device
//                                   holds then, as a VM killed at that moment leaves it: its
//                                   file system not unmounted, what the guest's kernel has
//                                   committed to its journal but not yet written in place found
//                                   only there, and nothing the guest writes later (its sync)
//                                   reaching it
//
// "--log-path PATH" is honoured as Firecracker does: its own log lines go there.
#include <fcntl.h>
#include <poll.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/loop.h>
#include <net/if_arp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void note(const std::string& line) {
  std::string text = "firecracker-standin: " + line + "\n";
  (void)!::write(2, text.data(), text.size());
}

[[noreturn]] void die(const std::string& what) {
  note(what + ": " + std::strerror(errno));
  ::_exit(1);
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

sockaddr_un unix_addr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

int listen_unix(const std::string& path, unsigned listen_delay_ms = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  sockaddr_un addr = unix_addr(path);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (bound && listen_delay_ms) ::usleep(listen_delay_ms * 1000);
  if (!bound || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_addr(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The host's end of the guest's standard output channel, once connected.
std::atomic<int> g_stdout_host{-1};

// The workspace disk's file, once the guest has booted.
std::string g_workspace_image;

// RETORT_STANDIN_DISK_AT_OUTPUT_END: the disk's file becomes a copy of itself,
// while the guest's kernel still has it mounted and writes to the file it
// replaces. The loop device writes through the file's page cache, which the
// copy reads: it holds what the device has been sent, and nothing the guest's
// kernel still keeps to write later.
void freeze_workspace_disk() {
  const std::string copy = g_workspace_image + ".at-output-end";
  pid_t cp = ::fork();
  if (cp == 0) {
    ::execlp("cp", "cp", "--sparse=always", "--preserve=mode,ownership", "--", g_workspace_image.c_str(),
             copy.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (cp > 0 && ::waitpid(cp, &status, 0) < 0 && errno == EINTR) {
  }
  if (cp < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::rename(copy.c_str(), g_workspace_image.c_str()) != 0)
    die("copy the workspace disk as it stands");
  note("the workspace disk is what it held at the guest's end of output");
}

// The guest's reports on the control channel as the knobs want them changed:
// its end of output overstated, output written after it, and its disk frozen
// as it stood at that end.
class ControlRewrite {
 public:
  static bool wanted() {
    return !env_or("RETORT_STANDIN_OVERSTATE_OUTPUT").empty() || !env_or("RETORT_STANDIN_LATE_OUTPUT").empty() ||
           env_or("RETORT_STANDIN_DISK_AT_OUTPUT_END") == "1";
  }

  // The bytes to pass on for `bytes` read from the guest; complete lines only.
  std::string take(const char* bytes, size_t n) {
    pending_.append(bytes, n);
    std::string out;
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      json report = json::parse(line, nullptr, false);
      if (report.is_object() && report.contains("stdout_bytes") && report["stdout_bytes"].is_number_unsigned()) {
        const auto more = env_or("RETORT_STANDIN_OVERSTATE_OUTPUT", "0");
        report["stdout_bytes"] = report["stdout_bytes"].get<uint64_t>() + std::stoull(more);
        line = report.dump();
        late_due_ = !env_or("RETORT_STANDIN_LATE_OUTPUT").empty();
        if (env_or("RETORT_STANDIN_DISK_AT_OUTPUT_END") == "1") freeze_workspace_disk();
      }
      out += line + "\n";
    }
    return out;
  }

  // Held while the guest's reports are taken and passed on, and by the other
  // direction while it passes the host's words to the guest: the host's
  // answer to the end of output ("output-read", after which the guest closes
  // its channels) reaches the guest only once the late output is written.
  static std::mutex& passing() {
    static std::mutex mu;
    return mu;
  }

  // Once the end of output is on its way to the host (written out whole on
  // `host` first), the late output follows it on the standard output channel.
  void after_end(int host, std::string& held) {
    if (!late_due_) return;
    late_due_ = false;
    write_all(host, held);
    held.clear();
    if (int out = g_stdout_host.load(); out >= 0) write_all(out, env_or("RETORT_STANDIN_LATE_OUTPUT"));
  }

 private:
  std::string pending_;
  bool late_due_ = false;
};

// How long Firecracker keeps what the host has not yet read of a connection the
// guest has closed before it drops it.
constexpr int kCloseDrainMs = 2000;

// Copies both directions between the guest's end `guest` and the host's end
// `host` of one vsock connection, as Firecracker's connection state machine
// does:
//  - a guest that shuts down only its sending side changes nothing on the
//    host's stream: the host never reads an end of stream from a half-close;
//  - a guest that closes fully ends the host's stream once the host has read
//    what was still held for it, or 2 s later whatever the host has read,
//    dropping the rest;
//  - an end of the host's stream shuts the connection down both ways for the
//    guest.
// With `hold_guest_end`, the end of what the guest sends is never passed on;
// with `lose`, nothing the guest sends is; with `rewrite`, the guest's
// reports go through a `ControlRewrite`.
void relay(int guest, int host, bool hold_guest_end = false, bool lose = false, bool rewrite = false) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto done = [ended, guest, host] {
    if (++*ended == 2) {
      ::close(guest);
      ::close(host);
    }
  };
  std::thread([guest, host, rewrite, done] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(host, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::unique_lock passing(ControlRewrite::passing(), std::defer_lock);
      if (rewrite) passing.lock();
      write_all(guest, std::string(buf, static_cast<size_t>(n)));
    }
    ::shutdown(guest, SHUT_RDWR);
    done();
  }).detach();
  std::thread([guest, host, hold_guest_end, lose, rewrite, done] {
    std::optional<ControlRewrite> rewriter;
    if (rewrite) rewriter.emplace();
    std::string held;  // read from the guest, not yet taken by the host
    bool guest_sends = true, closed = false;
    std::chrono::steady_clock::time_point drop_at;
    char buf[16384];
    for (;;) {
      if (closed && held.empty() && !guest_sends) break;
      const auto now = std::chrono::steady_clock::now();
      if (closed && now >= drop_at) {
        note("dropped what the host had not read 2 s after the guest closed the connection");
        break;
      }
      const bool reading = guest_sends && held.size() < 65536;
      // Polled without events too until the guest closes: its full close shows as POLLHUP.
      pollfd fds[2] = {{reading || !closed ? guest : -1, static_cast<short>(reading ? POLLIN : 0), 0},
                       {held.empty() ? -1 : host, POLLOUT, 0}};
      int timeout = -1;
      if (closed)
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(drop_at - now).count()) + 1;
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (!closed && (fds[0].revents & POLLHUP)) {
        closed = true;
        drop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseDrainMs);
      }
      if (reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(guest, buf, sizeof buf);
        if (n > 0 && !lose && rewriter) {
          std::lock_guard passing(ControlRewrite::passing());
          held += rewriter->take(buf, static_cast<size_t>(n));
          rewriter->after_end(host, held);
        } else if (n > 0 && !lose) {
          held.append(buf, static_cast<size_t>(n));
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) guest_sends = false;
      }
      if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
        ssize_t n = ::send(host, held.data(), held.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) held.erase(0, static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      }
    }
    if (hold_guest_end) return;
    ::shutdown(host, SHUT_RDWR);
    done();
  }).detach();
}

// --- The machine as configured through the API -----------------------------

struct Drive {
  std::string path;
  bool root = false;
  bool read_only = false;
};

struct Machine {
  std::mutex mu;
  bool machine_config = false;
  std::optional<std::string> kernel;
  std::string boot_args;
  std::map<std::string, Drive> drives;
  std::optional<std::string> tap;
  std::string guest_mac;
  std::optional<std::string> vsock_uds;
  bool started = false;
};

Machine g_machine;
std::string g_bridge_dir;  // guest side of the vsock bridge; made at start
// The guest is forked by the main thread: a parent-death signal follows the
// thread that forked, and the API threads come and go with their connections.
std::mutex g_boot_mu;
std::condition_variable g_boot_cv;
bool g_boot_requested = false;
bool g_boot_done = false;
std::string g_boot_error;
pid_t g_guest = -1;
// The witness of RETORT_STANDIN_UNCLEAN_KILL, and the pipe on which an
// orderly exit tells it so.
pid_t g_witness = -1;
int g_witness_pipe = -1;

struct Fault {
  std::string message;
};
struct ExitAfterReply {
  int code;
};

void check_keys(const json& body, std::initializer_list<const char*> allowed) {
  if (!body.is_object()) throw Fault{"The request body is not a JSON object."};
  for (const auto& [key, value] : body.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    if (!known) throw Fault{"unknown field `" + key + "`"};
  }
}

const json& require(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) throw Fault{std::string("missing field `") + key + "`"};
  return *it;
}

std::string text_field(const json& body, const char* key) {
  const json& v = require(body, key);
  if (!v.is_string()) throw Fault{std::string("invalid type for `") + key + "`, expected a string"};
  return v.get<std::string>();
}

bool bool_field(const json& body, const char* key, std::optional<bool> fallback = std::nullopt) {
  if (!body.contains(key)) {
    if (fallback) return *fallback;
    throw Fault{std::string("missing field `") + key + "`"};
  }
  const json& v = body.at(key);
  if (!v.is_boolean()) throw Fault{std::string("invalid type for `") + key + "`, expected a boolean"};
  return v.get<bool>();
}

uint64_t number_field(const json& body, const char* key) {
  const json& v = require(body, key);
  if (!v.is_number_unsigned()) throw Fault{std::string("invalid type for `") + key + "`, expected u32"};
  return v.get<uint64_t>();
}

void require_file(const std::string& path, const char* what) {
  if (::access(path.c_str(), R_OK) != 0) throw Fault{std::string("Unable to open the ") + what + ": " + path};
}

bool valid_mac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i]))) return false;
  }
  return true;
}

void boot_on_main_thread();

void start_vsock_bridge(const std::string& uds);

// Applies one PUT; throws Fault for a 400.
void apply_put(const std::string& path, const json& body) {
  std::unique_lock lock(g_machine.mu);
  if (path == "/actions") {
    check_keys(body, {"action_type"});
    std::string action = text_field(body, "action_type");
    if (action != "InstanceStart") {
      if (action == "FlushMetrics" || action == "SendCtrlAltDel") return;
      throw Fault{"unknown variant `" + action + "`"};
    }
    if (g_machine.started) throw Fault{"The microVM is already running."};
    if (!g_machine.kernel) throw Fault{"Cannot start microvm without kernel configuration."};
    bool has_root = false;
    for (const auto& [id, d] : g_machine.drives) has_root = has_root || d.root;
    if (!has_root) throw Fault{"Cannot start microvm without a root block device."};
    g_machine.started = true;
    lock.unlock();
    if (auto code = env_or("RETORT_STANDIN_EXIT_AT_START"); !code.empty()) {
      // Answered first, as a monitor whose guest dies after the start would.
      throw ExitAfterReply{std::stoi(code)};
    }
    boot_on_main_thread();
    return;
  }
  if (g_machine.started) throw Fault{"The requested operation is not supported after starting the microVM."};
  if (path == "/machine-config") {
    check_keys(body, {"vcpu_count", "mem_size_mib", "smt", "track_dirty_pages", "cpu_template"});
    uint64_t vcpus = number_field(body, "vcpu_count");
    uint64_t mem = number_field(body, "mem_size_mib");
    bool_field(body, "smt", false);
    if (vcpus < 1 || vcpus > 32) throw Fault{"The vCPU number is invalid! The vCPU number can only be 1 or an even number when SMT is enabled."};
    if (mem == 0) throw Fault{"The memory size (MiB) is invalid."};
    g_machine.machine_config = true;
  } else if (path == "/boot-source") {
    check_keys(body, {"kernel_image_path", "boot_args", "initrd_path"});
    std::string kernel = text_field(body, "kernel_image_path");
    std::string args = body.contains("boot_args") ? text_field(body, "boot_args") : "";
    require_file(kernel, "kernel file");
    g_machine.kernel = kernel;
    g_machine.boot_args = args;
  } else if (path.starts_with("/drives/")) {
    check_keys(body, {"drive_id", "path_on_host", "is_root_device", "is_read_only", "partuuid", "cache_type",
                      "rate_limiter", "io_engine"});
    std::string id = text_field(body, "drive_id");
    if (path.substr(8) != id) throw Fault{"The id from the path does not match the id from the body!"};
    Drive d{text_field(body, "path_on_host"), bool_field(body, "is_root_device"), bool_field(body, "is_read_only", false)};
    require_file(d.path, "block device file");
    for (const auto& [other, od] : g_machine.drives)
      if (d.root && od.root && other != id) throw Fault{"A root block device already exists!"};
    g_machine.drives[id] = d;
  } else if (path.starts_with("/network-interfaces/")) {
    check_keys(body, {"iface_id", "host_dev_name", "guest_mac", "rx_rate_limiter", "tx_rate_limiter"});
    std::string id = text_field(body, "iface_id");
    if (path.substr(20) != id) throw Fault{"The id from the path does not match the id from the body!"};
    std::string tap = text_field(body, "host_dev_name");
    if (tap.empty() || tap.size() >= IFNAMSIZ) throw Fault{"Invalid TAP device name: " + tap};
    std::string mac = body.contains("guest_mac") ? text_field(body, "guest_mac") : "";
    if (!mac.empty() && !valid_mac(mac)) throw Fault{"Invalid MAC address: " + mac};
    g_machine.tap = tap;
    g_machine.guest_mac = mac;
  } else if (path == "/vsock") {
    check_keys(body, {"vsock_id", "guest_cid", "uds_path"});
    if (body.contains("vsock_id")) text_field(body, "vsock_id");
    if (number_field(body, "guest_cid") < 3) throw Fault{"Invalid guest CID."};
    std::string uds = text_field(body, "uds_path");
    g_machine.vsock_uds = uds;
    lock.unlock();
    start_vsock_bridge(uds);
  } else {
    throw Fault{"Invalid request method and/or path: PUT " + path};
  }
}

std::string reply(int code, const std::string& fault) {
  if (code == 204) return "HTTP/1.1 204 \r\nServer: Firecracker API\r\nConnection: keep-alive\r\n\r\n";
  std::string body = json{{"fault_message", fault}}.dump();
  return "HTTP/1.1 400 \r\nServer: Firecracker API\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void serve_api_connection(int conn) {
  std::string buffer;
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) {
        ::close(conn);
        return;
      }
      buffer.append(buf, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    size_t length = 0;
    size_t line_start = 0;
    while (line_start < head.size()) {
      size_t nl = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
      std::string lower;
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
      if (nl == std::string::npos) break;
      line_start = nl + 2;
    }
    while (buffer.size() < end + 4 + length) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) {
        ::close(conn);
        return;
      }
      buffer.append(buf, static_cast<size_t>(n));
    }
    std::string body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    std::string method = head.substr(0, head.find(' '));
    size_t path_start = head.find(' ') + 1;
    std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);

    if (!env_or("RETORT_STANDIN_HANG").empty() && path == env_or("RETORT_STANDIN_HANG")) {
      note("not answering PUT " + path);
      for (;;) ::pause();
    }
    std::string answer;
    if (method != "PUT") {
      answer = reply(400, "Invalid request method and/or path: " + method + " " + path);
    } else if (path == env_or("RETORT_STANDIN_REFUSE")) {
      answer = reply(400, "refused by the stand-in: PUT " + path);
    } else {
      json parsed = json::parse(body, nullptr, false);
      if (parsed.is_discarded()) {
        answer = reply(400, "The request body is not valid JSON.");
      } else {
        try {
          apply_put(path, parsed);
          answer = reply(204, "");
        } catch (const Fault& f) {
          answer = reply(400, f.message);
        } catch (const ExitAfterReply& e) {
          write_all(conn, reply(204, ""));
          note("the guest died while booting");
          ::_exit(e.code);
        }
      }
    }
    write_all(conn, answer);
  }
}

void serve_api(int listener) {
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::thread(serve_api_connection, conn).detach();
  }
}

// --- vsock -------------------------------------------------------------------

std::atomic<unsigned> g_next_host_port{1073741824};

// Host-initiated connections: "CONNECT <port>\n", answered "OK <n>\n".
void serve_host_connect(int conn) {
  std::string line;
  char c;
  while (line.size() < 64 && ::read(conn, &c, 1) == 1 && c != '\n') line += c;
  if (env_or("RETORT_STANDIN_CONNECT_CLOSE") == "1") {
    ::close(conn);
    return;
  }
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "CONNECT %u", &port) != 1 || g_bridge_dir.empty()) {
    ::close(conn);
    return;
  }
  int guest = connect_unix(g_bridge_dir + "/guest_" + std::to_string(port));
  if (guest < 0) {
    ::close(conn);
    return;
  }
  write_all(conn, "OK " + std::to_string(g_next_host_port++) + "\n");
  if (env_or("RETORT_STANDIN_DEAF_CONTROL") == "1") {
    ::close(guest);
    std::thread([conn] {
      char buf[512];
      while (::read(conn, buf, sizeof buf) > 0) {
      }
      ::close(conn);
    }).detach();
    return;
  }
  relay(guest, conn, false, false, ControlRewrite::wanted());
}

void start_vsock_bridge(const std::string& uds) {
  int listener = listen_unix(uds);
  if (listener < 0) throw Fault{"Cannot create the vsock backend at " + uds};
  std::thread([listener] {
    for (;;) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) std::thread(serve_host_connect, conn).detach();
    }
  }).detach();
}

std::vector<int> g_held;  // guest connections the tests asked never to pass on
std::mutex g_held_mu;
std::vector<int> g_program_side;  // the program's ends of guest-initiated connections

// Guest-initiated connections to host port `port` go to "<uds>_<port>".
void bridge_guest_port(unsigned port, const std::string& uds) {
  int listener = listen_unix(g_bridge_dir + "/host_" + std::to_string(port));
  if (listener < 0) die("listen for guest port " + std::to_string(port));
  bool hold = env_or("RETORT_STANDIN_HOLD_PORT") == std::to_string(port);
  std::thread([listener, port, uds, hold] {
    for (;;) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (hold) {
        std::lock_guard lock(g_held_mu);
        g_held.push_back(conn);
        continue;
      }
      int host = connect_unix(uds + "_" + std::to_string(port));
      if (host < 0) {
        ::close(conn);
        continue;
      }
      // Only the output channels: the program itself ends the one that carried the guest spec.
      const bool orphan = env_or("RETORT_STANDIN_ORPHAN_CHANNELS") == "1" && (port == 5001 || port == 5002);
      if (port == 5001) g_stdout_host = host;
      if (orphan) {
        std::lock_guard lock(g_held_mu);
        g_program_side.push_back(host);
      }
      relay(conn, host, orphan, env_or("RETORT_STANDIN_LOSE_PORT") == std::to_string(port));
    }
  }).detach();
}

// --- The guest -----------------------------------------------------------------

struct Loop {
  int fd = -1;
  dev_t dev = 0;
  std::string node;
};

Loop attach_loop(const std::string& image, bool read_only) {
  int file = ::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (file < 0) die("open " + image);
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) die("open /dev/loop-control");
  for (int attempt = 0; attempt < 100; ++attempt) {
    int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) die("LOOP_CTL_GET_FREE");
    std::string node = "/dev/loop" + std::to_string(n);
    int fd = ::open(node.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
      ::usleep(10000);
      continue;
    }
    loop_config config{};
    config.fd = static_cast<unsigned>(file);
    // The device goes away by itself once nothing holds it any more.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      struct stat st;
      ::fstat(fd, &st);
      ::close(file);
      ::close(control);
      return {fd, st.st_rdev, node};
    }
    int err = errno;
    ::close(fd);
    if (err != EBUSY) {
      errno = err;
      die("LOOP_CONFIGURE " + node);
    }
  }
  die("no free loop device");
}

int open_tap(const std::string& name, bool set_mac, const std::string& mac) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  if (set_mac && !mac.empty()) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq hw{};
    std::strncpy(hw.ifr_name, name.c_str(), IFNAMSIZ - 1);
    hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    for (int i = 0; i < 6; ++i)
      hw.ifr_hwaddr.sa_data[i] = static_cast<char>(std::stoi(mac.substr(static_cast<size_t>(i) * 3, 2), nullptr, 16));
    if (::ioctl(sock, SIOCSIFHWADDR, &hw) != 0) note("set guest MAC: " + std::string(std::strerror(errno)));
    ::close(sock);
  }
  return fd;
}

void pump_frames(int from, int to) {
  std::thread([from, to] {
    std::vector<char> frame(65536);
    for (;;) {
      ssize_t n = ::read(from, frame.data(), frame.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)!::write(to, frame.data(), static_cast<size_t>(n));
    }
  }).detach();
}

// Gives the guest's network namespace an eth0 whose frames cross the host TAP.
void connect_network(pid_t guest_ns_holder, const std::string& tap, const std::string& mac) {
  int host = open_tap(tap, false, "");
  if (host < 0) die("attach to TAP " + tap);
  int guest = -1;
  std::thread([&] {
    int ns = ::open(("/proc/" + std::to_string(guest_ns_holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) die("enter the guest's network namespace");
    ::close(ns);
    guest = open_tap("eth0", true, mac);
  }).join();
  if (guest < 0) die("create the guest's eth0");
  pump_frames(host, guest);
  pump_frames(guest, host);
}

void make_node(const std::string& path, mode_t mode, dev_t dev) {
  if (::mknod(path.c_str(), mode, dev) != 0) die("mknod " + path);
  // The modes a kernel's devtmpfs gives, whatever this program's umask took off
  // (an unprivileged agent must be able to write /dev/null).
  if (::chmod(path.c_str(), mode & 07777) != 0) die("chmod " + path);
}

// The first child: enters new namespaces, builds the guest's root and starts its
// PID 1. `ready` is written once the root is mounted; PID 1 execs only after a
// byte arrives on `go`.
[[noreturn]] void guest_holder(pid_t monitor, const Loop& root, const Loop& workspace, int bridge_fd, int ready,
                               int go, bool debug) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != monitor) ::_exit(1);
  if (::unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID) != 0) die("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make mounts private");
  ::sethostname("retort-guest", 12);
  // A tmpfs over /tmp, seen only in this namespace, holds the mount point.
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0700") != 0) die("mount private /tmp");
  if (::mkdir("/tmp/root", 0755) != 0) die("mkdir root");
  if (::mount(root.node.c_str(), "/tmp/root", "ext4", MS_RDONLY, nullptr) != 0) die("mount the root image");
  if (::mount("tmpfs", "/tmp/root/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) die("mount /dev");
  make_node("/tmp/root/dev/vda", S_IFBLK | 0600, root.dev);
  make_node("/tmp/root/dev/vdb", S_IFBLK | 0600, workspace.dev);
  make_node("/tmp/root/dev/null", S_IFCHR | 0666, makedev(1, 3));
  make_node("/tmp/root/dev/zero", S_IFCHR | 0666, makedev(1, 5));
  make_node("/tmp/root/dev/full", S_IFCHR | 0666, makedev(1, 7));
  make_node("/tmp/root/dev/random", S_IFCHR | 0666, makedev(1, 8));
  make_node("/tmp/root/dev/urandom", S_IFCHR | 0666, makedev(1, 9));
  make_node("/tmp/root/dev/tty", S_IFCHR | 0666, makedev(5, 0));

  pid_t init = ::fork();
  if (init < 0) die("fork the guest's init");
  if (init == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char byte;
    if (::read(go, &byte, 1) != 1) ::_exit(1);
    if (::chdir("/tmp/root") != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
        ::chdir("/") != 0)
      die("enter the guest's root");
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(1, 2);
    ::dup2(bridge_fd, 3);
    std::vector<std::string> env = {"HOME=/", "TERM=linux", "retort_init_uds_fd=3"};
    if (debug) env.push_back("retort_init_debug=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/sbin/retort-init"), nullptr};
    ::execve(argv[0], argv, envp.data());
    die("exec /sbin/retort-init");
  }
  (void)!::write(ready, "r", 1);
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// A killed Firecracker takes the guest's page cache with it, while a guest
// of namespaces is unmounted cleanly by the kernel once its processes die.
// The witness holds the guest's mount namespace, so its file systems stay
// mounted, their writes unwritten and the disk marked as needing recovery,
// until the disk file is removed (at most 120 s); an orderly exit of the
// monitor tells it to go first.
void start_unclean_witness(pid_t holder, const std::string& workspace_image) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe");
  int ns = ::open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  int disk = ::open(workspace_image.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || disk < 0) die("open the guest's mount namespace and disk");
  const int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  pid_t witness = ::fork();
  if (witness < 0) die("fork");
  if (witness == 0) {
    // Nothing of the monitor's (its sockets, its console) may outlive it here.
    for (int fd = 0; fd < limit; ++fd) {
      if (fd != ends[0] && fd != ns && fd != disk) ::close(fd);
    }
    char word;
    if (::read(ends[0], &word, 1) == 1) ::_exit(0);
    for (int waited = 0; waited < 1200; ++waited) {
      struct stat st;
      if (::fstat(disk, &st) != 0 || st.st_nlink == 0) break;
      ::usleep(100000);
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  ::close(ns);
  ::close(disk);
  g_witness = witness;
  g_witness_pipe = ends[1];
}

// An orderly exit: the witness lets the guest's mounts go before the monitor ends.
void end_witness() {
  if (g_witness <= 0) return;
  write_all(g_witness_pipe, "c");
  int status = 0;
  while (::waitpid(g_witness, &status, 0) < 0 && errno == EINTR) {
  }
}

void boot_guest() {
  std::string root_image, workspace_image;
  for (const auto& [id, d] : g_machine.drives) {
    if (d.root) root_image = d.path;
    else if (workspace_image.empty()) workspace_image = d.path;
  }
  if (workspace_image.empty()) throw Fault{"the stand-in needs a second drive for the workspace"};
  g_workspace_image = workspace_image;
  if (!g_machine.vsock_uds) throw Fault{"the stand-in needs a vsock device"};
  const std::string uds = *g_machine.vsock_uds;

  // Beside the vsock socket, named as briefly as it is (the path may be relative).
  const fs::path uds_dir = fs::path(uds).parent_path();
  std::string tmpl = (uds_dir.empty() ? fs::path("standin-bridge-XXXXXX") : uds_dir / "standin-bridge-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("make the bridge directory");
  g_bridge_dir = tmpl;
  for (unsigned port : {5000u, 5001u, 5002u}) bridge_guest_port(port, uds);
  int bridge_fd = ::open(g_bridge_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

  Loop root = attach_loop(root_image, true);
  Loop workspace = attach_loop(workspace_image, g_machine.drives.begin()->second.read_only && false);

  int ready[2], go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) die("pipe");
  bool debug = g_machine.boot_args.find("retort_init_debug=1") != std::string::npos;
  pid_t monitor = ::getpid();
  pid_t holder = ::fork();
  if (holder < 0) die("fork");
  if (holder == 0) guest_holder(monitor, root, workspace, bridge_fd, ready[1], go[0], debug);
  ::close(ready[1]);
  ::close(go[0]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) throw Fault{"the guest failed to start"};
  if (env_or("RETORT_STANDIN_UNCLEAN_KILL") == "1") start_unclean_witness(holder, workspace_image);
  // The guest's mounts hold the devices now; they clear themselves once unmounted.
  ::close(root.fd);
  ::close(workspace.fd);
  if (g_machine.tap) connect_network(holder, *g_machine.tap, g_machine.guest_mac);
  write_all(go[1], "g");
  ::close(go[1]);
  ::close(ready[0]);
  g_guest = holder;
}

void boot_on_main_thread() {
  std::unique_lock lock(g_boot_mu);
  g_boot_requested = true;
  g_boot_cv.notify_all();
  g_boot_cv.wait(lock, [] { return g_boot_done; });
  if (!g_boot_error.empty()) throw Fault{g_boot_error};
}

void remove_bridge_dir() {
  if (g_bridge_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(g_bridge_dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string api_sock;
  std::string log_path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--api-sock") api_sock = argv[i + 1];
    if (std::string(argv[i]) == "--log-path") log_path = argv[i + 1];
  }
  if (!log_path.empty()) {
    int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (log < 0) die("open the log path " + log_path);
    ::dup2(log, 2);
    ::close(log);
  }
  if (api_sock.empty()) {
    note("usage: firecracker-standin --api-sock <path>");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  if (env_or("RETORT_STANDIN_NO_API") == "1") {
    for (;;) ::pause();
  }
  if (auto delay = env_or("RETORT_STANDIN_API_DELAY_MS"); !delay.empty()) ::usleep(std::stoul(delay) * 1000);
  auto listen_delay = env_or("RETORT_STANDIN_LISTEN_DELAY_MS");
  int listener = listen_unix(api_sock, listen_delay.empty() ? 0 : std::stoul(listen_delay));
  if (listener < 0) die("bind the API socket " + api_sock);
  std::thread(serve_api, listener).detach();

  {
    std::unique_lock lock(g_boot_mu);
    g_boot_cv.wait(lock, [] { return g_boot_requested; });
    try {
      boot_guest();
    } catch (const Fault& f) {
      g_boot_error = f.message;
    }
    g_boot_done = true;
    g_boot_cv.notify_all();
  }
  if (g_guest <= 0) {
    for (;;) ::pause();
  }
  if (auto lines = env_or("RETORT_STANDIN_CONSOLE_FLOOD"); !lines.empty()) {
    std::string chunk;
    for (unsigned long i = 0, n = std::stoul(lines); i < n; ++i) {
      chunk += "flood " + std::to_string(i) + "\n";
      if (chunk.size() > 65536) write_all(1, std::exchange(chunk, {}));
    }
    write_all(1, chunk + "flood end\n");
  }
  pid_t guest = g_guest;
  int status = 0;
  while (::waitpid(guest, &status, 0) < 0 && errno == EINTR) {
  }
  if (env_or("RETORT_STANDIN_LINGER") == "1") {
    for (;;) ::pause();
  }
  if (env_or("RETORT_STANDIN_ORPHAN_CHANNELS") == "1") {
    std::vector<pollfd> ends;
    {
      std::lock_guard lock(g_held_mu);
      for (int fd : g_program_side) ends.push_back({fd, POLLRDHUP, 0});
    }
    if (::fork() == 0) {
      // Only the calling thread lives on here: wait for the program to close
      // its side, then go.
      for (int waited = 0; waited < 600 && !ends.empty(); ++waited) {
        if (::poll(ends.data(), ends.size(), 100) > 0) break;
      }
      ::_exit(0);
    }
  }
  end_witness();
  remove_bridge_dir();
  ::unlink(api_sock.c_str());
  ::_exit(0);
}
