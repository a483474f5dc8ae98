// One runtime for a whole test binary, never destroyed: a blocking thread of
// `spawn_blocking` may still drop its last handle on a channel just after the
// awaiting task has resumed, and that must not outlive the runtime's services.
#pragma once

#include "base/runtime.hpp"

namespace retort::testing {

inline Runtime& test_runtime() {
  static Runtime* rt = new Runtime(4);
  return *rt;
}

}  // namespace retort::testing
