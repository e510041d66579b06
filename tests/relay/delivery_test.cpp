#include "relay/delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "relay/signature.hpp"
#include "support/fake_server.hpp"
#include "support/ports.hpp"
#include "support/wait.hpp"

namespace varno::relay {
namespace {

using std::chrono::milliseconds;
using testing::FakeServer;
using testing::waitFor;

// Collects log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger logger() {
    return log::Logger([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  bool contains(std::string_view s) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

std::vector<std::string> bodies(const FakeServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) out.push_back(r.body);
  return out;
}

TEST(Deliverer, RetriesTransientFailuresAndKeepsTheOrder) {
  FakeServer target;
  std::atomic<int> calls{0};
  target.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls <= 2 ? 503 : 200;
  });
  LogLines log;
  Deliverer d({.backoff = {milliseconds(1), milliseconds(1)}, .logger = log.logger()});
  ASSERT_TRUE(d.enqueue(R"({"n":1})", "first", {target.url() + "/wakeup"}));
  ASSERT_TRUE(d.enqueue(R"({"n":2})", "second", {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 2; }));
  EXPECT_EQ(bodies(target),
            (std::vector<std::string>{R"({"n":1})", R"({"n":1})", R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(d.failed(), 0u);
  EXPECT_TRUE(log.contains("failed (attempt 1 of 3)"));
  EXPECT_EQ(d.pending(), 0u);
}

TEST(Deliverer, GivesUpAfterThreeAttemptsAndSaysSo) {
  FakeServer target;
  target.on("POST", "/wakeup",
            [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  LogLines log;
  Deliverer d({.backoff = {milliseconds(1), milliseconds(1)}, .logger = log.logger()});
  ASSERT_TRUE(d.enqueue("{}", "issue_comment repo=\"a/b\" issue=7", {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.failed() == 1; }));
  EXPECT_EQ(target.requestCount(), 3u);
  EXPECT_TRUE(log.contains("relay: delivery of issue_comment repo=\"a/b\" issue=7 to " +
                           target.url() +
                           "/wakeup failed after 3 attempt(s): target returned "
                           "HTTP 500"));
}

TEST(Deliverer, DoesNotRetryARefusal) {
  FakeServer target;
  target.on("POST", "/wakeup",
            [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  Deliverer d({.backoff = {milliseconds(1), milliseconds(1)}});
  ASSERT_TRUE(d.enqueue("{}", "e", {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.failed() == 1; }));
  EXPECT_EQ(target.requestCount(), 1u);
}

TEST(Deliverer, ADeadTargetDoesNotHoldUpALiveOne) {
  FakeServer live;
  live.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  LogLines log;
  // Long back-offs: the dead target stays busy with its first event for the whole test.
  Deliverer d(
      {.backoff = {std::chrono::seconds(30), std::chrono::seconds(30)}, .logger = log.logger()});
  testing::RefusingPort refusing;
  std::string dead = refusing.url() + "/wakeup";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        d.enqueue("{\"n\":" + std::to_string(i) + "}", "e", {dead, live.url() + "/wakeup"}));
  }
  ASSERT_TRUE(live.waitForRequests(3));
  EXPECT_EQ(bodies(live), (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})"}));
  // All three still wait for the dead target.
  EXPECT_TRUE(waitFor([&] { return d.pending() == 3; }));

  // Stopping ends the back-off at once and names every delivery it abandons.
  auto started = std::chrono::steady_clock::now();
  d.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(d.pending(), 0u);
  EXPECT_TRUE(log.contains("to " + dead + " abandoned at shutdown"));
}

TEST(Deliverer, RefusesWhatExceedsItsCapacity) {
  FakeServer slow;
  slow.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response&) {
    slow.waitOrStopped(std::chrono::seconds(10));
  });
  Deliverer d({.timeout = std::chrono::seconds(20), .capacity = 2});
  auto url = slow.url() + "/wakeup";
  ASSERT_TRUE(d.enqueue("{}", "e", {url}));
  ASSERT_TRUE(d.enqueue("{}", "e", {url}));
  EXPECT_FALSE(d.enqueue("{}", "e", {url}));
  // All or nothing: room for one is no room for an event with two targets.
  EXPECT_EQ(d.pending(), 2u);
}

TEST(Deliverer, SignsWithTheDeliverySecret) {
  FakeServer target;
  target.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  Deliverer d({.secret = "s3cret"});
  ASSERT_TRUE(d.enqueue(R"({"event":"stop"})", "e", {target.url() + "/wakeup"}));
  ASSERT_TRUE(waitFor([&] { return d.delivered() == 1; }));
  auto req = target.requests()[0];
  EXPECT_EQ(req.header("X-Varno-Signature"), deliverySignature("s3cret", R"({"event":"stop"})"));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace varno::relay
