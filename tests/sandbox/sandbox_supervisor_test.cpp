#include "sandbox/sandbox_supervisor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sandbox/dns.hpp"
#include "sandbox/egress_proxy.hpp"
#include "stream_redirect.hpp"
#include "test_paths.hpp"

namespace retort {
namespace {

using testing::StreamRedirect;
using testing::TempDir;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stop at the end of a run ends the egress listeners without a word; a
// task that fails on its own still says so.
TEST(TaskHandle, StopIsQuietAndAFailureIsNot) {
  TempDir dir;
  Runtime rt(2);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  auto make_dns = [&]() -> awaitable<void> {
    auto socket = std::make_shared<asio::ip::udp::socket>(rt.executor(), asio::ip::udp::endpoint(loopback, 0));
    auto config = std::make_shared<const DnsConfig>(DnsConfig{asio::ip::udp::endpoint(loopback, 9), std::chrono::seconds(1)});
    return run_dns_listener(socket, build_allowlist({}, {}), config, make_egress_queue(rt.executor()), loopback);
  };
  auto make_proxy = [&]() -> awaitable<void> {
    asio::ip::tcp::acceptor listener(rt.executor(), {loopback, 0});
    return run_proxy_listener(std::move(listener), build_allowlist({}, {}), make_egress_queue(rt.executor()), loopback);
  };
  auto failing = []() -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("broken");
  };
  struct Case {
    std::string name;
    std::function<awaitable<void>()> task;
    std::string said;
  };
  const Case cases[] = {
      {"DNS filter", make_dns, ""},
      {"egress proxy", make_proxy, ""},
      {"broken task", failing, "[retort-core] broken task failed\n"},
  };
  for (const auto& c : cases) {
    const auto log = dir / (c.name + ".err");
    {
      StreamRedirect err(2, log);
      rt.block_on([&]() -> awaitable<void> {
        auto handle = TaskHandle::spawn(rt.executor(), c.task(), c.name);
        // The listeners are stopped while they serve, if they have begun by then: a stop at any time is quiet.
        co_await sleep_for(std::chrono::milliseconds(50));
        // A failing task is stopped only once it has failed.
        for (int i = 0; i < 3000 && read_text(log) != c.said; ++i) co_await sleep_for(std::chrono::milliseconds(10));
        co_await handle.abort();
      }());
    }
    EXPECT_EQ(read_text(log), c.said) << c.name;
  }
}

}  // namespace
}  // namespace retort
