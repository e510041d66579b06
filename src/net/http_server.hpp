#pragma once
// The HTTP server wrapper: exact-path routes that receive every method (handlers check the
// method), "404 page not found" elsewhere, one task per request, immediate close and graceful
// shutdown with a bound.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace varno::net {

struct ServerRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without '?'
  Headers headers;
  std::string body;
  std::string remoteAddr;  // the peer's IP address as text
  int remotePort = 0;
  std::string header(std::string_view name) const;
  bool fromLoopback() const;  // 127.0.0.0/8, ::1 or ::ffff:127.x.y.z
};

struct ServerResponse {
  int status = 200;
  std::string contentType;  // empty: "text/plain; charset=utf-8" when there is a body
  std::string body;
  Headers headers;  // further response headers (Location, Retry-After, ...)
  // Plain-text answer: the message and a line break, "text/plain; charset=utf-8".
  void text(int status, std::string_view message);
  // JSON answer: body as given plus a final line break, "application/json".
  void json(int status, std::string_view body);
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // closes immediately if still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers an exact path (no patterns); every method reaches the handler.
  void handle(std::string path, Handler h);
  // Binds host:port ("" or "0.0.0.0" for all interfaces; port 0 picks one). Returns the port.
  Result<int> listen(const std::string& host, int port);
  // Serves on a background thread until close()/shutdown().
  void start();
  // Serves on the calling thread until close()/shutdown().
  Status serve();
  // Stops accepting and drops open connections at once.
  void close();
  // Stops accepting and waits at most `bound` for requests in flight; then closes.
  void shutdown(std::chrono::milliseconds bound);
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varno::net
