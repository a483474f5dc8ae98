// Tests wait for a condition, never for a fixed time: on a busy machine any
// fixed time is sometimes too short.
#pragma once

#include <chrono>
#include <thread>

namespace retort::testing {

// Polls `condition` until it holds (true) or `limit` has passed (false).
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace retort::testing
