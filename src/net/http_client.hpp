#pragma once
// The HTTP client: one small value type with an overall time-out, over a replaceable transport
// (libcurl in the program; a stub registry or real loopback servers in tests).
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace varno::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // overall; 0 means none
  std::stop_token stop;                  // a stop request aborts the transfer
  size_t maxBodyBytes = 0;               // a longer answer body fails the request; 0: no cap
  bool followRedirects = true;           // false: a 3xx answer is returned as it is
  // When set, no connection is made to a numeric address for which it returns true.
  std::function<bool(const std::string& address)> refuseAddress;
};

struct Response {
  int status = 0;
  Headers headers;  // names as received
  std::string body;
  // First header with this name, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Transport errors name the method, the URL (password masked) and the cause in plain words:
  // "POST http://127.0.0.1:1/x: cannot reach 127.0.0.1:1: connection refused",
  // "GET https://h/x: no answer from h:443 within 15 s". A request whose header value holds a
  // line break or another control character is refused before anything is sent.
  virtual Result<Response> roundTrip(const Request& req) = 0;
};

// libcurl, shared by the whole process and loaded by its first request (a failure to load it
// is that request's error). TLS is verified against the system roots, or against
// SSL_CERT_FILE / SSL_CERT_DIR when set; redirects followed (at most 10); proxies from the
// environment.
std::shared_ptr<Transport> curlTransport();
// libcurl as curlTransport() does it, with a connection pool of its own: a connection to a peer
// stays open after a request and the next request to that peer reuses it (so do name lookups).
// For a long-running role that talks to the same few peers again and again.
std::shared_ptr<Transport> keptAliveTransport();

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                      std::shared_ptr<Transport> transport = nullptr);
  Result<Response> request(std::string method, std::string url, Headers headers = {},
                           std::string body = {}, std::stop_token stop = {}) const;
  Result<Response> get(std::string url, Headers headers = {}) const {
    return request("GET", std::move(url), std::move(headers));
  }
  Result<Response> post(std::string url, std::string body, Headers headers = {}) const {
    return request("POST", std::move(url), std::move(headers), std::move(body));
  }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  // Answers whose body grows past `bytes` fail with "<METHOD> <url>: answer larger than N MiB"
  // (N rounded up) instead of growing the process without end; 0 (the default): no cap.
  HttpClient& limitBody(size_t bytes) {
    maxBodyBytes_ = bytes;
    return *this;
  }
  // Redirects are not followed: a 3xx answer comes back as the answer, its Location unvisited.
  HttpClient& noRedirects() {
    followRedirects_ = false;
    return *this;
  }
  // No connection is made to an address (numeric, as resolved) for which `refuse` returns true:
  // the request fails with "cannot reach <host:port>: <address> is refused".
  HttpClient& refuseAddresses(std::function<bool(const std::string& address)> refuse) {
    refuseAddress_ = std::move(refuse);
    return *this;
  }

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Transport> transport_;
  size_t maxBodyBytes_ = 0;
  bool followRedirects_ = true;
  std::function<bool(const std::string& address)> refuseAddress_;
};

// What an error text shows of a peer's answer body: at most kExcerptBytes of it (trimmed, never
// cutting a UTF-8 sequence, "..." when cut), control characters escaped, so that a peer can
// neither fill a log with its answer nor forge a line in it.
inline constexpr size_t kExcerptBytes = 300;
std::string bodyExcerpt(std::string_view body);

}  // namespace varno::net
