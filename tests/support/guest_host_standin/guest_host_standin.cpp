// The host's side of the guest channels, played inside a real guest for the
// test that boots the guest init on a real kernel under QEMU. The guest has no
// way to the host's vsock, so this program runs in the guest beside the init
// and is reached through the vsock loopback transport: it takes the init's
// connections to ports 5000-5002 as the host does, connects to the init's
// control port 5003, and prints what it got on its standard output (the
// console) as one line:
//   host-standin: stdout=<bytes> last=<last stdout line> stderr=<stderr, escaped> report=<control lines>
// It reads the output up to the byte counts the init reports on the control
// channel and then acknowledges them, as the host does.
//
// Usage: guest-host-standin SPEC_FILE MODE (it returns once it has read the
// spec and listens, and goes on in the background), where MODE is
//   slow  the output is read only after 2 s, long after the agent has ended
//   stop  {"op":"stop"} is sent once the agent's output holds "ready"
#include <linux/vm_sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr unsigned kLocalCid = 1;

[[noreturn]] void die(const std::string& what) {
  std::printf("host-standin: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stdout);
  for (;;) ::pause();
}

int listen_port(std::uint32_t port) {
  int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("vsock socket");
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = VMADDR_CID_ANY;
  addr.svm_port = port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
    die("listen on port " + std::to_string(port));
  return fd;
}

int connect_port(std::uint32_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_vm addr{};
    addr.svm_family = AF_VSOCK;
    addr.svm_cid = kLocalCid;
    addr.svm_port = port;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    ::usleep(50 * 1000);
  }
  die("connect to the control port");
}

void write_all(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream spec_file(argv[1]);
  std::stringstream spec;
  spec << spec_file.rdbuf();
  const std::string mode = argv[2];

  int spec_listener = listen_port(5000), out_listener = listen_port(5001), err_listener = listen_port(5002);
  // Ready: the rest goes on in the background, so the guest's boot can go on.
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) return 0;
  int spec_conn = ::accept4(spec_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (spec_conn < 0) die("accept the spec channel");
  // As the host does: control first, then the spec, then the output channels.
  int control = connect_port(5003);
  write_all(spec_conn, spec.str());
  ::shutdown(spec_conn, SHUT_WR);
  int out = ::accept4(out_listener, nullptr, nullptr, SOCK_CLOEXEC);
  int err = ::accept4(err_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (out < 0 || err < 0) die("accept the output channels");

  if (mode == "slow") ::sleep(2);
  // As Firecracker, which never passes a half-close on: the output ends where
  // the init's count on the control channel says, never at an end of stream.
  std::string out_text, err_text, report;
  std::size_t got[2] = {0, 0};
  long long expected[2] = {-1, -1};
  bool stop_sent = mode != "stop";
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {control, POLLIN, 0}};
  while (expected[0] < 0 || got[0] < static_cast<std::size_t>(expected[0]) ||
         got[1] < static_cast<std::size_t>(expected[1])) {
    if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0) break;
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) die("poll");
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i < 2) got[i] += static_cast<size_t>(n);
      if (i == 0) {
        out_text.append(buf, static_cast<size_t>(n));
        if (out_text.size() > 8192) out_text.erase(0, out_text.size() - 4096);
      } else if (i == 1 && err_text.size() < 4096) {
        err_text.append(buf, static_cast<size_t>(n));
      } else if (i == 2 && report.size() < 4096) {
        report.append(buf, static_cast<size_t>(n));
        auto at = report.find("{\"stderr_bytes\":");
        if (at != std::string::npos && report.find('\n', at) != std::string::npos)
          std::sscanf(report.c_str() + at, "{\"stderr_bytes\":%lld,\"stdout_bytes\":%lld}", &expected[1],
                      &expected[0]);
      }
    }
    if (!stop_sent && out_text.find("ready") != std::string::npos) {
      write_all(control, "{\"op\":\"stop\"}\n");
      stop_sent = true;
    }
  }
  std::string last = out_text;
  if (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  std::printf("host-standin: stdout=%zu last=%s stderr=%s report=%s\n", got[0], last.c_str(),
              escaped(err_text).c_str(), escaped(report).c_str());
  std::fflush(stdout);
  // The init closes its channels and powers off once it hears this.
  write_all(control, "{\"op\":\"output-read\"}\n");
  for (;;) ::pause();
}
