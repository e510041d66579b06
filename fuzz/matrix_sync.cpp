// The Matrix /sync answer decoder on arbitrary bytes: no crash, and every failure carries the
// loop's own context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "matrix/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto sync = varno::matrix::parseSyncResponse(body);
  if (!sync && !sync.error().message().starts_with("parsing sync response: ")) std::abort();
  return 0;
}
