#include "agent/wakeup.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/system.hpp"
#include "net/http_client.hpp"
#include "support/fake_server.hpp"
#include "support/wait.hpp"

namespace varno::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using varno::testing::FakeServer;
using varno::testing::waitFor;

// Lines written by several tasks, read by the test.
class Lines {
 public:
  // The closure holds a pointer to this object, so the Lines must outlive whoever holds the sink.
  // The text is copied because a string_view does not own it.
  LineSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
  }
  // Fills the same store but reports success to the caller, as a WakeupSink has a result. The
  // failing case uses fdWakeupSink on /dev/full instead.
  WakeupSink wakeupSink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      return ok();
    };
  }
  // Returns a copy made under the lock, so a test can walk it while server threads go on
  // appending.
  std::vector<std::string> get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares whole entries, so the expected text must include the trailing newline.
  bool has(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // This member hides the imported function of the same name, hence the qualified call. The lock
  // is taken inside has() for each look and not around the wait, or no writer could add the
  // awaited line.
  bool waitFor(const std::string& line) const {
    return varno::testing::waitFor([&] { return has(line); });
  }
  bool waitForPrefix(const std::string& prefix) const {
    return varno::testing::waitFor([&] {
      std::lock_guard lock(mu_);
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A listener on 127.0.0.1 with an ephemeral port, registered at a fake relay that records.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.on("POST", "/register", [](const auto&, auto& res) { res.status = 200; });
    relay.on("DELETE", "/register", [](const auto&, auto& res) { res.status = 204; });
    cfg.slot = "varno-slot-2";
    cfg.host = "127.0.0.1";
    // Port 0 lets the kernel choose a free port. url() asks the listener for the real one, so it
    // works only once the listener is bound.
    cfg.port = 0;
    cfg.relayURL = relay.url();
    // A documentation address: nothing ever connects to the callback URL.
    cfg.registration = {.repo = "acme/app", .issue = 7, .url = "http://192.0.2.10:20000/wakeup"};
    // Read from the server's threads while the test calls advance(), so both sides go through
    // clockMu.
    cfg.clock = [this] { return now(); };
    cfg.wakeupOut = wakeups.wakeupSink();
    cfg.diagnostics = diag.sink();
  }

  // The clock members are declared after the listener and so are destroyed before it. Stopping the
  // listener here keeps its threads from calling into them. A test that has already stopped its
  // listener resets the pointer to skip this.
  void TearDown() override {
    if (listener) {
      listener->shutdown();
      EXPECT_TRUE(listener->wait());
    }
  }

  // Registers before it starts serving, so the relay's first recorded request is this
  // registration. A test that changes cfg or a relay handler for the start must do so before this
  // call.
  void startListener() {
    listener = std::make_unique<WakeupListener>(cfg);
    ASSERT_TRUE(listener->registerWithRelay());
    auto st = listener->start();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener->port()) + std::string(path);
  }
  // A transport error is recorded as a test failure and yields a default Response, so the caller
  // can go on reading fields without a check. HTTP error statuses are ordinary results here.
  net::Response call(const std::string& method, std::string_view path, std::string body = {}) {
    auto r = client.request(method, url(path), {}, std::move(body));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::Response{};
  }
  net::Response post(std::string body) { return call("POST", "/wakeup", std::move(body)); }

  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(clockMu);
    return clockNow;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu);
    clockNow += d;
  }

  FakeServer relay;
  WakeupListenerConfig cfg;
  Lines wakeups;
  Lines diag;
  std::unique_ptr<WakeupListener> listener;
  net::HttpClient client{std::chrono::seconds(10)};
  std::mutex clockMu;
  std::chrono::steady_clock::time_point clockNow{std::chrono::hours(1)};
};

TEST_F(ListenerTest, RegistersServesAndDeregistersTheSameRecord) {
  startListener();
  const std::string record =
      R"({"repo":"acme/app","issue":7,"url":"http://192.0.2.10:20000/wakeup"})";
  auto posts = relay.requests("POST", "/register");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, record);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(diag.has("registered: relay=" + relay.url() +
                       " repo=acme/app url=http://192.0.2.10:20000/wakeup\n"));
  // It listens on 127.0.0.1 alone, and says so.
  EXPECT_TRUE(
      diag.has("wakeup listener ready on 127.0.0.1:" + std::to_string(listener->port()) + "\n"));

  auto health = call("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"slot\":\"varno-slot-2\",\"status\":\"ok\"}\n");
  EXPECT_THAT(health.header("Content-Type"), HasSubstr("application/json"));
  EXPECT_EQ(call("DELETE", "/healthz").status, 200);  // any method

  listener->shutdown();
  listener->shutdown();  // a second signal changes nothing
  ASSERT_TRUE(listener->wait());
  auto deletes = relay.requests("DELETE", "/register");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, record);
  auto lines = diag.get();
  auto shutting = std::find(lines.begin(), lines.end(), "shutting down...\n");
  auto dereg = std::find(lines.begin(), lines.end(), "deregistered\n");
  ASSERT_NE(shutting, lines.end());
  ASSERT_NE(dereg, lines.end());
  EXPECT_LT(shutting, dereg);
  listener.reset();
}

TEST_F(ListenerTest, RelayFailuresAtStartAndExit) {
  relay.on("POST", "/register", [](const auto&, auto& res) {
    res.status = 503;
    res.set_content("relay busy\n", "text/plain");
  });
  // A separate listener that is never started, which leaves the fixture's pointer empty for the
  // successful start below.
  WakeupListener refused(cfg);
  auto st = refused.registerWithRelay();
  ASSERT_FALSE(st);
  // The relay's body ended in a newline, and the message holds it without one.
  EXPECT_EQ(st.error().message(), "relay returned HTTP 503: relay busy");

  relay.on("POST", "/register", [](const auto&, auto& res) { res.status = 200; });
  relay.on("DELETE", "/register", [](const auto&, auto& res) {
    res.status = 500;
    res.set_content("gone", "text/plain");
  });
  startListener();
  listener->shutdown();
  EXPECT_TRUE(listener->wait());  // a failed deregistration is only a warning
  EXPECT_TRUE(diag.has("warning: deregister failed: relay returned HTTP 500: gone\n"));
  listener.reset();
}

TEST_F(ListenerTest, RenewsTheRegistrationOnItsInterval) {
  // Short enough for several renewals to fall within the test. Request 1 is the registration in
  // startListener and gets 200, request 2 is the first renewal and gets 502, and request 3 gets
  // 200 again.
  cfg.refreshInterval = 20ms;
  std::atomic<int> posts{0};
  relay.on("POST", "/register", [&](const auto&, auto& res) {
    // The first renewal fails, later ones succeed.
    res.status = ++posts == 2 ? 502 : 200;
  });
  startListener();
  EXPECT_TRUE(diag.waitForPrefix("warning: relay re-register failed: relay returned HTTP 502: "));
  EXPECT_TRUE(diag.waitFor("relay registration refreshed\n"));
  // A renewal repeats the first registration's body unchanged, the failed one included, since the
  // relay records it too.
  for (const auto& r : relay.requests("POST", "/register")) {
    EXPECT_EQ(r.body, relay.requests()[0].body);
  }
  // The renewals must end before `posts`, which the relay's handler counts with, goes away.
  listener->shutdown();
  EXPECT_TRUE(listener->wait());
  listener.reset();
}

TEST_F(ListenerTest, APortInUseEndsTheStartBeforeRegistering) {
  FakeServer occupant;
  cfg.port = occupant.port();
  listener = std::make_unique<WakeupListener>(cfg);
  // Binding is tried on its own, without registerWithRelay. The empty request list at the end
  // shows that neither listen() nor the failed start() contacts the relay by itself.
  auto bound = listener->listen();
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message().find("listen tcp"), std::string::npos)
      << bound.error().message();
  EXPECT_FALSE(listener->start());
  listener.reset();
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ListenerTest, WakeupWritesTheBodyAsItCameAndQueuesIt) {
  startListener();
  const std::vector<std::string> bodies = {
      R"({"event":"issue_comment","repo":"acme/app","issue":7,"comment":"a <b> & c"})",
      "{\n  \"event\": \"dispatch\"\n}",  // its line spans several lines
      "not json at all",
  };
  for (const auto& b : bodies) {
    auto r = post(b);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  std::vector<std::string> want;
  // The line carries the body's raw bytes, inner newlines included, while /pending below gives the
  // same bodies compacted and escaped.
  for (const auto& b : bodies) want.push_back("WAKEUP " + b + "\n");
  EXPECT_EQ(wakeups.get(), want);

  auto pending = call("GET", "/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_THAT(pending.header("Content-Type"), HasSubstr("application/json"));
  // JSON documents come back compacted with the program's escapes; a body that is no JSON comes
  // back as a string of its text, so the answer is always valid JSON.
  EXPECT_EQ(pending.body,
            "[{\"event\":\"issue_comment\",\"repo\":\"acme/app\",\"issue\":7,"
            "\"comment\":\"a \\u003cb\\u003e \\u0026 c\"},"
            "{\"event\":\"dispatch\"},"
            "\"not json at all\"]\n");
  EXPECT_TRUE(json::parseDocument(pending.body));
  // The first GET emptied the queue, so the second finds an empty array.
  EXPECT_EQ(call("GET", "/pending").body, "[]\n");
}

TEST_F(ListenerTest, MethodsAndPaths) {
  startListener();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"PUT", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/pending", 405, "method not allowed\n"},
      {"GET", "/pending", 200, "[]\n"},
      {"GET", "/wakeup/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // PUT and POST carry a body here, so the empty wakeup list checked after the loop shows that a
    // refused method writes no line even when there is something to write.
    auto r = call(c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_TRUE(wakeups.get().empty());
}

TEST_F(ListenerTest, ADrainOpensTheWindowInWhichEventsAreWrittenButNotKept) {
  startListener();
  // This drain finds nothing, yet it starts the 10-minute window. The event at 5 minutes falls
  // inside and is only written.
  EXPECT_EQ(call("GET", "/pending").body, "[]\n");
  advance(5min);
  post(R"({"event":"stop"})");
  EXPECT_TRUE(wakeups.has("WAKEUP {\"event\":\"stop\"}\n"));
  // Brings the total to 10 minutes and 1 ns. The end of the window still counts as inside, so this
  // is the first instant at which an event is kept again.
  advance(5min + 1ns);
  post(R"({"event":"dispatch"})");
  EXPECT_EQ(call("GET", "/pending").body, "[{\"event\":\"dispatch\"}]\n");
}

TEST_F(ListenerTest, EventFilterDecidesOnlyTheLines) {
  // Blanks around names are trimmed and empty entries are skipped, so this text with its four
  // commas' worth of gaps gives just two names.
  cfg.eventFilter = parseEventFilter(" dispatch, ,action_run ,");
  ASSERT_EQ(cfg.eventFilter, (std::set<std::string>{"action_run", "dispatch"}));
  startListener();
  struct Case {
    std::string body;
    bool written;
  } cases[] = {
      {R"({"event":"dispatch","repo":"acme/app"})", true},
      {R"({"EVENT":"action_run"})", true},  // keys match without regard to case
      {R"({"event":"stop"})", false},
      {R"({"event":5})", false},
      {R"(["dispatch"])", false},
      {"dispatch", false},
      {R"({"event":"dispatch"} trailing)", false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    post(c.body);
    if (c.written) want.push_back("WAKEUP " + c.body + "\n");
  }
  // Comparing the whole list also shows that the five bodies without a matching event wrote
  // nothing: a filter needs a JSON object whose event is a listed string, with no text after it.
  EXPECT_EQ(wakeups.get(), want);
  auto drained = json::parseDocument(call("GET", "/pending").body);
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), std::size(cases));  // everything was queued
}

TEST_F(ListenerTest, OnlyLocalCallersMayDrainThePendingQueue) {
  startListener();
  post(R"({"event":"dispatch","token":"secret"})");

  for (const char* remote : {"192.0.2.7", "10.1.2.3", "2001:db8::1", "::ffff:192.0.2.7"}) {
    SCOPED_TRACE(remote);
    net::ServerRequest req{.method = "GET", .path = "/pending", .remoteAddr = remote};
    net::ServerResponse res;
    listener->handlePending(req, res);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "forbidden\n");
  }
  for (const char* local : {"::1", "::ffff:127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(local);
    net::ServerRequest req{.method = "GET", .path = "/pending", .remoteAddr = local};
    net::ServerResponse res;
    listener->handlePending(req, res);
    EXPECT_EQ(res.status, 200);
  }
  // The refused callers drained nothing: the first local drain above got the event.
  EXPECT_EQ(call("GET", "/pending").body, "[]\n");

  // /wakeup and /healthz stay open to everyone.
  net::ServerRequest wake{
      .method = "POST", .path = "/wakeup", .body = "{}", .remoteAddr = "192.0.2.7"};
  net::ServerResponse res;
  // The same remote address that /pending refused is accepted here.
  listener->handleWakeup(wake, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(wakeups.has("WAKEUP {}\n"));
}

TEST_F(ListenerTest, HealthzWithoutASlotAnswersAnEmptyBody) {
  // With a slot set, the answer is a JSON object naming it, as the first test shows. Without one
  // only the status is left to check.
  cfg.slot.clear();
  startListener();
  auto r = call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(ListenerTest, ALineThatCannotBeWrittenFailsTheRequest) {
  // /dev/full fails every write as a full disk does, until the test makes room.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::atomic<bool> diskFull{true};
  cfg.wakeupOut = [&, toFull = fdWakeupSink(full), toLog = wakeups.wakeupSink()](auto line) {
    return diskFull ? toFull(line) : toLog(line);
  };
  cfg.eventFilter = {"dispatch"};
  startListener();
  const std::string event = R"({"event":"dispatch","issue":3})";
  auto delivery = [&] {
    auto r = client.request("POST", url("/wakeup"), {{"webhook-id", "msg_full_disk"}}, event);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::Response{};
  };
  auto r = delivery();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not write the wakeup line\n");
  EXPECT_TRUE(diag.has("error: writing WAKEUP line failed: write: no space left on device\n"));
  // Nothing to write, nothing to fail.
  EXPECT_EQ(post(R"({"event":"stop"})").status, 200);
  // Written before it is kept: the failed event is not in /pending, where the sender's retry
  // would otherwise put it a second time.
  EXPECT_EQ(call("GET", "/pending").body, "[{\"event\":\"stop\"}]\n");
  // The failed copy gave its id back: the sender's retry is the one the session gets.
  diskFull = false;
  EXPECT_EQ(delivery().status, 200);
  EXPECT_TRUE(wakeups.has("WAKEUP " + event + "\n"));
  EXPECT_FALSE(diag.has("delivery msg_full_disk already received: not acted on again\n"));
  listener->shutdown();
  EXPECT_TRUE(listener->wait());
  listener.reset();
  ::close(full);
}

TEST_F(ListenerTest, APendingQueueAtItsLimitRefusesEventsWithA503) {
  // Two bodies of 10 bytes fill this exactly. The next one, `{}`, would make 22 bytes and is
  // refused.
  cfg.pendingMaxBytes = 20;
  startListener();
  const std::string ten = R"({"a":"12"})";  // 10 bytes
  EXPECT_EQ(post(ten).status, 200);
  EXPECT_EQ(post(ten).status, 200);
  auto r = post("{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "pending queue full\n");
  EXPECT_TRUE(diag.has("error: pending queue full (20 bytes): refusing an event of 2 bytes\n"));
  // A refused event writes no line either: the sender delivers it again.
  EXPECT_EQ(wakeups.get().size(), 2u);
  EXPECT_EQ(call("GET", "/pending").body, "[{\"a\":\"12\"},{\"a\":\"12\"}]\n");
  advance(11min);  // past the window: kept again, in the room the drain made
  EXPECT_EQ(post("{}").status, 200);
  EXPECT_EQ(call("GET", "/pending").body, "[{}]\n");
}

// Bodies in flight hold the bytes of theirs that have arrived: heads that only claim large bodies
// take nothing, so sixteen claims of 1 MiB leave room for a post; bodies that do arrive beyond
// an address's share of the budget are refused with 503 and Retry-After while they arrive, and
// the share comes back once they are gone.
TEST_F(ListenerTest, BodiesInFlightAreBounded) {
  cfg.bodiesInFlightBytes = 2 << 20;  // an address may hold half of it
  startListener();
  const size_t size = 1 << 20;
  // A post of `size` bytes with `sendBytes` of them sent; the server may refuse it midway.
  auto openPost = [&](size_t sendBytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req =
        "POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
        std::string(sendBytes, ' ');
    (void)sys::writeAll(fd, req);
    return fd;
  };
  auto refusedOn = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    std::string answer(512, '\0');
    ssize_t n = ::poll(&p, 1, 0) > 0 ? ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT) : 0;
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer.starts_with("HTTP/1.1 503") && answer.find("Retry-After: 1") != std::string::npos;
  };
  // Ends a post and waits until the listener has let it go, which it does as soon as it reads
  // the end (long before the body's deadline); its share is given back before that.
  auto finish = [](int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    while (!closed && ::poll(&p, 1, 20000) > 0) closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
    ::close(fd);
    return closed;
  };
  std::vector<int> claims;
  for (int i = 0; i < 16; ++i) claims.push_back(openPost(0));
  EXPECT_EQ(post("{}").status, 200);
  for (int fd : claims) EXPECT_TRUE(finish(fd));

  // Two bodies of 1 MiB from one address, all but their last byte sent: the one that passes
  // the share first is refused; the other keeps all but a byte of it.
  int a = openPost(size - 1), b = openPost(size - 1);
  bool aRefused = false, bRefused = false;
  EXPECT_TRUE(varno::testing::waitFor([&] {
    aRefused = aRefused || refusedOn(a);
    bRefused = bRefused || refusedOn(b);
    return aRefused || bRefused;
  }));
  EXPECT_NE(aRefused, bRefused);
  // Two more bytes do not fit in the share either, once the other body is all in.
  EXPECT_TRUE(varno::testing::waitFor([&] { return post("{}").status == 503; }));
  EXPECT_TRUE(finish(a));
  EXPECT_TRUE(finish(b));
  // Their share has come back: a post is taken again.
  EXPECT_EQ(post("{}").status, 200);
}

TEST(WakeupLines, ConcurrentLargeLinesArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  // Must read while the writers run. They send 400 lines of 10256 bytes, about 4 MB, which is far
  // more than a pipe holds, so without a reader they would block forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  // One sink is shared by all writers. The lines are longer than what a pipe takes as one atomic
  // write, so keeping each line whole is up to the sink.
  auto sink = fdWakeupSink(fds[1]);
  constexpr int kWriters = 16;
  constexpr int kLinesEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&sink, w] {
      // 10 KB of one letter per writer: a mixed line shows another writer's letter.
      std::string doc =
          std::string(R"({"w":")") + std::string(10240, static_cast<char>('a' + w)) + "\"}";
      for (int i = 0; i < kLinesEach; ++i) EXPECT_TRUE(sink(wakeupLine(doc)));
    });
  }
  // The writers finish first, then the write end is closed. That close gives the reader its end of
  // file, so joining the reader earlier would hang.
  for (auto& t : writers) t.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<char, int> perWriter;
  size_t start = 0;
  int lines = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(start, end - start);
    start = end + 1;
    ++lines;
    const std::string prefix = R"(WAKEUP {"w":")";
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 40);
    // The prefix has 13 characters, then come 10240 letters and the closing quote and brace: 10255
    // in all, with the newline already cut off.
    ASSERT_EQ(line.size(), prefix.size() + 10240 + 2);
    char c = line[prefix.size()];
    // The first character that differs from the line's own letter must be the closing quote,
    // second from the end. A piece of another writer's line would show up earlier.
    EXPECT_EQ(line.find_first_not_of(c, prefix.size()), line.size() - 2) << "line " << lines;
    ++perWriter[c];
  }
  // The total catches lost or extra lines, and the count per letter below shows that each writer
  // got all 25 of its own through.
  EXPECT_EQ(lines, kWriters * kLinesEach);
  for (const auto& [c, n] : perWriter) EXPECT_EQ(n, kLinesEach) << c;
}

TEST(PendingArray, EmbedsEveryKindOfBodyAsValidJSON) {
  struct Case {
    std::string doc, embedded;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.50 , 1e3 ] , \"b\" : null } ", R"({"a":[1,2.50,1e3],"b":null})"},
      {R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})"},  // order and duplicates kept
      {"\"tab\\t \\\" <x>\"", R"("tab\t \" \u003cx\u003e")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"\xEF\xBB\xBF{\"bom\":true}", "\"\xEF\xBB\xBF{\\\"bom\\\":true}\""},  // no JSON
      {"", R"("")"},
      {"{\"open\":", R"("{\"open\":")"},
      {"line\nbreak & <tag>", R"("line\nbreak \u0026 \u003ctag\u003e")"},
      {"{} {}", R"("{} {}")"},
  };
  // Valid documents lose only the space between tokens: numbers keep their spelling, as in 2.50
  // and 1e3. Anything that is not exactly one JSON document, such as `{} {}` or an empty body, is
  // embedded as a string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto out = pendingArray({c.doc});
    EXPECT_EQ(out, "[" + c.embedded + "]");
    EXPECT_TRUE(json::parseDocument(out));
  }
  EXPECT_EQ(pendingArray({}), "[]");
  // Only validity is checked here: bytes that are not UTF-8 must still give an array that parses.
  EXPECT_TRUE(json::parseDocument(pendingArray({std::string("\xff\xfe bad utf-8")})));
}

// A fake homeserver whose sync answers one batch of messages when the test asks for it.
class MatrixListenerTest : public ListenerTest {
 protected:
  void SetUp() override {
    // The base sets up the relay and the common settings first. Only the Matrix part is added
    // here.
    ListenerTest::SetUp();
    hs.on("GET", "/_matrix/client/v3/sync", [this](const httplib::Request& req, auto& res) {
      std::string body = R"({"next_batch":"b)" + std::to_string(++batch) + R"("})";
      // A sync without `since` is the listener's first. Its message dates from before the start
      // and must not become a wakeup.
      if (!req.has_param("since")) {
        body = R"({"next_batch":"b0","rooms":{"join":{"!old:hs.test":{"timeline":{"events":[
                 {"type":"m.room.message","sender":"@alice:hs.test",
                  "content":{"msgtype":"m.text","body":"from before the start"}}]}}}}})";
      } else if (deliver.exchange(false)) {
        // exchange(false) hands this batch out once for each time the test sets `deliver`. It
        // holds the slot's own message, one from a foreign homeserver and one from its own
        // homeserver, in that order, and the tests rely on that order.
        body = R"({"next_batch":"m)" + std::to_string(batch) + R"(","rooms":{"join":{"!r:hs.test":
               {"timeline":{"events":[
                 {"type":"m.room.message","sender":"@slot2:hs.test",
                  "content":{"msgtype":"m.text","body":"my own"}},
                 {"type":"m.room.message","sender":"@mallory:evil.test",
                  "content":{"msgtype":"m.text","body":"from afar"}},
                 {"type":"m.room.message","sender":"@alice:hs.test",
                  "content":{"msgtype":"m.text","body":"hi <b> & bye"}}]}}}}})";
      } else {
        // Without this pause the listener's loop would get empty answers at once and spin.
        hs.waitOrStopped(20ms);  // a short long-poll
      }
      res.set_content(body, "application/json");
    });
    // The trailing slash is deliberate input: the requests must still arrive at the handler's
    // exact path.
    cfg.matrix = MatrixLoopConfig{
        .homeserver = hs.url() + "/", .token = "syt_slot2", .mxid = "@slot2:hs.test"};
  }

  // Tells the listener about the room the way a dispatch of a Matrix request does, then lets
  // the homeserver deliver the room's messages.
  void watchRoomAndDeliver() {
    post(R"({"event":"dispatch","matrix_room_id":"!r:hs.test"})");
    // The batch is delivered once only. If it went out before the loop knew the room, its messages
    // would be passed over and the test would wait in vain.
    ASSERT_TRUE(waitFor([&] { return listener->matrixLoop()->shouldProcess("!r:hs.test"); }));
    deliver = true;
  }

  // Both are used by the handler of `hs`, which runs on server threads, hence atomic. They stand
  // before `hs` because members are destroyed in reverse order, so they still exist while the
  // server goes away.
  std::atomic<bool> deliver{false};
  std::atomic<int> batch{0};
  FakeServer hs;
};

TEST_F(MatrixListenerTest, MessagesOfToldRoomsFromOwnHomeserverBecomeWakeupLines) {
  cfg.eventFilter = {"action_run"};  // the filter does not apply to Matrix messages
  startListener();
  EXPECT_TRUE(diag.has("matrix sync started as @slot2:hs.test\n"));
  ASSERT_TRUE(diag.waitFor("matrix sync: initial sync complete, entering loop\n"));
  watchRoomAndDeliver();

  const std::string doc =
      R"({"comment":"hi \u003cb\u003e \u0026 bye","event":"matrix_message",)"
      R"("matrix_room_id":"!r:hs.test","matrix_source":true,"user":"@alice:hs.test"})";
  ASSERT_TRUE(wakeups.waitFor("WAKEUP " + doc + "\n"));
  // No wait is needed: this sender's message comes before alice's in the batch, and alice's line
  // has already been seen.
  EXPECT_TRUE(diag.has("matrix sync: dropping message from unlisted sender @mallory:evil.test\n"));
  // Only alice's message: no own message, no message from before the start, no dispatch line.
  EXPECT_THAT(wakeups.get(), ElementsAre("WAKEUP " + doc + "\n"));
  // The dispatch was filtered out of the lines but not out of the queue, so it comes first here,
  // ahead of the message it made possible.
  EXPECT_EQ(call("GET", "/pending").body,
            "[{\"event\":\"dispatch\",\"matrix_room_id\":\"!r:hs.test\"}," + doc + "]\n");

  auto syncs = hs.requests("GET", "/_matrix/client/v3/sync");
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs[0].header("Authorization"), "Bearer syt_slot2");

  listener->shutdown();
  EXPECT_TRUE(listener->wait());  // the loop stops with the listener
  listener.reset();
}

TEST_F(MatrixListenerTest, AllowedSendersReplaceTheOwnHomeserverDefault) {
  // A list given here is the whole rule: the foreign sender on it gets through, and alice is
  // dropped although she is on the slot's own homeserver.
  cfg.matrix->allowedSenders = {"@mallory:evil.test"};
  startListener();
  ASSERT_TRUE(diag.waitFor("matrix sync: initial sync complete, entering loop\n"));
  watchRoomAndDeliver();
  ASSERT_TRUE(wakeups.waitFor(
      "WAKEUP {\"comment\":\"from afar\",\"event\":\"matrix_message\",\"matrix_room_id\":"
      "\"!r:hs.test\",\"matrix_source\":true,\"user\":\"@mallory:evil.test\"}\n"));
  // Alice's message follows the accepted one in the batch, so its drop may not be logged yet and
  // has to be waited for.
  EXPECT_TRUE(diag.waitFor("matrix sync: dropping message from unlisted sender @alice:hs.test\n"));
}

}  // namespace
}  // namespace varno::agent
