#include "ended_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process_tree.hpp"

namespace retort::testing {

EndedProcess ended_process() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EndedProcess ended;
  ended.pid = child;
  auto ticks = process_start_ticks(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(ticks.has_value());
  ended.start_ticks = ticks.value_or(0);
  return ended;
}

}  // namespace retort::testing
