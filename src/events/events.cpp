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
  varno::Status st;
  if (!(st = json::getString(v, "event", e.Event)) || !(st = json::getString(v, "repo", e.Repo)) ||
      !(st = json::getInt64(v, "issue", e.Issue)) ||
      !(st = json::getString(v, "title", e.Title)) || !(st = json::getString(v, "user", e.User)) ||
      !(st = json::getString(v, "comment", e.Comment)) ||
      !(st = json::getString(v, "branch", e.Branch)) ||
      !(st = json::getString(v, "status", e.Status)) ||
      !(st = json::getString(v, "matrix_room_id", e.MatrixRoomID)) ||
      !(st = json::getBool(v, "matrix_source", e.MatrixSource))) {
    return fail(st.error());
  }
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
  varno::Status st;
  if (!(st = json::getString(v, "repo", r.Repo)) || !(st = json::getInt64(v, "issue", r.Issue)) ||
      !(st = json::getString(v, "branch", r.Branch)) || !(st = json::getString(v, "url", r.URL))) {
    return fail(st.error());
  }
  return r;
}

Result<agentRegistration> decodeAgentRegistration(std::string_view bytes) {
  auto v = json::parseDocument(bytes);
  if (!v) return fail(v.error());
  return agentRegistration::fromJSON(*v);
}

}  // namespace varno::events
