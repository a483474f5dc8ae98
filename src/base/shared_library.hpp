// Libraries opened at run time, for those that only a rare command needs: linking
// them would make every start of the program load and relocate them and all they
// depend on.
#pragma once

#include <utility>

#include "base/error.hpp"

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

// Defines `struct Api` with one function pointer member per name in LIST (an
// X-macro list) and `static Result<Api> load()`, which opens `soname` and fills
// them all, or says which function the library lacks.
#define RETORT_LIBRARY_FIELD(name) decltype(&::name) name;
#define RETORT_LIBRARY_LOAD(name) \
  if (!::retort::load_function(library, #name, api.name)) return ::retort::fail("no function " #name " in the library");
#define RETORT_LIBRARY_TABLE(Api, soname, LIST)                            \
  struct Api {                                                             \
    LIST(RETORT_LIBRARY_FIELD)                                             \
    static ::retort::Result<Api> load() {                                  \
      auto opened = ::retort::open_shared_library(soname);                 \
      if (!opened) return ::retort::fail(std::move(opened).error());       \
      void* library = *opened;                                             \
      Api api{};                                                           \
      LIST(RETORT_LIBRARY_LOAD)                                            \
      return api;                                                          \
    }                                                                      \
  };

}  // namespace retort
