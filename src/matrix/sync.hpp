#pragma once
// The minimal Matrix client-server API client and its long-poll loop, shared by the dispatcher
// and the wakeup listener: accepts room invitations and turns plain-text room messages from
// other users into calls of a callback. Nothing is sent to rooms from here.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"

namespace varno::matrix {

// The most of a homeserver's answer the long-running roles read. A sync answer carries a few
// events per watched room; this leaves room for many rooms while a broken or hostile server
// cannot grow the process without end.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// One timeline event; `content` is kept undecoded until the event turns out to be a message.
struct RoomEvent {
  std::string type;
  std::string sender;
  json::Value content;
};

// The part of a /sync answer the loop reads; everything else is ignored.
struct SyncResponse {
  std::string nextBatch;                                      // "next_batch"
  std::map<std::string, std::vector<RoomEvent>> joinedRooms;  // rooms.join.<id>.timeline
  std::vector<std::string> invitedRooms;                      // keys of rooms.invite
};

// Decodes a /sync answer ("parsing sync response: %w" on failure).
Result<SyncResponse> parseSyncResponse(std::string_view body);

// Query parameters; a std::map so they are written with their keys sorted.
using QueryParams = std::map<std::string, std::string>;

struct SyncClient {
  std::string homeserver;  // base URL without a trailing "/"
  std::string token;       // sent as a bearer token
  net::HttpClient http;    // its time-out is the caller's choice (both callers use 30 s)

  // The generic request: homeserver + path (+ "?" and the form-encoded query). Returns the body
  // on a status below 300, otherwise "Matrix %s %s: HTTP %d: %s". A stop request aborts the
  // transfer (the transport's error is returned).
  Result<std::string> doRequest(std::string_view method, std::string_view path,
                                const QueryParams& query = {},
                                const std::optional<std::string>& body = std::nullopt,
                                std::stop_token stop = {}) const;
  // GET /_matrix/client/v3/sync, holding the request up to 8 s on the server.
  Result<SyncResponse> sync(std::string_view since, std::stop_token stop = {}) const;
  // POST /_matrix/client/v3/join/<room as one path segment> with "{}".
  Status joinRoom(std::string_view roomIdOrAlias, std::stop_token stop = {}) const;
  // GET /_matrix/client/v3/account/whoami; the answer's user_id.
  Result<std::string> whoami(std::stop_token stop = {}) const;
};

// (room ID, sender user ID, message body)
using MessageFunc = std::function<void(const std::string& room, const std::string& sender,
                                       const std::string& body)>;
// One log line without a trailing line break ("matrix sync: ...").
using LogFunc = std::function<void(std::string_view line)>;

// The part of a user ID after its first ':' ("example.org" for "@bot:example.org"); empty when
// there is no ':'.
std::string serverNameOf(std::string_view userId);

class Syncer {
 public:
  Syncer(SyncClient client, std::string mxid, bool watchAll,
         const std::vector<std::string>& allowedSenders, MessageFunc onMessage,
         std::chrono::milliseconds retryDelay = std::chrono::seconds(5));
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Replace before Run; called on the loop's task only.
  LogFunc logf = [](std::string_view) {};

  // Adds a watched room (an empty ID is ignored). Safe from any task while Run runs.
  void addRoom(const std::string& roomId);
  // Whether messages of this room are passed on.
  bool shouldProcess(const std::string& roomId) const;
  // With an allowed-sender list, membership. Without one, only users of the own user ID's
  // homeserver: chat on a federated server reaches the loop too, and its users must not be able
  // to start work here.
  bool senderAllowed(const std::string& userId) const;

  // Blocks until `stop` is requested. Fails only when whoami ("whoami: %w") or the initial sync
  // ("initial sync: %w") fails; a stop request (also during a request or the retry wait) ends it
  // with success.
  Status run(std::stop_token stop);

  // The own user ID (known after Run's start-up when it was empty).
  std::string mxid() const;

 private:
  void acceptInvites(const SyncResponse& resp, std::string_view logFormatPrefix,
                     std::stop_token stop);
  void processMessages(const SyncResponse& resp);

  SyncClient client_;
  bool watchAll_;
  MessageFunc onMessage_;
  std::set<std::string> allowedSenders_;  // empty: users of the own homeserver
  std::chrono::milliseconds retryDelay_;  // the pause after a failed sync

  mutable std::shared_mutex mu_;  // guards rooms_ and mxid_
  std::set<std::string> rooms_;
  std::string mxid_;
};

// Builds a syncer with no watched rooms and a log callback that does nothing.
std::unique_ptr<Syncer> newMatrixSyncer(
    SyncClient client, std::string mxid, bool watchAll,
    const std::vector<std::string>& allowedSenders, MessageFunc onMessage,
    std::chrono::milliseconds retryDelay = std::chrono::seconds(5));

}  // namespace varno::matrix
