// Repository inference from a git remote's text: no crash, and a result is always owner/name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "forgejo/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto repo = varno::forgejo::repoFromRemoteURL(text);
  if (repo && std::count(repo->begin(), repo->end(), '/') != 1) std::abort();
  return 0;
}
