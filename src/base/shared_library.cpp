/*
 * Loads a library and looks up functions in it; a failed lookup yields null and is reported only
 * by check(), so call that before using the pointers.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace varno::sys {

namespace {

// dlerror() clears the text it returns, so call this once per failure.
std::string dlText() {
  const char* why = ::dlerror();
  return why ? why : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname, std::string_view what) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(errorf("loading {}: {}", what, dlText()));
  return SharedLibrary(lib, std::string(what));
}

// Any older error is dropped first, so missing_ gets this lookup's own text.
void* SharedLibrary::symbol(const char* name) {
  ::dlerror();
  void* sym = ::dlsym(lib_, name);
  if (!sym && missing_.empty()) missing_ = dlText();
  return sym;
}

Status SharedLibrary::check() const {
  if (missing_.empty()) return ok();
  return fail(errorf("loading {}: {}", what_, missing_));
}

}  // namespace varno::sys
