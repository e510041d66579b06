#include "net/http_server.hpp"

#include "base/system.hpp"
#include "base/text.hpp"
#include "net/http_wire.hpp"
#include "net/worker_pool.hpp"

// HTTP/1.1 on epoll. Each I/O thread runs an event loop of its own and every connection lives
// on one of them, as a small state machine (waiting, head, body, handling, writing, lingering):
// an idle connection costs a socket and no thread, and a connection's steps need no locks.
// Sockets are watched edge-triggered and read until a read comes back short, so that a request
// costs one read and one write, with no read that finds nothing.
// Handlers run as tasks on a bounded pool of workers: a handler waiting on a lock holds no I/O
// thread, and other paths go on answering. The parsing, the limits, the framing checks, the
// routing and the head of every answer are in net/http_wire.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace varno::net {
// Named rather than anonymous: HttpServer::Impl holds these types.
namespace serving {

using Clock = std::chrono::steady_clock;
using sys::errnoText;
using wire::answerHead;
using wire::reasonPhrase;

constexpr size_t kMaxRequestsPerConnection = 1000;
constexpr size_t kReadChunk = 16 * 1024;   // one read into a loop's scratch buffer
constexpr size_t kBodyRead = 256 * 1024;   // one read straight into a large body
constexpr size_t kKeptBuffer = 16 * 1024;  // an idle connection keeps at most this much buffer
constexpr auto kLinger = std::chrono::milliseconds(500);  // see Phase::kLinger
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
constexpr size_t kReservedDescriptors = 128;  // files and outgoing requests besides connections
constexpr int kMaxEvents = 128;
constexpr size_t kAcceptsPerWake = 64;  // then the loop's other connections get their turn
constexpr auto kNever = Clock::time_point::max();

// Sends as much of head and body as the socket takes at once, without waiting; returns the
// bytes taken, or -1 for a connection that is gone. Nothing taken is 0.
ssize_t sendNow(int fd, std::string_view head, std::string_view body) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(head.data()), head.size()},
                           iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = head.empty() ? &iov[1] : iov.data();
  msg.msg_iovlen = (head.empty() ? 0 : 1) + (body.empty() ? 0 : 1);
  ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

struct Route {
  Handler handler;
  RouteOptions options;
};

// The connections from one address, and the body bytes they hold in budgets.
struct Peer {
  size_t conns = 0;  // under the server's mutex
  std::atomic<size_t> held{0};
};

// Adds n to `count` unless that would pass `cap`; false, adding nothing, then.
bool addWithin(std::atomic<size_t>& count, size_t n, size_t cap) {
  size_t now = count.load();
  do {
    if (n > cap || now > cap - n) return false;
  } while (!count.compare_exchange_weak(now, now + n));
  return true;
}

// Bytes of a body taken from its route's budget and its peer's share as they arrived, given back
// when the request is done.
struct BudgetHold {
  std::shared_ptr<BodyBudget> budget;
  std::shared_ptr<Peer> peer;
  size_t bytes = 0;
  BudgetHold() = default;
  BudgetHold(BudgetHold&& o) noexcept
      : budget(std::move(o.budget)), peer(std::move(o.peer)), bytes(o.bytes) {
    o.bytes = 0;
  }
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      release();
      budget = std::move(o.budget);
      peer = std::move(o.peer);
      bytes = o.bytes;
      o.bytes = 0;
    }
    return *this;
  }
  ~BudgetHold() { release(); }
  // Takes n more bytes: false, taking nothing, when the budget or the peer's share has no room.
  bool take(size_t n) {
    if (!addWithin(peer->held, n, budget->perPeer())) return false;
    if (!budget->take(n)) {
      peer->held.fetch_sub(n);
      return false;
    }
    bytes += n;
    return true;
  }
  void release() {
    if (budget && bytes) {
      budget->give(bytes);
      peer->held.fetch_sub(bytes);
    }
    bytes = 0;
  }
};

// How to answer a request: known before its handler runs.
struct AnswerFrame {
  int fd = -1;  // the connection's socket, for the worker's first try at sending
  int minor = 1;
  bool keepAlive = true;
  bool head = false;  // a HEAD request: no body
};

// An answer, and how much of it a worker has sent already.
struct Answer {
  std::string head;
  std::string body;
  size_t sent = 0;
  bool close = false;
  bool gone = false;  // the worker's send found the connection gone
};

enum class Phase {
  kWaiting,   // for a request's first bytes
  kHead,      // reading a head
  kBody,      // reading a body
  kHandling,  // a worker runs the handler; the loop leaves the socket alone
  kWriting,   // an answer the socket did not take at once
  kLinger,    // closing: see lingerOn
  kClosed,
};

struct Loop;

// One accepted connection. Its loop's thread alone touches it, but for `idle` (read by
// shutdown()) and the socket, which a worker writes to while the phase is kHandling.
struct Conn : std::enable_shared_from_this<Conn> {
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  Loop* loop = nullptr;
  uint64_t id = 0;
  size_t slot = 0;  // its place in the loop's list
  std::string ip;
  int port = 0;
  std::shared_ptr<Peer> peer;    // the connections from its address
  std::atomic<bool> idle{true};  // waiting for a request or lingering

  Phase phase = Phase::kWaiting;
  Clock::time_point deadline = kNever;
  bool drained = false;  // the last read found the socket empty: wait for the next event
  // The peer's end (or an error) was reported: edge-triggered, no event follows it, so a short
  // read no longer means the socket is empty; the read after it finds the end.
  bool peerEnded = false;
  bool counted = false;  // a request in flight, counted in `active`
  size_t served = 0;
  std::string in;  // received and not yet taken, from inStart
  size_t inStart = 0;
  size_t scanned = 0;  // scanHead's place in the request's bytes

  // The request being read, and its head's fields as parsed: both keep their room from request
  // to request, since a keep-alive client sends much the same head each time.
  ServerRequest req;
  wire::RequestHead head;
  std::shared_ptr<const Route> route;
  BudgetHold hold;  // what the body took of its route's budget so far
  size_t limit = 0;
  uint64_t bodyLeft = 0;  // of a declared length
  Clock::time_point bodyStart;
  bool chunked = false;
  wire::ChunkedReader chunks;
  bool over = false;
  int minor = 1;
  bool keepAlive = true;
  bool isHead = false;

  // The answer being sent.
  std::string outHead;
  std::string outBody;
  size_t outSent = 0;
  bool closeAfter = false;

  std::string_view buffered() const { return std::string_view(in).substr(inStart); }
  void take(size_t n) {
    inStart += n;
    if (inStart >= in.size()) {
      in.clear();
      inStart = 0;
    }
  }
};

// One I/O thread's event loop: its epoll set, the connections on it, and the tasks that other
// threads hand it (new connections, handlers' answers, shutdown's work).
struct Loop {
  Loop() {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake;
    if (ep >= 0 && wake >= 0) ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  }
  ~Loop() {
    if (wake >= 0) ::close(wake);
    if (ep >= 0) ::close(ep);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void post(std::move_only_function<void()> fn) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      first = posted.empty();
      posted.push_back(std::move(fn));
    }
    // Tasks posted before it and not yet taken have woken the loop already (it reads the
    // eventfd before it takes them): a burst of answers costs the loop one wake-up.
    if (!first) return;
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void stop() {
    stopped = true;
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void runPosted() {
    uint64_t n = 0;
    (void)!::read(wake, &n, sizeof n);
    std::vector<std::move_only_function<void()>> work;
    {
      std::lock_guard lk(mu);
      work.swap(posted);
    }
    for (auto& fn : work) fn();
  }
  // A deadline somewhere on this loop: the loop wakes for it.
  void wakeBy(Clock::time_point t) { nextSweep = std::min(nextSweep, t); }
  int timeoutMs() const {
    if (nextSweep == kNever) return -1;
    auto now = Clock::now();
    if (nextSweep <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - now).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  }

  int ep = -1;
  int wake = -1;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::vector<std::move_only_function<void()>> posted;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Conn>> closed;  // kept until the events of this round are done
  Clock::time_point nextSweep = kNever;
  std::array<char, kReadChunk> scratch{};
};

// Whether the server still takes answers given later: a LaterAnswer may outlive it.
struct Opening {
  std::mutex mu;
  bool open = true;
};

// How a request's answer is framed, and whether the connection stays.
Answer frameAnswer(ServerResponse& out, const AnswerFrame& f, bool stopping,
                   std::string room = {}) {
  Answer a;
  bool bodyAllowed = out.status >= 200 && out.status != 204 && out.status != 304;
  a.close = !f.keepAlive || stopping;
  a.head = answerHead(f.minor, out.status, out, bodyAllowed, a.close, std::move(room));
  if (bodyAllowed && !f.head) a.body = std::move(out.body);
  return a;
}

// A handler that threw or made no valid status answers 500.
void checkAnswer(ServerResponse& out) {
  if (out.status >= 100 && out.status <= 999) return;
  out = ServerResponse{};
  out.text(500, "internal server error");
}

}  // namespace serving

using namespace serving;

bool BodyBudget::take(size_t n) {
  size_t left = left_.load();
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n));
  return true;
}

struct HttpServer::Impl {
  explicit Impl(ServerOptions o) : opts(o), pool(o.maxWorkers, o.maxQueuedRequests) {
    opts.ioThreads = std::max(opts.ioThreads, 1);
    for (int i = 0; i < opts.ioThreads; ++i) loops.push_back(std::make_unique<Loop>());
    connCap = opts.maxConnections;
    // Stay below the descriptor limit, so that a full server refuses connections at once
    // instead of letting them wait in the backlog.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur > 2 * kReservedDescriptors) {
      connCap = std::min<size_t>(connCap, rl.rlim_cur - kReservedDescriptors);
    }
  }
  ~Impl() {
    if (listener >= 0) ::close(listener);
  }

  ServerOptions opts;
  size_t connCap = 0;

  std::shared_mutex routesMu;
  std::unordered_map<std::string, std::shared_ptr<const Route>> routes;

  // Guards everything below but the loops' own state.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};  // written under mu; read without it
  bool serving = false;
  int port = 0;
  int listener = -1;
  bool listening = false;  // in the first loop's epoll set
  // Connections reading a request, running its handler or answering.
  std::atomic<size_t> active{0};
  uint64_t nextId = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers;  // by address, while connected
  std::optional<Error> acceptError;
  std::thread serveThread;
  Clock::time_point acceptAgain = kNever;  // the first loop's: after running out of descriptors

  WorkerPool pool;
  std::shared_ptr<Opening> opening = std::make_shared<Opening>();
  std::vector<std::unique_ptr<Loop>> loops;
  size_t runningLoops = 1;  // the first loops, those with a thread; set before accepting
  size_t nextLoop = 0;      // the first loop's only

  void stopLoops() {
    for (auto& l : loops) l->stop();
  }

  std::shared_ptr<const Route> findRoute(const std::string& path) {
    std::shared_lock lk(routesMu);
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second;
  }

  // ---- the request's accounting ----

  void beginRequest(Conn& c) {
    c.idle = false;
    c.counted = true;
    ++active;
  }
  // A connection is done with a request; the last one wakes a waiting shutdown().
  void endRequest(Conn& c) {
    if (!c.counted) return;
    c.counted = false;
    c.idle = true;
    if (active.fetch_sub(1) == 1 && stopping) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }

  void setDeadline(Conn& c, Clock::time_point t) {
    c.deadline = t;
    if (t != kNever) c.loop->wakeBy(t);
  }

  // ---- connections ----

  void closeConn(Conn& c) {
    if (c.phase == Phase::kClosed) return;
    endRequest(c);
    c.phase = Phase::kClosed;
    c.idle = true;
    c.deadline = kNever;
    c.hold.release();
    Loop& l = *c.loop;
    // No more events for it: a worker may still hold the connection (and its socket) after the
    // loop has let go of it.
    ::epoll_ctl(l.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::shutdown(c.fd, SHUT_RDWR);
    if (c.slot < l.conns.size() && l.conns[c.slot].get() == &c) {
      l.closed.push_back(std::move(l.conns[c.slot]));
      if (c.slot + 1 < l.conns.size()) {
        l.conns[c.slot] = std::move(l.conns.back());
        l.conns[c.slot]->slot = c.slot;
      }
      l.conns.pop_back();
    }
    std::lock_guard lk(mu);
    conns.erase(c.id);
    if (c.peer && --c.peer->conns == 0) peers.erase(c.ip);
  }

  // Receives up to `room` bytes into `p`: true when some came. Otherwise the socket is empty
  // (wait for the next event) or the connection ended (closed here). A short read marks the
  // socket empty too, the next read waiting for the next event, unless the peer's end has been
  // reported already.
  bool receive(Conn& c, char* p, size_t room, ssize_t& n) {
    do {
      n = ::recv(c.fd, p, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      c.drained = static_cast<size_t>(n) < room && !c.peerEnded;
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.drained = true;
      return false;
    }
    closeConn(c);  // the client is gone, or its connection failed
    return false;
  }

  // Reads what the socket has into the connection's buffer: false when it has to wait.
  bool readMore(Conn& c) {
    if (c.drained) return false;
    if (c.inStart > 0 && c.inStart >= c.in.size() / 2) {
      c.in.erase(0, c.inStart);
      c.inStart = 0;
    }
    auto& scratch = c.loop->scratch;
    ssize_t n = 0;
    if (!receive(c, scratch.data(), scratch.size(), n)) return false;
    c.in.append(scratch.data(), static_cast<size_t>(n));
    return true;
  }

  // Runs a connection's steps until one has to wait.
  void advance(Conn& c) {
    for (;;) {
      switch (c.phase) {
        case Phase::kWaiting:
        case Phase::kHead:
          if (!stepHead(c)) return;
          break;
        case Phase::kBody:
          if (!stepBody(c)) return;
          break;
        case Phase::kWriting:
          if (!flush(c)) return;
          break;
        case Phase::kLinger:
          lingerOn(c);
          return;
        case Phase::kHandling:
        case Phase::kClosed:
          return;
      }
    }
  }

  // Waiting for or reading a head: false when it has to wait.
  bool stepHead(Conn& c) {
    if (c.scanned == 0) {
      // Empty lines before a request are skipped (some clients end a body with CR LF).
      std::string_view data = c.buffered();
      size_t skip = 0;
      while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
      c.take(skip);
    }
    if (c.buffered().empty()) return readMore(c);
    if (c.phase == Phase::kWaiting) {
      c.phase = Phase::kHead;
      beginRequest(c);
      // No lock here: shutdown() sets `stopping` before it reads `idle` and `active`, and
      // this sets them before it reads `stopping`, so one of the two sees the other.
      if (stopping) {
        closeConn(c);
        return false;
      }
      if (c.served > 0) setDeadline(c, Clock::now() + opts.headTimeout);
    }
    auto scan = wire::scanHead(c.buffered(), opts.maxHeaderBytes, c.scanned);
    if (scan.status != 0) {
      sendError(c, scan.minor, scan.status, false);
      return true;
    }
    if (scan.length == 0) return readMore(c);
    startRequest(c, scan.length);
    return true;
  }

  // A complete head: its checks, the route, and the body's framing.
  void startRequest(Conn& c, size_t headLength) {
    c.scanned = 0;
    // The request is empty: a new connection's, or emptied when the last answer left.
    wire::RequestHead& h = c.head;
    int st = wire::parseHead(c.buffered().substr(0, headLength), h);
    c.minor = h.minor;
    c.req.method.assign(h.method);
    c.isHead = c.req.method == "HEAD";
    if (st == 0 && !wire::splitTarget(h.target, c.req.path, c.req.query)) st = 400;
    if (st == 0) c.route = findRoute(c.req.path);
    if (st == 0) st = siteCheck(h, c.route.get());
    if (st == 0) st = h.refuse;
    if (st != 0) {
      c.take(headLength);
      sendError(c, c.minor, st, c.isHead);
      return;
    }
    c.req.headers.resize(h.fields.size());
    for (size_t i = 0; i < h.fields.size(); ++i) {
      c.req.headers[i].first.assign(h.fields[i].first);
      c.req.headers[i].second.assign(h.fields[i].second);
    }
    c.req.remoteAddr = c.ip;
    c.req.remotePort = c.port;
    c.keepAlive = h.keepAlive && c.served + 1 < kMaxRequestsPerConnection;
    c.chunked = h.chunked;
    c.chunks = wire::ChunkedReader{};
    c.bodyLeft = h.contentLength.value_or(0);
    c.take(headLength);

    c.limit = c.route && c.route->options.maxBodyBytes ? *c.route->options.maxBodyBytes
                                                       : opts.defaultMaxBodyBytes;
    c.over = h.contentLength && *h.contentLength > c.limit;
    bool bodyFollows = !c.over && (c.chunked || c.bodyLeft > 0);
    if (!bodyFollows) return answer(c);
    // Counted as its bytes arrive: a head that only claims a large body holds nothing.
    if (c.route && c.route->options.bodyBudget) {
      c.hold.budget = c.route->options.bodyBudget;
    } else if (c.hold.budget) {
      c.hold.budget.reset();
    }
    if (h.expectContinue && c.buffered().empty()) {
      // The client holds the body back until it is invited.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (sendNow(c.fd, kContinue, {}) != static_cast<ssize_t>(kContinue.size())) {
        return closeConn(c);
      }
    }
    c.phase = Phase::kBody;
    c.bodyStart = Clock::now();
    setDeadline(c, bodyDeadline(c));
    // Room for what has arrived; more as more comes, so that a claimed length reserves nothing.
    if (!c.chunked) {
      c.req.body.reserve(static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, c.buffered().size())));
    }
  }

  // 421 for a Host the rules do not name, then 403 for a request from another site; else 0.
  int siteCheck(const wire::RequestHead& h, const Route* route) const {
    const SiteRules& rules = opts.site;
    if (rules.checkHost && !(route && route->options.anyHost) &&
        !wire::hostAllowed(h.host, rules.hosts)) {
      return 421;
    }
    return rules.refuseCrossSite && h.crossSite ? 403 : 0;
  }

  // When a body being read is cut off: at its whole time, or sooner once it falls behind the
  // minimum rate (what has arrived, at that rate, after the first second).
  Clock::time_point bodyDeadline(const Conn& c) const {
    auto whole = c.bodyStart + opts.bodyTimeout;
    if (opts.minBodyRate == 0) return whole;
    std::chrono::nanoseconds earned(c.req.body.size() * uint64_t{1'000'000'000} / opts.minBodyRate);
    return std::min(whole, c.bodyStart + std::chrono::seconds(1) + earned);
  }

  // What arrived of a body: counted against its budget, and its deadline moved on. False after
  // answering 503 when the budget (or the peer's share of it) has no room for the bytes.
  bool bodyArrived(Conn& c) {
    size_t have = c.req.body.size();
    if (c.hold.budget && have > c.hold.bytes && !c.hold.take(have - c.hold.bytes)) {
      sendBusy(c);
      return false;
    }
    // Only ever later: the sweep that finds the earlier one looks again.
    c.deadline = bodyDeadline(c);
    return true;
  }

  // Reading a body: false when it has to wait.
  bool stepBody(Conn& c) {
    if (c.chunked) {
      size_t used = 0;
      auto step = c.chunks.read(c.buffered(), used, c.req.body, c.limit);
      c.take(used);
      switch (step) {
        case wire::ChunkedReader::Step::kDone:
          if (bodyArrived(c)) answer(c);
          return true;
        case wire::ChunkedReader::Step::kOverLimit:
          c.over = true;
          c.req.body.clear();  // the over-limit answer sees no body
          answer(c);
          return true;
        case wire::ChunkedReader::Step::kBad:
          sendError(c, c.minor, 400, c.isHead);
          return true;
        case wire::ChunkedReader::Step::kMore:
          if (!bodyArrived(c)) return true;
          return readMore(c);
      }
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, c.buffered().size()));
    c.req.body.append(c.buffered().substr(0, take));
    c.take(take);
    c.bodyLeft -= take;
    if (!bodyArrived(c)) return true;
    if (c.bodyLeft == 0) {
      answer(c);
      return true;
    }
    if (c.drained) return false;
    // A large body goes from the socket straight into the request, in room that grows with it
    // (doubling, up to the declared length).
    size_t room = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, kBodyRead));
    size_t have = c.req.body.size();
    if (c.req.body.capacity() < have + room) {
      c.req.body.reserve(static_cast<size_t>(
          std::min<uint64_t>(have + c.bodyLeft, std::max(have + room, 2 * c.req.body.capacity()))));
    }
    ssize_t n = 0;
    bool got = false;
    c.req.body.resize_and_overwrite(have + room, [&](char* p, size_t) {
      got = receive(c, p + have, room, n);
      return have + (got ? static_cast<size_t>(n) : 0);
    });
    if (got) c.bodyLeft -= static_cast<size_t>(n);
    return got;
  }

  // Empties a connection's request for the next one. Its texts keep their room, and its fields
  // stay to be overwritten by the next head's, but only up to a few KiB each: an idle client
  // must not hold what one large head or body took.
  static void recycle(Conn& c) {
    constexpr size_t kKeptRoom = 8192;
    ServerRequest& r = c.req;
    r.method.clear();
    r.path.clear();
    r.query.clear();
    if (r.body.capacity() > kKeptRoom) {
      r.body = std::string();
    } else {
      r.body.clear();
    }
    size_t room = r.headers.capacity() * sizeof(Headers::value_type);
    for (const auto& [k, v] : r.headers) room += k.capacity() + v.capacity();
    if (room > kKeptRoom) r.headers = Headers{};
    if (c.head.fields.capacity() * sizeof(c.head.fields[0]) > kKeptRoom) c.head.fields = {};
    r.carried.reset();
    if (c.outHead.capacity() > kKeptRoom) c.outHead = std::string();
  }

  // ---- answers ----

  // The route's answer: inline, or from its handler on the worker pool.
  void answer(Conn& c) {
    c.deadline = kNever;
    if (c.over) {
      // The body stays unread: answer and close.
      if (!c.route || !c.route->options.overLimit) return sendError(c, c.minor, 413, c.isHead);
      c.keepAlive = false;
    }
    AnswerFrame frame{c.fd, c.minor, c.keepAlive, c.isHead};
    if (!c.over) {
      const bool mayKeep = c.route && c.route->options.answerLater;
      LaterAnswer later(mayKeep ? laterSink(c, frame) : LaterAnswer::Sink{});
      auto inlined = answerInline(c.route.get(), c.req, later);
      if (mayKeep && !later) {
        // Kept: the connection waits for it, with its request and its share of the budget.
        c.phase = Phase::kHandling;
        return;
      }
      later.forget();
      if (inlined) {
        c.hold.release();
        // The last answer's head left its room behind.
        return startWrite(c, frameAnswer(*inlined, frame, stopping, std::move(c.outHead)));
      }
    }
    c.phase = Phase::kHandling;
    auto self = c.shared_from_this();
    WorkerPool::Task task = [this, self, route = std::move(c.route), req = std::move(c.req),
                             over = c.over, frame](bool run) mutable {
      ServerResponse out;
      if (run) {
        out = dispatch(route.get(), req, over);
      } else {
        out.text(503, "server busy");
        out.headers.emplace_back("Retry-After", "1");
      }
      Answer a = frameAnswer(out, frame, stopping);
      // While the handler ran the loop left the socket alone, so the worker may send at once:
      // the client need not wait for an I/O thread. The rest is left to the loop.
      ssize_t n = sendNow(frame.fd, a.head, a.body);
      a.sent = n > 0 ? static_cast<size_t>(n) : 0;
      a.gone = n < 0;
      self->loop->post([this, self, a = std::move(a)]() mutable { handBack(*self, std::move(a)); });
    };
    if (!pool.submit(task)) task(false);
  }

  // On the loop: the answer of a request that was handed away (to a worker, or kept for later)
  // comes back to its connection, unless the connection has ended meanwhile.
  void handBack(Conn& c, Answer a) {
    if (c.phase != Phase::kHandling) return;
    c.hold.release();
    if (a.gone) return closeConn(c);
    startWrite(c, std::move(a));
    advance(c);
  }

  // Where an answer given later goes: to the connection's loop, which sends it as it sends its
  // own. Nowhere, once the server is gone.
  LaterAnswer::Sink laterSink(Conn& c, AnswerFrame frame) {
    return [this, open = opening, self = c.shared_from_this(), frame](ServerResponse out) mutable {
      checkAnswer(out);
      std::lock_guard lk(open->mu);
      if (!open->open) return;
      Loop* loop = self->loop;
      loop->post([this, self = std::move(self), out = std::move(out), frame]() mutable {
        handBack(*self, frameAnswer(out, frame, stopping, std::move(self->outHead)));
      });
    };
  }

  // Runs a route's handler (or its over-limit answer) and checks what it produced.
  static ServerResponse dispatch(const Route* route, const ServerRequest& req, bool overLimit) {
    ServerResponse out;
    if (!route) {
      notFound(out);
      return out;
    }
    try {
      (overLimit ? route->options.overLimit : route->handler)(req, out);
    } catch (...) {
      out.status = 0;
    }
    checkAnswer(out);
    return out;
  }

  static void notFound(ServerResponse& out) {
    out.text(404, "404 page not found");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }

  // The route's inline answer, when it gives one (answerLater may keep `later` instead); an
  // unknown path is answered here too.
  static std::optional<ServerResponse> answerInline(const Route* route, ServerRequest& req,
                                                    LaterAnswer& later) {
    ServerResponse out;
    if (!route) {
      notFound(out);
      return out;
    }
    const auto& o = route->options;
    if (!o.answerLater && !o.answerInline) return std::nullopt;
    try {
      if (!(o.answerLater ? o.answerLater(req, out, later) : o.answerInline(req, out))) {
        return std::nullopt;
      }
    } catch (...) {
      out.status = 0;
    }
    checkAnswer(out);
    return out;
  }

  // An answer the server gives itself (malformed or too large): "<status> <reason>", and
  // the connection closes after it.
  void sendError(Conn& c, int minor, int status, bool head) {
    ServerResponse out;
    out.text(status, fmt::format("{} {}", status, reasonPhrase(status)));
    out.body.pop_back();  // no line break, as other servers answer these
    startWrite(c, frameAnswer(out, {.minor = minor, .keepAlive = false, .head = head}, true));
  }

  // A body the route's budget has no room for: not read, and the client told when to retry.
  void sendBusy(Conn& c) {
    ServerResponse out;
    out.text(503, "too many request bodies at once, retry later");
    out.headers.emplace_back("Retry-After", "1");
    startWrite(c, frameAnswer(out, {.minor = c.minor, .keepAlive = false, .head = c.isHead}, true));
  }

  void startWrite(Conn& c, Answer a) {
    c.outHead = std::move(a.head);
    c.outBody = std::move(a.body);
    c.outSent = a.sent;
    c.closeAfter = a.close;
    c.phase = Phase::kWriting;
    c.deadline = kNever;
  }

  // Sends what is left of the answer: false when the socket is full (or the connection ended).
  bool flush(Conn& c) {
    size_t total = c.outHead.size() + c.outBody.size();
    while (c.outSent < total) {
      std::string_view head = c.outHead, body = c.outBody;
      size_t fromHead = std::min(c.outSent, head.size());
      head.remove_prefix(fromHead);
      body.remove_prefix(c.outSent - fromHead);
      ssize_t n = sendNow(c.fd, head, body);
      if (n < 0) {
        closeConn(c);
        return false;
      }
      if (n == 0) {
        if (c.deadline == kNever) setDeadline(c, Clock::now() + opts.writeTimeout);
        return false;  // EPOLLOUT brings us back
      }
      c.outSent += static_cast<size_t>(n);
    }
    answered(c);
    return true;
  }

  // The answer has left: the next request, or the end of the connection.
  void answered(Conn& c) {
    endRequest(c);
    ++c.served;
    c.outHead.clear();
    c.outBody = std::string();
    recycle(c);
    c.route.reset();
    c.hold.release();
    if (c.closeAfter) {
      if (stopping) return closeConn(c);
      // Closing with unread request bytes in the socket would reset the connection and could
      // destroy the answer before the client reads it; so stop sending and read what still
      // comes, for a short while.
      ::shutdown(c.fd, SHUT_WR);
      c.phase = Phase::kLinger;
      c.in.clear();
      c.inStart = 0;
      setDeadline(c, Clock::now() + kLinger);
      return;
    }
    c.phase = Phase::kWaiting;
    c.over = false;
    if (c.buffered().empty() && c.in.capacity() > kKeptBuffer) {
      c.in = std::string();
      c.inStart = 0;
    }
    setDeadline(c, Clock::now() + opts.idleTimeout);
  }

  void lingerOn(Conn& c) {
    auto& scratch = c.loop->scratch;
    for (;;) {
      ssize_t n = ::recv(c.fd, scratch.data(), scratch.size(), 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      return closeConn(c);
    }
  }

  // ---- loops ----

  // A connection's deadline has passed: it ends without an answer.
  void expire(Loop& l, Clock::time_point now) {
    l.nextSweep = kNever;
    auto conns = l.conns;  // closing one changes the list
    for (auto& c : conns) {
      if (c->deadline <= now) {
        closeConn(*c);
      } else if (c->deadline != kNever) {
        l.wakeBy(c->deadline);
      }
    }
    if (&l == loops[0].get() && acceptAgain != kNever) {
      if (acceptAgain <= now) {
        acceptAgain = kNever;
        watchListener();
      } else {
        l.wakeBy(acceptAgain);
      }
    }
  }

  void onEvents(Conn& c, uint32_t events) {
    if (c.phase == Phase::kClosed) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.drained = false;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peerEnded = true;
    advance(c);
  }

  void run(Loop& l) {
    std::array<epoll_event, kMaxEvents> events{};
    while (!l.stopped) {
      int n = ::epoll_wait(l.ep, events.data(), kMaxEvents, l.timeoutMs());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n && !l.stopped; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &l.wake) {
          l.runPosted();
        } else if (tag == &listener) {
          acceptSome();
        } else {
          onEvents(*static_cast<Conn*>(tag), events[i].events);
        }
      }
      if (l.nextSweep != kNever) {
        auto now = Clock::now();
        if (l.nextSweep <= now) expire(l, now);
      }
      l.closed.clear();
    }
  }

  // A new connection joins its loop (on that loop's thread).
  void join(Loop& l, std::shared_ptr<Conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c.get();
    c->loop = &l;
    c->slot = l.conns.size();
    // Whatever has arrived already is reported as soon as the socket joins the set.
    c->drained = true;
    l.conns.push_back(c);
    if (::epoll_ctl(l.ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) return closeConn(*c);
    setDeadline(*c, Clock::now() + opts.headTimeout);
  }

  void admit(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      wire::addressText(sa, c->ip, c->port);
    }
    {
      std::lock_guard lk(mu);
      if (stopping || conns.size() >= connCap) return;  // over the cap: closed at once
      auto [at, fresh] = peers.try_emplace(c->ip);
      if (fresh) at->second = std::make_shared<Peer>();
      if (opts.maxConnectionsPerPeer > 0 && at->second->conns >= opts.maxConnectionsPerPeer) {
        return;  // over its address's share: closed at once too
      }
      ++at->second->conns;
      c->peer = at->second;
      c->hold.peer = c->peer;
      c->id = nextId++;
      conns.emplace(c->id, c);
    }
    Loop& l = *loops[nextLoop++ % runningLoops];
    if (&l == loops[0].get()) return join(l, std::move(c));
    l.post([this, &l, c = std::move(c)]() mutable { join(l, std::move(c)); });
  }

  void watchListener() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listener;
    listening = listener >= 0 && ::epoll_ctl(loops[0]->ep, EPOLL_CTL_ADD, listener, &ev) == 0;
  }
  void unwatchListener() {
    if (listening) ::epoll_ctl(loops[0]->ep, EPOLL_CTL_DEL, listener, nullptr);
    listening = false;
  }

  void acceptSome() {
    for (size_t i = 0; i < kAcceptsPerWake; ++i) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: back off briefly instead of spinning.
        unwatchListener();
        acceptAgain = Clock::now() + kAcceptBackoff;
        loops[0]->wakeBy(acceptAgain);
        return;
      }
      if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT) {
        unwatchListener();
        std::lock_guard lk(mu);
        if (!stopping) acceptError = errorf("accept tcp: {}", errnoText(err));
        stopLoops();
        return;
      }
      // Otherwise the connection failed before we took it; take the next one.
    }
  }

  // Shuts down the sockets of the connections waiting for a request (on their loops).
  void dropIdle() {
    for (auto& l : loops) {
      Loop* lp = l.get();
      lp->post([this, lp] {
        auto conns = lp->conns;
        for (auto& c : conns) {
          if (c->idle && c->phase != Phase::kHandling) closeConn(*c);
        }
      });
    }
  }
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() {
  close();
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
  // Handlers still running finish on their own; their connections are already shut down.
  impl_->pool.stop();
  {
    // Answers given from now on go nowhere.
    std::lock_guard lk(impl_->opening->mu);
    impl_->opening->open = false;
  }
  for (auto& l : impl_->loops) {
    l->posted.clear();
    l->conns.clear();
    l->closed.clear();
  }
  impl_->conns.clear();
}

LaterAnswer& LaterAnswer::operator=(LaterAnswer&& o) noexcept {
  if (this != &o) {
    LaterAnswer old(std::move(*this));  // an answer left unsent is answered as it goes
    sink_ = std::exchange(o.sink_, nullptr);
    before_ = std::move(o.before_);
  }
  return *this;
}

LaterAnswer::~LaterAnswer() {
  if (!sink_) return;
  ServerResponse out;
  out.text(500, "internal server error");
  send(std::move(out));
}

void LaterAnswer::send(ServerResponse out) {
  if (!sink_) return;
  Sink sink = std::exchange(sink_, nullptr);
  for (auto& f : before_) f(out);
  before_.clear();
  sink(std::move(out));
}

void LaterAnswer::onSend(std::move_only_function<void(const ServerResponse&)> f) {
  before_.push_back(std::move(f));
}

void LaterAnswer::forget() {
  sink_ = nullptr;
  before_.clear();
}

void HttpServer::handle(std::string path, Handler h, RouteOptions route) {
  auto r = std::make_shared<const Route>(Route{std::move(h), std::move(route)});
  std::unique_lock lk(impl_->routesMu);
  impl_->routes[std::move(path)] = std::move(r);
}

void HttpServer::handleInline(std::string path, Handler h, RouteOptions route) {
  route.answerInline = [h](const ServerRequest& req, ServerResponse& res) {
    h(req, res);
    return true;
  };
  handle(std::move(path), std::move(h), std::move(route));
}

Result<int> HttpServer::listen(const std::string& host, int port) {
  std::string portText = std::to_string(port);
  std::string addr =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portText;
  if (port < 0 || port > 65535) {
    return fail(errorf("listen tcp: address {}: invalid port", portText));
  }
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->listener >= 0) return fail(errorf("listen tcp {}: already listening", addr));
    if (impl_->stopping) return fail(errorf("listen tcp {}: server closed", addr));
  }
  for (auto& l : impl_->loops) {
    if (l->ep < 0 || l->wake < 0)
      return fail(errorf("listen tcp {}: event loop: {}", addr, errnoText(EMFILE)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string name = host.empty() ? "0.0.0.0" : host;
  if (int rc = ::getaddrinfo(name.c_str(), portText.c_str(), &hints, &res); rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return fail(errorf("listen tcp: lookup {}: {}", host, why));
  }
  std::vector<addrinfo*> candidates;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) candidates.push_back(ai);
  }
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) candidates.push_back(ai);
  }
  int fd = -1;
  std::string lastErr = "no address";
  for (auto* ai : candidates) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = "socket: " + errnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = "bind: " + errnoText(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = "listen: " + errnoText(errno);
    } else {
      break;
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return fail(errorf("listen tcp {}: {}", addr, lastErr));

  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  std::string ip;
  int bound = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    wire::addressText(sa, ip, bound);
  }
  std::lock_guard lk(impl_->mu);
  if (impl_->listener >= 0 || impl_->stopping) {
    ::close(fd);
    return fail(errorf("listen tcp {}: server closed or already listening", addr));
  }
  impl_->listener = fd;
  impl_->port = bound;
  return bound;
}

void HttpServer::start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->serveThread.joinable()) return;
  impl_->serveThread = std::thread([this] { (void)serve(); });
}

namespace {

// Runs the calling thread as batch work while it lives, when asked and when the thread runs
// under the normal policy (a real-time one is left as it is); then gives the old policy back.
class BatchScheduling {
 public:
  explicit BatchScheduling(bool wanted) {
    if (!wanted || ::pthread_getschedparam(::pthread_self(), &policy_, &param_) != 0 ||
        policy_ != SCHED_OTHER) {
      return;
    }
    sched_param batch{};
    // Refused only where a sandbox forbids it: the loop then runs as it was.
    set_ = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch) == 0;
  }
  ~BatchScheduling() {
    if (set_) ::pthread_setschedparam(::pthread_self(), policy_, &param_);
  }
  BatchScheduling(const BatchScheduling&) = delete;
  BatchScheduling& operator=(const BatchScheduling&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool set_ = false;
};

}  // namespace

Status HttpServer::serve() {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.stopping) return ok();
    if (m.listener < 0) return fail(errorf("serve: not listening"));
    if (m.serving) return fail(errorf("serve: already serving"));
    m.serving = true;
  }
  auto run = [&m](Loop& l) {
    BatchScheduling batch(m.opts.batchScheduling);
    for (;;) {
      try {
        m.run(l);
        return;
      } catch (...) {
        // Out of memory in one step: that step is lost, the loop goes on.
      }
    }
  };
  std::vector<std::thread> extra;
  m.runningLoops = 1;
  for (size_t i = 1; i < m.loops.size(); ++i) {
    try {
      extra.emplace_back(run, std::ref(*m.loops[i]));
    } catch (...) {
      break;  // the loops without a thread get no connections
    }
    m.runningLoops = i + 1;
  }
  m.watchListener();
  run(*m.loops[0]);
  for (auto& t : extra) t.join();
  std::lock_guard lk(m.mu);
  m.serving = false;
  m.cv.notify_all();
  if (m.acceptError) return fail(*m.acceptError);
  return ok();
}

void HttpServer::close() {
  auto& m = *impl_;
  std::unique_lock lk(m.mu);
  m.stopping = true;
  m.stopLoops();
  // Once serve() has returned no I/O thread runs, and the sockets can be closed from here.
  m.cv.wait(lk, [&] { return !m.serving; });
  if (m.listener >= 0) {
    ::close(m.listener);  // the port is free when we return
    m.listener = -1;
    m.listening = false;
  }
  for (auto& [id, c] : m.conns) ::shutdown(c->fd, SHUT_RDWR);
  lk.unlock();
  m.pool.dropQueued();
}

void HttpServer::shutdown(std::chrono::milliseconds bound) {
  auto& m = *impl_;
  auto deadline = Clock::now() + bound;
  {
    std::unique_lock lk(m.mu);
    m.stopping = true;
    if (m.serving) {
      // Stop accepting and drop the idle connections; the others end after their answer.
      m.loops[0]->post([&m] {
        m.unwatchListener();
        std::lock_guard lk(m.mu);
        if (m.listener >= 0) ::close(m.listener);
        m.listener = -1;
      });
      m.dropIdle();
      m.cv.wait_until(lk, deadline, [&] { return m.active == 0; });
    }
  }
  close();
}

int HttpServer::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

Result<std::unique_ptr<HttpServer>> serveInBackground(const std::string& host, int port,
                                                      const std::function<void(HttpServer&)>& route,
                                                      ServerOptions options) {
  auto srv = std::make_unique<HttpServer>(options);
  route(*srv);
  if (auto bound = srv->listen(host, port); !bound) return fail(bound.error());
  srv->start();
  return srv;
}

}  // namespace varno::net
