#pragma once
// Loopback fakes for the dispatcher's peers: a slot's wakeup listener and the forge.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "support/fake_server.hpp"
#include "support/ports.hpp"

namespace varno::testing {

// The dispatcher tests' peers over the one fake-server base: serving on 127.0.0.1 from
// construction, taken down with stopServing().
class LoopbackServer {
 public:
  // Refuses connections from now on ("the listener is down"); the port stays held, so no other
  // test's server can appear there.
  void stopServing() { srv_.stop(); }
  std::string url() const { return srv_.url(); }
  int port() const { return srv_.port(); }

 protected:
  FakeServer srv_;
};

// A slot's wakeup listener: /healthz answers with a configurable status and body (and can be
// held until released); /wakeup records every body and answers a configurable status.
class FakeSlot : public LoopbackServer {
 public:
  explicit FakeSlot(std::string name) : name_(std::move(name)) {
    srv_.on("GET", "/healthz", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++healthzHits_;
      clientPorts_.push_back(req.remote_port);
      cv_.notify_all();
      // Held probes wait (bounded) until the test releases them.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !holdHealthz_; });
      res.status = healthStatus_;
      res.set_content(healthBody_.empty() ? std::string() : healthBody_, "application/json");
    });
    srv_.on("POST", "/wakeup", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      received_.push_back(req.body);
      ids_.push_back(req.get_header_value("webhook-id"));
      clientPorts_.push_back(req.remote_port);
      // Held deliveries are recorded at once but answered (bounded) only when released.
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !holdWakeup_; });
      res.status = wakeupStatus_;
      if (wakeupStatus_ >= 300) res.set_content("  boom \n", "text/plain");
    });
    healthBody_ = nlohmann::json{{"slot", name_}}.dump();
  }
  ~FakeSlot() {
    holdHealthz(false);
    holdWakeup(false);
    stopServing();
  }

  const std::string& name() const { return name_; }
  void setHealth(int status, std::string body) {
    std::lock_guard lock(mu_);
    healthStatus_ = status;
    healthBody_ = std::move(body);
  }
  void setWakeupStatus(int status) {
    std::lock_guard lock(mu_);
    wakeupStatus_ = status;
  }
  void holdHealthz(bool hold) {
    std::lock_guard lock(mu_);
    holdHealthz_ = hold;
    cv_.notify_all();
  }
  void holdWakeup(bool hold) {
    std::lock_guard lock(mu_);
    holdWakeup_ = hold;
    cv_.notify_all();
  }
  int healthzHits() const {
    std::lock_guard lock(mu_);
    return healthzHits_;
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The webhook-id of every /wakeup post, in order.
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  // The client port of every request, in order: one port for many requests is one connection.
  std::vector<int> clientPorts() const {
    std::lock_guard lock(mu_);
    return clientPorts_;
  }
  // The bodies received, parsed.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (const auto& b : received()) out.push_back(nlohmann::json::parse(b));
    return out;
  }
  // The "dispatch" messages' intents, in order.
  std::vector<std::string> intents() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      if (m.value("event", "") == "dispatch") out.push_back(m.value("intent", ""));
    }
    return out;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int healthStatus_ = 200;
  std::string healthBody_;
  int wakeupStatus_ = 200;
  bool holdHealthz_ = false;
  bool holdWakeup_ = false;
  int healthzHits_ = 0;
  std::vector<std::string> received_;
  std::vector<std::string> ids_;
  std::vector<int> clientPorts_;
};

// The forge: records comment posts and answers the collaborator-permission question from a table
// (users not in it get 404).
class FakeForge : public LoopbackServer {
 public:
  struct Call {
    std::string method;
    std::string path;  // as sent, escapes kept
    std::string authorization;
    std::string accept;
    std::string contentType;
    std::string body;
    int clientPort = 0;
  };

  FakeForge() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      calls_.push_back({req.method, req.target, req.get_header_value("Authorization"),
                        req.get_header_value("Accept"), req.get_header_value("Content-Type"),
                        req.body, req.remote_port});
      if (req.method == "GET" && req.path.ends_with("/issues/comments"))
        return listComments(req, res);
      const std::string suffix = "/permission";
      const std::string& raw = req.target;
      if (req.method == "GET" && raw.size() > suffix.size() &&
          raw.compare(raw.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // .../collaborators/<user>/permission
        auto end = raw.size() - suffix.size();
        auto start = raw.rfind('/', end - 1) + 1;
        auto user = httplib::detail::decode_url(raw.substr(start, end - start), false);
        auto it = permissions_.find(user);
        if (it == permissions_.end()) {
          res.status = 404;
          res.set_content(R"({"message":"not a collaborator"})", "application/json");
        } else {
          res.status = 200;
          res.set_content(nlohmann::json{{"permission", it->second}}.dump(), "application/json");
        }
        return;
      }
      if (req.method == "GET" && req.path.find("/pulls/") != std::string::npos) {
        // .../pulls/<n>: the head branch and the state recorded for it.
        const int64_t n = std::stoll(req.path.substr(req.path.rfind('/') + 1));
        auto branch = pullBranches_.find(n);
        auto state = pulls_.find(n);
        if (branch == pullBranches_.end() && state == pulls_.end()) {
          res.status = 404;
          res.set_content(R"({"message":"pull request does not exist"})", "application/json");
        } else {
          nlohmann::json pr{{"number", n}, {"state", "open"}, {"merged", false}};
          if (branch != pullBranches_.end()) {
            pr["head"] = {{"ref", branch->second}, {"sha", "1f0c2d9e"}};
            pr["base"] = {{"ref", "main"}};
          }
          if (state != pulls_.end()) pr.update(state->second);
          res.status = 200;
          res.set_content(pr.dump(), "application/json");
        }
        return;
      }
      if (req.method == "GET" && req.path == "/api/v1/user") {
        // Who a token belongs to.
        auto it = logins_.find(req.get_header_value("Authorization"));
        if (it == logins_.end()) {
          res.status = 401;
          res.set_content(R"({"message":"token is required"})", "application/json");
        } else {
          res.status = 200;
          res.set_content(nlohmann::json{{"id", 3}, {"login", it->second}}.dump(),
                          "application/json");
        }
        return;
      }
      res.status = commentStatus_;
      res.set_content(commentStatus_ < 300 ? "{}" : " not found \n", "application/json");
    };
    srv_.setDefault(handler);
  }
  ~FakeForge() { stopServing(); }

  void setPermission(const std::string& user, const std::string& permission) {
    std::lock_guard lock(mu_);
    permissions_[user] = permission;
  }
  // GET /api/v1/user with "token <token>" answers this login; other tokens get 401.
  void setLogin(const std::string& token, const std::string& login) {
    std::lock_guard lock(mu_);
    logins_["token " + token] = login;
  }
  // GET .../pulls/<number> answers a pull request from this head branch.
  void setPullBranch(int64_t number, const std::string& branch) {
    std::lock_guard lock(mu_);
    pullBranches_[number] = branch;
  }
  // A comment of the repository's listing (GET .../issues/comments?since=&limit=&page=), as
  // Forgejo answers it: no number of its own, the issue in "issue_url" and "html_url".
  void addListedComment(int64_t id, int64_t issue, const std::string& user, const std::string& body,
                        const std::string& createdAt, const std::string& updatedAt = {}) {
    std::lock_guard lock(mu_);
    const std::string base = url() + "/owner/repo";
    listed_.push_back(nlohmann::json{
        {"id", id},
        {"html_url",
         base + "/issues/" + std::to_string(issue) + "#issuecomment-" + std::to_string(id)},
        {"pull_request_url", ""},
        {"issue_url", url() + "/api/v1/repos/owner/repo/issues/" + std::to_string(issue)},
        {"user", {{"id", 7}, {"login", user}}},
        {"original_author", ""},
        {"body", body},
        {"assets", nlohmann::json::array()},
        {"created_at", createdAt},
        {"updated_at", updatedAt.empty() ? createdAt : updatedAt}});
  }
  // GET .../pulls/<n> answers this state; other numbers get 404.
  void setPull(int64_t number, const std::string& state, bool merged) {
    std::lock_guard lock(mu_);
    pulls_[number] = nlohmann::json{{"number", number}, {"state", state}, {"merged", merged}};
  }
  // The listing calls, with their query strings.
  std::vector<std::string> listings() const {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.path.find("/issues/comments?") != std::string::npos) out.push_back(c.path);
    }
    return out;
  }
  void setListStatus(int status) {
    std::lock_guard lock(mu_);
    listStatus_ = status;
  }
  void setCommentStatus(int status) {
    std::lock_guard lock(mu_);
    commentStatus_ = status;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> comments() const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.method == "POST") out.push_back(c);
    }
    return out;
  }
  // The comment texts, in order.
  std::vector<std::string> commentBodies() const {
    std::vector<std::string> out;
    for (auto& c : comments()) out.push_back(nlohmann::json::parse(c.body).value("body", ""));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> permissions_;
  std::map<std::string, std::string> logins_;
  std::map<int64_t, std::string> pullBranches_;
  int commentStatus_ = 201;
  std::vector<Call> calls_;
  std::vector<nlohmann::json> listed_;
  int listStatus_ = 200;
  std::map<int64_t, nlohmann::json> pulls_;

  // Comments updated at or after ?since=, a page of ?limit= at a time, as Forgejo filters them.
  void listComments(const httplib::Request& req, httplib::Response& res) {
    auto since = timeutil::parseRFC3339(req.get_param_value("since"));
    if (!since) {
      res.status = 422;
      res.set_content(R"({"message":"invalid since"})", "application/json");
      return;
    }
    auto secs = [](const timeutil::Time& t) { return t.unixSeconds + t.nanos / 1e9; };
    std::vector<nlohmann::json> hits;
    for (const auto& c : listed_) {
      auto at = timeutil::parseRFC3339(c["updated_at"].get<std::string>());
      if (at && secs(*at) >= secs(*since)) hits.push_back(c);
    }
    size_t limit = std::stoul(req.has_param("limit") ? req.get_param_value("limit") : "30");
    size_t page = std::stoul(req.has_param("page") ? req.get_param_value("page") : "1");
    nlohmann::json out = nlohmann::json::array();
    for (size_t i = (page - 1) * limit; i < hits.size() && i < page * limit; ++i) {
      out.push_back(hits[i]);
    }
    res.status = listStatus_;
    res.set_content(listStatus_ < 300 ? out.dump() : R"({"message":"down"})", "application/json");
  }
};

}  // namespace varno::testing
