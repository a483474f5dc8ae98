#include "process_threads.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

#include "test_paths.hpp"

namespace retort::testing {

int thread_count(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold anything, ")" too.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream fields(stat.substr(at + 2));
  std::string field;
  // From the state (field 3) to the number of threads (field 20).
  for (int i = 3; i <= 20 && fields >> field; ++i) {
  }
  return fields ? std::atoi(field.c_str()) : -1;
}

}  // namespace retort::testing
