/*
 * Drives the deliverer against real HTTP servers on local ports and checks what arrives, in which
 * order and after which wait. A test queues events for one or more target URLs, waits for a
 * counter, the store or the log to show the outcome, and then compares the recorded requests. Each
 * URL has its own queue, in which a delivery holds back the ones behind it until it succeeds or
 * becomes a dead letter. Sending happens on the deliverer's threads, so state that changes later
 * is polled with waitFor, and data shared with a handler is read under its mutex. Several tests
 * run twice, over the relay's own connections and over libcurl, because both must keep the same
 * rules.
 */
#include "relay/delivery.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {
namespace {

using std::chrono::milliseconds;
using testing::FakeServer;
using testing::LogLines;
using testing::waitFor;

// A delivery with a fresh id.
Delivery event(std::string body, std::string what = "e") {
  return Delivery{
      .id = webhooks::newDeliveryId(), .body = std::move(body), .what = std::move(what)};
}

// Turns a recorded request into the type a receiver's server works with, so that the signature is
// checked by verifyRequest as a receiver would check it.
net::ServerRequest asReceived(const testing::RecordedRequest& r) {
  net::ServerRequest req{.method = r.method, .path = r.path, .body = r.body};
  for (const auto& [k, v] : r.headers) req.headers.emplace_back(k, v);
  return req;
}

// The bodies in the order in which the server recorded the requests, which is what the tests of
// ordering compare.
std::vector<std::string> bodies(const FakeServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) out.push_back(r.body);
  return out;
}

TEST(Deliverer, RetriesTransientFailuresAndKeepsTheOrder) {
  FakeServer target;
  std::atomic<int> calls{0};
  // The count covers all requests, not those of one delivery. The first two answers are 503 and
  // both must go to the first event, because the second may not start before the first is through.
  target.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls <= 2 ? 503 : 200;
  });
  LogLines log;
  Deliverer d({.firstBackoff = milliseconds(1), .logger = log.logger()});
  auto first = event(R"({"n":1})", "first");
  ASSERT_TRUE(d.enqueue(first, {target.url() + "/wakeup"}));
  ASSERT_TRUE(d.enqueue(event(R"({"n":2})", "second"), {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 2; }));
  EXPECT_EQ(bodies(target),
            (std::vector<std::string>{R"({"n":1})", R"({"n":1})", R"({"n":1})", R"({"n":2})"}));
  // Every attempt of one delivery carries its id, so the receiver acts on it once.
  auto reqs = target.requests();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].header("webhook-id"), first.id) << i;
  EXPECT_NE(reqs[3].header("webhook-id"), first.id);
  EXPECT_EQ(d.failed(), 0u);
  EXPECT_TRUE(log.contains("failed (attempt 1): target returned HTTP 503"));
  // The delivered count can rise before the store has let go of the delivery, so this is waited
  // for and not checked once.
  EXPECT_TRUE(waitFor([&] { return d.pending() == 0; }));
}

// Which answers are tried again and which fail the delivery at once.
TEST(Deliverer, RetriesWhatMayPassAndFailsARefusalAtOnce) {
  // Each pair is the status of the first answer and whether a second attempt must follow.
  const std::vector<std::pair<int, bool>> cases = {
      {408, true},  {425, true},  {429, true},  {500, true},  {502, true}, {503, true},
      {400, false}, {401, false}, {404, false}, {409, false}, {422, false}};
  for (const auto& [status, retried] : cases) {
    SCOPED_TRACE(status);
    FakeServer target;
    std::atomic<int> calls{0};
    target.on("POST", "/wakeup",
              [&, status = status](const httplib::Request&, httplib::Response& res) {
                // The second answer is a success. A retried status therefore ends as delivered
                // after two requests, and a refused one as failed after one.
                res.status = ++calls == 1 ? status : 200;
              });
    Deliverer d({.firstBackoff = milliseconds(1)});
    ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
    // Waiting for either ending lets a wrong choice show up at once in the checks below, with the
    // status in the trace, and not as a wait that runs out.
    ASSERT_TRUE(waitFor([&] { return d.delivered() + d.failed() == 1; }));
    EXPECT_EQ(d.delivered(), retried ? 1u : 0u);
    EXPECT_EQ(target.requestCount(), retried ? 2u : 1u);
  }
}

// The waits double from the first to the most, and a target's Retry-After is taken instead.
TEST(Deliverer, BacksOffDoublingAndHonoursRetryAfter) {
  FakeServer target;
  std::atomic<int> calls{0};
  std::vector<std::chrono::steady_clock::time_point> at;
  std::mutex mu;
  target.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    int n = ++calls;
    res.status = n <= 5 ? 503 : 200;
    // Only the fifth answer names a wait. One second is far above the maxBackoff of 40 ms, so it
    // also shows that the bound does not cut down what the target asks for.
    if (n == 5) res.set_header("Retry-After", "1");
  });
  LogLines log;
  Deliverer d(
      {.firstBackoff = milliseconds(10), .maxBackoff = milliseconds(40), .logger = log.logger()});
  ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 1; }));
  // With 10 ms first and 40 ms at most, the waits run 10, 20, 40 and then 40 again where doubling
  // would give 80. The empty quotes are the target's empty answer.
  for (const char* wait : {"(attempt 1): target returned HTTP 503: \"\"; retrying in 10 ms",
                           "(attempt 2): target returned HTTP 503: \"\"; retrying in 20 ms",
                           "(attempt 3): target returned HTTP 503: \"\"; retrying in 40 ms",
                           "(attempt 4): target returned HTTP 503: \"\"; retrying in 40 ms",
                           "(attempt 5): target returned HTTP 503: \"\"; retrying in 1 s"}) {
    EXPECT_TRUE(log.contains(wait)) << wait;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(at.size(), 6u);
  // at[4] is the request answered with Retry-After and at[5] the one after it. The 10 ms below a
  // full second leave room for the clocks to differ a little.
  EXPECT_GE(at[5] - at[4], milliseconds(990));
}

// Past --retry-for a delivery fails for good: a dead letter, kept in the store, logged and
// counted.
TEST(Deliverer, GivesUpOnceItsTimeIsOverAndKeepsADeadLetter) {
  FakeServer target;
  target.on("POST", "/wakeup",
            [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  LogLines log;
  Deliverer d(
      {.firstBackoff = milliseconds(5), .retryFor = milliseconds(60), .logger = log.logger()});
  const std::string url = target.url() + "/wakeup";
  // The log line names the event, repo and issue found in this body, so the body needs all three
  // for the text compared below.
  auto e = event(R"({"event":"issue_comment","repo":"a/b","issue":7})");
  ASSERT_TRUE(d.enqueue(e, {url}));
  ASSERT_TRUE(waitFor([&] { return d.failed() == 1; }));
  EXPECT_GE(target.requestCount(), 2u);
  EXPECT_TRUE(log.contains("relay: delivery " + e.id +
                           " (issue_comment repo=\"a/b\" issue=7) to \"" + url +
                           "\" failed after "));
  EXPECT_TRUE(
      log.contains("target returned HTTP 500: \"\" (tried for 60 ms); kept as a dead "
                   "letter"));
  EXPECT_EQ(d.dead(), (std::map<std::string, uint64_t>{{url, 1}}));
  // The dead letter must also be found in the store, with the last status the target gave. It is
  // polled because the counter and the store need not change at the same moment.
  ASSERT_TRUE(waitFor([&] {
    auto dead = d.store().deliveries({.status = DeliveryStatus::kFailed});
    return dead && dead->size() == 1 && (*dead)[0].id == e.id && (*dead)[0].lastStatus == 500;
  }));
  // Put back, it goes again with its id.
  auto n = d.redeliver({.ids = {e.id}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  ASSERT_TRUE(waitFor([&] { return d.failed() == 2; }));
  EXPECT_EQ(target.requests().back().header("webhook-id"), e.id);
}

// Hung targets retrying their first delivery take at most half the threads: a healthy target
// is served while they hang, however many there are. (Without the bound, 60 hung targets held
// 4 threads for 60 × 500 ms / 4 = 7.5 s a round.)
TEST(Deliverer, HungTargetsInTheirBackOffLeaveThreadsForTheOthers) {
  testing::OccupiedPort hung(256);
  FakeServer live;
  live.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  Deliverer d({.timeout = milliseconds(500),
               .firstBackoff = milliseconds(1),
               .maxBackoff = milliseconds(1),
               .maxConnections = 4});
  constexpr int kHung = 60;
  for (int i = 0; i < kHung; ++i) {
    // The number in the path makes 60 different URLs on one port, and so 60 targets with a queue
    // each.
    ASSERT_TRUE(d.enqueue(event("{}"), {fmt::format("http://127.0.0.1:{}/{}", hung.port(), i)}));
  }
  // Every hung target has failed once and retries.
  ASSERT_TRUE(waitFor(
      [&] {
        auto w = d.store().deliveries({.status = DeliveryStatus::kWaiting});
        return w && std::all_of(w->begin(), w->end(), [](auto& r) { return r.attempts > 0; });
      },
      std::chrono::seconds(30)));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.enqueue(event("{}"), {live.url() + "/wakeup"}));
  // The 5 s lie below the 7.5 s that one round of the hung targets takes when they hold all four
  // threads, so the limit tells the two cases apart.
  ASSERT_TRUE(live.waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  d.stop();
}

TEST(Deliverer, DoesNotRetryARefusal) {
  FakeServer target;
  // Each answer is a refusal here, the later ones included, so the failure cannot depend on what a
  // second attempt would have brought.
  target.on("POST", "/wakeup",
            [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  Deliverer d({.firstBackoff = milliseconds(1)});
  ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.failed() == 1; }));
  EXPECT_EQ(target.requestCount(), 1u);
}

// A target that registers again gets what waits for it at once, not when its back-off ends.
TEST(Deliverer, AWokenTargetIsServedAtOnce) {
  FakeServer target;
  std::atomic<int> calls{0};
  target.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls == 1 ? 503 : 200;
  });
  // Five minutes is far longer than waitFor lasts, so only the call to wake can explain a second
  // request within the test.
  Deliverer d({.firstBackoff = std::chrono::minutes(5)});
  const std::string url = target.url() + "/wakeup";
  ASSERT_TRUE(d.enqueue(event("{}"), {url}));
  ASSERT_TRUE(d.enqueue(event("{}"), {url}));
  ASSERT_TRUE(target.waitForRequests(1));
  // The failed attempt must be on record before wake is called, or there would be no back-off to
  // cut short yet. The delivery with one attempt is the first queued and stands at the back, so
  // the store lists the newest first.
  ASSERT_TRUE(waitFor([&] {
    auto w = d.store().deliveries({.status = DeliveryStatus::kWaiting});
    return w && w->size() == 2 && w->back().attempts == 1;
  }));
  EXPECT_EQ(d.delivered(), 0u) << "the second waits behind the first";
  d.wake(url);
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 2; }));
}

// A registered URL that redirects elsewhere (into the relay's own machine, say) is a failed
// delivery: the signed body goes nowhere else, over the relay's own connections and over libcurl.
TEST(Deliverer, FollowsNoRedirect) {
  for (bool curl : {false, true}) {
    SCOPED_TRACE(curl ? "libcurl" : "own connection");
    FakeServer inside;
    inside.on("POST", "/broadcast", [](const httplib::Request&, httplib::Response&) {});
    FakeServer target;
    target.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response& res) {
      // A client that follows a 307 repeats the same method and body at the new address, so
      // following it here would hand the signed POST to the inner server.
      res.status = 307;
      res.set_header("Location", inside.url() + "/broadcast");
    });
    LogLines log;
    // Without a transport the deliverer uses its own connections; with one it sends through that.
    // The same choice is made in the other tests that run twice.
    Deliverer d({.transport = curl ? net::curlTransport() : nullptr,
                 .firstBackoff = milliseconds(1),
                 .logger = log.logger()});
    ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
    ASSERT_TRUE(waitFor([&] { return d.failed() == 1; }));
    EXPECT_EQ(target.requestCount(), 1u);
    EXPECT_EQ(inside.requestCount(), 0u);
    EXPECT_TRUE(log.contains("target returned HTTP 307 (redirect to \"" + inside.url() +
                             "/broadcast\", not followed)"));
  }
}

// An address no registration may name is not connected to either (a host name can resolve to
// one), over the relay's own connections or libcurl. 0.0.0.0 would reach the loopback server.
TEST(Deliverer, ConnectsToNoUnspecifiedAddress) {
  for (bool curl : {false, true}) {
    SCOPED_TRACE(curl ? "libcurl" : "own connection");
    FakeServer target;
    target.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
    LogLines log;
    Deliverer d({.transport = curl ? net::curlTransport() : nullptr,
                 .retryFor = milliseconds(0),
                 .logger = log.logger()});
    const std::string port = target.url().substr(target.url().rfind(':') + 1);
    ASSERT_TRUE(d.enqueue(event("{}"), {"http://0.0.0.0:" + port + "/wakeup"}));
    ASSERT_TRUE(waitFor([&] { return d.failed() == 1; }));
    EXPECT_EQ(target.requestCount(), 0u);
    // The two ways to connect notice the address at different points and word the refusal
    // differently, hence a text for each.
    EXPECT_TRUE(log.contains(curl ? "cannot reach 0.0.0.0:" + port + ": 0.0.0.0 is refused"
                                  : "0.0.0.0 resolves to 0.0.0.0, a link-local or unspecified "
                                    "address"));
  }
}

// The request line is written from the URL as registered, never from its decoded path: an
// escape stays an escape (a decoded "%0d%0a" would end the line and start a header field of the
// registrant's), and bytes above 0x7f leave percent-encoded; over the relay's own connections
// and over libcurl alike.
TEST(Deliverer, WritesTheRequestTargetEscaped) {
  // Each pair is the path as registered and the target as it must arrive. The two bytes of "é"
  // leave as %C3%A9 and a lone \xff as %FF, while an existing %41 is not decoded to "A". A URL
  // with a query but no path gets a "/" in front.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/wakeup/a%0d%0aX-Evil:%201", "/wakeup/a%0d%0aX-Evil:%201"},
      {"/caf\xc3\xa9/w?q=\xff&r=%41", "/caf%C3%A9/w?q=%FF&r=%41"},
      {"/a\"b<c>{|}^`", "/a%22b%3Cc%3E%7B%7C%7D%5E%60"},
      {"?only=query", "/?only=query"},
  };
  for (bool curl : {false, true}) {
    SCOPED_TRACE(curl ? "libcurl" : "own connection");
    FakeServer target;
    std::mutex mu;
    std::vector<std::string> targets;
    // The default handler takes any path, so an escaping mistake reaches the comparison below and
    // does not end as a 404. It keeps the target as received, since the decoded path would hide
    // the difference.
    target.setDefault([&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu);
      targets.push_back(req.target);
    });
    Deliverer d({.transport = curl ? net::curlTransport() : nullptr, .retryFor = milliseconds(0)});
    std::vector<std::string> want;
    for (const auto& [path, sent] : cases) {
      ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + path}));
      want.push_back(sent);
    }
    ASSERT_TRUE(waitFor([&] { return d.delivered() + d.failed() == cases.size(); }));
    EXPECT_EQ(d.failed(), 0u);
    std::lock_guard lock(mu);
    // The paths are different URLs with a queue each, and several may be sent at the same time.
    // The order of arrival is therefore not fixed, and both lists are sorted first.
    std::sort(targets.begin(), targets.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(targets, want);
    for (const auto& r : target.requests()) EXPECT_EQ(r.header("X-Evil"), "");
  }
}

// A target's answer is read up to a mebibyte and shows in the log as a short excerpt.
TEST(Deliverer, ReadsLittleOfATargetsAnswer) {
  for (bool curl : {false, true}) {
    SCOPED_TRACE(curl ? "libcurl" : "own connection");
    FakeServer target;
    target.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      // The answer is a little over 5 MiB, five times the amount the relay reads, so the read has
      // to be cut off.
      res.set_content("bad\n" + std::string(5 << 20, 'x'), "text/plain");
    });
    target.on("POST", "/small", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content("line one\nline two " + std::string(1000, 'y'), "text/plain");
    });
    LogLines log;
    Deliverer d({.transport = curl ? net::curlTransport() : nullptr,
                 .firstBackoff = milliseconds(1),
                 .retryFor = milliseconds(50),
                 .logger = log.logger()});
    ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
    ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/small"}));
    ASSERT_TRUE(waitFor([&] { return d.failed() == 2; }));
    // The deliverer is still running and may write to the log, so the lines are read under the
    // log's own lock.
    std::lock_guard lock(log.mu);
    // The smaller answer alone is 9 + 9 + 1000 = 1018 bytes, so a line that quoted it whole would
    // break the limit. The search after this one expects the line feed as a backslash and an "n",
    // which keeps an excerpt on a single log line.
    for (const auto& l : log.lines) EXPECT_LT(l.size(), 1000u) << l.substr(0, 200);
    bool excerpt = false;
    for (const auto& l : log.lines)
      excerpt |= l.find("line one\\nline two yyy") != std::string::npos;
    EXPECT_TRUE(excerpt);
  }
}

TEST(Deliverer, ADeadTargetDoesNotHoldUpALiveOne) {
  FakeServer live;
  live.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  LogLines log;
  // Long back-offs: the dead target waits with its first event for the whole test.
  Deliverer d({.firstBackoff = std::chrono::seconds(30), .logger = log.logger()});
  testing::RefusingPort refusing;
  std::string dead = refusing.url() + "/wakeup";
  for (int i = 0; i < 3; ++i) {
    // One call queues the event for both URLs. The queues are separate, so the refusing target
    // holds back only its own copy.
    ASSERT_TRUE(
        d.enqueue(event("{\"n\":" + std::to_string(i) + "}"), {dead, live.url() + "/wakeup"}));
  }
  ASSERT_TRUE(live.waitForRequests(3));
  EXPECT_EQ(bodies(live), (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})"}));
  // All three still wait for the dead target.
  EXPECT_TRUE(waitFor([&] { return d.pending() == 3; }));

  // Stopping does not wait out the back-off; what waits stays in the store.
  auto started = std::chrono::steady_clock::now();
  d.stop();
  // The limit is well below the 30 s back-off, so a stop that slept until the next attempt would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(d.pending(), 3u);
  EXPECT_TRUE(log.contains("relay: 3 delivery(ies) wait in the store for the next start"));
}

TEST(Deliverer, AHungTargetFillsOnlyItsOwnQueueAndItsOldestBecomeDeadLetters) {
  FakeServer hung, live;
  hung.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response&) {
    // The handler holds the first request for up to 10 s, which is less than the deliverer's
    // timeout of 20 s, so no attempt runs into the timeout. It returns early once the server
    // stops, so the end of the test is not held up.
    hung.waitOrStopped(std::chrono::seconds(10));
  });
  live.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  LogLines log;
  Deliverer d(
      {.timeout = std::chrono::seconds(20), .logger = log.logger(), .limits = {.maxWaiting = 2}});
  const std::string hungURL = hung.url() + "/wakeup", liveURL = live.url() + "/wakeup";
  // The healthy target hears every event, in order, while the hung one still holds its first.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(d.enqueue(event("{\"n\":" + std::to_string(i) + "}"), {hungURL, liveURL}));
    // Waiting for each event before the next is queued keeps the healthy target's queue within the
    // bound of 2. Queuing all five at once could push its own events out.
    ASSERT_TRUE(live.waitForRequests(static_cast<size_t>(i) + 1)) << i;
  }
  EXPECT_EQ(bodies(live), (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})",
                                                    R"({"n":3})", R"({"n":4})"}));
  // Five events with room for two leave three dead letters, so the delivery being sent counts
  // towards the bound as well. The third, fourth and fifth event each push out one, which gives
  // three log lines that name one delivery each.
  EXPECT_EQ(d.dead(), (std::map<std::string, uint64_t>{{hungURL, 3}}));
  EXPECT_EQ(log.count("relay: queue of \"" + hungURL +
                      "\" passed its bound (--max-waiting): its 1 oldest delivery(ies) became "
                      "dead letters"),
            3u);
  d.stop();
  EXPECT_FALSE(d.enqueue(event("{}"), {liveURL})) << "a stopped deliverer queues nothing";
}

TEST(Deliverer, AGracefulStopDeliversWhatIsQueuedWithinItsGrace) {
  FakeServer target;
  target.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response&) {
    // Five answers of 50 ms, one after the other, take about 250 ms. That is long enough for work
    // to be left when stop is called and far less than its grace of 10 s.
    target.waitOrStopped(milliseconds(50));
  });
  LogLines log;
  Deliverer d({.logger = log.logger()});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
  d.stop(std::chrono::seconds(10));
  // Read without polling: stop with a grace returns only after the queued deliveries have gone
  // out.
  EXPECT_EQ(d.delivered(), 5u);
  EXPECT_EQ(target.requestCount(), 5u);
  EXPECT_TRUE(waitFor([&] { return d.pending() == 0; }));
}

// A target that is down waits out its back-off: a graceful stop does not wait out its grace
// for it (nothing could go within it), and what waits stays for the next start.
TEST(Deliverer, AGracefulStopWaitsForNothingThatCannotGoWithinItsGrace) {
  testing::RefusingPort down;
  LogLines log;
  Deliverer d({.firstBackoff = std::chrono::minutes(5), .logger = log.logger()});
  ASSERT_TRUE(d.enqueue(event("{}"), {down.url() + "/wakeup"}));
  // The first attempt must have failed before stop is called. Until then the delivery could still
  // go at once, and the test would not meet a target in its back-off.
  ASSERT_TRUE(waitFor([&] { return log.contains("retrying in"); }));
  const auto started = std::chrono::steady_clock::now();
  d.stop(std::chrono::minutes(1));
  // The next attempt is five minutes away and the grace is one minute, so there is nothing to wait
  // for. A stop that sat out its grace would take twice the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(log.contains("1 delivery(ies) wait in the store for the next start"));
}

TEST(Deliverer, KeepsOneConnectionPerTarget) {
  FakeServer target;
  std::mutex mu;
  std::set<int> ports;
  target.on("POST", "/wakeup", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    // The client's port tells connections apart, since a newly opened one would normally come from
    // another port. One port over 20 requests means that the connection was used again.
    ports.insert(req.remote_port);
  });
  target.server().set_keep_alive_max_count(100);  // it would close every fifth request's
  Deliverer d({});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 20; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Deliverer, ReopensAConnectionTheTargetClosed) {
  FakeServer target;
  target.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response& res) {
    // The server closes after each answer, so the deliverer has to open a new connection for the
    // next delivery and must not count the closed one as a failure of the target.
    res.set_header("Connection", "close");
  });
  Deliverer d({});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.enqueue(event("{}"), {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 3; }));
  EXPECT_EQ(d.failed(), 0u);
}

TEST(Deliverer, SignsInTheStandardWebhooksFormat) {
  FakeServer target;
  target.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  Deliverer d({.secret = "s3cret"});
  auto e = event(R"({"event":"stop"})");
  ASSERT_TRUE(d.enqueue(e, {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 1; }));
  auto req = target.requests()[0];
  auto verified =
      webhooks::verifyRequest("s3cret", asReceived(req), std::chrono::system_clock::now());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->id, e.id);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(Deliverer, WithoutASecretIdAndTimestampStillTravel) {
  FakeServer target;
  target.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  Deliverer d({});
  auto e = event("{}");
  ASSERT_TRUE(d.enqueue(e, {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 1; }));
  auto req = target.requests()[0];
  // The id and the time do not depend on the secret, so a receiver can still recognise a repeated
  // delivery. Only the signature is left out.
  EXPECT_EQ(req.header("webhook-id"), e.id);
  EXPECT_FALSE(req.header("webhook-timestamp").empty());
  EXPECT_EQ(req.header("webhook-signature"), "");
}

}  // namespace
}  // namespace varno::relay
