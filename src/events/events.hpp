#pragma once
// The wire records that cross process boundaries.
//
//   WakeupEvent        one event POSTed to a `/wakeup` endpoint (relay deliveries, queue
//                      entries, the dispatcher's `/queue` answer); toJSON/encode/fromJSON,
//                      decodeWakeupEvent.
//   AgentRegistration  the body of every relay call (register with POST, deregister with
//                      DELETE); toJSON/encode/fromJSON, decodeAgentRegistration.
//   kEvent*            the event type names carried in "event".
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace varno::events {

// Delivered by the relay from Forgejo webhooks.
inline constexpr std::string_view kEventIssueComment = "issue_comment";
inline constexpr std::string_view kEventPullRequestClosed = "pull_request_closed";
inline constexpr std::string_view kEventActionRun = "action_run";
// Matrix room messages (the sync loops, or an outside bot).
inline constexpr std::string_view kEventMatrixMessage = "matrix_message";
// Composed by the dispatcher for slots.
inline constexpr std::string_view kEventDispatch = "dispatch";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventBroadcast = "broadcast";

struct WakeupEvent {
  std::string event;
  std::string repo;
  int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  // The forge's id of the comment ("comment_id"): the dispatcher acts on a comment once however
  // it arrives (delivered, delivered again, or found by its pass over the forge). 0: none.
  int64_t commentID = 0;
  std::string branch;
  std::string status;
  std::string matrixRoomID;
  bool matrixSource = false;

  // "event" and "repo" always; the other keys only when not at their zero value.
  json::Ordered toJSON() const;
  // Compact JSON text.
  std::string encode() const;
  // Reads an object: keys in any order and any letter case, unknown keys ignored, missing keys
  // leave zero values; anything but an object, or a value of the wrong type, fails.
  static Result<WakeupEvent> fromJSON(const json::Value& v);

  bool operator==(const WakeupEvent&) const = default;
};

// Decodes the whole bytes (trailing data other than white space is an error) into one event.
Result<WakeupEvent> decodeWakeupEvent(std::string_view bytes);

struct AgentRegistration {
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  std::string url;

  // "repo" and "url" always; "issue" and "branch" only when set.
  json::Ordered toJSON() const;
  std::string encode() const;
  static Result<AgentRegistration> fromJSON(const json::Value& v);

  bool operator==(const AgentRegistration&) const = default;
};

Result<AgentRegistration> decodeAgentRegistration(std::string_view bytes);

}  // namespace varno::events
