#pragma once
// The HTTP server wrapper: exact-path routes that receive every method (handlers check the
// method), "404 page not found" elsewhere, one task per request, immediate close and graceful
// shutdown with a bound. Every resource a client can make it spend is bounded: deadlines for a
// request's head and body and for idle connections, a cap on open connections, per-route body
// limits checked before the body is read, and a bounded queue of requests for the handlers.
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // What the route's inline look found before it sent the request on to the handler (a
  // verified, decoded event), so that the handler does not do the same work again.
  std::any carried;
  // The first field of that name (letter case aside), "" for none; a view into the request.
  std::string_view header(std::string_view name) const;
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

// A request's answer, given later from any thread (RouteOptions::answerLater): the request's
// connection waits for it without a worker waiting too, so that many requests waiting for one
// thing (the relay's webhooks for their commit) cost no thread each. Sent once; one let go
// unsent answers 500, so that no client waits for an answer that never comes.
class LaterAnswer {
 public:
  using Sink = std::move_only_function<void(ServerResponse)>;
  LaterAnswer() = default;
  explicit LaterAnswer(Sink sink) : sink_(std::move(sink)) {}
  LaterAnswer(LaterAnswer&& o) noexcept
      : sink_(std::exchange(o.sink_, nullptr)), before_(std::move(o.before_)) {}
  LaterAnswer& operator=(LaterAnswer&& o) noexcept;
  ~LaterAnswer();
  // Sends the answer; later calls do nothing.
  void send(ServerResponse out);
  // Runs `f` on the answer just before it leaves (counting it, say).
  void onSend(std::move_only_function<void(const ServerResponse&)> f);
  explicit operator bool() const { return static_cast<bool>(sink_); }  // still to be sent

 private:
  friend class HttpServer;
  // Drops the answer unsent: the server's own, for a request it answers otherwise.
  void forget();
  Sink sink_;
  std::vector<std::move_only_function<void(const ServerResponse&)>> before_;
};

// Which requests a browser may have made on someone else's behalf. A page of any site can make
// the operator's browser post to a role on the loopback or the LAN, and a name of its own that
// resolves to such an address (DNS rebinding) lets it read the answers too. Checked as soon as
// a head is in, before the route sees it, from fields the head's parse has found already.
struct SiteRules {
  // 403 for a request a browser sent from another site: an Origin whose host and port are not
  // the request's Host, or Sec-Fetch-Site "cross-site" or "same-site". Other clients (the relay,
  // the forge, curl) send neither field.
  bool refuseCrossSite = true;
  // 421 for a Host that is neither an IP literal nor one of `hosts` (lower case, no port), on
  // every route but those that take any (RouteOptions::anyHost).
  bool checkHost = false;
  std::vector<std::string> hosts;
};

// The names a role beside the operator's browser answers to: "localhost", this machine's host
// name (short and fully qualified), the host of each of `ownURLs` and every name in `extra`
// (--allow-host: host names alone, else an error naming the flag).
Result<SiteRules> hostRules(const std::vector<std::string>& ownURLs,
                            const std::vector<std::string>& extra);

// Limits of a server; the defaults suit the program's roles, tests pass short ones.
struct ServerOptions {
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};   // a request's whole head
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};   // its whole body
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};  // sending an answer
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};   // keep-alive between requests
  size_t maxConnections = 4096;  // more are closed as soon as they are accepted
  // Open connections from one address; more from it are closed as soon as they are accepted,
  // so that one client cannot take every place of maxConnections.
  size_t maxConnectionsPerPeer = 256;
  size_t maxHeaderBytes = 64 * 1024;       // request line and header fields: 431 above
  size_t defaultMaxBodyBytes = 64 * 1024;  // routes without their own limit: 413 above
  // Threads running event loops. One keeps up with tens of thousands of small requests a
  // second; a role that does CPU work for every request on its loops (the relay's webhook
  // checks) takes two, so that a second core helps.
  int ioThreads = 1;
  // The loops run as batch work (SCHED_BATCH): woken by a request, a loop does not preempt the
  // task that is running but waits for its turn, and then finds more requests ready. Under load
  // that halves the context switches per request, for a latency of at most a time slice; for a
  // role whose clients do not wait on a person (the relay's forge). The threads the loops start
  // inherit it; the thread that called serve() has its own policy back when it returns.
  bool batchScheduling = false;
  size_t maxWorkers = 64;           // threads running handlers
  size_t maxQueuedRequests = 1024;  // waiting for a worker: 503 above
  // A body that arrives slower than this many bytes a second on average, counted after its
  // first second, is cut off (the connection closes without an answer): a client cannot hold a
  // body budget by trickling. 0: only bodyTimeout bounds it.
  size_t minBodyRate = 16 * 1024;
  SiteRules site;
};

// Bytes of request bodies that may be held at once, shared by the routes given it: a body's
// bytes are counted as they arrive, until its handler is done with it, so that many large bodies
// arriving together cannot exhaust memory, and a head that only claims a large body holds
// nothing. One peer address may hold at most `perPeer` of it, so that others are still served.
class BodyBudget {
 public:
  explicit BodyBudget(size_t bytes) : BodyBudget(bytes, bytes / 2) {}
  BodyBudget(size_t bytes, size_t perPeer) : left_(bytes), perPeer_(perPeer) {}
  // Takes n bytes; false, taking nothing, when fewer are left.
  bool take(size_t n);
  void give(size_t n) { left_.fetch_add(n); }
  size_t left() const { return left_.load(); }
  size_t perPeer() const { return perPeer_; }

 private:
  std::atomic<size_t> left_;
  size_t perPeer_;
};

// Per-route settings for handle().
struct RouteOptions {
  // Largest body the route reads (declared Content-Length or chunked total); unset: the
  // server's defaultMaxBodyBytes. A longer body is never read, let alone buffered.
  std::optional<size_t> maxBodyBytes;
  // Answers a request whose body is over the limit; it sees the request without its body.
  // Unset: 413 "413 Request Entity Too Large". The connection closes after either answer.
  Handler overLimit;
  // Tried first, on the I/O thread, for requests that need nothing that can wait (no lock
  // another request may hold, no log or outgoing call): true when it answered, false to send
  // the request on to the handler. It saves the hand-off to a worker on the busiest paths.
  // It may leave what it found in the request's `carried` for the handler.
  std::function<bool(ServerRequest&, ServerResponse&)> answerInline;
  // Tried in place of answerInline, the same way, but it may also keep the answer for later: it
  // moves `later` away (to whatever will answer, on any thread) and returns true.
  std::function<bool(ServerRequest&, ServerResponse&, LaterAnswer& later)> answerLater;
  // Bytes of a body that do not fit in what is left of it (or in its peer's share) end the
  // body's reading: 503 with Retry-After, and the connection closes.
  std::shared_ptr<BodyBudget> bodyBudget;
  // Answered whatever the request's Host (SiteRules::checkHost): a health check.
  bool anyHost = false;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();  // closes immediately if still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers an exact path (no patterns); every method reaches the handler.
  void handle(std::string path, Handler h, RouteOptions route = {});
  // Registers a route whose handler needs nothing that can wait, so it always answers on the
  // I/O thread (see RouteOptions::answerInline); `route` gives its other options.
  void handleInline(std::string path, Handler h, RouteOptions route = {});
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

// A server with the routes `route` registers, listening on host:port and serving on a
// background thread.
Result<std::unique_ptr<HttpServer>> serveInBackground(const std::string& host, int port,
                                                      const std::function<void(HttpServer&)>& route,
                                                      ServerOptions options = {});

}  // namespace varno::net
