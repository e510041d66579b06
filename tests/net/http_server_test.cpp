#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "net/http_client.hpp"
#include "net/http_wire.hpp"
#include "support/bounded_thread.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

namespace varno::net {
namespace {

using namespace std::chrono_literals;

// A header section just under the server's default bound, and twice that is over it.
const size_t kNearHeaderBound = ServerOptions{}.maxHeaderBytes - 1024;

// A gate a handler waits at until the test opens it (or 10 s pass, so nothing hangs).
class Gate {
 public:
  // Records the arrival before sleeping, so once entered() is true the handler is known to be
  // running. The condition variable releases the mutex while it waits, which lets open(),
  // entered() and isOpen() in. The result of the timed wait is dropped: after 10 s the handler
  // goes on although open_ is still false.
  void wait() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return open_; });
  }
  // The gate stays open once opened. A handler that arrives later finds the predicate already true
  // and passes without sleeping, so it does not matter whether open() or wait() comes first.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  bool isOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// A connection to 127.0.0.1 from the given loopback address (127.0.0.2 is another peer).
int connectFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection (without waiting).
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Returns a connected blocking socket that the caller must close, or -1 when the connection fails.
// The failure is a result in its own right: the shutdown test polls this function until it gets -1
// to learn that the port has stopped accepting.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `bound` passes without data.
std::string readUntilClosed(int fd, std::chrono::milliseconds bound = 5s) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The bound applies to each wait anew, so a peer that keeps sending can hold this loop for
  // longer than `bound` in total. receiveAll differs in having one deadline for the whole
  // exchange.
  while (::poll(&p, 1, static_cast<int>(bound.count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close (0) and a socket error (-1) end the loop alike, and a time-out ends it
    // through poll. The caller gets the bytes read so far and cannot tell which of these happened.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server.listen("127.0.0.1", held.port());
    ASSERT_TRUE(port.has_value()) << port.error().message();
    EXPECT_EQ(*port, held.port());
    EXPECT_EQ(server.port(), *port);
    base = "http://127.0.0.1:" + std::to_string(*port);
  }
  void start() { server.start(); }

  // The server's port, refusing once the server has closed it: no other server can take it.
  testing::RefusingPort held;
  Gate gate;  // outlives the server, whose destructor waits for handlers parked at it
  HttpServer server;
  // Holds no trailing slash. Tests append paths that begin with one, such as base + "/ok".
  std::string base;
  HttpClient client{5s};
};

// A handler on the worker pool that throws, or makes an answer no client could read, costs its
// own request a 500 and nothing else: the worker and the server go on.
TEST_F(HttpServerTest, AFaultyHandlerAnswers500AndTheServerKeepsServing) {
  server.handle("/throws",
                [](const ServerRequest&, ServerResponse&) { throw std::runtime_error("boom"); });
  // A status of 1000 does not fit the three digits of an HTTP status line, and the 0 set by the
  // next route is no status either. Both handlers return normally, so the server has to catch the
  // fault in the answer, not in an exception.
  server.handle("/bad-status",
                [](const ServerRequest&, ServerResponse& res) { res.text(1000, "impossible"); });
  server.handle("/no-status", [](const ServerRequest&, ServerResponse& res) { res.status = 0; });
  server.handle("/ok", [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); });
  start();
  // The second round repeats the faults after each has already happened once. A worker lost to the
  // first exception or bad status would show up here as a missing answer.
  for (int round = 0; round < 2; ++round) {
    for (const char* path : {"/throws", "/bad-status", "/no-status"}) {
      SCOPED_TRACE(path);
      auto r = client.get(base + path);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, "internal server error\n");
    }
    auto ok = client.get(base + "/ok");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
  }
}

TEST_F(HttpServerTest, RoutesExactPathsAndAnswers404Elsewhere) {
  server.handle("/a", [](const ServerRequest&, ServerResponse& res) { res.json(200, "{}"); });
  server.handle("/t", [](const ServerRequest&, ServerResponse& res) { res.text(409, "busy"); });
  start();
  // The query takes no part in the route lookup: "/a?x=1" has to reach the handler registered for
  // "/a".
  auto a = client.get(base + "/a?x=1");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->status, 200);
  // The handler passed "{}" and the answer ends in a newline: json() and text() append one. Tests
  // that assign res.body directly expect exactly the bytes they assigned.
  EXPECT_EQ(a->body, "{}\n");
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  auto t = client.get(base + "/t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->status, 409);
  EXPECT_EQ(t->body, "busy\n");
  EXPECT_EQ(t->header("Content-Type"), "text/plain; charset=utf-8");
  // Near misses of "/a": a trailing slash, another letter case, the root, a sibling and a child.
  // None may match, as routes are neither prefixes nor case-insensitive. They are sent as POST
  // with a body, so the 404 is also checked for requests that carry one.
  for (std::string path : {"/a/", "/A", "/", "/b", "/a/b"}) {
    auto r = client.post(base + path, "body");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

TEST_F(HttpServerTest, EveryMethodReachesTheHandler) {
  // Guards `seen`, which handlers append to on server threads and the test reads at the end. The
  // vector holds copies of the requests, so they can be examined after their exchanges are over.
  std::mutex mu;
  std::vector<ServerRequest> seen;
  server.handle("/any", [&](const ServerRequest& req, ServerResponse& res) {
    std::lock_guard lk(mu);
    seen.push_back(req);
    res.status = 202;
    // Set directly and not through text(), so no newline is added: PUT with body "b-PUT" must come
    // back as exactly "PUT:b-PUT".
    res.body = req.method + ":" + req.body;
    res.headers.emplace_back("X-Seen", "yes");
  });
  start();
  const std::string methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (const auto& m : methods) {
    std::string body = (m == "GET" || m == "HEAD" || m == "OPTIONS") ? "" : "b-" + m;
    auto r = client.request(m, base + "/any?q=1&r", {{"X-Req", m}}, body);
    ASSERT_TRUE(r.has_value()) << m << ": " << r.error().message();
    EXPECT_EQ(r->status, 202) << m;
    EXPECT_EQ(r->header("X-Seen"), "yes") << m;
    // The handler fills in a body for HEAD as well; the server has to leave it out of what it
    // sends, so the client sees an empty one.
    EXPECT_EQ(r->body, m == "HEAD" ? "" : m + ":" + body) << m;
  }
  // POST without a body at all (no Content-Length) is answered too.
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // "Connection: close" makes the server end the connection after the answer. Without it
  // readUntilClosed would sit out its 5 s bound before returning.
  std::string raw = "POST /any HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  EXPECT_TRUE(readUntilClosed(fd).starts_with("HTTP/1.1 202"));
  ::close(fd);

  std::lock_guard lk(mu);
  // Seven methods through the client plus the raw POST give eight requests. The loop below checks
  // the first seven, whose order is fixed because each was answered before the next was sent.
  ASSERT_EQ(seen.size(), std::size(methods) + 1);
  for (size_t i = 0; i < std::size(methods); ++i) {
    EXPECT_EQ(seen[i].method, methods[i]);
    EXPECT_EQ(seen[i].path, "/any");
    EXPECT_EQ(seen[i].query, "q=1&r");
    // The field was sent as "X-Req" and is looked up as "x-req", so this also checks that field
    // names match without regard to case.
    EXPECT_EQ(seen[i].header("x-req"), methods[i]);
    EXPECT_EQ(seen[i].header("REMOTE_ADDR"), "");  // the peer is no header field
    EXPECT_EQ(seen[i].remoteAddr, "127.0.0.1");
    EXPECT_GT(seen[i].remotePort, 0);
    EXPECT_TRUE(seen[i].fromLoopback());
  }
}

TEST(ServerRequest, FromLoopback) {
  struct Case {
    std::string addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.255.3.4", true}, {"::1", true},      {"::ffff:127.0.0.2", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},   {"::2", false},     {"::ffff:10.0.0.1", false},
      {"", false},          {"localhost", false},  {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    ServerRequest r;
    r.remoteAddr = c.addr;
    EXPECT_EQ(r.fromLoopback(), c.loopback) << c.addr;
  }
}

TEST_F(HttpServerTest, LargeBodiesAndPipelinedRequests) {
  server.handle("/echo",
                [](const ServerRequest& req, ServerResponse& res) {
                  res.body = req.body;
                  res.contentType = "application/octet-stream";
                },
                {.maxBodyBytes = 4 << 20});
  start();
  std::string big(3 << 20, 'x');
  // Marks the 3 MiB body with letters at a stride that is no multiple of a power-of-two buffer
  // size: offset 0 gets 'a', offset 4099 gets 'r' (4099 % 26 is 17). Blocks that were lost,
  // swapped or repeated on the way would then compare unequal, which a body of plain x's could
  // hide.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  auto r = client.post(base + "/echo", big);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 3 MiB on a failure;
  // the size is enough to go by.
  EXPECT_TRUE(r->body == big) << "echoed " << r->body.size() << " bytes";

  // Two requests in one segment: the second must not be lost with the first one's buffer.
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  std::string raw =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo";
  ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  std::string answer = readUntilClosed(fd);
  ::close(fd);
  auto first = answer.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << answer;
  // The search restarts one byte after the first status line, so it can succeed only on a second
  // one. The final check on "two" then shows that the second request kept its own body.
  EXPECT_NE(answer.find("HTTP/1.1 200", first + 1), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("two")) << answer;
}

// Raw exchanges on one connection each: the bytes a client sends and the answers that must
// come back, in order, before the server closes the connection.
struct WireAnswer {
  std::string statusLine;
  // For a HEAD case this still holds the body a GET-like answer would carry, since its size is
  // what Content-Length is checked against.
  std::string body;
  bool head = false;  // an answer to HEAD: Content-Length gives the size, no body follows
};
struct WireCase {
  std::string name;
  std::string request;
  std::vector<WireAnswer> answers;
};

// Reads until the server closes; `closed` is false when `bound` passed first.
std::pair<std::string, bool> receiveAll(int fd, std::chrono::milliseconds bound = 5s) {
  std::string out;
  char buf[16384];
  // One deadline covers the whole read, and each round polls for what is left of it. A server that
  // keeps sending small pieces therefore cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The check for a spent deadline comes before poll because a negative time-out would make poll
    // wait without limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return {out, false};
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed just as an orderly close does. The kernel may send one when the
    // server closes with unread input, as after refusing a body, and the bytes received before it
    // are still returned.
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<size_t>(n));
  }
}

// Repeats because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false result; otherwise SIGPIPE would end the test process. Empty data
// succeeds without a system call, which the slow-head case relies on with its empty prefix.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Checks a stream of answers against `want`; nothing may follow them.
void expectAnswers(std::string_view stream, const std::vector<WireAnswer>& want,
                   const std::string& name) {
  // Consumes the stream from the front, one answer per round, so an answer that is too long or too
  // short also upsets the check of the one after it. The ASSERT macros leave this function but not
  // the caller, so the caller's loop goes on to its next case.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(name + ", answer " + std::to_string(i + 1));
    const auto& w = want[i];
    auto end = stream.find("\r\n\r\n");
    ASSERT_NE(end, std::string_view::npos) << stream;
    std::string_view head = stream.substr(0, end);
    stream.remove_prefix(end + 4);
    auto eol = head.find("\r\n");
    EXPECT_EQ(head.substr(0, eol), w.statusLine);
    std::optional<size_t> length;
    // Walks the header lines. `eol` starts at the end of the status line; each round drops the
    // line before it and finds the next end. The last field has no line end, as `head` was cut
    // before the blank line, so substr takes the rest and the npos ends the loop.
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string line(head.substr(0, eol));
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 15 is the length of "content-length:", and stoul skips the space that follows it. The line
      // was put in lower case first, so the server's spelling of the name does not matter. If the
      // field came twice, the later value would count.
      if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
    }
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, w.body.size());
    // No bytes are taken for HEAD. If the server did send a body, it would stand where the next
    // answer should begin, or be left over for the final check.
    if (w.head) continue;
    ASSERT_GE(stream.size(), *length);
    EXPECT_EQ(stream.substr(0, *length), w.body);
    stream.remove_prefix(*length);
  }
  EXPECT_EQ(stream, "") << name << ": more than the expected answers";
}

TEST_F(HttpServerTest, ParsesRequestsOffTheWire) {
  auto echo = [](const ServerRequest& req, ServerResponse& res) {
    res.text(200, req.method + " " + req.path + " " + req.query + " " + req.body);
  };
  server.handle("/echo", echo);
  server.handle("/a/b", echo);
  // What a request's head said, and nothing that an earlier request on the connection said
  // (answered on the I/O thread, where a connection's request is used again).
  server.handleInline("/fields", [](const ServerRequest& req, ServerResponse& res) {
    res.text(200, fmt::format("a={} b={} n={}", req.header("X-A"), req.header("X-B"),
                              req.headers.size()));
  });
  start();
  const std::string close = "Connection: close\r\n";
  const std::string nearBound(kNearHeaderBound, 'a');
  const WireCase cases[] = {
      {"chunked body with extensions and trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + close +
           "\r\n3\r\nabc\r\n5;ext=1\r\ndefgh\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
       {{"HTTP/1.1 200 OK", "POST /echo  abcdefgh0123456789\n"}}},
      {"pipelined requests, answered in order; nothing after the closing one",
       "GET /echo?1 HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
       "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"
       "DELETE /echo HTTP/1.1\r\nHost: x\r\n" +
           close +
           "\r\n"
           "GET /echo?late HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"HTTP/1.1 200 OK", "GET /echo 1 \n"},
        {"HTTP/1.1 200 OK", "POST /echo  abc\n"},
        {"HTTP/1.1 200 OK", "PUT /echo  xy\n"},
        {"HTTP/1.1 200 OK", "HEAD /echo  \n", true},
        {"HTTP/1.1 200 OK", "DELETE /echo  \n"}}},
      {"each request on a connection has its own fields",
       "GET /fields HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n"
       "GET /fields HTTP/1.1\r\nHost: x\r\nX-B: 4\r\n\r\n"
       "GET /fields HTTP/1.1\r\nHost: x\r\n" +
           close + "\r\n",
       {{"HTTP/1.1 200 OK", "a=1 b=2 n=4\n"},
        {"HTTP/1.1 200 OK", "a= b=4 n=2\n"},
        {"HTTP/1.1 200 OK", "a= b= n=2\n"}}},
      {"HTTP/1.0 closes after the answer, even when asked to keep alive",
       "GET /echo?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /echo HTTP/1.0\r\n\r\n",
       {{"HTTP/1.0 200 OK", "GET /echo x=1 \n"}}},
      {"HEAD gets the length but no body",
       "HEAD /echo HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       {{"HTTP/1.1 200 OK", "HEAD /echo  \n", true}}},
      {"bare line feeds are no line ends",
       "GET /echo HTTP/1.1\nConnection: close\n\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"empty lines before the request",
       "\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       {{"HTTP/1.1 200 OK", "GET /echo  \n"}}},
      {"path decoded for routing, query kept raw",
       "GET /a%2Fb?q=%2F+x HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       {{"HTTP/1.1 200 OK", "GET /a/b q=%2F+x \n"}}},
      {"absolute target",
       "GET http://example.invalid/echo?q HTTP/1.1\r\nHost: x\r\n" + close + "\r\n",
       {{"HTTP/1.1 200 OK", "GET /echo q \n"}}},
      {"header fields just within the bound",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + nearBound + "\r\n" + close + "\r\n",
       {{"HTTP/1.1 200 OK", "GET /echo  \n"}}},
      {"header fields over the bound",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + nearBound + nearBound + "\r\n\r\n",
       {{"HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"}}},
      {"body over the bound",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n",
       {{"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"}}},
      {"chunk over the bound",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       {{"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"}}},
      {"no version", "GET /echo\r\n\r\n", {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"garbage line", "HELLO\r\n\r\n", {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"extra space",
       "GET  /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"target not a path",
       "GET echo HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"bad escape",
       "GET /echo%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"unknown version",
       "GET /echo HTTP/2.0\r\n\r\n",
       {{"HTTP/1.1 505 HTTP Version Not Supported", "505 HTTP Version Not Supported"}}},
      {"header without colon",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Broken\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"folded header",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"space before colon",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-A : 1\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"chunk longer than announced",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"lengths that disagree",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"length and transfer coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"negative length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       {{"HTTP/1.1 501 Not Implemented", "501 Not Implemented"}}},
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"two Hosts",
       "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"empty transfer coding beside a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\nContent-Length: 3\r\n\r\nabc",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"empty transfer coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\nTransfer-Encoding: chunked\r\n"
       "\r\n3\r\nabc\r\n0\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"a later HTTP/1.x is served as 1.1",
       "GET /echo HTTP/1.2\r\nHost: x\r\n" + close + "\r\n",
       {{"HTTP/1.1 200 OK", "GET /echo  \n"}}},
      {"escaped NUL in the target",
       "GET /echo%00 HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
      {"chunk size of 17 digits",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000000000000001\r\nX\r\n0\r\n\r\n",
       {{"HTTP/1.1 400 Bad Request", "400 Bad Request"}}},
  };
  for (const auto& c : cases) {
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.request)) << c.name;
    auto [stream, closed] = receiveAll(fd);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
    expectAnswers(stream, c.answers, c.name);
  }
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  server.handle("/echo",
                [](const ServerRequest& req, ServerResponse& res) { res.text(200, req.body); });
  start();
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(
      fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n" +
              std::string("Connection: close\r\n\r\n")));
  // The client holds the body back until the server invites it.
  std::string interim;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (!interim.ends_with("\r\n\r\n") && ::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    interim.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(fd, "body"));
  auto [stream, closed] = receiveAll(fd);
  ::close(fd);
  EXPECT_TRUE(closed);
  expectAnswers(stream, {{"HTTP/1.1 200 OK", "body\n"}}, "after 100 Continue");
}

TEST_F(HttpServerTest, HandlerHeadersCannotBreakTheFraming) {
  server.handle("/h", [](const ServerRequest& req, ServerResponse& res) {
    res.text(200, "ok");
    res.headers.emplace_back("Location", "/x\r\nSet-Cookie: " + req.query);
    res.headers.emplace_back("Content-Length", "999");
  });
  start();
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /h?evil HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto [stream, closed] = receiveAll(fd);
  ::close(fd);
  EXPECT_NE(stream.find("\r\nLocation: /x  Set-Cookie: evil\r\n"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("\r\nSet-Cookie"), std::string::npos) << stream;
  expectAnswers(stream, {{"HTTP/1.1 200 OK", "ok\n"}}, "own headers");
}

TEST_F(HttpServerTest, BlockedHandlerDoesNotStopOtherPaths) {
  std::mutex table;
  std::atomic<bool> inSlot{false};
  server.handle("/slot", [&](const ServerRequest&, ServerResponse& res) {
    // Set before the lock is tried, because the handler cannot get past that lock while the test
    // holds the mutex. The test can thus tell that a worker has been taken up.
    inSlot = true;
    std::lock_guard lk(table);
    res.text(200, "slot");
  });
  server.handle("/healthz", [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); });
  start();
  // Taken before the request is sent, so the handler is sure to block. It is released only after
  // the twelve probes have been answered.
  std::unique_lock hold(table);
  std::thread blocked([&] {
    auto r = client.get(base + "/slot");
    EXPECT_TRUE(r.has_value() && r->body == "slot\n");
  });
  ASSERT_TRUE(testing::waitFor([&] { return inSlot.load(); }));
  // Several at once, more than a small worker pool would have.
  std::vector<std::thread> probes;
  std::atomic<int> healthy{0};
  for (int i = 0; i < 12; ++i) {
    probes.emplace_back([&] {
      auto r = client.get(base + "/healthz");
      if (r && r->status == 200 && r->body == "ok\n") ++healthy;
    });
  }
  for (auto& t : probes) t.join();
  EXPECT_EQ(healthy.load(), 12);
  // Has to come before the join: the /slot handler needs this mutex to write the answer that the
  // blocked thread is waiting for.
  hold.unlock();
  blocked.join();
}

TEST_F(HttpServerTest, ShutdownWaitsForRequestsInFlight) {
  server.handle("/work", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "done");
  });
  start();
  Result<Response> answer;
  testing::BoundedThread caller([&] { answer = client.get(base + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));

  // `returned` is atomic because the test reads it while the stopper may still be running.
  // `returnedBeforeOpen` can be a plain bool, as it is read only after the stopper has been
  // joined.
  std::atomic<bool> returned{false};
  bool returnedBeforeOpen = false;
  testing::BoundedThread stopper([&] {
    server.shutdown(10s);
    // Looks at the gate at the moment shutdown() comes back. A shutdown that did not wait for the
    // handler would find it still shut, even if the test opened it right afterwards.
    returnedBeforeOpen = !gate.isOpen();
    returned = true;
  });
  // New connections are refused once shutdown has begun; the request in flight goes on.
  ASSERT_TRUE(testing::waitFor([&] {
    // Attempts that still succeed are closed at once and tried again, as the stopper thread may
    // not have reached shutdown() yet. The first refusal shows that shutdown is under way, and
    // only then does the next check mean something.
    int fd = connectLoopback(server.port());
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_FALSE(returned.load());
  gate.open();
  caller.join(15s, "the request in flight was not answered after the gate opened");
  stopper.join(15s, "shutdown() did not return once its last request was answered");
  EXPECT_FALSE(returnedBeforeOpen);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, "done\n");
}

TEST_F(HttpServerTest, ShutdownGivesUpAfterItsBound) {
  server.handle("/work", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "done");
  });
  start();
  Result<Response> answer;
  testing::BoundedThread caller([&] { answer = client.get(base + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));
  auto began = std::chrono::steady_clock::now();
  server.shutdown(50ms);  // returns with the handler still blocked ...
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(gate.isOpen());
  // It waited its bound and not for the handler (which the gate holds for 10 s).
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 5s);
  caller.join(15s, "the dropped request's caller did not return after shutdown");
  EXPECT_FALSE(answer.has_value()) << "the dropped request was answered";  // ... and drops it
  gate.open();
}

TEST(HttpServer, CloseDropsConnectionsAtOnce) {
  // Declared before the server so that it is destroyed after it; the server's destructor may still
  // be waiting for a handler that uses the gate.
  Gate gate;
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.handle("/work", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "done");
  });
  server.start();
  HttpClient client(10s);
  Result<Response> answer;
  testing::BoundedThread caller(
      [&] { answer = client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));
  server.close();
  // Returns while the handler is still blocked.
  caller.join(15s, "close() left the connection of a blocked handler open");
  EXPECT_FALSE(gate.isOpen());
  EXPECT_FALSE(answer.has_value());
  gate.open();  // the destructor waits for the handler to return
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionsDoNotHoldUpShutdown) {
  server.handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
  start();
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  std::string raw = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  char buf[1024];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered; the connection stays open
  // The bound is far longer than the test should take. If an idle connection counted as a request
  // in flight, shutdown would use it up.
  server.shutdown(30s);
  // The server has closed the idle connection by the time shutdown returns (well before the
  // idle limit).
  pollfd p{fd, POLLIN, 0};
  // A closed connection makes the socket readable, so poll reports it, and the 0 from recv then
  // tells an orderly close from a reset or leftover data.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST(HttpServer, ListenErrorsReadLikeGo) {
  HttpServer first;
  auto port = first.listen("127.0.0.1", 0);  // the kernel's choice, read back
  ASSERT_TRUE(port.has_value());
  ASSERT_GT(*port, 0);
  EXPECT_EQ(first.port(), *port);
  std::string p = std::to_string(*port);
  HttpServer second;
  auto busy = second.listen("127.0.0.1", *port);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "listen tcp 127.0.0.1:" + p + ": bind: address already in use");
  auto bad = second.listen("127.0.0.1", 70000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "listen tcp: address 70000: invalid port");
  // Not listening: serve reports it instead of blocking.
  HttpServer idle;
  EXPECT_FALSE(idle.serve().has_value());
}

TEST(HttpServer, ServeReturnsAfterClose) {
  testing::RefusingPort held;  // the server listens there; closed, the port refuses again
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", held.port()).has_value());
  server.handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
  Status served;
  testing::BoundedThread t([&] { served = server.serve(); });
  HttpClient client(5s);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  ASSERT_TRUE(testing::waitFor([&] {
    auto r = client.get(url);
    return r.has_value() && r->status == 200;
  }));
  server.close();
  t.join(10s, "serve() did not return after close()");
  EXPECT_TRUE(served.has_value());
  EXPECT_FALSE(client.get(url).has_value());  // the port no longer answers
}

// Loops that run as batch work say so to their requests, and the thread that served gets its
// own policy back; without the option nothing changes.
TEST(HttpServer, BatchSchedulingCoversEveryLoopAndEndsWithServe) {
  for (bool batch : {true, false}) {
    HttpServer server(ServerOptions{.ioThreads = 2, .batchScheduling = batch});
    ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
    server.handleInline("/policy", [](const ServerRequest&, ServerResponse& res) {
      // sched_getscheduler(0) reports on the calling thread. The route is inline and so runs on
      // the I/O loop itself, which makes the answer the policy of the loop that took the
      // connection.
      res.text(200, ::sched_getscheduler(0) == SCHED_BATCH ? "batch" : "other");
    });
    int after = -1;
    testing::BoundedThread t([&] {
      (void)server.serve();
      // Read on the thread that called serve(), after it returned, to see whether that thread's
      // policy was put back. The -1 it starts from is no scheduling policy, so a read that did not
      // happen would be noticed.
      after = ::sched_getscheduler(0);
    });
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/policy";
    ASSERT_TRUE(testing::waitFor([&] { return HttpClient(5s).get(url).has_value(); }));
    for (int i = 0; i < 4; ++i) {  // a client each: the connections go to both loops in turn
      auto r = HttpClient(5s).get(url);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, batch ? "batch\n" : "other\n") << i;
    }
    server.close();
    t.join(10s, "serve() did not return after close()");
    EXPECT_EQ(after, SCHED_OTHER);
  }
}

// A server with its own limits on a loopback port, serving from the start.
struct LimitedServer {
  // Binds in the constructor, where GoogleTest's ASSERT macros cannot be used. If listen fails,
  // the port stays 0 and the failure shows when a test tries to connect. The /echo here returns
  // just the method and the body, unlike the fuller echo of the wire tests.
  explicit LimitedServer(ServerOptions options) : server(options) {
    auto p = server.listen("127.0.0.1", 0);
    port = p.value_or(0);
    server.handle("/echo", [](const ServerRequest& req, ServerResponse& res) {
      res.text(200, req.method + " " + req.body);
    });
  }
  // Separate from the constructor so that a test can add its own routes before requests are taken.
  void start() { server.start(); }
  // Sends `request` on a new connection and reads until the server closes it.
  std::pair<std::string, bool> exchange(const std::string& request,
                                        std::chrono::milliseconds bound = 5s) {
    int fd = connectLoopback(port);
    if (fd < 0) return {"connect failed", false};
    // The result is ignored on purpose: a server that refuses a body may close before the whole
    // request has been written, and its answer is still there to be read.
    sendAll(fd, request);
    auto answer = receiveAll(fd, bound);
    ::close(fd);
    return answer;
  }
  HttpServer server;
  int port = 0;
};

// Sends `data` a byte at a time, `gap` apart, until it is all sent or the server closes the
// connection; returns how long that took and whether the server closed it first.
std::pair<std::chrono::milliseconds, bool> trickle(int fd, std::string_view data,
                                                   std::chrono::milliseconds gap) {
  auto start = std::chrono::steady_clock::now();
  for (char c : data) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    // Poll serves as the pause between two bytes and as the watch for a close, so a dropped
    // connection is noticed without waiting out the gap. Answer bytes that turn up here are read
    // and thrown away.
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
      char buf[256];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        return {std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start),
                true};
      }
    }
  }
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start),
          false};
}

TEST(HttpServerLimits, SlowClientsAreCutOffAtTheTotalDeadline) {
  // Every byte arrives well within any per-read time-out, yet the whole head (or body) takes
  // longer than its deadline: the connection is dropped without an answer.
  struct Case {
    std::string name;
    std::string prefix;  // sent at once
    std::string slow;    // sent a byte every 50 ms
  };
  const Case cases[] = {
      {"head", "",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n"},
      {"body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
       std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    // Each case runs into one of the two limits: the first does not get to the end of its head,
    // the second sends the head at once and is slow with the body. At 50 ms a byte the 100 body
    // bytes would need about 5 s, against a deadline of 400 ms.
    LimitedServer s({.headTimeout = 400ms, .bodyTimeout = 400ms});
    s.start();
    int fd = connectLoopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.prefix));
    auto [took, closed] = trickle(fd, c.slow, 50ms);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name << ": still open after " << took.count() << " ms";
    // Rules out a server that drops the connection straight away. The margin below 400 ms is there
    // because the server's clock may start before the one in trickle.
    EXPECT_GE(took, 300ms) << c.name;
  }
}

// A client that ends its side halfway through a request is let go at once, and its share of a
// body budget with it, even when its last bytes and its end are both waiting before the server
// reads any of them (as under load): here an inline answer parks the one loop meanwhile.
TEST(HttpServerLimits, AClientThatEndsMidRequestIsLetGoAtOnce) {
  const std::string partials[] = {
      "GET /echo HTTP/1.1\r\nHost: x\r\n",
      "POST /budget HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
  };
  for (const auto& partial : partials) {
    SCOPED_TRACE(partial);
    Gate gate;
    // Deadlines far beyond the test: only the client's end can close its connection.
    LimitedServer s({.headTimeout = 10min, .bodyTimeout = 10min});
    auto budget = std::make_shared<BodyBudget>(1000);
    s.server.handle("/budget",
                    [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); },
                    {.bodyBudget = budget});
    s.server.handle("/park", [](const ServerRequest&, ServerResponse&) {},
                    {.answerInline = [&gate](const ServerRequest&, ServerResponse& res) {
                      gate.wait();
                      res.text(200, "parked");
                      return true;
                    }});
    s.start();
    int parked = connectLoopback(s.port);
    ASSERT_GE(parked, 0);
    ASSERT_TRUE(sendAll(parked, "GET /park HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));
    int fd = connectLoopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, partial));
    ::shutdown(fd, SHUT_WR);
    gate.open();
    EXPECT_TRUE(receiveAll(parked).first.starts_with("HTTP/1.1 200 OK"));
    ::close(parked);

    auto [answer, closed] = receiveAll(fd, 20s);
    ::close(fd);
    EXPECT_TRUE(closed) << "the ended connection was kept";
    EXPECT_EQ(answer, "");
    EXPECT_EQ(budget->left(), 1000u);  // given back before the connection closed
  }
}

TEST(HttpServerLimits, IdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  LimitedServer s({.idleTimeout = 200ms});
  s.start();
  int fd = connectLoopback(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[1024];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered; kept alive
  // 3 s is far above the idle limit of 200 ms, so a time-out here means that the limit was not
  // applied. Nothing may be sent before the close, hence the empty rest.
  auto [rest, closed] = receiveAll(fd, 3s);
  ::close(fd);
  EXPECT_TRUE(closed) << "the idle connection stayed open";
  EXPECT_EQ(rest, "");
}

TEST(HttpServerLimits, ConnectionsOverTheCapAreClosedAtOnce) {
  LimitedServer s({.maxConnections = 2});
  s.start();
  int first = connectLoopback(s.port);
  int second = connectLoopback(s.port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Both held by the server before the third comes: the first is answered.
  ASSERT_TRUE(sendAll(first, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[1024];
  ASSERT_GT(::recv(first, buf, sizeof buf, 0), 0);

  int third = connectLoopback(s.port);
  ASSERT_GE(third, 0);
  sendAll(third, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [refused, closed] = receiveAll(third, 2s);
  ::close(third);
  EXPECT_TRUE(closed) << "the connection over the cap was kept";
  EXPECT_EQ(refused, "");

  // The open ones are still served, and a closed one makes room.
  ASSERT_TRUE(sendAll(second, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto [answer, done] = receiveAll(second);
  ::close(second);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(testing::waitFor([&] {
    return s.exchange("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s)
        .first.starts_with("HTTP/1.1 200");
  }));
  ::close(first);
}

TEST(HttpServerLimits, BodiesOverTheRouteLimitAreRefusedUnread) {
  LimitedServer s({.defaultMaxBodyBytes = 64});
  std::atomic<int> calls{0};
  auto count = [&](const ServerRequest& req, ServerResponse& res) {
    ++calls;
    res.text(200, "got " + std::to_string(req.body.size()));
  };
  s.server.handle("/default", count);
  s.server.handle("/big", count, {.maxBodyBytes = 1000});
  s.server.handle(
      "/json", count,
      {.maxBodyBytes = 16, .overLimit = [](const ServerRequest& req, ServerResponse& res) {
         res.text(400, "invalid JSON " + req.method + " " + req.body);
       }});
  s.start();
  auto post = [](std::string path, size_t n) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) +
           "\r\nConnection: close\r\n\r\n" + std::string(n, 'x');
  };
  auto chunked = [](std::string path, std::vector<size_t> sizes) {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" +
                    "Connection: close\r\n\r\n";
    for (size_t n : sizes) r += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'x'));
    return r + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    WireAnswer answer;
  };
  const Case cases[] = {
      {"default limit", post("/default", 64), {"HTTP/1.1 200 OK", "got 64\n"}},
      {"over the default limit",
       post("/default", 65),
       {"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"}},
      {"unknown path over the default limit",
       post("/nowhere", 65),
       {"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"}},
      {"route's own limit", post("/big", 1000), {"HTTP/1.1 200 OK", "got 1000\n"}},
      {"over the route's own limit",
       post("/big", 1001),
       {"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"}},
      {"chunks within the limit", chunked("/big", {600, 400}), {"HTTP/1.1 200 OK", "got 1000\n"}},
      {"chunks that together pass the limit",
       chunked("/big", {600, 401}),
       {"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"}},
      {"route's own answer", post("/json", 16), {"HTTP/1.1 200 OK", "got 16\n"}},
      {"route's own over-limit answer, without the body",
       post("/json", 17),
       {"HTTP/1.1 400 Bad Request", "invalid JSON POST \n"}},
      {"route's own over-limit answer to chunks",
       chunked("/json", {10, 10}),
       {"HTTP/1.1 400 Bad Request", "invalid JSON POST \n"}},
  };
  for (const auto& c : cases) {
    auto [stream, closed] = s.exchange(c.request);
    EXPECT_TRUE(closed) << c.name;
    expectAnswers(stream, {c.answer}, c.name);
  }
  EXPECT_EQ(calls.load(), 4);  // the over-limit requests never reached the handler
}

TEST(HttpServerLimits, HugeDeclaredBodyIsAnsweredBeforeAnyOfItIsSent) {
  LimitedServer s({});
  s.server.handle("/wakeup", [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); },
                  {.maxBodyBytes = 1 << 20});
  s.start();
  // Only the head is sent: the answer comes at once, so nothing of the 64 MiB is waited for
  // (or kept), and the connection closes.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    auto [stream, closed] = s.exchange("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                           std::to_string(64 << 20) + "\r\n" + expect + "\r\n",
                                       3s);
    EXPECT_TRUE(closed) << expect;
    expectAnswers(stream,
                  {{"HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"}},
                  "64 MiB declared " + expect);
  }
}

// A client that asks for a large answer and reads none of it holds the connection only until
// the write deadline: then the server lets go, and the client gets a part of the answer at most.
TEST(HttpServerLimits, AnAnswerNobodyReadsIsGivenUpAtTheWriteDeadline) {
  constexpr size_t kBig = 64 << 20;  // far more than the two sockets' buffers hold
  LimitedServer s({.writeTimeout = 200ms});
  s.server.handleInline("/big", [](const ServerRequest&, ServerResponse& res) {
    res.text(200, std::string(kBig, 'x'));
  });
  s.start();
  int fd = connectLoopback(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // What is tested is the deadline passing while nothing is read.
  std::this_thread::sleep_for(600ms);
  auto [got, closed] = receiveAll(fd, 10s);
  ::close(fd);
  EXPECT_TRUE(closed) << "the connection stayed open";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 100);
  // A complete answer would be larger than kBig, as the header section counts as well. A smaller
  // total means that the server gave up part of the way through.
  EXPECT_LT(got.size(), kBig) << "the whole answer waited for the client";
}

TEST(HttpServerLimits, FullQueueAnswers503) {
  Gate gate;
  // The smallest pool that can still be filled: one request runs, one waits, and a third finds no
  // room.
  LimitedServer s({.maxWorkers = 1, .maxQueuedRequests = 1});
  s.server.handle("/work", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "done");
  });
  s.start();
  HttpClient client(10s);
  std::string url = "http://127.0.0.1:" + std::to_string(s.port);
  Result<Response> busy;
  std::thread a([&] { busy = client.get(url + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));
  // The one worker is held; one request may wait for it (this client gives up on it, the
  // server does not), the next is turned away at once.
  HttpClient impatient(300ms);
  Result<Response> probe;
  // The first probe normally takes the one place in the queue and times out after 300 ms, and a
  // later one finds the queue full. Going on until a 503 appears spares the test from having to
  // know which probe was queued.
  ASSERT_TRUE(testing::waitFor([&] {
    probe = impatient.get(url + "/echo");
    return probe.has_value() && probe->status == 503;
  }));
  EXPECT_EQ(probe->body, "server busy\n");
  // Must come before the join, because the first client is waiting for the answer of the handler
  // parked at the gate.
  gate.open();
  a.join();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->body, "done\n");
  // Served again once the worker is free.
  EXPECT_TRUE(testing::waitFor([&] {
    auto r = impatient.get(url + "/echo");
    return r.has_value() && r->status == 200;
  }));
}

TEST(HttpServerLimits, InlineAnswersNeedNoWorker) {
  Gate gate;
  LimitedServer s({.maxWorkers = 1, .maxQueuedRequests = 1});
  s.server.handle("/work", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "done");
  });
  // Answers GET inline, fails on PUT and leaves the other methods to the handler.
  s.server.handle("/quick",
                  [](const ServerRequest&, ServerResponse& res) { res.text(200, "handler"); },
                  {.answerInline = [](const ServerRequest& req, ServerResponse& res) {
                    // An exception from the inline step has to become a 500 just as one from a
                    // handler does, here on a path that does not involve the worker pool.
                    if (req.method == "PUT") throw std::runtime_error("boom");
                    // Returning false means that the request was not answered here and goes on to
                    // the handler, which needs a worker. That is why a POST gets the 503 while the
                    // pool is full.
                    if (req.method != "GET") return false;
                    res.text(200, "inline " + req.body);
                    return true;
                  }});
  s.start();
  HttpClient client(10s);
  std::string url = "http://127.0.0.1:" + std::to_string(s.port);
  std::thread a([&] { (void)client.get(url + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));
  // The one worker is held and a request waits for it (this client gives up on it, the
  // server does not): what goes to the handler is turned away, the inline answers get through.
  HttpClient impatient(300ms);
  ASSERT_TRUE(testing::waitFor([&] {
    auto r = impatient.request("POST", url + "/quick", {}, "");
    return r.has_value() && r->status == 503;
  }));
  struct Case {
    std::string method;
    int status;
    std::string body;
  };
  // Both requests are sent while the worker is held and the queue is full, so an answer other than
  // 503 shows that they went through neither.
  for (const auto& c :
       std::vector<Case>{{"GET", 200, "inline \n"}, {"PUT", 500, "internal server error\n"}}) {
    auto r = client.request(c.method, url + "/quick", {}, "");
    ASSERT_TRUE(r.has_value()) << c.method;
    EXPECT_EQ(r->status, c.status) << c.method;
    EXPECT_EQ(r->body, c.body) << c.method;
  }
  gate.open();
  a.join();
  // The worker first serves the request the impatient client left in the queue; until it has
  // taken that one, the queue is still full.
  Result<Response> r;
  EXPECT_TRUE(testing::waitFor([&] {
    r = client.request("POST", url + "/quick", {}, "");
    return r.has_value() && r->status == 200;
  }));
  ASSERT_TRUE(r.has_value());
  // This text comes from the route's handler, so the POST did pass through the freed worker and
  // was not answered inline.
  EXPECT_EQ(r->body, "handler\n");
}

// An inline look that sends the request on leaves what it found for the handler.
TEST(HttpServerLimits, WhatTheInlineLookFoundReachesTheHandler) {
  LimitedServer s({});
  s.server.handle("/look",
                  [](const ServerRequest& req, ServerResponse& res) {
                    // The pointer form of any_cast gives null when nothing is stored or the stored
                    // type is not exactly std::string, so a missing value needs no exception to be
                    // detected.
                    const auto* seen = std::any_cast<std::string>(&req.carried);
                    res.text(200, seen ? *seen : "nothing carried");
                  },
                  {.answerInline = [](ServerRequest& req, ServerResponse&) {
                    // Leaves `carried` untouched, yet returns false like the other branch, so the
                    // handler runs in both cases. This is the request that must arrive with
                    // nothing attached.
                    if (req.body == "pass") return false;
                    req.carried = std::string("looked at " + req.body);
                    return false;
                  }});
  s.start();
  HttpClient client(10s);
  std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/look";
  // The request that carries nothing comes second, so a value left over from the first one would
  // show up in its answer.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "looked at abc\n"}, {"pass", "nothing carried\n"}}) {
    auto r = client.request("POST", url, {}, body);
    ASSERT_TRUE(r.has_value()) << body;
    EXPECT_EQ(r->body, want);
  }
}

// Reads from a kept-alive connection until `needle` has come, or `bound` passes.
std::string readFor(int fd, std::string_view needle, std::chrono::milliseconds bound = 5s) {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Answers kept for later: the requests wait without a worker each (one worker, busy, and eight
// requests waiting), each answer reaches its own connection from another thread, in any order,
// and the connection then goes on; the look may still answer at once or send a request on.
TEST(HttpServerLater, AnswersGivenLaterFromAnotherThreadHoldNoWorker) {
  LimitedServer s({.maxWorkers = 1});
  std::mutex mu;
  std::vector<std::pair<std::string, LaterAnswer>> kept;
  Gate busy;
  s.server.handle("/busy", [&busy](const ServerRequest&, ServerResponse& res) {
    busy.wait();
    res.text(200, "was busy");
  });
  s.server.handle(
      "/later",
      [](const ServerRequest& req, ServerResponse& res) { res.text(200, "handler " + req.body); },
      {.answerLater = [&](ServerRequest& req, ServerResponse& res, LaterAnswer& later) {
        if (req.body == "now") {
          res.text(200, "at once");
          return true;
        }
        if (req.body == "on") return false;
        std::lock_guard lk(mu);
        kept.emplace_back(req.body, std::move(later));
        return true;
      }});
  s.start();
  auto post = [](std::string_view body) {
    return fmt::format("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
  };
  // The one worker is held.
  int holder = connectLoopback(s.port);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(sendAll(holder, "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::waitFor([&] { return busy.entered(); }));

  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = connectLoopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, post("req" + std::to_string(i))));
    fds.push_back(fd);
  }
  ASSERT_TRUE(testing::waitFor([&] {
    std::lock_guard lk(mu);
    return kept.size() == 8;
  }));
  // Answered at once on the I/O thread, while the worker is still held.
  int other = connectLoopback(s.port);
  ASSERT_TRUE(sendAll(other, post("now")));
  EXPECT_NE(readFor(other, "at once").find("at once"), std::string::npos);

  std::thread answerer([&] {
    std::lock_guard lk(mu);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      ServerResponse out;
      out.text(202, "later " + it->first);
      it->second.send(std::move(out));
    }
  });
  answerer.join();
  for (int i = 0; i < 8; ++i) {
    std::string want = "later req" + std::to_string(i);
    std::string got = readFor(fds[i], want);
    EXPECT_NE(got.find("HTTP/1.1 202"), std::string::npos) << got;
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  // The same connection goes on: its next request is sent on to the handler.
  busy.open();
  EXPECT_NE(readFor(holder, "was busy").find("was busy"), std::string::npos);
  ASSERT_TRUE(sendAll(fds[0], post("on")));
  EXPECT_NE(readFor(fds[0], "handler on").find("handler on"), std::string::npos);
  for (int fd : fds) ::close(fd);
  ::close(holder);
  ::close(other);
}

// An answer let go unsent is answered 500, not left waiting; one given after its server has gone
// goes nowhere.
TEST(HttpServerLater, AnAnswerDroppedIsAnErrorAndOneOutlivingItsServerIsHarmless) {
  LaterAnswer outlived;
  {
    LimitedServer s({});
    std::mutex mu;
    std::vector<LaterAnswer> kept;
    s.server.handle("/later", [](const ServerRequest&, ServerResponse& res) { res.status = 200; },
                    {.answerLater = [&](ServerRequest&, ServerResponse&, LaterAnswer& later) {
                      std::lock_guard lk(mu);
                      kept.push_back(std::move(later));
                      return true;
                    }});
    s.start();
    int fd = connectLoopback(s.port);
    ASSERT_TRUE(sendAll(fd, "GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(testing::waitFor([&] {
      std::lock_guard lk(mu);
      return kept.size() == 1;
    }));
    {
      std::lock_guard lk(mu);
      kept.clear();
    }
    EXPECT_NE(readFor(fd, "internal server error").find("HTTP/1.1 500"), std::string::npos);
    ASSERT_TRUE(sendAll(fd, "GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(testing::waitFor([&] {
      std::lock_guard lk(mu);
      return kept.size() == 1;
    }));
    outlived = std::move(kept[0]);
    ::close(fd);
  }
  ServerResponse out;
  out.text(200, "too late");
  outlived.send(std::move(out));
  EXPECT_FALSE(outlived);
}

// A request a browser sent from another site is refused on every route; with the Host rule, a
// name that is not the server's own is answered 421 on every route but one that takes any
// Host, before any other check.
TEST(HttpServerSite, CrossSiteRequestsAndForeignNames) {
  for (bool checkHost : {false, true}) {
    ServerOptions options;
    if (checkHost) options.site = {.checkHost = true, .hosts = {"localhost", "disp.example"}};
    LimitedServer s(options);
    s.server.handleInline("/healthz",
                          [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); },
                          {.anyHost = true});
    s.start();
    std::string port = std::to_string(s.port);
    struct Case {
      std::string name;
      std::string fields;
      std::string path;
      int plain;    // without the Host rule
      int checked;  // with it
    };
    const Case cases[] = {
        {"an IP literal", "Host: 127.0.0.1:" + port, "/echo", 200, 200},
        {"an IPv6 literal", "Host: [::1]:" + port, "/echo", 200, 200},
        {"the server's own name", "Host: Disp.Example:" + port, "/echo", 200, 200},
        {"a name of someone else's", "Host: attacker.example:" + port, "/echo", 200, 421},
        {"an unknown path by that name", "Host: attacker.example", "/nowhere", 404, 421},
        {"a health check by any name", "Host: attacker.example", "/healthz", 200, 200},
        {"a page of another site", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example",
         "/echo", 403, 403},
        {"a page of another port", "Host: localhost:" + port + "\r\nOrigin: http://localhost:3000",
         "/echo", 403, 403},
        {"another site's health check", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site", "/healthz",
         403, 403},
        {"a sibling site", "Host: localhost:" + port + "\r\nSec-Fetch-Site: same-site", "/echo",
         403, 403},
        {"another site by a foreign name: the name first",
         "Host: attacker.example\r\nOrigin: http://evil.example", "/echo", 403, 421},
        {"the server's own page",
         "Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port +
             "\r\nSec-Fetch-Site: same-origin",
         "/echo", 200, 200},
        {"a typed address", "Host: localhost:" + port + "\r\nSec-Fetch-Site: none", "/echo", 200,
         200},
    };
    for (const auto& c : cases) {
      auto [stream, closed] = s.exchange("POST " + c.path + " HTTP/1.1\r\n" + c.fields +
                                         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
      int want = checkHost ? c.checked : c.plain;
      EXPECT_TRUE(stream.starts_with("HTTP/1.1 " + std::to_string(want) + " "))
          << c.name << (checkHost ? " (Host rule)" : "") << ": " << stream;
      EXPECT_TRUE(closed) << c.name;
    }
  }
}

TEST(HostRules, LocalhostThisMachineOwnURLsAndAllowedNames) {
  auto rules = hostRules({"http://Disp.Example:18081/wakeup", "http://[::1]:1/"}, {"Slot-1.lan"});
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  EXPECT_TRUE(rules->checkHost);
  EXPECT_TRUE(rules->refuseCrossSite);
  auto has = [&](std::string_view name) { return wire::hostAllowed(name, rules->hosts); };
  EXPECT_TRUE(has("localhost"));
  EXPECT_TRUE(has("disp.example"));
  EXPECT_TRUE(has("slot-1.lan"));
  EXPECT_TRUE(has("[::1]"));
  EXPECT_FALSE(has("attacker.example"));
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string name = host;
  EXPECT_TRUE(has(name)) << name;
  EXPECT_TRUE(has(name.substr(0, name.find('.')))) << name;
  for (std::string bad : {"x:80", "http://x", "", "a b", "x/"}) {
    auto refused = hostRules({}, {bad});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(),
              "invalid --allow-host \"" + bad + "\": expected a host name (no scheme, no port)");
  }
}

// One address that opens connection after connection holds its share of the places and no
// more: the rest are closed as they come, as over the server's cap, and another address is still
// served.
TEST(HttpServerLimits, OnePeerCannotTakeEveryConnection) {
  LimitedServer s({.maxConnections = 16, .maxConnectionsPerPeer = 4});
  s.start();
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    int fd = connectLoopback(s.port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  auto open = [&] {
    return std::count_if(held.begin(), held.end(), [](int fd) { return !closedByServer(fd); });
  };
  EXPECT_TRUE(testing::waitFor([&] { return open() == 4; })) << open() << " kept";
  int other = connectFrom("127.0.0.2", s.port);
  if (other < 0) {
    for (int fd : held) ::close(fd);
    GTEST_SKIP() << "cannot connect from 127.0.0.2 here";
  }
  ASSERT_TRUE(sendAll(other, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto [answer, done] = receiveAll(other);
  ::close(other);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  // The same address again: closed at once, unanswered; once one of its own goes, served.
  auto [refused, closed] = s.exchange("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(refused, "");
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(testing::waitFor([&] {
    return s.exchange("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1s)
        .first.starts_with("HTTP/1.1 200");
  }));
}

// A route that reports the size of the body it got, with a budget.
struct BudgetServer : LimitedServer {
  BudgetServer(std::shared_ptr<BodyBudget> b, size_t maxBody) : LimitedServer({}), budget(b) {
    server.handle("/up",
                  [](const ServerRequest& req, ServerResponse& res) {
                    res.text(200, "got " + std::to_string(req.body.size()));
                  },
                  {.maxBodyBytes = maxBody, .bodyBudget = b});
    start();
  }
  // A connection from `from` with a head that declares `declared` bytes and `sent` of them.
  int post(const char* from, size_t declared, size_t sent) {
    int fd = connectFrom(from, port);
    if (fd < 0) return fd;
    sendAll(fd, "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(declared) + "\r\n\r\n" + std::string(sent, 'b'));
    return fd;
  }
  // The status line of the answer on fd, which closes it.
  static std::string statusLine(int fd) {
    auto [stream, closed] = receiveAll(fd, 5s);
    ::close(fd);
    return stream.substr(0, stream.find("\r\n"));
  }
  std::shared_ptr<BodyBudget> budget;
};

// Heads that claim large bodies and send none take nothing of the route's budget: a body that
// arrives is still taken, as the forge's webhook must be while others claim 4 MiB each.
TEST(HttpServerBudget, HeadsThatOnlyClaimABodyHoldNothing) {
  constexpr size_t kBudget = 16 << 20;
  BudgetServer s(std::make_shared<BodyBudget>(kBudget), 4 << 20);
  std::vector<int> claims;
  for (int i = 0; i < 4; ++i) {
    claims.push_back(s.post("127.0.0.1", 4 << 20, 1));  // a byte, so that its head is seen read
    ASSERT_GE(claims.back(), 0);
  }
  ASSERT_TRUE(testing::waitFor([&] { return s.budget->left() <= kBudget - 4; }));
  EXPECT_EQ(s.budget->left(), kBudget - 4);
  EXPECT_EQ(BudgetServer::statusLine(s.post("127.0.0.1", 64 << 10, 64 << 10)), "HTTP/1.1 200 OK");
  for (int fd : claims) ::close(fd);
  EXPECT_TRUE(testing::waitFor([&] { return s.budget->left() == kBudget; }));
}

// The bytes that arrive are counted: past one address's share a body is refused with 503 while
// it arrives, another address still has room, past the whole budget anyone is refused, and what
// a body held comes back when it is done.
TEST(HttpServerBudget, ArrivingBytesAreCountedAgainstTheBudgetAndThePeersShare) {
  constexpr size_t kKiB = 1024;
  BudgetServer s(std::make_shared<BodyBudget>(1024 * kKiB, 600 * kKiB), 1024 * kKiB);
  int a = s.post("127.0.0.1", 1024 * kKiB, 500 * kKiB);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(testing::waitFor([&] { return s.budget->left() == 524 * kKiB; }));
  // The same address past its share.
  int b = s.post("127.0.0.1", 200 * kKiB, 200 * kKiB);
  ASSERT_GE(b, 0);
  EXPECT_EQ(BudgetServer::statusLine(b), "HTTP/1.1 503 Service Unavailable");
  // Another address within the rest; its share comes back once it is answered.
  int c = s.post("127.0.0.2", 300 * kKiB, 300 * kKiB);
  if (c < 0) {
    ::close(a);
    GTEST_SKIP() << "cannot connect from 127.0.0.2 here";
  }
  EXPECT_EQ(BudgetServer::statusLine(c), "HTTP/1.1 200 OK");
  // Held by two addresses, the budget has no room for a third's body.
  int d = s.post("127.0.0.2", 500 * kKiB, 500 * kKiB - 1);
  ASSERT_TRUE(testing::waitFor([&] { return s.budget->left() == 24 * kKiB + 1; }));
  int e = s.post("127.0.0.3", 100 * kKiB, 100 * kKiB);
  EXPECT_EQ(BudgetServer::statusLine(e), "HTTP/1.1 503 Service Unavailable");
  ::close(a);
  ::close(d);
  EXPECT_TRUE(testing::waitFor([&] { return s.budget->left() == 1024 * kKiB; }));
  EXPECT_EQ(BudgetServer::statusLine(s.post("127.0.0.3", 100 * kKiB, 100 * kKiB)),
            "HTTP/1.1 200 OK");
}

// A body that falls behind the minimum rate after its first second is cut off long before its
// whole time; one that keeps ahead of it is taken.
TEST(HttpServerLimits, BodiesSlowerThanTheMinimumRateAreCutOff) {
  LimitedServer s({.bodyTimeout = 120s, .defaultMaxBodyBytes = 1 << 20, .minBodyRate = 16 << 10});
  s.start();
  int stalled = connectLoopback(s.port);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(sendAll(stalled, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                   std::string(1000, 'b')));
  auto [cut, closed] = receiveAll(stalled, 30s);
  ::close(stalled);
  EXPECT_TRUE(closed) << "a stalled body was kept";
  EXPECT_EQ(cut, "");

  int steady = connectLoopback(s.port);
  ASSERT_GE(steady, 0);
  ASSERT_TRUE(sendAll(steady,
                      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 98304\r\n"
                      "Connection: close\r\n\r\n"));
  for (int i = 0; i < 12; ++i) {  // 8 KiB every 100 ms: far ahead of the rate
    ASSERT_TRUE(sendAll(steady, std::string(8192, 'b')));
    std::this_thread::sleep_for(100ms);
  }
  auto [answer, done] = receiveAll(steady);
  ::close(steady);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 100);
}

}  // namespace
}  // namespace varno::net
