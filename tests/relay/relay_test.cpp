/*
 * Tests the calling side of the relay: relayCall, which sends one registration or withdrawal over
 * HTTP, and Subscription, which registers on open, renews at an interval and withdraws on close.
 * Most tests run against a local server that records the requests and gives a fixed answer, then
 * compare what arrived. The time-out limits are read from a stub transport instead, so that no
 * test has to wait for them.
 */
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/subscription.hpp"
#include "support/fake_server.hpp"
#include "support/ports.hpp"
#include "support/stub_transport.hpp"
#include "support/wait.hpp"

namespace varno::relay {
namespace {

using varno::testing::FakeServer;
using varno::testing::StubTransport;

const net::HttpClient kClient(std::chrono::seconds(10));

// A relay that only records, answering every call with `status` and `body`.
std::unique_ptr<FakeServer> fakeRelay(int status, std::string body) {
  auto srv = std::make_unique<FakeServer>();
  // Answers any method and path alike, so a test that cares about them has to check the recorded
  // requests. Status and body are captured by copy because the handler runs after this function
  // has returned.
  srv->setDefault([status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
  return srv;
}

TEST(RelayCall, RegisterAndDeregisterSendTheSameRecord) {
  auto relay = fakeRelay(201, "created");
  ASSERT_TRUE(relayCall(kClient, kMethodRegister, relay->url(), "o/r", 12, "",
                        "http://10.0.0.2:20001/wakeup"));
  ASSERT_TRUE(relayCall(kClient, kMethodDeregister, relay->url(), "o/r", 12, "",
                        "http://10.0.0.2:20001/wakeup"));
  auto calls = relay->requests();
  ASSERT_EQ(calls.size(), 2u);
  // The branch was passed empty and is left out of the body, not sent as an empty field. Both
  // calls must carry the same record, since the registry removes only a record that matches.
  const std::string want = R"({"repo":"o/r","issue":12,"url":"http://10.0.0.2:20001/wakeup"})";
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "DELETE");
  for (const auto& c : calls) {
    EXPECT_EQ(c.path, "/register");
    EXPECT_EQ(c.header("Content-Type"), "application/json");
    EXPECT_EQ(c.body, want);
  }
}

TEST(RelayCall, WildcardAndBranchRecords) {
  auto relay = fakeRelay(204, "");
  ASSERT_TRUE(relayCall(kClient, "POST", relay->url(),
                        events::AgentRegistration{.repo = "o/r", .url = "http://h:18081/wakeup"}));
  ASSERT_TRUE(relayCall(kClient, "POST", relay->url(), "o/r", 0, "feat/x", "http://h/wakeup"));
  auto calls = relay->requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"repo":"o/r","url":"http://h:18081/wakeup"})");
  EXPECT_EQ(calls[1].body, R"({"repo":"o/r","branch":"feat/x","url":"http://h/wakeup"})");
}

TEST(RelayCall, StatusFromThreeHundredFails) {
  // 300 is the lowest status that counts as a failure; the tests above show 201 and 204 passing.
  for (int status : {300, 404, 503}) {
    auto relay = fakeRelay(status, "no such repo\nsecond line");
    auto st = relayCall(kClient, "DELETE", relay->url(), "o/r", 0, "", "http://h/wakeup");
    ASSERT_FALSE(st.has_value()) << status;
    // The body's line break escaped, so that the text stays one line wherever it is logged.
    EXPECT_EQ(st.error().message(),
              "relay returned HTTP " + std::to_string(status) + ": no such repo\\nsecond line");
  }
}

TEST(RelayCall, TransportErrorPassesThrough) {
  varno::testing::RefusingPort nobody;
  std::string url = nobody.url();
  auto st = relayCall(kClient, "POST", url, "o/r", 0, "", "http://h/wakeup");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 looks only at the start of the text, so this says that the message does
  // not begin as one for an HTTP answer would: no relay answered here.
  EXPECT_EQ(st.error().message().rfind("relay returned", 0), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find(url + "/register"), std::string::npos)
      << st.error().message();
}

TEST(RelayCall, NeverWaitsLongerThanItsLimit) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds client;
    milliseconds sent;
  };
  // The request's time-out is the smaller of the client's and kTimeout, with 0 read as unlimited:
  // 0 gives 30 seconds, 5 minutes give 30 seconds, and 10 seconds stay 10. A plain minimum would
  // send 0 in the first case.
  const Case cases[] = {
      {milliseconds{0}, kTimeout},                           // no time-out of its own
      {std::chrono::minutes(5), kTimeout},                   // a longer one
      {std::chrono::seconds(10), std::chrono::seconds(10)},  // a shorter one stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.count());
    auto transport = std::make_shared<StubTransport>();
    transport->on("POST", "http://relay.invalid/register", 200, "");
    transport->on("DELETE", "http://relay.invalid/register", 200, "");
    net::HttpClient client(c.client, transport);
    ASSERT_TRUE(relayCall(client, kMethodRegister, "http://relay.invalid", "o/r", 1, "", "u"));
    ASSERT_TRUE(relayCall(client, kMethodDeregister, "http://relay.invalid", "o/r", 1, "", "u"));
    std::vector<milliseconds> timeouts;
    for (const auto& req : transport->requests()) timeouts.push_back(req.timeout);
    EXPECT_EQ(timeouts, (std::vector<milliseconds>{c.sent, c.sent}));
    EXPECT_TRUE(transport->unused().empty());
  }
  EXPECT_EQ(kTimeout, std::chrono::seconds(30));
}

TEST(RelayCall, ARelayThatHoldsTheRequestFailsAtTheClientsTimeOut) {
  FakeServer relay;
  // The handler holds its answer for up to 20 seconds, far beyond the client's 200 milliseconds.
  // It would end in a 200, so the failure expected below can only come from the client giving up.
  relay.on("POST", "/register", [&relay](const auto&, auto& res) {
    relay.waitOrStopped(std::chrono::seconds(20));
    res.status = 200;
  });
  auto st = relayCall(net::HttpClient(std::chrono::milliseconds(200)), kMethodRegister, relay.url(),
                      "o/r", 1, "", "u");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(relay.url() + "/register"), std::string::npos)
      << st.error().message();
}

// A subscription renews until it is closed, and no renewal follows its withdrawal.
TEST(Subscription, RenewsUntilClosedThenWithdrawsOnce) {
  auto relay = fakeRelay(200, "");
  // Guards reports, which the callback may fill from a renewal while the test runs. Both are
  // declared before sub and so outlive it, as the callback refers to them.
  std::mutex mu;
  std::vector<std::pair<Subscription::Step, bool>> reports;
  Subscription sub({.relayURL = relay->url(),
                    .record = {.repo = "o/r", .url = "http://10.0.0.2:20001/wakeup"},
                    .refreshInterval = std::chrono::milliseconds(5),
                    .report = [&](Subscription::Step step, const Status& st) {
                      std::lock_guard lock(mu);
                      reports.emplace_back(step, static_cast<bool>(st));
                    }});
  ASSERT_TRUE(sub.open());
  // Three requests are the first registration and at least two renewals; the withdrawal makes the
  // four expected below.
  ASSERT_TRUE(varno::testing::waitFor([&] { return relay->requests().size() >= 3; }));
  sub.close();
  sub.close();  // once only
  auto calls = relay->requests();
  ASSERT_GE(calls.size(), 4u);
  // Everything before the last call must be a POST. This also catches a second withdrawal, as the
  // last but one would then be a DELETE.
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].method, "POST") << i;
  EXPECT_EQ(calls.back().method, "DELETE");
  EXPECT_EQ(calls.back().body, calls.front().body);
  std::lock_guard lock(mu);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(Subscription::Step::kDeregistered, true));
  EXPECT_EQ(reports.front(), std::make_pair(Subscription::Step::kRefreshed, true));
}

TEST(Subscription, ARefusedRegistrationLeavesNothingToWithdraw) {
  auto relay = fakeRelay(403, "not from here");
  bool reported = false;
  Subscription sub({.relayURL = relay->url(),
                    .record = {.repo = "o/r", .url = "http://10.0.0.2:20001/wakeup"},
                    .refreshInterval = std::chrono::milliseconds(5),
                    .report = [&](Subscription::Step, const Status&) { reported = true; }});
  auto st = sub.open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay returned HTTP 403: not from here");
  // open failed, so close has nothing to withdraw: the one recorded request is the refused POST.
  // The refusal reaches the caller as open's result and not through report.
  sub.close();
  EXPECT_EQ(relay->requests().size(), 1u);
  EXPECT_FALSE(reported);
}

// With a delivery secret every call is signed, the withdrawal too.
TEST(Subscription, CallsAreSignedWithTheDeliverySecret) {
  auto relay = fakeRelay(200, "");
  Subscription sub({.relayURL = relay->url(),
                    .record = {.repo = "o/r", .url = "http://10.0.0.2:20001/wakeup"},
                    .deliverySecret = "s3cret"});
  ASSERT_TRUE(sub.open());
  sub.close();
  auto calls = relay->requests();
  // No refreshInterval is given, so the default must be long enough that no renewal falls between
  // open and close.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_TRUE(c.header("webhook-signature").starts_with("v1,")) << c.method;
    EXPECT_FALSE(c.header("webhook-id").empty()) << c.method;
  }
  // Both calls send the same record, so the id is what tells them apart. A relay that refuses a
  // repeated webhook-id would otherwise turn the withdrawal away as a repeat of the registration.
  EXPECT_NE(calls[0].header("webhook-id"), calls[1].header("webhook-id"));
}

}  // namespace
}  // namespace varno::relay
