/*
 * mkdtemp rewrites the six X's of the template in place, so tmpl then holds the new directory's
 * path.
 */
#include "base/temp_dir.hpp"

#include <stdlib.h>

#include "base/dirs.hpp"

namespace retort {

Result<std::filesystem::path> make_temp_dir(const std::string& prefix) {
  std::string tmpl = (temp_dir() / (prefix + "XXXXXX")).native();
  if (!::mkdtemp(tmpl.data())) return fail(last_os_error());
  return std::filesystem::path(tmpl);
}

}  // namespace retort
