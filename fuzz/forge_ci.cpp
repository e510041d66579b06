// The readers of Forgejo's Actions answers (runs, tasks, workflow files) on arbitrary bytes: no
// crash, no exception escapes, and whatever decodes can be shown. The first byte picks the
// reader; the rest is the answer's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forgejo/ci_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto runs = varno::forgejo::decodeRuns(body)) {
        for (const auto& r : *runs) (void)varno::forgejo::duration(r);
      }
      break;
    case 1:
      (void)varno::forgejo::decodeTasks(body);
      break;
    default:
      (void)varno::forgejo::decodeWorkflowFiles(body);
      break;
  }
  return 0;
}
