#include "vm/smoke_test.hpp"

namespace retort {

awaitable<Result<void>> run_smoke_test(std::vector<std::string>) {
  co_return fail("the sandbox smoke test is not available yet");
}

}  // namespace retort
