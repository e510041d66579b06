#include "net/http_server.hpp"

#include "base/system.hpp"
#include "base/text.hpp"
#include "net/http_wire.hpp"
#include "net/worker_pool.hpp"

// HTTP/1.1 on Boost.Beast over Asio. Each I/O thread runs an event loop of its own, and every
// connection is a coroutine on one of them, so an idle connection costs a socket and a small
// buffer but no thread, and a connection's steps need no locks.
// Handlers run as tasks on a bounded pool of workers: a handler waiting on a lock holds no I/O
// thread, and other paths go on answering. Beast parses; the limits, the framing checks, the
// routing and the head of every answer are ours.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace varno::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestsPerConnection = 1000;
constexpr size_t kReadChunk = 8 * 1024;    // one read of a request's head
constexpr size_t kFirstRead = 1024;        // the read that waits for a request's first bytes
constexpr size_t kKeptBuffer = 16 * 1024;  // an idle connection keeps at most this much buffer
constexpr auto kLinger = std::chrono::milliseconds(500);  // see lingerOn()
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
constexpr size_t kReservedDescriptors = 128;  // files and outgoing requests besides connections
// Coroutines name their loop's executor type, which spares them a type-erased executor.
using Executor = asio::io_context::executor_type;
template <typename T>
using Awaitable = asio::awaitable<T, Executor>;
constexpr auto kAwait = asio::use_awaitable_t<Executor>{};
constexpr auto kTuple = asio::as_tuple(kAwait);
using Stream = beast::basic_stream<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

using sys::errnoText;
using text::equalFold;
using wire::addressText;
using wire::answerHead;
using wire::hasToken;
using wire::reasonPhrase;
using wire::splitTarget;
using wire::trimOws;

std::string_view bufferText(const beast::flat_buffer& b) {
  auto data = b.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Sends as much of head and body as the socket takes at once, without waiting; returns the
// bytes taken. An error shows again on the next write, the one that waits.
size_t sendWithoutWaiting(int fd, std::string_view head, std::string_view body) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(head.data()), head.size()},
                           iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = head.empty() ? &iov[1] : iov.data();
  msg.msg_iovlen = (head.empty() ? 0 : 1) + (body.empty() ? 0 : 1);
  ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool isHttpError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

struct Route {
  Handler handler;
  RouteOptions options;
};

// Bytes taken from a body budget, given back when the request is done.
struct BudgetHold {
  std::shared_ptr<BodyBudget> budget;
  size_t bytes = 0;
  BudgetHold() = default;
  BudgetHold(std::shared_ptr<BodyBudget> b, size_t n) : budget(std::move(b)), bytes(n) {}
  BudgetHold(BudgetHold&& o) noexcept : budget(std::move(o.budget)), bytes(o.bytes) { o.bytes = 0; }
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      release();
      budget = std::move(o.budget);
      bytes = o.bytes;
      o.bytes = 0;
    }
    return *this;
  }
  ~BudgetHold() { release(); }
  void release() {
    if (budget && bytes) budget->give(bytes);
    bytes = 0;
  }
};

// One accepted connection; its coroutine owns the stream, the registry only shuts it down.
struct Conn {
  Conn(asio::basic_stream_socket<tcp, Executor> s, size_t bufferLimit)
      : stream(std::move(s)), buf(bufferLimit) {}
  Stream stream;
  beast::flat_buffer buf;  // bytes received and not yet parsed, kept across pipelined requests
  uint64_t id = 0;
  std::atomic<bool> idle{true};  // waiting for a request or lingering
  std::string ip;
  int port = 0;
};

using Parser = http::request_parser<http::string_body>;

// How a request ended for its connection.
enum class Outcome { kKeep, kClose, kLinger };

// Reading a head: a request, a connection to drop without an answer, or a status to answer.
constexpr int kHeadOk = 0;
constexpr int kDrop = -1;

}  // namespace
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
    for (int i = 0; i < opts.ioThreads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    connCap = opts.maxConnections;
    // Stay below the descriptor limit, so that a full server refuses connections at once
    // instead of letting them wait in the backlog.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur > 2 * kReservedDescriptors) {
      connCap = std::min<size_t>(connCap, rl.rlim_cur - kReservedDescriptors);
    }
  }

  ServerOptions opts;
  size_t connCap = 0;

  std::shared_mutex routesMu;
  std::unordered_map<std::string, std::shared_ptr<const Route>> routes;

  // Guards everything below but the I/O objects, which only their loop's thread touches while
  // the I/O threads run.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};  // written under mu; read without it
  bool serving = false;
  int port = 0;
  // Connections reading a request, running its handler or answering.
  std::atomic<size_t> active{0};
  uint64_t nextId = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  std::optional<Error> acceptError;
  std::thread serveThread;

  WorkerPool pool;
  // Destroyed first: the coroutines they still hold release their connections into the
  // members above. The first loop also accepts; each new connection goes to the next loop.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  size_t runningLoops = 0;  // the first loops, those with a thread; set before accepting
  size_t nextLoop = 0;      // the acceptor's loop only
  std::optional<asio::basic_socket_acceptor<tcp, Executor>> acceptor;

  // A connection is done with a request; the last one wakes a waiting shutdown().
  void leave() {
    if (active.fetch_sub(1) == 1 && stopping) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }

  void stopLoops() {
    for (auto& l : loops) l->stop();
  }

  std::shared_ptr<const Route> findRoute(const std::string& path) {
    std::shared_lock lk(routesMu);
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second;
  }

  // Runs a route's handler (or its over-limit answer) and checks what it produced.
  static ServerResponse dispatch(const Route* route, const ServerRequest& req, bool overLimit) {
    ServerResponse out;
    if (!route) {
      out.text(404, "404 page not found");
      out.headers.emplace_back("X-Content-Type-Options", "nosniff");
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

  // A handler that threw or made no valid status answers 500.
  static void checkAnswer(ServerResponse& out) {
    if (out.status >= 100 && out.status <= 999) return;
    out = ServerResponse{};
    out.text(500, "internal server error");
  }

  // The route's inline answer, when it gives one.
  static std::optional<ServerResponse> answerInline(const Route* route, ServerRequest& req) {
    if (!route || !route->options.answerInline) return std::nullopt;
    ServerResponse out;
    try {
      if (!route->options.answerInline(req, out)) return std::nullopt;
    } catch (...) {
      out.status = 0;
    }
    checkAnswer(out);
    return out;
  }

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
  };

  // The bytes of an answer: its head, and its body when the request may have one.
  Answer frameAnswer(ServerResponse& out, const AnswerFrame& f) {
    Answer a;
    bool bodyAllowed = out.status >= 200 && out.status != 204 && out.status != 304;
    a.close = !f.keepAlive || stopping.load();
    a.head = answerHead(f.minor, out.status, out, bodyAllowed, a.close);
    if (bodyAllowed && !f.head) a.body = std::move(out.body);
    return a;
  }

  // A worker's answer, sent as far as the socket takes it at once.
  Answer makeAnswer(ServerResponse& out, const AnswerFrame& f) {
    Answer a = frameAnswer(out, f);
    // While the handler ran the connection's coroutine waited and nothing else touched the
    // socket, so the worker may send at once: the client need not wait for an I/O thread.
    // Whatever does not fit into the socket's buffer is left to the coroutine.
    a.sent = sendWithoutWaiting(f.fd, a.head, a.body);
    return a;
  }

  // Runs the handler on the pool and resumes the connection's coroutine on its strand with
  // the answer; a full queue answers 503 at once.
  template <typename Token>
  auto runHandler(std::shared_ptr<const Route> route, ServerRequest req, bool overLimit,
                  AnswerFrame frame, Token&& token) {
    return asio::async_initiate<Token, void(Answer)>(
        [this](auto handler, std::shared_ptr<const Route> route, ServerRequest req, bool overLimit,
               AnswerFrame frame) {
          auto ex = asio::get_associated_executor(handler);
          WorkerPool::Task task = [this, h = std::move(handler), ex, route = std::move(route),
                                   req = std::move(req), overLimit, frame](bool run) mutable {
            ServerResponse out;
            if (run) {
              out = dispatch(route.get(), req, overLimit);
            } else {
              out.text(503, "server busy");
              out.headers.emplace_back("Retry-After", "1");
            }
            Answer answer = makeAnswer(out, frame);
            asio::post(ex, [h = std::move(h), answer = std::move(answer)]() mutable {
              std::move(h)(std::move(answer));
            });
          };
          if (!pool.submit(task)) task(false);
        },
        token, std::move(route), std::move(req), overLimit, frame);
  }

  // Sends head and body but their first `skip` bytes.
  Awaitable<bool> send(Conn& c, std::string_view head, std::string_view body, size_t skip = 0) {
    auto drop = [&](size_t n) {
      size_t fromHead = std::min(n, head.size());
      head.remove_prefix(fromHead);
      body.remove_prefix(std::min(n - fromHead, body.size()));
    };
    drop(skip);
    // An answer usually fits into the socket's buffer: then it leaves without a timer and
    // without a trip through the event loop.
    drop(sendWithoutWaiting(c.stream.socket().native_handle(), head, body));
    if (head.empty() && body.empty()) co_return true;
    c.stream.expires_after(opts.writeTimeout);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(c.stream, bufs, kTuple);
    co_return !ec;
  }

  // An answer the server gives itself (malformed or too large): "<status> <reason>", and
  // the connection closes after it.
  Awaitable<Outcome> sendError(Conn& c, int minor, int status, bool head) {
    ServerResponse out;
    out.text(status, fmt::format("{} {}", status, reasonPhrase(status)));
    out.body.pop_back();  // no line break, as other servers answer these
    std::string h = answerHead(minor, status, out, true, true);
    bool sent = co_await send(c, h, head ? std::string_view() : std::string_view(out.body));
    co_return sent ? Outcome::kLinger : Outcome::kClose;
  }

  // A body the route's budget has no room for: not read, and the client told when to retry.
  Awaitable<Outcome> sendBusy(Conn& c, int minor, bool head) {
    ServerResponse out;
    out.text(503, "too many request bodies at once, retry later");
    out.headers.emplace_back("Retry-After", "1");
    std::string h = answerHead(minor, 503, out, true, true);
    bool sent = co_await send(c, h, head ? std::string_view() : std::string_view(out.body));
    co_return sent ? Outcome::kLinger : Outcome::kClose;
  }

  // Reads a request's head into the parser by the deadline; kHeadOk, kDrop or a status to
  // answer. The parser sees the bytes only once a whole head is in, so some checks come first.
  Awaitable<int> readHead(Conn& c, Parser& p, Clock::time_point deadline, int& minor) {
    bool lineSeen = false;
    for (;;) {
      if (!lineSeen) {
        // Empty lines before a request are skipped (some clients end a body with CR LF).
        std::string_view data = bufferText(c.buf);
        size_t skip = 0;
        while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
        c.buf.consume(skip);
        data = bufferText(c.buf);
        if (auto eol = data.find("\r\n"); eol != std::string_view::npos) {
          lineSeen = true;
          std::string_view line = data.substr(0, eol);
          auto sp = line.rfind(' ');
          std::string_view v = sp == std::string_view::npos ? "" : line.substr(sp + 1);
          if (v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(uint8_t(v[5])) &&
              v[6] == '.' && std::isdigit(uint8_t(v[7]))) {
            if (v[5] != '1' || (v[7] != '0' && v[7] != '1')) co_return 505;
            minor = v[7] - '0';
          }
        }
      }
      if (c.buf.size() > 0) {
        beast::error_code ec;
        size_t used = 0;
        try {
          used = p.put(c.buf.data(), ec);
        } catch (const std::length_error&) {
          co_return 431;  // one field value longer than the parser holds (64 KiB)
        }
        if (ec == http::error::need_more) ec = {};
        if (ec == http::error::header_limit) co_return 431;
        if (ec) co_return 400;
        if (p.is_header_done()) {
          // Obsolete line folding would be joined into the value by the parser: refused.
          std::string_view head = bufferText(c.buf).substr(0, used);
          if (head.find("\r\n ") != std::string_view::npos ||
              head.find("\r\n\t") != std::string_view::npos) {
            co_return 400;
          }
          c.buf.consume(used);
          co_return kHeadOk;
        }
        c.buf.consume(used);
      }
      if (c.buf.size() >= opts.maxHeaderBytes) co_return 431;
      c.stream.expires_at(deadline);
      size_t room = std::min(kReadChunk, c.buf.max_size() - c.buf.size());
      auto [ec, n] = co_await c.stream.async_read_some(c.buf.prepare(room), kTuple);
      if (ec) co_return kDrop;
      c.buf.commit(n);
    }
  }

  // What the head says about the message's framing and the connection.
  struct Framing {
    bool keepAlive = true;
    bool wantsContinue = false;
    int refuse = 0;  // a status to answer instead (417, 501); 0: none
  };
  static Framing framingOf(const Parser& p, int minor) {
    const auto& msg = p.get();
    // The parser refuses a length beside a transfer coding and lengths that disagree; of the
    // codings only chunked alone is understood.
    Framing f{.keepAlive = msg.version() == 11};
    std::string coding;
    for (const auto& field : msg) {
      if (field.name() == http::field::transfer_encoding) {
        coding += (coding.empty() ? "" : ",") + std::string(field.value());
      } else if (field.name() == http::field::connection) {
        if (hasToken(field.value(), "close")) f.keepAlive = false;
      } else if (field.name() == http::field::expect && minor == 1) {
        // HTTP/1.0 clients know no expectations; their Expect fields are ignored.
        if (!equalFold(field.value(), "100-continue")) {
          f.refuse = 417;
          return f;
        }
        f.wantsContinue = true;
      }
    }
    if (!coding.empty() && !equalFold(trimOws(coding), "chunked")) f.refuse = 501;
    return f;
  }

  // How reading the body ended.
  enum class BodyRead { kDone, kOverLimit, kGone, kMalformed };

  // The body within `limit`: what came with the head first, then from the socket (against the
  // body time-out).
  Awaitable<BodyRead> readBody(Conn& c, Parser& p, size_t limit, bool wantsContinue) {
    if (wantsContinue && c.buf.size() == 0) {
      if (!co_await send(c, "HTTP/1.1 100 Continue\r\n\r\n", {})) co_return BodyRead::kGone;
    }
    p.body_limit(limit);
    // A small body usually came with the head: parsed here without another read.
    p.eager(true);
    beast::error_code ec;
    while (!p.is_done() && c.buf.size() > 0) {
      size_t used = p.put(c.buf.data(), ec);
      c.buf.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    if (!ec && !p.is_done()) {
      c.stream.expires_after(opts.bodyTimeout);
      auto [err, n] = co_await http::async_read(c.stream, c.buf, p, kTuple);
      ec = err;
    }
    if (ec == http::error::body_limit) co_return BodyRead::kOverLimit;
    if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
        !isHttpError(ec)) {
      co_return ec ? BodyRead::kGone : BodyRead::kDone;  // gone or too slow
    }
    co_return BodyRead::kMalformed;
  }

  // The request's headers and peer, for the handler.
  static void fillRequest(ServerRequest& req, const Parser& p, const Conn& c) {
    const auto& msg = p.get();
    req.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.remoteAddr = c.ip;
    req.remotePort = c.port;
  }

  // The route's answer (inline, or from its handler on the worker pool), sent.
  Awaitable<Outcome> sendAnswer(Conn& c, std::shared_ptr<const Route> route, ServerRequest req,
                                bool over, AnswerFrame frame) {
    Answer a;
    if (auto inlined = over ? std::nullopt : answerInline(route.get(), req)) {
      a = frameAnswer(*inlined, frame);
    } else {
      a = co_await runHandler(std::move(route), std::move(req), over, frame, kAwait);
    }
    if (!co_await send(c, a.head, a.body, a.sent)) co_return Outcome::kClose;
    co_return a.close ? Outcome::kLinger : Outcome::kKeep;
  }

  // One request: head, checks, body within the route's limit, handler, answer.
  Awaitable<Outcome> serveOne(Conn& c, Clock::time_point headDeadline, bool last) {
    Parser p;
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    p.body_limit(boost::none);  // the route's limit is applied once the head is in
    int minor = 1;
    int st = co_await readHead(c, p, headDeadline, minor);
    if (st == kDrop) co_return Outcome::kClose;
    if (st != kHeadOk) co_return co_await sendError(c, minor, st, false);

    minor = p.get().version() % 10;
    ServerRequest req;
    req.method = std::string(p.get().method_string());
    bool isHead = req.method == "HEAD";
    if (!splitTarget(p.get().target(), req.path, req.query)) {
      co_return co_await sendError(c, minor, 400, isHead);
    }
    Framing framing = framingOf(p, minor);
    if (framing.refuse != 0) co_return co_await sendError(c, minor, framing.refuse, isHead);

    auto route = findRoute(req.path);
    size_t limit = route && route->options.maxBodyBytes ? *route->options.maxBodyBytes
                                                        : opts.defaultMaxBodyBytes;
    bool over = p.content_length() && *p.content_length() > limit;
    BudgetHold hold;
    if (route && route->options.bodyBudget && !over && !p.is_done()) {
      size_t want = p.content_length() ? static_cast<size_t>(*p.content_length()) : limit;
      if (!route->options.bodyBudget->take(want)) co_return co_await sendBusy(c, minor, isHead);
      hold = BudgetHold{route->options.bodyBudget, want};
    }
    if (!over && !p.is_done()) {
      switch (co_await readBody(c, p, limit, framing.wantsContinue)) {
        case BodyRead::kDone:
          break;
        case BodyRead::kOverLimit:
          over = true;
          break;
        case BodyRead::kGone:
          co_return Outcome::kClose;
        case BodyRead::kMalformed:
          co_return co_await sendError(c, minor, 400, isHead);
      }
    }

    fillRequest(req, p, c);
    if (over) {
      // The body stays unread: answer and close.
      if (!route || !route->options.overLimit) co_return co_await sendError(c, minor, 413, isHead);
      framing.keepAlive = false;
    } else {
      req.body = std::move(p.get().body());
    }
    AnswerFrame frame{static_cast<int>(c.stream.socket().native_handle()), minor,
                      framing.keepAlive && !last, isHead};
    co_return co_await sendAnswer(c, std::move(route), std::move(req), over, frame);
  }

  // Closing with unread request bytes in the socket would reset the connection and could
  // destroy the answer before the client reads it; so stop sending and read what still comes,
  // for a short while.
  Awaitable<void> lingerOn(Conn& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(kLinger);
    for (;;) {
      c.buf.clear();
      size_t room = std::min(kReadChunk, c.buf.max_size());
      auto [err, n] = co_await c.stream.async_read_some(c.buf.prepare(room), kTuple);
      if (err) break;
    }
  }

  Awaitable<void> sessionLoop(Conn& c) {
    auto deadline = Clock::now() + opts.headTimeout;
    bool linger = false;
    for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (served > 0) deadline = Clock::now() + opts.idleTimeout;
      // Wait for the request's first bytes: on a new connection against the head's deadline,
      // between requests against the idle limit.
      if (c.buf.size() == 0) {
        if (c.buf.capacity() > kKeptBuffer) c.buf.shrink_to_fit();
        // A busy client's next request is often there already: read it without a timer.
        auto room = c.buf.prepare(kFirstRead);
        ssize_t got =
            ::recv(c.stream.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
        if (got > 0) {
          c.buf.commit(static_cast<size_t>(got));
        } else {
          if (got == 0) break;  // the client is gone
          c.stream.expires_at(deadline);
          auto [ec, n] = co_await c.stream.async_read_some(c.buf.prepare(kFirstRead), kTuple);
          if (ec) break;
          c.buf.commit(n);
        }
      }
      if (served > 0) deadline = Clock::now() + opts.headTimeout;
      // No lock here: shutdown() sets `stopping` before it reads `idle` and `active`, and
      // this sets them before it reads `stopping`, so one of the two sees the other.
      c.idle = false;
      ++active;
      if (stopping) {
        c.idle = true;
        leave();
        break;
      }
      Outcome o = co_await serveOne(c, deadline, served + 1 == kMaxRequestsPerConnection);
      c.idle = true;
      leave();
      if (o == Outcome::kKeep) continue;
      linger = o == Outcome::kLinger;
      break;
    }
    if (linger && !stopping) co_await lingerOn(c);
  }

  Awaitable<void> session(std::shared_ptr<Conn> c) {
    try {
      co_await sessionLoop(*c);
    } catch (...) {
      // Out of memory for a buffer or the like: this connection ends, the server goes on.
    }
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.socket().close(ec);
    std::lock_guard lk(mu);
    conns.erase(c->id);
  }

  void admit(asio::basic_stream_socket<tcp, Executor> sock) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(std::move(sock), opts.maxHeaderBytes + kReadChunk);
    auto peer = c->stream.socket().remote_endpoint(ec);
    if (!ec) {
      c->ip = peer.address().to_string();
      c->port = peer.port();
    }
    bool admitted = false;
    {
      std::lock_guard lk(mu);
      if (!stopping && conns.size() < connCap) {
        c->id = nextId++;
        conns.emplace(c->id, c);
        admitted = true;
      }
    }
    if (!admitted) {
      // Over the cap: closed at once, so the client learns it instead of waiting.
      c->stream.socket().close(ec);
      return;
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, session(std::move(c)), asio::detached);
  }

  Awaitable<void> acceptLoop() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto& loop = *loops[nextLoop++ % runningLoops];
      auto [ec, sock] = co_await acceptor->async_accept(loop.get_executor(), kTuple);
      if (!ec) {
        admit(std::move(sock));
        continue;
      }
      {
        std::lock_guard lk(mu);
        if (stopping) break;
      }
      if (ec == asio::error::operation_aborted) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors or memory: back off briefly instead of spinning.
        Timer pause(ex, kAcceptBackoff);
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
          ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
          ec == asio::error::fault) {
        std::lock_guard lk(mu);
        acceptError = errorf("accept tcp: {}", errnoText(ec.value()));
        stopLoops();
        break;
      }
      // Otherwise the connection failed before we took it; serve the next one.
    }
  }
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() {
  close();
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
  // Handlers still running finish on their own; their connections are already shut down.
  impl_->pool.stop();
  beast::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  impl_->conns.clear();
}

void HttpServer::handle(std::string path, Handler h, RouteOptions route) {
  auto r = std::make_shared<const Route>(Route{std::move(h), std::move(route)});
  std::unique_lock lk(impl_->routesMu);
  impl_->routes[std::move(path)] = std::move(r);
}

void HttpServer::handleInline(std::string path, Handler h) {
  auto answer = [h](const ServerRequest& req, ServerResponse& res) {
    h(req, res);
    return true;
  };
  handle(std::move(path), std::move(h), {.answerInline = std::move(answer)});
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
    if (impl_->acceptor) return fail(errorf("listen tcp {}: already listening", addr));
    if (impl_->stopping) return fail(errorf("listen tcp {}: server closed", addr));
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
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressText(sa, ip, bound);
  std::lock_guard lk(impl_->mu);
  if (impl_->acceptor || impl_->stopping) {
    ::close(fd);
    return fail(errorf("listen tcp {}: server closed or already listening", addr));
  }
  beast::error_code ec;
  asio::basic_socket_acceptor<tcp, Executor> acc(impl_->loops[0]->get_executor());
  acc.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(errorf("listen tcp {}: {}", addr, ec.message()));
  }
  impl_->acceptor.emplace(std::move(acc));
  impl_->port = bound;
  return bound;
}

void HttpServer::start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->serveThread.joinable()) return;
  impl_->serveThread = std::thread([this] { (void)serve(); });
}

Status HttpServer::serve() {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.stopping) return ok();
    if (!m.acceptor) return fail(errorf("serve: not listening"));
    if (m.serving) return fail(errorf("serve: already serving"));
    m.serving = true;
  }
  std::vector<asio::executor_work_guard<Executor>> work;
  for (auto& l : m.loops) work.push_back(asio::make_work_guard(*l));
  asio::co_spawn(*m.loops[0], m.acceptLoop(), asio::detached);
  auto run = [](asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (...) {
        // A handler that threw is gone; the others go on.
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
  beast::error_code ec;
  if (m.acceptor) m.acceptor->close(ec);  // the port is free when we return
  for (auto& [id, c] : m.conns) c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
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
      asio::post(*m.loops[0], [&m] {
        beast::error_code ec;
        if (m.acceptor) m.acceptor->close(ec);
      });
      for (auto& [id, c] : m.conns) {
        if (!c->idle) continue;
        asio::post(c->stream.get_executor(), [c] {
          beast::error_code ec;
          c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        });
      }
      m.cv.wait_until(lk, deadline, [&] { return m.active == 0; });
    }
  }
  close();
}

int HttpServer::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

Result<std::unique_ptr<HttpServer>> serveInBackground(
    const std::string& host, int port, const std::function<void(HttpServer&)>& route) {
  auto srv = std::make_unique<HttpServer>();
  route(*srv);
  if (auto bound = srv->listen(host, port); !bound) return fail(bound.error());
  srv->start();
  return srv;
}

}  // namespace varno::net
