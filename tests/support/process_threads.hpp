// What /proc tells of a process's threads.
#pragma once

#include <sys/types.h>

namespace retort::testing {

// The threads of process `pid` (/proc/<pid>/stat), -1 when it cannot be read.
int thread_count(pid_t pid);

}  // namespace retort::testing
