#pragma once
// One kept-alive HTTP/1.1 connection to one target, used by a single task. A delivery to a
// target that answers in a millisecond would otherwise spend most of its time opening and
// closing TCP connections; with one connection per target, deliveries to one target go in order
// and never wait on another target's socket.
#include <chrono>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace varno::relay {

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POSTs body to the http:// URL over the kept connection (opened on first use and again after
  // the peer closed it). The whole exchange must finish within `timeout`; a stop request ends it
  // early. Errors name the method, the URL and the cause as the HTTP client's do.
  Result<net::Response> post(const std::string& url, const net::Headers& headers,
                             const std::string& body, std::chrono::milliseconds timeout,
                             std::stop_token stop);
  void close();

 private:
  int fd_ = -1;
  std::string peer_;  // host:port the socket is connected to
};

}  // namespace varno::relay
