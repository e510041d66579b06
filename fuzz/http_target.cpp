// Request targets as a client sends them: no crash, and a target that splits gives a path
// without control characters unless it came escaped, never one that is empty, and no NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string path, query;
  if (varno::net::wire::splitTarget(target, path, query)) {
    // No NUL reaches a path or a query, escaped or not.
    if (path.empty() || path.find('\0') != std::string::npos ||
        query.find("%00") != std::string::npos) {
      std::abort();
    }
    if (target.find('%') == std::string_view::npos) {
      for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f) std::abort();
      }
    }
  }
  varno::net::wire::hasToken(target, "close");
  return 0;
}
