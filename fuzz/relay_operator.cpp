// The operator's requests to the relay on arbitrary input: the first line is the query of
// GET /deliveries, the rest the body of POST /redeliver. No crash; a filter names a known
// status; a redelivery is either ids or a target with a time, never both, and within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/operator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view query = nl == std::string_view::npos ? text : text.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  if (auto f = varno::relay::parseDeliveryQuery(query); f && f->status) {
    if (varno::relay::parseStatus(varno::relay::statusName(*f->status)) != f->status) std::abort();
  }
  if (auto r = varno::relay::parseRedelivery(body)) {
    if (r->ids.empty() == r->target.empty()) std::abort();
    if (!r->target.empty() && !r->since) std::abort();
    if (r->ids.size() > varno::relay::kMaxRedeliverIds) std::abort();
  }
  return 0;
}
