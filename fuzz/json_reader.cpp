// The JSON reader and writer on arbitrary bytes: no crash, and what the writer produces from a
// parsed document reads back to the same document. Numbers beyond the range of a double read
// as infinities (typed readers refuse them) and have no JSON text, so such documents are only
// read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

namespace {

bool allFinite(const varno::json::Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& child : v) {
      if (!allFinite(child)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)varno::json::parseFirstValue(bytes);
  auto doc = varno::json::parseDocument(bytes);
  if (!doc || !allFinite(*doc)) return 0;
  auto again = varno::json::parseDocument(varno::json::encode(*doc, 2));
  if (!again || *again != *doc) std::abort();
  return 0;
}
