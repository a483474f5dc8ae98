// retort-init: the first process of a retort guest. It prepares the guest,
// takes its guest specification from the host, runs the agent in its own process
// group with its output on the host's channels, obeys the host's control lines
// and powers the machine off once the agent's group has ended.
//
// Channels: in a Firecracker guest they are AF_VSOCK connections to the host
// (CID 2): ports 5000 (guest specification, read to end of stream), 5001 and 5002
// (the agent's standard output and error, which the init passes on from pipes,
// counting the bytes) and a listener on port 5003 (control lines; once the
// agent has ended, the init writes back on it the agent's exit code or signal,
// how many processes the agent left running (when it left any), then how many
// bytes it wrote on each output channel, and waits for the host's
// {"op":"output-read"} before it closes the channels and powers off). When the variable retort_init_uds_fd names an open directory, the
// same ports are UNIX sockets in it instead ("host_<port>" to connect to,
// "guest_<port>" to listen on): that is how the host-side stand-in runs it.
//
// With retort_init_debug=1 on the kernel command line (or in the environment,
// where the kernel puts such words) it logs its steps on the console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/vm_sockets.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "init_logic.hpp"

extern char** environ;

namespace retort::guest {
namespace {

constexpr std::uint32_t kSpecPort = 5000, kStdoutPort = 5001, kStderrPort = 5002, kControlPort = 5003;
constexpr std::size_t kMaxSpecBytes = 16 << 20;
// How long the host has to read the agent's last output before power-off.
constexpr long kOutputReadWaitMs = 30000;
// How long what the agent wrote before it exited may still take to come out
// of its pipes, when something it left running holds them open.
constexpr long kOutputDrainMs = 2000;
// How long the processes the agent left in its group get to go once SIGKILL
// was sent to it.
constexpr long kGroupKillWaitMs = 5000;
// The host opens the control connection before it sends the spec.
constexpr long kControlAcceptMs = 2000;

bool g_debug = false;

void log_line(const std::string& line) {
  std::string text = "retort-init: " + line + "\n";
  (void)!::write(2, text.data(), text.size());
}
void debug(const std::string& line) {
  if (g_debug) log_line(line);
}
std::string errno_text() { return std::strerror(errno); }

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string read_small_file(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool debug_requested() {
  const char* env = std::getenv("retort_init_debug");
  if (env && std::string(env) == "1") return true;
  std::istringstream words(read_small_file("/proc/cmdline"));
  for (std::string w; words >> w;)
    if (w == "retort_init_debug=1") return true;
  return false;
}

// The channels to the host, over AF_VSOCK or over UNIX sockets in a directory.
class Transport {
 public:
  Transport() {
    if (const char* fd = std::getenv("retort_init_uds_fd")) {
      dir_fd_ = std::atoi(fd);
      ::fcntl(dir_fd_, F_SETFD, FD_CLOEXEC);
    }
  }

  // Connects to host port `port`, retrying while the host side is not there yet.
  int connect_host(std::uint32_t port) const {
    for (int attempt = 0;; ++attempt) {
      int fd = connect_once(port);
      if (fd >= 0) return fd;
      if (attempt >= 100) return -1;
      sleep_ms(100);
    }
  }

  int listen_guest(std::uint32_t port) const {
    int fd = make_socket();
    if (fd < 0) return -1;
    int rc;
    if (dir_fd_ >= 0) {
      sockaddr_un addr = unix_addr("guest_", port);
      ::unlink(addr.sun_path);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_vm addr = vsock_addr(VMADDR_CID_ANY, port);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  int make_socket() const { return ::socket(dir_fd_ >= 0 ? AF_UNIX : AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  int connect_once(std::uint32_t port) const {
    int fd = make_socket();
    if (fd < 0) return -1;
    int rc;
    if (dir_fd_ >= 0) {
      sockaddr_un addr = unix_addr("host_", port);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_vm addr = vsock_addr(VMADDR_CID_HOST, port);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc == 0) return fd;
    ::close(fd);
    return -1;
  }

  sockaddr_un unix_addr(const char* prefix, std::uint32_t port) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The directory may lie outside the guest's root: its descriptor reaches it.
    std::string path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + prefix + std::to_string(port);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  static sockaddr_vm vsock_addr(unsigned cid, std::uint32_t port) {
    sockaddr_vm addr{};
    addr.svm_family = AF_VSOCK;
    addr.svm_cid = cid;
    addr.svm_port = port;
    return addr;
  }

  int dir_fd_ = -1;
};

bool is_mount_point(const char* path) {
  struct stat here, root;
  if (::stat(path, &here) != 0 || ::stat("/", &root) != 0) return false;
  return here.st_dev != root.st_dev;
}

void mount_basics() {
  struct Fs {
    const char *source, *target, *type, *data;
    unsigned long flags;
  } filesystems[] = {
      {"proc", "/proc", "proc", nullptr, MS_NOSUID | MS_NODEV | MS_NOEXEC},
      {"sysfs", "/sys", "sysfs", nullptr, MS_NOSUID | MS_NODEV | MS_NOEXEC},
      {"devtmpfs", "/dev", "devtmpfs", "mode=0755", MS_NOSUID},
      {"tmpfs", "/run", "tmpfs", "mode=0755", MS_NOSUID | MS_NODEV},
      {"tmpfs", "/tmp", "tmpfs", "mode=1777", MS_NOSUID | MS_NODEV},
  };
  for (const auto& fs : filesystems) {
    // A kernel (or a host) may have mounted it already.
    if (is_mount_point(fs.target)) {
      debug(std::string(fs.target) + " already mounted");
      continue;
    }
    if (::mount(fs.source, fs.target, fs.type, fs.flags, fs.data) != 0)
      log_line(std::string("mount ") + fs.target + ": " + errno_text());
    else
      debug(std::string("mounted ") + fs.target);
  }
}

bool set_interface(int sock, const char* name, const InitNetwork* net) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (net) {
    auto* addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    addr->sin_family = AF_INET;
    ::inet_pton(AF_INET, net->guest_ip.c_str(), &addr->sin_addr);
    if (::ioctl(sock, SIOCSIFADDR, &ifr) != 0) return false;
    addr->sin_addr.s_addr = prefix_netmask(net->prefix_len);
    if (::ioctl(sock, SIOCSIFNETMASK, &ifr) != 0) return false;
  }
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  return ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

// The link to the host carries IPv4 alone: without this the kernel would
// speak IPv6 on it as it comes up (router solicitations, multicast listener
// reports), which the run's table refuses and records as drops the agent never
// made. A kernel without IPv6 has no such file.
void keep_ipv6_off(const char* interface) {
  const std::string path = std::string("/proc/sys/net/ipv6/conf/") + interface + "/disable_ipv6";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "1", 1) != 1) log_line("disable IPv6 on " + std::string(interface) + ": " + errno_text());
  ::close(fd);
}

std::string configure_network(const InitNetwork& net) {
  keep_ipv6_off("eth0");
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return "network socket: " + errno_text();
  std::string error;
  if (!set_interface(sock, "lo", nullptr)) error = "bring up lo: " + errno_text();
  if (error.empty() && !set_interface(sock, "eth0", &net)) error = "configure eth0: " + errno_text();
  if (error.empty()) {
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* gw = reinterpret_cast<sockaddr_in*>(&route.rt_gateway);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = gw->sin_family = mask->sin_family = AF_INET;
    ::inet_pton(AF_INET, net.host_ip.c_str(), &gw->sin_addr);
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    if (::ioctl(sock, SIOCADDRT, &route) != 0) error = "default route: " + errno_text();
  }
  ::close(sock);
  if (!error.empty()) return error;

  // The root file system is read-only: the resolver file is bound over it from /run.
  {
    std::ofstream f("/run/resolv.conf", std::ios::trunc);
    f << "nameserver " << net.host_ip << "\n";
  }
  if (::mount("/run/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    log_line("bind /etc/resolv.conf: " + errno_text());
  debug("network up: " + net.guest_ip + "/" + std::to_string(net.prefix_len) + " via " + net.host_ip);
  return {};
}

// Gives the guest a host name when the kernel left it none, and makes that
// name resolve inside the guest: /etc/hosts, like the resolver file, is bound
// over the read-only root from /run. Without it a lookup of the guest's own
// name would go to the DNS filter, and be refused there.
void name_the_guest() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::string host = name;
  if (!usable_host_name(host)) {
    if (::sethostname(kGuestHostName.data(), kGuestHostName.size()) == 0)
      host = kGuestHostName;
    else
      log_line("sethostname: " + errno_text());
  }
  {
    std::ofstream f("/run/hosts", std::ios::trunc);
    f << hosts_file_text(host);
  }
  if (::mount("/run/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    log_line("bind /etc/hosts: " + errno_text());
  else
    debug("host name " + host + " in /etc/hosts");
}

std::string read_to_end(int fd) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxSpecBytes) break;
  }
  return data;
}

// The image's agent user, if it names one; /etc/passwd is the image's and read
// with a bound, as everything the image brings.
std::optional<AgentUser> image_agent_user() {
  int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1 << 20)) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return find_agent_user(text);
}

uid_t g_owner_uid = 0;
gid_t g_owner_gid = 0;

int chown_entry(const char* path, const struct stat*, int, FTW*) {
  if (::lchown(path, g_owner_uid, g_owner_gid) != 0) log_line(std::string("chown ") + path + ": " + errno_text());
  return 0;
}

// Hands the workspace to the agent's user: links are changed themselves, never
// followed, and the walk stays on the workspace's own file system.
void give_workspace_to(const AgentUser& user) {
  g_owner_uid = user.uid;
  g_owner_gid = user.gid;
  if (::nftw("/workspace", chown_entry, 16, FTW_PHYS | FTW_MOUNT) != 0)
    log_line("walk /workspace: " + errno_text());
  debug("workspace given to uid " + std::to_string(user.uid));
}

// Forks the agent into its own process group, working in /workspace, with the
// channels as its standard output and error, as `user` when the image names one.
// Returns its pid (and group id).
pid_t start_agent(const InitSpec& spec, const std::optional<AgentUser>& user, int out_fd, int err_fd) {
  std::vector<std::string> env = agent_environment(spec, user);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> cmd = spec.cmd;
  for (auto& w : cmd) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
  }
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  if (user && (::setgroups(1, &user->gid) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
    std::string msg = "retort-init: cannot become the agent user: " + errno_text() + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(126);
  }
  if (::chdir("/workspace") != 0) {
    std::string msg = "retort-init: chdir /workspace: " + errno_text() + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(127);
  }
  // execvp looks the program up in the calling process's PATH: make that the agent's.
  environ = envp.data();
  ::execvp(argv[0], argv.data());
  std::string msg = "retort-init: cannot run " + cmd[0] + ": " + errno_text() + "\n";
  (void)!::write(2, msg.data(), msg.size());
  ::_exit(127);
}

// The control connection being served, where the agent's end is reported, and
// what the control lines have told the main thread.
std::mutex g_control_mu;
std::condition_variable g_control_cv;
int g_control_conn = -1;
pid_t g_agent_group = 0;     // the agent's process group once started; -1 when none will be
bool g_output_read = false;  // the host has read every byte of output
// The agent's group was sent SIGKILL (a kill, or a stop's grace ran out): its
// processes still found once the agent is reaped are dying, not left running.
std::atomic<bool> g_group_killed = false;

void set_control_conn(int fd) {
  std::lock_guard lock(g_control_mu);
  g_control_conn = fd;
}

void set_agent_group(pid_t pgid) {
  std::lock_guard lock(g_control_mu);
  g_agent_group = pgid;
  g_control_cv.notify_all();
}

// Writes `line` whole on the control connection; false when there is none.
bool send_report(const std::string& line) {
  std::lock_guard lock(g_control_mu);
  if (g_control_conn < 0) {
    debug("no control connection to report on");
    return false;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(g_control_conn, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  debug("reported " + line.substr(0, line.size() - 1));
  return true;
}

// Tells the host how the agent ended.
void report_exit(int wait_status) { (void)send_report(exit_report_line(wait_status)); }

// One pending connection on `listener`, waiting at most `ms`; -1 when none came.
int accept_within(int listener, long ms) {
  if (listener < 0) return -1;
  pollfd p{listener, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, static_cast<int>(ms))) < 0 && errno == EINTR) {
  }
  if (rc <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Signals the agent's group for `action`, once the agent has started (lines
// that come before wait for it); nothing when no agent will run.
void signal_agent(ControlAction action, std::uint64_t grace_seconds) {
  pid_t pgid;
  {
    std::unique_lock lock(g_control_mu);
    g_control_cv.wait(lock, [] { return g_agent_group != 0; });
    pgid = g_agent_group;
  }
  if (pgid < 0) return;
  if (immediate_signal(action) == SIGKILL) g_group_killed = true;
  signal_group(pgid, action);
  if (action == ControlAction::Stop) {
    std::thread([pgid, grace_seconds] {
      sleep_ms(static_cast<long>(std::min<std::uint64_t>(grace_seconds, 86400) * 1000));
      g_group_killed = true;
      ::kill(-pgid, SIGKILL);
    }).detach();
  }
}

// Serves control connections on port 5003 until the process ends, `first`
// (already accepted, or -1) before any other.
void serve_control(int listener, int first, std::uint64_t grace_seconds) {
  for (;;) {
    int conn = std::exchange(first, -1);
    if (conn < 0) conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    set_control_conn(conn);
    debug("control channel connected");
    std::string buffer;
    bool discarding = false;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(buf, static_cast<size_t>(n));
      for (const auto& line : take_lines(buffer, discarding)) {
        auto action = parse_control_line(line);
        if (!action) {
          debug("ignored control line");
          continue;
        }
        debug("control: " + line);
        if (*action == ControlAction::OutputRead) {
          std::lock_guard lock(g_control_mu);
          g_output_read = true;
          g_control_cv.notify_all();
          continue;
        }
        signal_agent(*action, grace_seconds);
      }
    }
    std::lock_guard lock(g_control_mu);
    if (g_control_conn == conn) g_control_conn = -1;
    g_control_cv.notify_all();
    ::close(conn);
  }
}

// The output channels to the host and what the init has written on each.
struct OutputChannels {
  int fd[2] = {-1, -1};  // stdout, stderr
  std::uint64_t sent[2] = {0, 0};

  // Writes all of `data` on channel `which`; false once the channel fails.
  bool send(int which, const char* data, size_t size) {
    if (fd[which] < 0) return false;
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd[which], data + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
      sent[which] += static_cast<std::uint64_t>(n);
    }
    return true;
  }
};

// Passes the agent's output on from its pipes to the channels until both pipes
// have ended, or, once `stop` is readable, until they hold nothing more: the
// agent's group has ended by then, and whatever escaped it may hold a pipe open
// for ever. The monitor drops what it still holds when the guest powers off, so
// nothing is written on a channel after this has returned.
void relay_output(OutputChannels& channels, const int pipes[2], int stop) {
  pollfd fds[3] = {{pipes[0], POLLIN, 0}, {pipes[1], POLLIN, 0}, {stop, POLLIN, 0}};
  bool failed[2] = {false, false};
  bool stopping = false;
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int rc = ::poll(fds, 3, stopping ? 0 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) break;  // stopping, and the pipes are empty
    if (fds[2].revents) {
      stopping = true;
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      // A channel that failed is still drained, so the agent never blocks on it.
      if (!failed[i] && !channels.send(i, buf, static_cast<size_t>(n))) {
        failed[i] = true;
        log_line(std::string("writing the agent's ") + (i == 0 ? "stdout" : "stderr") + " failed: " + errno_text());
      }
    }
  }
}

// Ends the output: tells the host how many bytes each channel carried, waits
// (at most kOutputReadWaitMs) until the host says it has read them, then closes
// the channels. Closed any earlier, the monitor would drop what the host had
// not yet read.
void finish_output(OutputChannels& channels) {
  bool reported = send_report(output_end_line(channels.sent[0], channels.sent[1]));
  if (reported) {
    std::unique_lock lock(g_control_mu);
    bool read = g_control_cv.wait_for(lock, std::chrono::milliseconds(kOutputReadWaitMs),
                                      [] { return g_output_read || g_control_conn < 0; });
    if (!g_output_read)
      log_line(read ? "the host closed the control channel before it had read the output"
                    : "the host did not read the output in time");
  }
  for (int& fd : channels.fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  debug("output channels closed");
}

// Reaps every child that has ended, until `done` holds or `ms` have passed
// (-1: no limit); false when the time ran out.
template <typename Done>
bool reap_until(Done& done, long ms) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) done.reaped(pid, status);
    if (done()) return true;
    if (ms >= 0 && std::chrono::steady_clock::now() >= give_up) return false;
    timespec tick{0, 100 * 1000000};
    ::sigtimedwait(&chld, nullptr, &tick);
  }
}

// Reaps children until the agent itself has ended; its wait status.
int wait_for_agent(pid_t agent) {
  struct {
    pid_t agent;
    std::optional<int> status;
    void reaped(pid_t pid, int st) {
      if (pid == agent) status = st;
    }
    bool operator()() const { return status.has_value(); }
  } agent_end{agent, std::nullopt};
  reap_until(agent_end, -1);
  return *agent_end.status;
}

// Ends what the agent left running in its process group `pgid`: SIGTERM, then
// SIGKILL once `grace_seconds` have passed. Returns how many processes were
// still running. Whatever left the group ends at power-off.
std::size_t end_leftovers(pid_t pgid, std::uint64_t grace_seconds) {
  struct GroupGone {
    pid_t pgid;
    void reaped(pid_t, int) {}
    bool operator()() const { return group_members(pgid).empty(); }
  } gone{pgid};
  // A process killed with the agent can still be on its way out when the
  // agent has been reaped and the output has ended: it was not left running.
  if (g_group_killed) {
    if (!reap_until(gone, kGroupKillWaitMs)) log_line("processes of the agent's group outlived SIGKILL");
    return 0;
  }
  const std::size_t left = group_members(pgid).size();
  if (left == 0) return 0;
  debug(std::to_string(left) + " processes of the agent's group still running; ending them");
  ::kill(-pgid, SIGTERM);
  // A paused run's processes act on the SIGTERM only once they run again.
  ::kill(-pgid, SIGCONT);
  const long grace_ms = static_cast<long>(std::min<std::uint64_t>(grace_seconds, 86400) * 1000);
  if (!reap_until(gone, grace_ms)) {
    ::kill(-pgid, SIGKILL);
    if (!reap_until(gone, kGroupKillWaitMs)) log_line("processes of the agent's group outlived SIGKILL");
  }
  return left;
}

// `git status` of the workspace once the agent has ended: at most this long
// and this much output; what it wrote until then still counts.
constexpr int kStatusTimeMs = 20000;
constexpr std::size_t kMaxStatusBytes = 4 << 20;

// The output of `git status --porcelain` in /workspace, run as the agent's
// user (the workspace is that user's, and root lends it nothing), in a
// session of its own that is killed whole at the end, with no system or
// global configuration and the repository's monitor and hooks turned off;
// nothing when there is no repository or git failed.
std::optional<std::string> workspace_status(const std::optional<AgentUser>& user) {
  struct stat st;
  if (::lstat("/workspace/.git", &st) != 0) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> env = {std::string("PATH=") + kDefaultPath, "LC_ALL=C", "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_CONFIG_GLOBAL=/dev/null", "GIT_DIR=/workspace/.git",
                                  "GIT_WORK_TREE=/workspace", "GIT_OPTIONAL_LOCKS=0", "GIT_NO_LAZY_FETCH=1",
                                  "HOME=" + (user ? user->home : std::string("/root"))};
  std::vector<std::string> args = {"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                   "-c", "protocol.allow=never", "status", "--porcelain", "--untracked-files=normal",
                                   "--ignore-submodules=dirty"};
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 2);
    }
    ::dup2(out[1], 1);
    if (user && (::setgroups(1, &user->gid) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(126);
    if (::chdir("/workspace") != 0) ::_exit(127);
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool cut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatusTimeMs);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || text.size() >= kMaxStatusBytes) {
      cut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(out[0], buf, std::min(sizeof buf, kMaxStatusBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Whatever git started goes with it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cut) log_line("git status in the workspace was cut short");
  // As for a host run: a status cut short still tells how much at least is left.
  if (!cut && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::nullopt;
  return text;
}

// Tells the host which files the agent left uncommitted, as the workspace's
// git sees them.
void report_uncommitted(const std::optional<AgentUser>& user) {
  if (auto status = workspace_status(user)) (void)send_report(uncommitted_report_line(*status));
}

[[noreturn]] void power_off(bool pid1) {
  if (pid1) {
    ::kill(-1, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }
  ::sync();
  if (::umount2("/workspace", 0) != 0 && ::umount2("/workspace", MNT_DETACH) != 0)
    debug("unmount /workspace: " + errno_text());
  ::sync();
  debug("powering off");
  // Firecracker ends when its guest reboots (reboot=k on the command line).
  if (pid1) ::reboot(RB_AUTOBOOT);
  ::_exit(0);
}

int run() {
  const bool pid1 = ::getpid() == 1;
  // The kernel passes the flag in the environment: read before the mounts, so
  // that they are shown too, and again once /proc/cmdline can be read.
  g_debug = debug_requested();
  if (pid1) mount_basics();
  else ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  g_debug = g_debug || debug_requested();
  debug("starting");

  // SIGCHLD is taken with sigtimedwait; blocked before any child exists.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);

  Transport transport;
  std::string error;
  if (::mount("/dev/vdb", "/workspace", "ext4", 0, nullptr) != 0)
    error = "mount /dev/vdb on /workspace: " + errno_text();
  else
    debug("workspace mounted");

  int control = transport.listen_guest(kControlPort);
  if (control < 0 && error.empty()) error = "listen on control port: " + errno_text();

  int spec_fd = transport.connect_host(kSpecPort);
  std::string spec_text;
  if (spec_fd < 0) {
    log_line("cannot connect to the host for the run spec: " + errno_text());
    power_off(pid1);
  }
  spec_text = read_to_end(spec_fd);
  ::close(spec_fd);
  debug("run spec read (" + std::to_string(spec_text.size()) + " bytes)");
  int first_control = accept_within(control, kControlAcceptMs);
  if (first_control >= 0) set_control_conn(first_control);

  SpecResult parsed = parse_init_spec(spec_text);
  if (!parsed.spec && error.empty()) error = "invalid run spec: " + parsed.error;
  const std::uint64_t grace = parsed.spec ? parsed.spec->stop_grace_seconds : 0;
  // Served from now on: the host's acknowledgement of the output may come even
  // when no agent runs.
  if (control >= 0) std::thread(serve_control, control, first_control, grace).detach();
  if (error.empty()) name_the_guest();
  if (error.empty() && parsed.spec->network) error = configure_network(*parsed.spec->network);

  OutputChannels channels;
  channels.fd[0] = transport.connect_host(kStdoutPort);
  channels.fd[1] = transport.connect_host(kStderrPort);
  debug("output channels connected");
  if (channels.fd[0] < 0 || channels.fd[1] < 0) error = "cannot connect the output channels: " + errno_text();

  // The agent writes into pipes; the init passes their bytes on and counts them.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, stop_pipe[2] = {-1, -1};
  if (error.empty() && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
                        ::pipe2(stop_pipe, O_CLOEXEC) != 0))
    error = "pipe: " + errno_text();
  pid_t agent = -1;
  std::optional<AgentUser> user;
  if (error.empty()) {
    user = image_agent_user();
    if (user) give_workspace_to(*user);
    agent = start_agent(*parsed.spec, user, out_pipe[1], err_pipe[1]);
    if (agent < 0) error = "fork: " + errno_text();
  }
  if (!error.empty()) {
    set_agent_group(-1);
    log_line(error);
    std::string text = "retort-init: " + error + "\n";
    (void)channels.send(1, text.data(), text.size());
    finish_output(channels);
    power_off(pid1);
  }
  debug("agent started as " + std::to_string(agent));
  set_agent_group(agent);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const int pipes[2] = {out_pipe[0], err_pipe[0]};
  std::mutex relay_mu;
  std::condition_variable relay_cv;
  bool relay_done = false;
  std::thread relay([&] {
    relay_output(channels, pipes, stop_pipe[0]);
    std::lock_guard lock(relay_mu);
    relay_done = true;
    relay_cv.notify_all();
  });

  // The agent's exit ends the run: what it left running may hold its pipes
  // open for ever, so its output gets a short while to come, and then those
  // processes are ended.
  int status = wait_for_agent(agent);
  debug("agent ended");
  {
    std::unique_lock lock(relay_mu);
    relay_cv.wait_for(lock, std::chrono::milliseconds(kOutputDrainMs), [&] { return relay_done; });
  }
  const std::size_t left = end_leftovers(agent, grace);
  (void)!::write(stop_pipe[1], "s", 1);
  relay.join();

  report_uncommitted(user);
  // Before the output's end, so the host has the reports once it has the output.
  report_exit(status);
  if (left > 0) (void)send_report(left_running_line(left));
  finish_output(channels);
  power_off(pid1);
}

}  // namespace
}  // namespace retort::guest

int main() { return retort::guest::run(); }
