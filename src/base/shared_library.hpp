#pragma once
// A shared library opened at run time rather than linked: libraries with long dependency chains
// (libcurl, libpq, libjq) would otherwise be loaded, relocated and initialised by every one-shot
// command's start-up, and most commands never use them.
#include <string>

#include "base/error.hpp"

namespace varno::sys {

class SharedLibrary {
 public:
  // Opens `soname` (RTLD_NOW | RTLD_LOCAL); "loading <what>: <why>" when it is missing. The
  // library stays loaded for the life of the process, as the function tables point into it.
  static Result<SharedLibrary> open(const char* soname, std::string_view what);

  // Resolves `name` into `fn`; the first failure is kept for check().
  template <typename F>
  void resolve(const char* name, F& fn) {
    fn = reinterpret_cast<F>(symbol(name));
  }
  // "loading <what>: <the first missing function>" when any resolve() failed.
  Status check() const;

 private:
  SharedLibrary(void* lib, std::string what) : lib_(lib), what_(std::move(what)) {}
  void* symbol(const char* name);

  void* lib_ = nullptr;
  std::string what_;
  std::string missing_;
};

}  // namespace varno::sys
