#pragma once
// A stub HTTP transport for command tests whose point is not the wire: answers registered
// method + URL pairs, records every request, fails any request nobody registered, and reports
// stubs that were never used.
//
//   auto stub = std::make_shared<varno::testing::StubTransport>();
//   stub->on("GET", "https://forge.test/api/v1/repos/o/r/issues/1", 200, R"({"number":1})");
//   cli::Context ctx{...}; ctx.transport = stub;
//   ... run the command ...
//   EXPECT_EQ(stub->requests()[0].headers, ...);
//   EXPECT_TRUE(stub->unused().empty());
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace varno::testing {

class StubTransport : public net::Transport {
 public:
  struct Stub {
    std::string method;
    std::string url;  // exact, query included
    int status = 200;
    std::string body;
    bool used = false;
  };

  // Registers an answer; the first unused stub that matches answers, then the last used one.
  void on(std::string method, std::string url, int status, std::string body) {
    std::lock_guard lk(mu_);
    stubs_.push_back({std::move(method), std::move(url), status, std::move(body)});
  }

  Result<net::Response> roundTrip(const net::Request& req) override {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    Stub* match = nullptr;
    for (auto& s : stubs_) {
      if (s.method != req.method || s.url != req.url) continue;
      if (!s.used) {
        match = &s;
        break;
      }
      match = &s;
    }
    if (!match) return fail(errorf("no stub for {} {}", req.method, req.url));
    match->used = true;
    return net::Response{.status = match->status, .headers = {}, .body = match->body};
  }

  std::vector<net::Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // "METHOD url" of every stub that no request reached.
  std::vector<std::string> unused() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& s : stubs_) {
      if (!s.used) out.push_back(s.method + " " + s.url);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Stub> stubs_;
  std::vector<net::Request> requests_;
};

}  // namespace varno::testing
