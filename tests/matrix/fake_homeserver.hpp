#pragma once
// A scripted Matrix homeserver on 127.0.0.1 speaking the client-server API's shapes: whoami,
// /sync with next_batch (an initial answer, then queued batches, else a short long-poll with an
// empty answer), /join/<room>. It records every request.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.hpp"

namespace varno::testing {

class FakeHomeserver {
 public:
  using json = nlohmann::json;

  struct Req {
    std::string method;
    std::string target;  // raw path and query, as sent
    std::string path;    // decoded path
    std::map<std::string, std::string> params;
    std::string authorization;
    std::string contentType;
    std::string body;
  };

  explicit FakeHomeserver(std::string userId = "@bot:example.org") : userId_(std::move(userId)) {
    srv_.on("GET", "/_matrix/client/v3/account/whoami", [this](const auto& req, auto& res) {
      record(req);
      std::lock_guard lock(mu_);
      if (whoamiStatus_ != 200) {
        res.status = whoamiStatus_;
        res.set_content(whoamiBody_, "application/json");
        return;
      }
      res.set_content(json{{"user_id", userId_}}.dump(), "application/json");
    });
    srv_.on("GET", "/_matrix/client/v3/sync",
            [this](const auto& req, auto& res) { handleSync(req, res); });
    // /join/<room>: the one route with a parameter, so it is the fallback for every path.
    srv_.setDefault([this](const httplib::Request& req, httplib::Response& res) {
      constexpr std::string_view kJoin = "/_matrix/client/v3/join/";
      if (req.method != "POST" || !req.path.starts_with(kJoin) || req.path.size() == kJoin.size()) {
        res.status = 404;
        return;
      }
      record(req);
      std::lock_guard lock(mu_);
      std::string room = req.path.substr(kJoin.size());
      if (rejectJoins_.contains(room)) {
        res.status = 403;
        res.set_content("{\"errcode\":\"M_FORBIDDEN\"}\n", "application/json");
        return;
      }
      joined_.insert(room);
      res.set_content(json{{"room_id", room}}.dump(), "application/json");
    });
  }

  ~FakeHomeserver() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    srv_.stop();  // before the members its handlers use go away
  }

  std::string url() const { return srv_.url(); }
  const std::string& userId() const { return userId_; }

  void setWhoami(int status, std::string body) {
    std::lock_guard lock(mu_);
    whoamiStatus_ = status;
    whoamiBody_ = std::move(body);
  }
  // The answer to the sync without `since` (default: next_batch "s0", nothing else).
  void setInitialSync(json rooms) {
    std::lock_guard lock(mu_);
    initialRooms_ = std::move(rooms);
  }
  // Every sync with `since` is answered with this status and body (0: normal answers).
  void failSyncs(int status, std::string body) {
    std::lock_guard lock(mu_);
    syncFailStatus_ = status;
    syncFailBody_ = std::move(body);
  }
  // The initial sync (without `since`) is answered with this raw text and status.
  void setInitialSyncRaw(int status, std::string body) {
    std::lock_guard lock(mu_);
    initialRawStatus_ = status;
    initialRaw_ = std::move(body);
  }
  // Syncs with `since` are held until the server closes.
  void hangSyncs() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void rejectJoin(std::string room) {
    std::lock_guard lock(mu_);
    rejectJoins_.insert(std::move(room));
  }
  // Queues the "rooms" object of the next sync answer; returns its next_batch token.
  std::string pushBatch(json rooms) {
    std::string token;
    {
      std::lock_guard lock(mu_);
      token = "s" + std::to_string(++batchCounter_);
      batches_.push_back(json{{"next_batch", token}, {"rooms", std::move(rooms)}});
    }
    cv_.notify_all();
    return token;
  }

  std::vector<Req> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Req> requestsTo(const std::string& pathPrefix) const {
    std::vector<Req> out;
    for (auto& r : requests()) {
      if (r.path.rfind(pathPrefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // Syncs that carried `since` (the loop's, not the initial one).
  size_t loopSyncs() const {
    size_t n = 0;
    for (auto& r : requestsTo("/_matrix/client/v3/sync")) n += r.params.contains("since");
    return n;
  }
  bool joined(const std::string& room) const {
    std::lock_guard lock(mu_);
    return joined_.contains(room);
  }

  // Builders of sync answer parts.
  static json message(const std::string& sender, const std::string& body,
                      const std::string& msgtype = "m.text") {
    return json{{"type", "m.room.message"},
                {"sender", sender},
                {"content", {{"msgtype", msgtype}, {"body", body}}}};
  }
  // {"join": {room: {"timeline": {"events": events}}}}
  static json joinRooms(const std::map<std::string, std::vector<json>>& rooms) {
    json join = json::object();
    for (auto& [id, events] : rooms) join[id] = {{"timeline", {{"events", events}}}};
    return json{{"join", join}};
  }

 private:
  void record(const httplib::Request& req) {
    Req r{req.method,
          req.target,
          req.path,
          {},
          req.get_header_value("Authorization"),
          req.get_header_value("Content-Type"),
          req.body};
    for (auto& [k, v] : req.params) r.params[k] = v;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }

  void handleSync(const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::unique_lock lock(mu_);
    if (!req.has_param("since")) {
      if (initialRawStatus_ != 0) {
        res.status = initialRawStatus_;
        res.set_content(initialRaw_, "application/json");
        return;
      }
      res.set_content(json{{"next_batch", "s0"}, {"rooms", initialRooms_}}.dump(),
                      "application/json");
      return;
    }
    if (syncFailStatus_ != 0) {
      res.status = syncFailStatus_;
      res.set_content(syncFailBody_, "application/json");
      return;
    }
    if (hang_) {
      cv_.wait(lock, [this] { return closing_; });
      res.status = 503;
      return;
    }
    // A short long-poll: real servers hold up to the asked 8 s, which would only slow tests.
    cv_.wait_for(lock, std::chrono::milliseconds(100),
                 [this] { return closing_ || !batches_.empty(); });
    if (batches_.empty()) {
      res.set_content(json{{"next_batch", req.get_param_value("since")}}.dump(),
                      "application/json");
      return;
    }
    json batch = std::move(batches_.front());
    batches_.pop_front();
    res.set_content(batch.dump(), "application/json");
  }

  std::string userId_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  int whoamiStatus_ = 200;
  std::string whoamiBody_;
  json initialRooms_ = json::object();
  int initialRawStatus_ = 0;
  std::string initialRaw_;
  int syncFailStatus_ = 0;
  std::string syncFailBody_;
  bool hang_ = false;
  std::set<std::string> rejectJoins_;
  std::set<std::string> joined_;
  std::deque<json> batches_;
  int batchCounter_ = 0;
  std::vector<Req> requests_;
  FakeServer srv_;  // last: it stops serving before the members its handlers use go away
};

}  // namespace varno::testing
