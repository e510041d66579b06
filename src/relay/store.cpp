#include "relay/store.hpp"

namespace varno::relay {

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
  for (auto s : {DeliveryStatus::kWaiting, DeliveryStatus::kFailed, DeliveryStatus::kDelivered}) {
    if (name == statusName(s)) return s;
  }
  return std::nullopt;
}

}  // namespace varno::relay
