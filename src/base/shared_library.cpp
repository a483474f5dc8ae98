#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace retort {

Result<void*> open_shared_library(const char* soname) {
  // Never closed: function pointers into it live as long as the process.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return fail(fmt::format("could not load {}: {}", soname, why ? why : "unknown error"));
  }
  return library;
}

void* find_symbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace retort
