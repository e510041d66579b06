#pragma once
// A fake HTTP peer for tests (forge, relay, homeserver, slot ...): a cpp-httplib server on
// 127.0.0.1 with an ephemeral port, serving on a background thread from construction until
// destruction.
//
//   varno::testing::FakeServer srv;
//   srv.on("POST", "/api/x", [](const httplib::Request& req, httplib::Response& res) {
//     res.set_content(R"({"ok":true})", "application/json");
//   });
//   ... code under test talks to srv.url() + "/api/x" ...
//   ASSERT_TRUE(srv.waitForRequests(1));
//   EXPECT_EQ(srv.requests()[0].body, "...");
//
// Every request is recorded (method, path, query, body, headers) before its handler runs,
// including requests nobody registered; those get 404 "404 page not found\n" unless
// setDefault() says otherwise. Handlers run on httplib's worker threads: guard what they share
// with the test. A handler that must hang (time-out tests) should call waitOrStopped(), which
// returns early when the server is being destroyed, so that no test waits for it.
//
// With TLS files the server speaks https (see makeTestCertificates for a throwaway CA; point
// SSL_CERT_FILE at its caFile to make the program trust it).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/certificates.hpp"

namespace varno::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw, without '?'
  std::string body;
  httplib::Headers headers;  // case-insensitive multimap
  // First value of a header, "" when absent (case-insensitive).
  std::string header(const std::string& name) const;
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeServer();                              // http://127.0.0.1:<port>, serving at once
  explicit FakeServer(const TlsFiles& tls);  // https://127.0.0.1:<port>
  ~FakeServer();                             // stops serving and waits for the worker threads
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Stops serving: connections are refused from now on ("the peer is down"), and the port
  // stays the fake's until it is destroyed, so that no other server appears there. The
  // destructor stops it too; calling it twice is harmless.
  void stop();

  // "http://127.0.0.1:<port>" (or https), no trailing slash.
  std::string url() const;
  int port() const { return port_; }

  // Answers method+path (exact path, method upper case; HEAD falls back to the GET handler).
  // A later registration for the same pair replaces the earlier one.
  void on(const std::string& method, const std::string& path, Handler h);
  // Answers every request that no on() matches (default: 404 "404 page not found\n").
  void setDefault(Handler h);

  // Copies of the requests received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Only those with this method and path.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  size_t requestCount() const;
  void clearRequests();
  // Waits until at least n requests have arrived or `bound` passes; true when they have.
  bool waitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

  // For handlers: sleeps up to d, returning early (true) when the server is being stopped.
  bool waitOrStopped(std::chrono::milliseconds d) const;

  // The underlying server, for what the helpers above do not cover.
  httplib::Server& server() { return *server_; }

 private:
  void init();
  void holdPort();
  void serveRequest(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  int holder_ = -1;  // see holdPort()
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Handler>> handlers_;
  std::shared_ptr<Handler> default_;
};

}  // namespace varno::testing
