// The tea configuration lookup on arbitrary YAML: no crash, no exception escapes. The first
// line of the input names the host to look up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credentials/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view host = nl == std::string_view::npos ? text : text.substr(0, nl);
  std::string_view yaml = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  (void)varno::credentials::tokenFromTeaYAML(yaml, host);
  return 0;
}
