/*
 * Starts throwaway local test servers as child processes and finds out which port each one listens
 * on. `ServerProcess` owns a child and kills and reaps it with SIGKILL when it is stopped,
 * reassigned or destroyed. `start_port_printing_server` is the usual way in: it marks the command
 * as a server, reads the port the child prints first, and hands back both. `FixtureHttpServer`
 * builds on it by keeping a routes table and a request log in its own temp directory, passing both
 * paths to a Python script, and reading the log back as JSON.
 */
#include "fixture_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace retort::testing {

// The current child is stopped before the new one is taken over. Exchanging `o.running_` to false
// keeps the source's destructor from killing the child it no longer owns.
ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
  if (this != &o) {
    stop();
    child_ = std::move(o.child_);
    running_ = std::exchange(o.running_, false);
  }
  return *this;
}

void ServerProcess::stop() {
  if (!running_) return;
  // The flag is cleared first, so a second call, or the destructor after an explicit stop, returns
  // early.
  running_ = false;
  (void)child_.kill(SIGKILL);
  (void)child_.wait_blocking();
}

namespace {
// A port of 0 asks the kernel to choose one, which `free_port` relies on.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}
}  // namespace

void wait_for_port(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket is made for each attempt rather than calling connect again on a socket whose
    // connect failed.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

// The socket is closed on return, so the port is only known to have been free at that moment.
int free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string python_program() {
  // When no executable is at the system path, the bare name is used instead.
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

Command& as_server(Command& cmd) {
  // The hook's result is 0 on success and otherwise the errno from prctl.
  cmd.pre_exec = [] { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 ? 0 : errno; };
  return cmd;
}

std::pair<ServerProcess, int> start_port_printing_server(Command cmd) {
  as_server(cmd);
  cmd.out = Stdio::Pipe;
  cmd.in = Stdio::Null;
  auto child = spawn_process(cmd);
  if (!child) throw std::runtime_error("start " + cmd.program + ": " + child.error().chain_text());
  std::string line;
  char c;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  // The child is wrapped before the empty-line check, so the throw below still kills and reaps it.
  ServerProcess process(std::move(*child));
  if (line.empty()) throw std::runtime_error(cmd.program + " printed no port");
  return {std::move(process), std::stoi(line)};
}

FixtureHttpServer::FixtureHttpServer(const nlohmann::json& routes) {
  set_routes(routes);
  // Both the routes file and an empty log exist before the server starts, and their paths are its
  // arguments.
  write_file(dir_ / "requests.log", "");
  auto [process, port] = start_port_printing_server(
      Command(python_program(), {(support_dir() / "fixture_http_server.py").string(), (dir_ / "routes.json").string(),
                          (dir_ / "requests.log").string()}));
  process_ = std::move(process);
  port_ = port;
}

void FixtureHttpServer::set_routes(const nlohmann::json& routes) {
  // Written whole and renamed, so the server never reads half a table.
  write_file(dir_ / "routes.json.new", routes.dump());
  std::filesystem::rename(dir_ / "routes.json.new", dir_ / "routes.json");
}

std::string FixtureHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> FixtureHttpServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(dir_ / "requests.log");
  std::string line;
  // Blank lines, such as one left by a trailing newline, are skipped. Any other line must be valid
  // JSON, because parse throws on bad input.
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace retort::testing
