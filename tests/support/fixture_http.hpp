// Test servers on 127.0.0.1 run as child processes: a table-driven HTTP server
// (fixture_http_server.py) and the helpers to start and stop such servers.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "test_paths.hpp"

namespace retort::testing {

// Makes `cmd` a test server: it is killed when the test process dies, even by a
// signal or a time-out, so no server outlives its test.
Command& as_server(Command& cmd);

// A started child process that is killed and reaped when the object goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  explicit ServerProcess(Child child) : child_(std::move(child)), running_(true) {}
  ServerProcess(ServerProcess&& o) noexcept : child_(std::move(o.child_)), running_(std::exchange(o.running_, false)) {}
  ServerProcess& operator=(ServerProcess&& o) noexcept;
  ~ServerProcess() { stop(); }
  void stop();
  Child& child() { return child_; }

 private:
  Child child_;
  bool running_ = false;
};

// Waits until something accepts TCP connections on 127.0.0.1:`port`; throws
// after `timeout_ms`.
void wait_for_port(int port, int timeout_ms = 10000);

// A free TCP port on 127.0.0.1 (bound, read and released).
int free_port();

// The Python interpreter for the test servers: the system's own when present
// (a version-manager shim on PATH can take a second to start).
std::string python_program();

// Starts `cmd`, a server that prints the port it listens on as its first line of
// standard output, and returns it with that port.
std::pair<ServerProcess, int> start_port_printing_server(Command cmd);

// Answers requests from a table of routes (see fixture_http_server.py); the
// table can be replaced while the server runs. Requests are logged.
class FixtureHttpServer {
 public:
  explicit FixtureHttpServer(const nlohmann::json& routes = nlohmann::json::object());
  void set_routes(const nlohmann::json& routes);
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Every request so far: {"path", "headers"} with lower-case header names.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  int port_ = 0;
  ServerProcess process_;
};

}  // namespace retort::testing
