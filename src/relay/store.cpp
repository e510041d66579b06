/*
 * Converts the store's times to whole Unix milliseconds and back, and delivery statuses to
 * lower-case names and back.
 */
#include "relay/store.hpp"

namespace varno::relay {

int64_t toMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

std::string_view statusName(DeliveryStatus s) {
  switch (s) {
    case DeliveryStatus::kWaiting:
      return "waiting";
    case DeliveryStatus::kFailed:
      return "failed";
    case DeliveryStatus::kDelivered:
      return "delivered";
  }
  return "waiting";
}

std::optional<DeliveryStatus> parseStatus(std::string_view name) {
  // Searches through statusName(), so both directions share one spelling; the match is exact, and
  // "Failed" or an empty name gives nullopt.
  for (auto s : {DeliveryStatus::kWaiting, DeliveryStatus::kFailed, DeliveryStatus::kDelivered}) {
    if (name == statusName(s)) return s;
  }
  return std::nullopt;
}

}  // namespace varno::relay
