// The JSON reader and writer on arbitrary bytes: no crash, and what the writer produces from a
// parsed document reads back to the same document. Numbers beyond the range of a double read
// as infinities (typed readers refuse them) and have no JSON text, so such documents are only
// read. A picker finds what member() finds in the whole document, and fails where it fails,
// with the same message.
#include <array>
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

// Paths of one, two and three names, sharing a first name, as webhook readers ask.
constexpr std::array<std::array<std::string_view, 3>, 4> kPaths = {{
    {"a", "", ""},
    {"b", "c", ""},
    {"b", "d", "e"},
    {"B2", "", ""},
}};

void checkPicker(std::string_view bytes) {
  static const varno::json::Picker picker{{"a"}, {"b", "c"}, {"b", "d", "e"}, {"B2"}};
  // The fields are kept from input to input, as the relay keeps its own: what an earlier
  // document left must not show through.
  static std::array<varno::json::Value, kPaths.size()> picked;
  auto got = picker.parse(bytes, picked);
  auto doc = varno::json::parseDocument(bytes);
  if (bool(got) != bool(doc)) std::abort();
  if (!doc) {
    if (got.error().message() != doc.error().message()) std::abort();
    return;
  }
  if (*got != (doc->is_object() ? varno::json::Value::object() : *doc)) std::abort();
  for (size_t i = 0; i < kPaths.size(); ++i) {
    const varno::json::Value* at = &*doc;
    for (auto name : kPaths[i]) {
      if (!name.empty()) at = at ? varno::json::member(*at, name) : nullptr;
    }
    // NaN is not equal to itself: compare the texts.
    varno::json::Value want = at ? *at : varno::json::Value();
    if (want != picked[i] && want.dump() != picked[i].dump()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)varno::json::parseFirstValue(bytes);
  checkPicker(bytes);
  auto doc = varno::json::parseDocument(bytes);
  if (!doc || !allFinite(*doc)) return 0;
  auto again = varno::json::parseDocument(varno::json::encode(*doc, 2));
  if (!again || *again != *doc) std::abort();
  return 0;
}
