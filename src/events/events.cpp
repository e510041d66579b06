/*
 * Turns wakeup events and agent registrations into JSON text and back. Encoding builds an ordered
 * object and leaves out optional fields at their zero value; decoding starts from a default
 * record, so an omitted key reads back as that same zero. Both ways of decoding an event, from a
 * parsed value or from raw bytes, end in one shared field reader and differ only in how they look
 * a key up. The first error ends a decode and is returned in place of a record.
 */
#include "events/events.hpp"

#include <array>

namespace varno::events {

json::Ordered WakeupEvent::toJSON() const {
  json::Ordered o = json::Ordered::object();
  o["event"] = event;
  o["repo"] = repo;
  if (issue != 0) o["issue"] = issue;
  if (!title.empty()) o["title"] = title;
  if (!user.empty()) o["user"] = user;
  if (!comment.empty()) o["comment"] = comment;
  if (commentID != 0) o["comment_id"] = commentID;
  if (!branch.empty()) o["branch"] = branch;
  if (!status.empty()) o["status"] = status;
  if (!matrixRoomID.empty()) o["matrix_room_id"] = matrixRoomID;
  if (matrixSource) o["matrix_source"] = true;
  return o;
}

std::string WakeupEvent::encode() const { return json::encode(toJSON()); }

namespace {

// Positions matter here: readEvent asks for members by index, so 2 must stay "issue" and 10
// "comment_id". A new key needs a larger array size and a matching read there.
constexpr std::array<std::string_view, 11> kEventKeys = {
    "event",  "repo",   "issue",          "title",         "user",      "comment",
    "branch", "status", "matrix_room_id", "matrix_source", "comment_id"};

// An event's fields from `find(i)`, the member for kEventKeys[i] (nullptr: none).
template <typename Find>
Result<WakeupEvent> readEvent(Find find) {
  WakeupEvent e;
  // Each later read runs only while st is still good, so the error returned is that of the first
  // bad member in this order, and the partly filled event is dropped.
  varno::Status st = json::readString(find(0), kEventKeys[0], e.event);
  if (st) st = json::readString(find(1), kEventKeys[1], e.repo);
  if (st) st = json::readInt64(find(2), kEventKeys[2], e.issue);
  if (st) st = json::readString(find(3), kEventKeys[3], e.title);
  if (st) st = json::readString(find(4), kEventKeys[4], e.user);
  if (st) st = json::readString(find(5), kEventKeys[5], e.comment);
  if (st) st = json::readString(find(6), kEventKeys[6], e.branch);
  if (st) st = json::readString(find(7), kEventKeys[7], e.status);
  if (st) st = json::readString(find(8), kEventKeys[8], e.matrixRoomID);
  if (st) st = json::readBool(find(9), kEventKeys[9], e.matrixSource);
  if (st) st = json::readInt64(find(10), kEventKeys[10], e.commentID);
  if (!st) return fail(st.error());
  return e;
}

}  // namespace

Result<WakeupEvent> WakeupEvent::fromJSON(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  return readEvent([&](size_t i) { return json::member(v, kEventKeys[i]); });
}

// Events arrive with every webhook delivery, so their members are read without building the
// document around them.
Result<WakeupEvent> decodeWakeupEvent(std::string_view bytes) {
  // Built once, on the first call, and reused for every later delivery.
  static const json::Picker picker(kEventKeys);
  std::array<json::Value, kEventKeys.size()> picked;
  auto doc = picker.parse(bytes, picked);
  if (!doc) return fail(doc.error());
  // A document such as [] has no members to pick, so its type has to be checked separately.
  if (auto st = json::requireObject(*doc); !st) return fail(st.error());
  // A slot left null counts as a missing key, so an explicit null in the bytes leaves the field at
  // its default.
  return readEvent([&](size_t i) { return picked[i].is_null() ? nullptr : &picked[i]; });
}

json::Ordered AgentRegistration::toJSON() const {
  json::Ordered o = json::Ordered::object();
  o["repo"] = repo;
  if (issue != 0) o["issue"] = issue;
  if (!branch.empty()) o["branch"] = branch;
  o["url"] = url;
  return o;
}

std::string AgentRegistration::encode() const { return json::encode(toJSON()); }

Result<AgentRegistration> AgentRegistration::fromJSON(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  AgentRegistration r;
  varno::Status st = json::getString(v, "repo", r.repo);
  if (st) st = json::getInt64(v, "issue", r.issue);
  if (st) st = json::getString(v, "branch", r.branch);
  if (st) st = json::getString(v, "url", r.url);
  if (!st) return fail(st.error());
  return r;
}

Result<AgentRegistration> decodeAgentRegistration(std::string_view bytes) {
  auto v = json::parseDocument(bytes);
  if (!v) return fail(v.error());
  return AgentRegistration::fromJSON(*v);
}

}  // namespace varno::events
