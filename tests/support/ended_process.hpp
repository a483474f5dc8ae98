// The identity of a process that has ended, as a killed program leaves its
// own in the names of what it made.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace retort::testing {

struct EndedProcess {
  pid_t pid = -1;
  std::uint64_t start_ticks = 0;  // as `process_start_ticks` read it while it lived
};

// Starts a child, reads its start time, kills and reaps it.
EndedProcess ended_process();

}  // namespace retort::testing
