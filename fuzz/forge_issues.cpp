// The readers of Forgejo's issue, comment and pull-request answers on arbitrary bytes: no
// crash, no exception escapes, and the dates that decode can be formatted. The first byte picks
// the reader; the rest is the answer's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forgejo/issues.hpp"
#include "forgejo/pulls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varno::forgejo;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto issue = decodeIssue(body)) (void)formatDate(issue->createdAt);
      break;
    case 1:
      if (auto comments = decodeComments(body)) {
        for (const auto& c : *comments) {
          (void)formatDateTime(c.createdAt);
          (void)formatDateTime(c.updatedAt);
          (void)issueNumberOf(c);
        }
      }
      break;
    case 2:
      (void)decodePullRequest(body);
      break;
    default:
      (void)decodePullRequests(body);
      break;
  }
  return 0;
}
