#include "net/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/http_client.hpp"
#include "support/wait.hpp"

namespace varno::net {
namespace {

using namespace std::chrono_literals;

// A gate a handler waits at until the test opens it (or 10 s pass, so nothing hangs).
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return open_; });
  }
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
  while (::poll(&p, 1, static_cast<int>(bound.count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    ASSERT_GT(*port, 0);
    EXPECT_EQ(server.port(), *port);
    base = "http://127.0.0.1:" + std::to_string(*port);
  }
  void start() { server.start(); }

  Gate gate;  // outlives the server, whose destructor waits for handlers parked at it
  HttpServer server;
  std::string base;
  HttpClient client{5s};
};

TEST_F(HttpServerTest, RoutesExactPathsAndAnswers404Elsewhere) {
  server.handle("/a", [](const ServerRequest&, ServerResponse& res) { res.json(200, "{}"); });
  server.handle("/t", [](const ServerRequest&, ServerResponse& res) { res.text(409, "busy"); });
  start();
  auto a = client.get(base + "/a?x=1");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "{}\n");
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  auto t = client.get(base + "/t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->status, 409);
  EXPECT_EQ(t->body, "busy\n");
  EXPECT_EQ(t->header("Content-Type"), "text/plain; charset=utf-8");
  for (std::string path : {"/a/", "/A", "/", "/b", "/a/b"}) {
    auto r = client.post(base + path, "body");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

TEST_F(HttpServerTest, EveryMethodReachesTheHandler) {
  std::mutex mu;
  std::vector<ServerRequest> seen;
  server.handle("/any", [&](const ServerRequest& req, ServerResponse& res) {
    std::lock_guard lk(mu);
    seen.push_back(req);
    res.status = 202;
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
    EXPECT_EQ(r->body, m == "HEAD" ? "" : m + ":" + body) << m;
  }
  // POST without a body at all (no Content-Length) is answered too.
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  std::string raw = "POST /any HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  EXPECT_TRUE(readUntilClosed(fd).starts_with("HTTP/1.1 202"));
  ::close(fd);

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), std::size(methods) + 1);
  for (size_t i = 0; i < std::size(methods); ++i) {
    EXPECT_EQ(seen[i].method, methods[i]);
    EXPECT_EQ(seen[i].path, "/any");
    EXPECT_EQ(seen[i].query, "q=1&r");
    EXPECT_EQ(seen[i].header("x-req"), methods[i]);
    EXPECT_EQ(seen[i].header("REMOTE_ADDR"), "");  // httplib's pseudo-header stays inside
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
  server.handle("/echo", [](const ServerRequest& req, ServerResponse& res) {
    res.body = req.body;
    res.contentType = "application/octet-stream";
  });
  start();
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  auto r = client.post(base + "/echo", big);
  ASSERT_TRUE(r.has_value()) << r.error().message();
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
  EXPECT_NE(answer.find("HTTP/1.1 200", first + 1), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("two")) << answer;
}

TEST_F(HttpServerTest, BlockedHandlerDoesNotStopOtherPaths) {
  std::mutex table;
  std::atomic<bool> inSlot{false};
  server.handle("/slot", [&](const ServerRequest&, ServerResponse& res) {
    inSlot = true;
    std::lock_guard lk(table);
    res.text(200, "slot");
  });
  server.handle("/healthz", [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); });
  start();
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
  std::thread caller([&] { answer = client.get(base + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));

  std::atomic<bool> returned{false};
  bool returnedBeforeOpen = false;
  std::thread stopper([&] {
    server.shutdown(10s);
    returnedBeforeOpen = !gate.isOpen();
    returned = true;
  });
  // New connections are refused once shutdown has begun; the request in flight goes on.
  ASSERT_TRUE(testing::waitFor([&] {
    int fd = connectLoopback(server.port());
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  EXPECT_FALSE(returned.load());
  gate.open();
  caller.join();
  stopper.join();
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
  std::thread caller([&] { answer = client.get(base + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));
  server.shutdown(50ms);  // returns with the handler still blocked ...
  EXPECT_FALSE(gate.isOpen());
  caller.join();
  EXPECT_FALSE(answer.has_value()) << "the dropped request was answered";  // ... and drops it
  gate.open();
}

TEST(HttpServer, CloseDropsConnectionsAtOnce) {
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
  std::thread caller(
      [&] { answer = client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/work"); });
  ASSERT_TRUE(testing::waitFor([&] { return gate.entered(); }));
  server.close();
  caller.join();  // returns while the handler is still blocked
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
  server.shutdown(30s);
  // The server has closed the idle connection by the time shutdown returns (well before the
  // keep-alive time-out of 5 s).
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST(HttpServer, ListenErrorsReadLikeGo) {
  HttpServer first;
  auto port = first.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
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
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
  Status served;
  std::thread t([&] { served = server.serve(); });
  HttpClient client(5s);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  ASSERT_TRUE(testing::waitFor([&] {
    auto r = client.get(url);
    return r.has_value() && r->status == 200;
  }));
  server.close();
  t.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_FALSE(client.get(url).has_value());  // the port no longer answers
}

}  // namespace
}  // namespace varno::net
