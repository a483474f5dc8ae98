// Libraries opened at run time, for those that only a rare command needs: linking
// them would make every start of the program load and relocate them and all they
// depend on.
#pragma once

#include "error.hpp"

namespace retort {

// Opens the library named `soname` for the life of the process.
Result<void*> open_shared_library(const char* soname);

// The address of `name` in `library`, or null when it has no such symbol.
void* find_symbol(void* library, const char* name);

// Fills `fn` with the function `name` of `library`; false when it has none.
template <typename F>
bool load_function(void* library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(find_symbol(library, name));
  return fn != nullptr;
}

}  // namespace retort
