#include "events/events.hpp"

namespace varno::events {

json::Ordered wakeupEvent::toJSON() const {
  json::Ordered o = json::Ordered::object();
  o["event"] = Event;
  o["repo"] = Repo;
  if (Issue != 0) o["issue"] = Issue;
  if (!Title.empty()) o["title"] = Title;
  if (!User.empty()) o["user"] = User;
  if (!Comment.empty()) o["comment"] = Comment;
  if (!Branch.empty()) o["branch"] = Branch;
  if (!Status.empty()) o["status"] = Status;
  if (!MatrixRoomID.empty()) o["matrix_room_id"] = MatrixRoomID;
  if (MatrixSource) o["matrix_source"] = true;
  return o;
}

std::string wakeupEvent::encode() const { return json::encode(toJSON()); }

Result<wakeupEvent> wakeupEvent::fromJSON(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  wakeupEvent e;
  varno::Status st = json::getString(v, "event", e.Event);
  if (st) st = json::getString(v, "repo", e.Repo);
  if (st) st = json::getInt64(v, "issue", e.Issue);
  if (st) st = json::getString(v, "title", e.Title);
  if (st) st = json::getString(v, "user", e.User);
  if (st) st = json::getString(v, "comment", e.Comment);
  if (st) st = json::getString(v, "branch", e.Branch);
  if (st) st = json::getString(v, "status", e.Status);
  if (st) st = json::getString(v, "matrix_room_id", e.MatrixRoomID);
  if (st) st = json::getBool(v, "matrix_source", e.MatrixSource);
  if (!st) return fail(st.error());
  return e;
}

Result<wakeupEvent> decodeWakeupEvent(std::string_view bytes) {
  auto v = json::parseDocument(bytes);
  if (!v) return fail(v.error());
  return wakeupEvent::fromJSON(*v);
}

json::Ordered agentRegistration::toJSON() const {
  json::Ordered o = json::Ordered::object();
  o["repo"] = Repo;
  if (Issue != 0) o["issue"] = Issue;
  if (!Branch.empty()) o["branch"] = Branch;
  o["url"] = URL;
  return o;
}

std::string agentRegistration::encode() const { return json::encode(toJSON()); }

Result<agentRegistration> agentRegistration::fromJSON(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  agentRegistration r;
  varno::Status st = json::getString(v, "repo", r.Repo);
  if (st) st = json::getInt64(v, "issue", r.Issue);
  if (st) st = json::getString(v, "branch", r.Branch);
  if (st) st = json::getString(v, "url", r.URL);
  if (!st) return fail(st.error());
  return r;
}

Result<agentRegistration> decodeAgentRegistration(std::string_view bytes) {
  auto v = json::parseDocument(bytes);
  if (!v) return fail(v.error());
  return agentRegistration::fromJSON(*v);
}

}  // namespace varno::events
