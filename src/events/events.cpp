#include "events/events.hpp"

namespace varno::events {

json::Ordered WakeupEvent::toJSON() const {
  json::Ordered o = json::Ordered::object();
  o["event"] = event;
  o["repo"] = repo;
  if (issue != 0) o["issue"] = issue;
  if (!title.empty()) o["title"] = title;
  if (!user.empty()) o["user"] = user;
  if (!comment.empty()) o["comment"] = comment;
  if (!branch.empty()) o["branch"] = branch;
  if (!status.empty()) o["status"] = status;
  if (!matrixRoomID.empty()) o["matrix_room_id"] = matrixRoomID;
  if (matrixSource) o["matrix_source"] = true;
  return o;
}

std::string WakeupEvent::encode() const { return json::encode(toJSON()); }

Result<WakeupEvent> WakeupEvent::fromJSON(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  WakeupEvent e;
  varno::Status st = json::getString(v, "event", e.event);
  if (st) st = json::getString(v, "repo", e.repo);
  if (st) st = json::getInt64(v, "issue", e.issue);
  if (st) st = json::getString(v, "title", e.title);
  if (st) st = json::getString(v, "user", e.user);
  if (st) st = json::getString(v, "comment", e.comment);
  if (st) st = json::getString(v, "branch", e.branch);
  if (st) st = json::getString(v, "status", e.status);
  if (st) st = json::getString(v, "matrix_room_id", e.matrixRoomID);
  if (st) st = json::getBool(v, "matrix_source", e.matrixSource);
  if (!st) return fail(st.error());
  return e;
}

Result<WakeupEvent> decodeWakeupEvent(std::string_view bytes) {
  auto v = json::parseDocument(bytes);
  if (!v) return fail(v.error());
  return WakeupEvent::fromJSON(*v);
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
