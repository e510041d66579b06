// What an operator sees of a running system: `varno dispatcher status` against a dispatcher that
// runs (in this process, on loopback) or that does not, and each role's /metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "agent/wakeup.hpp"
#include "base/time.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/http_client.hpp"
#include "relay/server.hpp"
#include "support/binary.hpp"
#include "support/fake_server.hpp"
#include "support/ports.hpp"
#include "support/prometheus.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

using testing::runVarno;

// Checks the operator's view from outside, over loopback HTTP: servers run inside the test
// process, while runVarno runs the status command against them. This fixture feeds a state file
// through load() and start(), so the command has one busy slot, one free slot and one queued event
// to show. The metrics tests build their own servers and follow one pattern: scrape, cause one
// event, scrape again and compare. Ports are chosen at start, so each base URL is built only after
// start() has returned. The fake slots' routes must be in place before the dispatcher first calls
// them.
class StatusAgainstDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono;
    // The extra five seconds keep the printed age stable: it starts at 12m05s and stays below 13m
    // for another 55 seconds, so a slow run still matches "for 12m" in the table.
    auto since = timeutil::fromSystem(system_clock::now() - minutes(12) - seconds(5));
    dir_.write("state.json", R"({"slots": {
      "varno-slot-1": {"status": "busy", "assigned_issue": 7, "assigned_repo": "owner/name",
                       "assigned_at": ")" +
                                 timeutil::formatRFC3339(since) +
                                 R"(", "opened_pr": 31},
      "varno-slot-2": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z"}},
      "queue": [{"evt": {"event": "issue_comment", "repo": "owner/name", "issue": 8,
                         "title": "<img src=x onerror=alert(1)>", "comment": "/claude add\ntests"},
                 "intent": "add\ntests"}]})");
    // The busy slot's listener answers for it, or loading the state would free the slot.
    slot1_.on("GET", "/healthz", [](auto&, auto& res) {
      res.set_content(R"({"slot":"varno-slot-1","status":"ok"})", "application/json");
    });
    // The second slot points at this refusing port too, and the table must still show it as free.
    std::string nowhere = "http://127.0.0.1:" + std::to_string(refusing_.port());
    disp_ = dispatcher::newDispatcher(
        "owner/name", nowhere, "", "",
        {{"varno-slot-1", slot1_.url(), ""}, {"varno-slot-2", nowhere, ""}}, nullptr,
        (dir_.path() / "state.json").string(),
        dispatcher::Deps{.logger = log::Logger([](std::string_view) {})});
    // Loading comes before start(), so the slots and the queue are already restored when the first
    // request can arrive.
    ASSERT_TRUE(disp_->load());
    // Port 0 lets the system pick a free port, and the result carries the number actually bound.
    auto port = disp_->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    url_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  testing::TempDir dir_;
  testing::RefusingPort refusing_;
  testing::FakeServer slot1_;
  // Declared after the directory, the port and the fake slot, so it is destroyed before them and
  // never outlives what it was set up with.
  std::unique_ptr<dispatcher::Dispatcher> disp_;
  std::string url_;
};

TEST_F(StatusAgainstDispatcher, PrintsTheSlotTableAndTheQueue) {
  // The trailing slash is deliberate: the later runs pass the same URL without it, and both forms
  // must reach the same routes.
  auto r = runVarno({"dispatcher", "status", "--dispatcher-url", url_ + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Not a terminal: no colour.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // Column widths are left open by " +", and the clock time is matched only by shape because it
  // depends on when the test runs. The free slot's year-0001 time must print as "-", as must the
  // queue entry's missing time. The intent's real newline must come out as a backslash and an n,
  // so that one entry stays on one row.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(^SLOT +STATUS +WORK +SINCE +PR +LAST CHECK\n)"
                        R"(varno-slot-1 +busy +owner/name#7 +\d\d:\d\d:\d\d \(for 12m\) +#31 +-\n)"
                        R"(varno-slot-2 +free +- +- +- +-\n)"
                        R"(\nQueue: 1 waiting\n)"
                        R"(# +REPOSITORY +ISSUE +WAITING SINCE +INTENT\n)"
                        R"(1 +owner/name +#8 +- +add\\ntests\n$)")))
      << r.out;

  // One flat document of both answers, in the order asked.
  auto j = runVarno({"dispatcher", "status", "--dispatcher-url", url_, "--json", "queue,slots"});
  ASSERT_EQ(j.exitCode, 0) << j.err;
  // Field order is checked on the raw text, since nlohmann::json sorts object keys when it parses
  // and would hide it.
  EXPECT_TRUE(j.out.starts_with("{\"queue\":[{\"event\":\"issue_comment\"")) << j.out;
  EXPECT_NE(j.out.find("\"title\":\"\\u003cimg src=x onerror=alert(1)\\u003e\""), std::string::npos)
      << j.out;
  auto doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc["slots"].size(), 2u);
  EXPECT_EQ(doc["slots"][0]["name"], "varno-slot-1");
  EXPECT_EQ(doc["slots"][0]["opened_pr"], 31);
  EXPECT_EQ(doc["slots"][1]["opened_pr"], nullptr);
  EXPECT_EQ(doc["queue"][0]["title"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(doc["queue"][0]["issue"], 8);

  // The filter sees the whole document, and a string result is printed bare, without JSON quotes,
  // followed by a newline.
  auto q = runVarno({"dispatcher", "status", "--dispatcher-url", url_, "--json", "*", "--jq",
                     ".slots[] | select(.status == \"busy\") | .name"});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  EXPECT_EQ(q.out, "varno-slot-1\n");
}

TEST(DispatcherStatusTest, NoDispatcherIsAClearErrorAndExitOne) {
  // Holding the port for the whole test keeps the refusal certain, where a number merely assumed
  // to be free might be in use.
  testing::RefusingPort port;
  std::string url = "http://127.0.0.1:" + std::to_string(port.port());
  auto r = runVarno({"dispatcher", "status", "--dispatcher-url", url});
  EXPECT_EQ(r.exitCode, 1);
  // Nothing may reach standard output on failure, so a script reading it never takes an error for
  // data.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: cannot read the dispatcher's /slots: ")) << r.err;
  EXPECT_NE(r.err.find(url + "/slots"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
}

// Grants write to every user on every repository, so the dispatch under test needs no forge to
// ask.
class WritePermission : public dispatcher::PermissionChecker {
 public:
  Result<std::string> permission(const std::string&, const std::string&) override {
    return std::string("write");
  }
};
// Reports success and drops the comment, so posting one cannot fail the dispatch.
class NoComments : public dispatcher::ForgejoCommenter {
 public:
  Status postComment(const std::string&, int64_t, const std::string&) override { return ok(); }
};

// Failures come back in the error field instead of failing the test here, so callers must check
// that it is empty before reading values. A body with a status other than 200 is not parsed.
testing::Exposition scrape(const std::string& base) {
  auto resp = net::HttpClient(std::chrono::seconds(10)).get(base + "/metrics");
  if (!resp) return {.error = resp.error().message()};
  if (resp->status != 200) return {.error = "HTTP " + std::to_string(resp->status)};
  return testing::parsePrometheus(resp->body);
}

// The dispatcher's /metrics moves with a dispatch, and its / and /events serve the page and the
// last events, with the outside title as data, never as markup of the answer.
TEST(RoleMetricsTest, DispatcherCountersMoveWithADispatch) {
  testing::FakeServer slot;
  slot.on("GET", "/healthz", [](auto&, auto& res) {
    res.set_content(R"({"slot":"varno-slot-1","status":"ok"})", "application/json");
  });
  // Accepting the wakeup is what lets the dispatch succeed and the slot turn busy.
  slot.on("POST", "/wakeup", [](auto&, auto& res) { res.status = 200; });
  auto disp = dispatcher::newDispatcher(
      "owner/name", "http://127.0.0.1:1", "", "", {{"varno-slot-1", slot.url(), ""}},
      std::make_shared<NoComments>(), "",
      dispatcher::Deps{.logger = log::Logger([](std::string_view) {}),
                       .permissions = std::make_shared<WritePermission>()});
  auto port = disp->start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  // Counters are compared with this baseline rather than with fixed numbers, so the test holds
  // whatever they stood at before.
  auto before = scrape(base);
  ASSERT_EQ(before.error, "");
  EXPECT_EQ(before.value("varno_slots", {{"status", "free"}}), 1);
  EXPECT_EQ(before.value("varno_slots", {{"status", "busy"}}), 0);
  const std::map<std::string, std::string> dispatched = {{"kind", "issue_comment"},
                                                         {"outcome", "dispatched"}};
  const std::map<std::string, std::string> wakeupOK = {{"route", "/wakeup"}, {"code", "200"}};

  const std::string title = "<img src=x onerror=alert(1)>";
  auto post = net::HttpClient(std::chrono::seconds(10))
                  .post(base + "/wakeup",
                        nlohmann::json{{"event", "issue_comment"},
                                       {"repo", "owner/name"},
                                       {"issue", 9},
                                       {"title", title},
                                       {"user", "alice"},
                                       {"comment", "/claude fix it"}}
                            .dump(),
                        {{"Content-Type", "application/json"}});
  ASSERT_TRUE(post) << post.error().message();
  ASSERT_EQ(post->status, 200);
  // Checked without waiting: the dispatcher must have called the slot by the time it answers the
  // POST.
  ASSERT_EQ(slot.requests("POST", "/wakeup").size(), 1u);

  auto after = scrape(base);
  ASSERT_EQ(after.error, "");
  // A series that does not exist yet reads as 0, so with no earlier dispatch the step is from 0 to
  // 1.
  EXPECT_EQ(after.value("varno_events_total", dispatched).value_or(0),
            before.value("varno_events_total", dispatched).value_or(0) + 1);
  // This counts the dispatcher's own /wakeup route, not the fake slot's route of the same name.
  EXPECT_EQ(after.value("varno_http_requests_total", wakeupOK).value_or(0),
            before.value("varno_http_requests_total", wakeupOK).value_or(0) + 1);
  // The _count series is the number of observations, so one dispatch must add exactly one timing,
  // whatever its length.
  EXPECT_EQ(after.value("varno_webhook_to_slot_seconds_count").value_or(0),
            before.value("varno_webhook_to_slot_seconds_count").value_or(0) + 1);
  // Gauges are compared with absolute values: the only slot went from free to busy, and the event
  // was handed over directly, leaving the queue at 0.
  EXPECT_EQ(after.value("varno_slots", {{"status", "busy"}}), 1);
  EXPECT_EQ(after.value("varno_queue_length"), 0);

  auto client = net::HttpClient(std::chrono::seconds(10));
  auto events = client.get(base + "/events");
  ASSERT_TRUE(events);
  auto list = nlohmann::json::parse(events->body);
  ASSERT_FALSE(list.empty());
  // The newest event is last in the list, so back() is the one just posted.
  EXPECT_EQ(list.back()["title"], title);
  EXPECT_EQ(list.back()["outcome"], "dispatched");
  EXPECT_EQ(list.back()["slot"], "varno-slot-1");
  // JSON answers carry no markup characters as such.
  EXPECT_EQ(events->body.find('<'), std::string::npos);

  auto page = client.get(base + "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // The page is read-only: its path exists, but a POST is refused as a wrong method rather than as
  // an unknown path.
  EXPECT_EQ(client.request("POST", base + "/")->status, 405);
}

TEST(RoleMetricsTest, RelayAndListenerServeMetrics) {
  relay::ServerConfig cfg;
  cfg.logger = log::Logger([](std::string_view) {});
  relay::Server relay(std::move(cfg));
  auto relayPort = relay.start("127.0.0.1", 0);
  ASSERT_TRUE(relayPort) << relayPort.error().message();
  const std::string relayBase = "http://127.0.0.1:" + std::to_string(*relayPort);
  auto e = scrape(relayBase);
  ASSERT_EQ(e.error, "");
  // The metric's type must already be declared before this test has sent the relay anything.
  EXPECT_TRUE(e.types.contains("varno_deliveries_total"));
  // Webhooks are answered on the I/O thread, and counted there too.
  const std::map<std::string, std::string> forgejoOK = {{"route", "/forgejo"}, {"code", "200"}};
  // A push event is enough here, because only the route and the answer's status are counted.
  auto hook = net::HttpClient(std::chrono::seconds(10))
                  .post(relayBase + "/forgejo", R"({"action":"created"})",
                        {{"Content-Type", "application/json"}, {"X-Forgejo-Event", "push"}});
  ASSERT_TRUE(hook) << hook.error().message();
  ASSERT_EQ(hook->status, 200);
  // Scraped straight after the answer, so the request must be counted before the next scrape is
  // served.
  auto counted = scrape(relayBase);
  ASSERT_EQ(counted.error, "");
  EXPECT_EQ(counted.value("varno_http_requests_total", forgejoOK).value_or(0),
            e.value("varno_http_requests_total", forgejoOK).value_or(0) + 1);

  agent::WakeupListenerConfig lc;
  lc.host = "127.0.0.1";
  // Stands in for the listener's output; returning ok() is what makes the event count as "written"
  // below.
  lc.wakeupOut = [](std::string_view) { return ok(); };
  lc.diagnostics = [](std::string_view) {};
  agent::WakeupListener listener(std::move(lc));
  ASSERT_TRUE(listener.start());
  // The port is known only once start() has succeeded, so it is read back from the listener.
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
  auto post = net::HttpClient(std::chrono::seconds(10))
                  .post(base + "/wakeup", R"({"event":"dispatch","repo":"o/n"})",
                        {{"Content-Type", "application/json"}});
  ASSERT_TRUE(post);
  auto l = scrape(base);
  ASSERT_EQ(l.error, "");
  // No baseline was scraped for the listener, so the checks ask for at least one instead of an
  // exact step.
  EXPECT_GE(
      l.value("varno_events_total", {{"kind", "dispatch"}, {"outcome", "written"}}).value_or(0), 1);
  EXPECT_GE(
      l.value("varno_http_requests_total", {{"route", "/wakeup"}, {"code", "200"}}).value_or(0), 1);
  // The stop is requested first and its outcome collected by wait(); a requested stop must count
  // as success.
  listener.shutdown();
  EXPECT_TRUE(listener.wait());
}

}  // namespace
}  // namespace varno
