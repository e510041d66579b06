#pragma once
// Sending one plain-text message to a Matrix room and reading a room's recent messages through
// the client-server API (version 3 endpoints), for the matrix-send and matrix-read commands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace varno::matrix {

// Both operations use a client with this overall time-out.
inline constexpr std::chrono::seconds kMessagesTimeout{15};

// PUTs an "m.text" message with `body` to the room (an ID or an alias, escaped as one path
// segment) and returns the new event's ID. The transaction ID is `now` in nanoseconds since the
// Unix epoch, so sends in sequence never share one. Another status than below 300 fails with
// "Matrix returned HTTP %d: %s"; an answer without a readable event_id with
// "parsing response: %w". Trailing "/"s of the homeserver URL are dropped.
Result<std::string> matrixSendMessage(const net::HttpClient& http, std::string_view homeserver,
                                      std::string_view token, std::string_view room,
                                      std::string_view body,
                                      std::chrono::system_clock::time_point now);

// One room message as matrix-read prints it.
struct RoomMessage {
  std::string sender;
  std::string body;            // empty for a redacted message
  int64_t originServerTs = 0;  // milliseconds since the Unix epoch
};

// GETs the room's last `limit` events (newest first on the wire, no further pages) and returns
// the "m.room.message" events among them, oldest first. Events of other types and messages
// whose content is not an object (or whose body is not a string) are left out. Failures as for
// matrixSendMessage.
Result<std::vector<RoomMessage>> matrixGetMessages(const net::HttpClient& http,
                                                   std::string_view homeserver,
                                                   std::string_view token, std::string_view room,
                                                   int limit);

// Text written by other people as it may be shown (see cli::Context::outsideText).
using OutsideText = std::function<std::string(std::string_view)>;

// "[15:04:05] @alice:example.org: hello\n": the time in the local time zone (TZ), then sender
// and body through `outside`.
std::string formatRoomMessage(const RoomMessage& m, const OutsideText& outside);

}  // namespace varno::matrix
