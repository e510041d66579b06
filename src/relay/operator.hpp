#pragma once
// What the operator's requests to the relay carry, read and written: the query of
// `GET /deliveries`, the body of `POST /redeliver`, and the list of deliveries the relay answers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "relay/store.hpp"

namespace varno::relay {

// The most ids one redelivery names.
inline constexpr size_t kMaxRedeliverIds = 1000;

// "target=URL&status=waiting|failed|delivered&since=RFC 3339", any of them, escaped as query
// components ("+" a space, "%XX" a byte); the first of a name counts, unknown names are ignored.
// Errors carry the 400 answer's text.
Result<DeliveryFilter> parseDeliveryQuery(std::string_view query);

// {"ids":[…]} or {"target":URL,"since":RFC 3339}, exactly one of the two forms; at most
// kMaxRedeliverIds ids, each a string (whether it is a delivery id is the caller's check).
// Errors carry the 400 answer's text.
Result<Redelivery> parseRedelivery(std::string_view body);

// The JSON list of deliveries: id, event, repo, issue, target, status, attempts, last_status,
// last_error, next_attempt_at (null unless waiting), created_at; times in RFC 3339, UTC.
std::string encodeDeliveries(const std::vector<DeliveryRecord>& list);

}  // namespace varno::relay
