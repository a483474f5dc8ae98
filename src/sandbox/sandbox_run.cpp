#include "sandbox/sandbox_run.hpp"

namespace retort {

awaitable<Result<void>> run_sandboxed_agent(const std::filesystem::path&, const std::filesystem::path&,
                                            std::optional<std::filesystem::path>, const RunSpec&, const std::string&,
                                            Encoder&, const std::filesystem::path&, const PrivNetHandle&,
                                            const std::string&, const HarvestTarget*, bool) {
  co_return fail("sandbox backend is not available yet");
}

}  // namespace retort
