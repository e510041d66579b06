/*
 * Runs a long-poll loop against a Matrix homeserver and hands new text messages to a callback.
 * Syncer::run() settles its own user ID, does one sync without a token whose messages are not
 * passed on, and then feeds the next_batch of one answer into the following request. Each answer
 * is decoded into a SyncResponse, its invites are joined and its events go through the room and
 * sender filters. mu_ covers the watched rooms and the own user ID, which can change while other
 * threads read them.
 */
#include "matrix/sync.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "net/url.hpp"

namespace varno::matrix {

namespace {

constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kJoinPath = "/_matrix/client/v3/join/";
constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";

// An object member that must be an object when present; nullptr when absent or null.
Result<const json::Value*> objectMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return fail(errorf("{}: expected an object", key));
  return v;
}

// A null room and an absent timeline or event list count as a room without events, while a value
// of the wrong kind fails the whole answer.
Result<std::vector<RoomEvent>> parseTimeline(const json::Value& room) {
  std::vector<RoomEvent> out;
  if (room.is_null()) return out;
  if (!room.is_object()) return fail(errorf("room: expected an object"));
  auto timeline = objectMember(room, "timeline");
  if (!timeline) return fail(timeline.error());
  if (*timeline == nullptr) return out;
  const json::Value* events = json::member(**timeline, "events");
  if (events == nullptr) return out;
  if (!events->is_array()) return fail(errorf("events: expected an array"));
  for (const auto& e : *events) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return fail(errorf("event: expected an object"));
    RoomEvent ev;
    if (auto s = json::getString(e, "type", ev.type); !s) return fail(s.error());
    if (auto s = json::getString(e, "sender", ev.sender); !s) return fail(s.error());
    if (const json::Value* c = json::member(e, "content")) ev.content = *c;
    out.push_back(std::move(ev));
  }
  return out;
}

Result<SyncResponse> decodeSync(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  if (auto s = json::requireObject(*doc); !s) return fail(s.error());
  SyncResponse resp;
  if (auto s = json::getString(*doc, "next_batch", resp.nextBatch); !s) return fail(s.error());
  auto rooms = objectMember(*doc, "rooms");
  if (!rooms) return fail(rooms.error());
  if (*rooms == nullptr) return resp;
  auto join = objectMember(**rooms, "join");
  if (!join) return fail(join.error());
  if (*join != nullptr) {
    for (const auto& [id, room] : (*join)->items()) {
      auto events = parseTimeline(room);
      if (!events) return fail(events.error());
      // The entry is made even when the timeline is empty, because run() takes the rooms to watch
      // from the keys of the first answer.
      resp.joinedRooms[id] = std::move(*events);
    }
  }
  auto invite = objectMember(**rooms, "invite");
  if (!invite) return fail(invite.error());
  if (*invite != nullptr) {
    for (const auto& [id, room] : (*invite)->items()) resp.invitedRooms.push_back(id);
  }
  return resp;
}

std::string encodeQuery(const QueryParams& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += net::queryEscape(k);
    out += '=';
    out += net::queryEscape(v);
  }
  return out;
}

}  // namespace

Result<SyncResponse> parseSyncResponse(std::string_view body) {
  auto resp = decodeSync(body);
  if (!resp) return fail(wrap("parsing sync response", resp.error()));
  return resp;
}

// The path is appended as it is, so it must start with "/" and be escaped already; only the query
// is escaped here. A body that is set, even an empty one, adds the JSON content type.
Result<std::string> SyncClient::doRequest(std::string_view method, std::string_view path,
                                          const QueryParams& query,
                                          const std::optional<std::string>& body,
                                          std::stop_token stop) const {
  std::string url = homeserver + std::string(path);
  if (!query.empty()) url += "?" + encodeQuery(query);
  net::Headers headers{{"Authorization", "Bearer " + token}};
  if (body) headers.emplace_back("Content-Type", "application/json");
  auto resp = http.request(std::string(method), url, std::move(headers), body.value_or(""),
                           std::move(stop));
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(errorf("Matrix {} {}: HTTP {}: {}", method, path, resp->status,
                       net::bodyExcerpt(resp->body)));
  }
  return std::move(resp->body);
}

// An empty since leaves the parameter out, which asks for a first snapshot instead of the changes
// after a token. The timeout is in milliseconds and has to stay below the HTTP client's own, or a
// quiet poll would end as an error.
Result<SyncResponse> SyncClient::sync(std::string_view since, std::stop_token stop) const {
  QueryParams query{{"timeout", "8000"}};
  if (!since.empty()) query["since"] = std::string(since);
  auto body = doRequest("GET", kSyncPath, query, std::nullopt, std::move(stop));
  if (!body) return fail(body.error());
  return parseSyncResponse(*body);
}

Status SyncClient::joinRoom(std::string_view roomIdOrAlias, std::stop_token stop) const {
  // Escaping keeps an alias such as "#ops:example.org" in the path, where a bare "#" would start a
  // fragment. The answer's body is not read; the status alone decides.
  std::string path = std::string(kJoinPath) + net::pathEscape(roomIdOrAlias);
  auto body = doRequest("POST", path, {}, std::string("{}"), std::move(stop));
  if (!body) return fail(body.error());
  return ok();
}

Result<std::string> SyncClient::whoami(std::stop_token stop) const {
  auto body = doRequest("GET", kWhoamiPath, {}, std::nullopt, std::move(stop));
  if (!body) return fail(body.error());
  auto doc = json::parseDocument(*body);
  if (!doc) return fail(doc.error());
  if (auto s = json::requireObject(*doc); !s) return fail(s.error());
  std::string userId;
  if (auto s = json::getString(*doc, "user_id", userId); !s) return fail(s.error());
  return userId;
}

std::string serverNameOf(std::string_view userId) {
  auto colon = userId.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(userId.substr(colon + 1));
}

Syncer::Syncer(SyncClient client, std::string mxid, bool watchAll,
               const std::vector<std::string>& allowedSenders, MessageFunc onMessage,
               std::chrono::milliseconds retryDelay)
    : client_(std::move(client)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)),
      allowedSenders_(allowedSenders.begin(), allowedSenders.end()),
      retryDelay_(retryDelay),
      mxid_(std::move(mxid)) {}

std::unique_ptr<Syncer> newMatrixSyncer(SyncClient client, std::string mxid, bool watchAll,
                                        const std::vector<std::string>& allowedSenders,
                                        MessageFunc onMessage,
                                        std::chrono::milliseconds retryDelay) {
  return std::make_unique<Syncer>(std::move(client), std::move(mxid), watchAll, allowedSenders,
                                  std::move(onMessage), retryDelay);
}

void Syncer::addRoom(const std::string& roomId) {
  if (roomId.empty()) return;
  std::unique_lock lock(mu_);
  rooms_.insert(roomId);
}

bool Syncer::shouldProcess(const std::string& roomId) const {
  if (watchAll_) return true;
  std::shared_lock lock(mu_);
  return rooms_.contains(roomId);
}

bool Syncer::senderAllowed(const std::string& userId) const {
  if (!allowedSenders_.empty()) return allowedSenders_.contains(userId);
  std::string server = serverNameOf(mxid());
  // Without a known own homeserver nobody can be told apart from a stranger.
  if (server.empty()) return false;
  // The colon in the suffix makes the whole server name count: with "example.org" as the own
  // server, "@eve:notexample.org" ends in that name but not in ":example.org" and is turned away.
  return text::hasSuffix(userId, ":" + server);
}

std::string Syncer::mxid() const {
  std::shared_lock lock(mu_);
  return mxid_;
}

// A failed join is logged and the next invite tried; the room is added to the watched ones only
// after its join succeeded.
void Syncer::acceptInvites(const SyncResponse& resp, std::string_view logPrefix,
                           std::stop_token stop) {
  for (const auto& room : resp.invitedRooms) {
    if (stop.stop_requested()) return;
    logf(fmt::format("{}{}", logPrefix, room));
    if (auto s = client_.joinRoom(room, stop); !s) {
      logf(fmt::format("matrix sync: join {} failed: {}", room, s.error().message()));
      continue;
    }
    addRoom(room);
  }
}

// Calls the callback on the thread that runs run(), with mu_ not held, so the callback may call
// addRoom(); the next sync waits until it returns.
void Syncer::processMessages(const SyncResponse& resp) {
  const std::string self = mxid();
  for (const auto& [room, events] : resp.joinedRooms) {
    if (!shouldProcess(room)) continue;
    for (const auto& ev : events) {
      if (ev.type != "m.room.message") continue;
      // Own messages are dropped before the sender check, since without an allowed-sender list the
      // own ID would pass it and the callback would be fed this account's own output.
      if (ev.sender == self) continue;
      if (!senderAllowed(ev.sender)) {
        logf(fmt::format("matrix sync: dropping message from unlisted sender {}", ev.sender));
        continue;
      }
      if (!ev.content.is_object()) continue;
      std::string msgtype, body;
      if (!json::getString(ev.content, "msgtype", msgtype)) continue;
      if (!json::getString(ev.content, "body", body)) continue;
      if (msgtype != "m.text" || body.empty()) continue;
      onMessage_(room, ev.sender, body);
    }
  }
}

Status Syncer::run(std::stop_token stop) {
  std::string self = mxid();
  if (self.empty()) {
    auto who = client_.whoami(stop);
    if (!who) {
      if (stop.stop_requested()) return ok();
      return fail(wrap("whoami", who.error()));
    }
    self = *who;
    // The lock ends with this block; addRoom() below takes mu_ again, and one thread cannot lock a
    // shared_mutex twice.
    std::unique_lock lock(mu_);
    mxid_ = self;
  }
  logf(fmt::format("matrix sync: running as {}", self));

  auto initial = client_.sync("", stop);
  if (!initial) {
    // A stop request aborts the transfer and so looks like a failure here; checking the token
    // keeps it from being reported as one.
    if (stop.stop_requested()) return ok();
    return fail(wrap("initial sync", initial.error()));
  }
  std::string since = initial->nextBatch;
  // Rooms joined before the start are watched from here on. Later answers add a room only through
  // an accepted invite, not because it is listed as joined.
  if (!watchAll_) {
    for (const auto& [room, events] : initial->joinedRooms) addRoom(room);
  }
  acceptInvites(*initial, "matrix sync: accepting pending invite to ", stop);
  // The initial timeline is history: only messages that arrive from now on are passed on.
  logf("matrix sync: initial sync complete, entering loop");

  std::mutex waitMu;
  std::condition_variable_any waitCv;
  while (!stop.stop_requested()) {
    auto resp = client_.sync(since, stop);
    if (!resp) {
      if (stop.stop_requested()) break;
      logf(fmt::format("matrix sync: sync error: {} — retrying in 5s", resp.error().message()));
      std::unique_lock lock(waitMu);
      // The predicate never holds, so only the delay running out or a stop request ends the wait.
      // waitMu protects no data and exists because the wait needs a lock.
      waitCv.wait_for(lock, stop, retryDelay_, [] { return false; });
      continue;
    }
    // The token advances only after a successful sync, so a retry asks again from the same point.
    // Invites come before messages, so that a room just joined is already watched when this
    // answer's events are filtered.
    since = std::move(resp->nextBatch);
    acceptInvites(*resp, "matrix sync: accepting invite to ", stop);
    processMessages(*resp);
  }
  return ok();
}

}  // namespace varno::matrix
