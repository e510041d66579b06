// The relay's outbox as a whole: what it acknowledges is in its store, a store that cannot take
// a webhook refuses it, a stopped listener's events wait for its return, the operator sees and
// sends again, and neither threads nor connections grow with the number of targets.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "net/metrics.hpp"
#include "relay/commands.hpp"
#include "relay/operator.hpp"
#include "relay/server.hpp"
#include "relay/sqlite_store.hpp"
#include "support/fake_server.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay::outbox {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::LogLines;
using testing::TempDir;
using testing::waitFor;

// Used on both sides: send() signs with it, and start() gives it to a server whose config names no
// forge secret. A test that sets its own forgeSecret would have to sign its webhooks itself.
constexpr std::string_view kSecret = "forge-hook-secret";
constexpr const char* kFields =
    "id,event,repo,issue,target,status,attempts,last_status,last_error,next_attempt_at,created_at";

// Equal arguments give equal bytes. The tests depend on that, because they build a body a second
// time to send it again or to work out its id.
std::string comment(int n, std::string_view repo = "acme/widgets") {
  json::Ordered doc;
  doc["action"] = "created";
  doc["issue"] = {{"number", n}, {"title", "T"}};
  doc["comment"] = {{"body", fmt::format("/claude go {}", n)}, {"user", {{"login", "alice"}}}};
  doc["repository"] = {{"full_name", repo}};
  return json::encode(doc);
}

// The id expected for a webhook: "msg_" and the first 32 of the 64 hex digits of the body's
// SHA-256. It depends on the body alone, so a test can tell in advance which id the listener will
// see, and a body sent twice has one id.
std::string idOf(const std::string& body) {
  return "msg_" + crypto::toHex(crypto::sha256(body)).substr(0, 32);
}

// A store whose commits fail while `failing` is set, as a full disk's would.
class FailingStore : public Store {
 public:
  // Takes over the real store. Calls other than commit() pass straight through, so registering
  // still works while commits fail.
  explicit FailingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  // Atomic because the test changes it while the server may be reading it on another thread.
  std::atomic<bool> failing{false};

  Result<std::string> meta(const std::string& k) override { return inner_->meta(k); }
  Status setMeta(const std::string& k, const std::string& v) override {
    return inner_->setMeta(k, v);
  }
  Result<std::vector<StoredRegistration>> registrations() override {
    return inner_->registrations();
  }
  Status putRegistration(const StoredRegistration& r) override {
    return inner_->putRegistration(r);
  }
  Status removeRegistration(const events::AgentRegistration& r,
                            std::optional<TimePoint> until) override {
    return inner_->removeRegistration(r, until);
  }
  Result<std::vector<std::pair<uint64_t, TimePoint>>> acceptedSince(TimePoint t) override {
    return inner_->acceptedSince(t);
  }
  // Fails before the inner store sees the batch, so nothing of a refused webhook is kept. That is
  // what lets the same body be accepted later. The kind set on the error marks the store as
  // unavailable, and the test below expects a 503 for it and looks for the message in the log.
  Result<BatchResult> commit(const Batch& b) override {
    if (failing) {
      Error e = errorf("store relay.db: writing: database or disk is full");
      e.setKind(std::string(kErrStoreUnavailable));
      return fail(std::move(e));
    }
    return inner_->commit(b);
  }
  Result<std::vector<TargetQueue>> queues() override { return inner_->queues(); }
  Result<std::vector<StoredDelivery>> waiting(const std::string& t, int64_t after,
                                              size_t limit) override {
    return inner_->waiting(t, after, limit);
  }
  Result<bool> lease(const std::string& t, const std::string& o, TimePoint now,
                     TimePoint until) override {
    return inner_->lease(t, o, now, until);
  }
  Status releaseLease(const std::string& t, const std::string& o) override {
    return inner_->releaseLease(t, o);
  }
  Status wake(const std::string& t, TimePoint now) override { return inner_->wake(t, now); }
  Result<std::vector<DeliveryRecord>> deliveries(const DeliveryFilter& f) override {
    return inner_->deliveries(f);
  }
  Result<std::vector<std::pair<std::string, uint64_t>>> deadCounts() override {
    return inner_->deadCounts();
  }
  Result<Expired> expire(TimePoint now) override { return inner_->expire(now); }

 private:
  std::unique_ptr<Store> inner_;
};

// Runs a real Server on a loopback port and talks to it over HTTP. A test sets up its listener and
// store first, then calls start(), which fills in base_ and secret_ for the helpers, and only then
// uses reg() and send().
class Outbox : public ::testing::Test {
 protected:
  // Returns nothing because the ASSERT macros need a void function; the address goes into base_
  // instead. The defaults fill only what the test left empty.
  void start(ServerConfig cfg) {
    if (cfg.registerFrom.empty()) cfg.registerFrom = {*parseNetwork("127.0.0.0/8")};
    if (cfg.forgeSecret.empty()) cfg.forgeSecret = std::string(kSecret);
    cfg.logger = log_.logger();
    // Copied before cfg is moved into the server on the next line. client() signs with it.
    secret_ = cfg.delivery.secret;
    server_ = std::make_unique<Server>(std::move(cfg));
    // Loading comes before listening, so no request can arrive until it has finished.
    auto st = server_->load();
    ASSERT_TRUE(st) << st.error().message();
    // Port 0 lets the system pick a free one; the number it picked comes back in the result.
    auto port = server_->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  // Without a delivery secret the requests go out unsigned. With one, control chooses between two
  // kinds of signature that are not interchangeable: GET /deliveries answers 401 to the ordinary
  // kind.
  net::HttpClient client(bool control = false) const {
    if (secret_.empty()) return net::HttpClient(10s);
    return net::HttpClient(10s, control ? webhooks::controlSigningTransport(nullptr, secret_)
                                        : webhooks::signingTransport(nullptr, secret_));
  }
  // Plays the forge. The signature is computed over the very bytes that are posted, under the
  // forge secret and not the delivery secret, so this does not go through client().
  Result<net::Response> send(const std::string& body) {
    return net::HttpClient(10s).request("POST", base_ + "/forgejo",
                                        {{"X-Forgejo-Event", "issue_comment"},
                                         {"X-Forgejo-Signature", webhooks::hmacHex(kSecret, body)}},
                                        body);
  }
  // Zero stands for no response at all, so a comparison with 200 fails in that case too.
  int reg(const std::string& method, const events::AgentRegistration& r) {
    auto resp = client().request(method, base_ + "/register",
                                 {{"Content-Type", "application/json"}}, r.encode());
    return resp ? resp->status : 0;
  }
  // A set hides repeats, so tests that must rule out a double delivery compare requestCount() as
  // well.
  static std::set<std::string> ids(const FakeServer& s) {
    std::set<std::string> out;
    for (const auto& r : s.requests()) out.insert(r.header("webhook-id"));
    return out;
  }

  // Declared before server_ and therefore destroyed after it, since the server logs through a
  // logger taken from here.
  LogLines log_;
  std::string secret_;
  // Held by pointer so that a test can destroy the server and start a second one on the same
  // files.
  std::unique_ptr<Server> server_;
  std::string base_;
};

// A store that cannot commit answers 503 with Retry-After and acknowledges nothing; what it
// did acknowledge, before and after, all arrives.
TEST_F(Outbox, AStoreThatCannotCommitRefusesAndLosesNothingAcknowledged) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  auto mem = SqliteStore::open("");
  ASSERT_TRUE(mem);
  // Shared, so the test can still switch failing on and off after the server has been given the
  // store.
  auto store = std::make_shared<FailingStore>(std::move(*mem));
  start({.store = store});
  ASSERT_EQ(reg("POST", {.repo = "acme/widgets", .url = listener.url() + "/wakeup"}), 200);

  std::set<std::string> acked;
  for (int i = 1; i <= 30; ++i) {
    // Webhooks 11 to 20 meet the failing store, while 1 to 10 and 21 to 30 get through. That makes
    // 20 acknowledged ids, and 21 once number 15 has been sent again.
    store->failing = i > 10 && i <= 20;
    auto resp = send(comment(i));
    ASSERT_TRUE(resp);
    if (store->failing) {
      EXPECT_EQ(resp->status, 503) << i;
      EXPECT_EQ(resp->header("Retry-After"), "10");
    } else {
      EXPECT_EQ(resp->status, 200) << i;
      acked.insert(idOf(comment(i)));
    }
  }
  // The forge's retry of a refused webhook is taken, not mistaken for a repeat.
  auto again = send(comment(15));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  acked.insert(idOf(comment(15)));
  ASSERT_TRUE(listener.waitForRequests(acked.size()));
  // Reaching the count alone would not show which webhooks arrived. Equal sets together with an
  // equal count mean that each acknowledged id came exactly once.
  EXPECT_TRUE(waitFor([&] { return ids(listener) == acked; }));
  EXPECT_EQ(listener.requestCount(), acked.size());
  EXPECT_TRUE(log_.contains("database or disk is full"));
}

// A dispatcher stopped with SIGTERM deregisters; a comment posted before it is back is kept for
// it and delivered when it registers again.
TEST_F(Outbox, AStoppedListenersEventsWaitForItsReturn) {
  TempDir dir;
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  // One value serves for registering, removing and registering again, so that the relay sees the
  // same registration each time.
  const events::AgentRegistration wild{.repo = "acme/widgets", .url = listener.url() + "/wakeup"};
  // Upkeep often: a target it forgets while parked is still woken when it registers again.
  start({.storePath = dir.str() + "/relay.db", .parkFor = 15min, .delivery = {.upkeep = 20ms}});
  ASSERT_EQ(reg("POST", wild), 200);
  ASSERT_EQ(reg("DELETE", wild), 200);
  EXPECT_TRUE(log_.contains("; parked for 900 s: its events wait for it to register again"));
  EXPECT_TRUE(server_->registry().list().empty()) << "a parked registration is not listed";
  ASSERT_EQ(send(comment(3))->status, 200);
  // The webhook is acknowledged and counted as waiting although no registration is listed at this
  // moment.
  ASSERT_TRUE(waitFor([&] { return server_->deliverer().pending() == 1; }));
  // Nothing goes to a parked target, however long it is parked...
  std::this_thread::sleep_for(300ms);  // a chance to go wrong, not a synchronisation
  // The 300 ms leave room for about fifteen rounds of upkeep at 20 ms, so upkeep does not send to
  // a parked target either.
  EXPECT_EQ(listener.requestCount(), 0u);
  // ...and what waited arrives once it registers again.
  ASSERT_EQ(reg("POST", wild), 200);
  ASSERT_TRUE(listener.waitForRequests(1));
  EXPECT_EQ(listener.requests()[0].header("webhook-id"), idOf(comment(3)));
}

// Past --park-for what waited for a removed registration becomes dead letters, said in the log.
TEST_F(Outbox, AParkingThatEndsMakesDeadLetters) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  const events::AgentRegistration wild{.repo = "acme/widgets", .url = listener.url() + "/wakeup"};
  auto mem = SqliteStore::open("");
  ASSERT_TRUE(mem);
  start({.store = std::move(*mem),
         .parkFor = 1s,
         .delivery = {.upkeep = std::chrono::milliseconds(100)}});
  ASSERT_EQ(reg("POST", wild), 200);
  ASSERT_EQ(reg("DELETE", wild), 200);
  // This has to arrive while the registration is still parked, within a second of the DELETE, so
  // that there is a target to keep it for.
  ASSERT_EQ(send(comment(4))->status, 200);
  ASSERT_TRUE(waitFor([&] { return log_.contains("became dead letters"); }));
  EXPECT_TRUE(log_.contains("relay: 1 waiting delivery(ies) to \"" + wild.url +
                            "\" became dead letters: its registration was not made again within "
                            "--park-for"));
  // A dead letter no longer counts as pending, and the listener was never asked.
  EXPECT_EQ(server_->deliverer().pending(), 0u);
  EXPECT_EQ(listener.requestCount(), 0u);
  ASSERT_EQ(reg("POST", wild), 200);
  std::this_thread::sleep_for(200ms);  // a chance to go wrong, not a synchronisation
  EXPECT_EQ(listener.requestCount(), 0u) << "a dead letter goes again only when redelivered";
}

// The registrations of an older relay's state file are taken into the store once, and the file
// is left as it was.
TEST_F(Outbox, TheStateFileIsImportedOnce) {
  TempDir dir;
  // One registration is for issue 5 and one for the whole repository. Their renewal times lie far
  // in the future, so neither can go missing on account of its age.
  const std::string json =
      R"({"registrations":[{"repo":"acme/widgets","issue":5,"url":"http://10.0.0.5:1/wakeup",)"
      R"("renewed_at":"2099-01-01T00:00:00Z"},{"repo":"acme/widgets","url":"http://10.0.0.6:1/wakeup",)"
      R"("renewed_at":"2099-01-01T00:00:00Z"}]})";
  auto file = dir.write("registrations.json", json);
  ::chmod(file.c_str(), 0600);
  const std::string db = dir.str() + "/registrations.db";
  start({.stateFile = file.string(), .storePath = db});
  EXPECT_EQ(server_->registry().list().size(), 2u);
  // Removing one of the two gives the second start something to show: the file still holds both,
  // so a repeated import would list two again.
  ASSERT_EQ(reg("DELETE", {.repo = "acme/widgets", .issue = 5, .url = "http://10.0.0.5:1/wakeup"}),
            200);
  // The first server is stopped and destroyed before the second opens the same database.
  server_->stop();
  server_.reset();
  EXPECT_EQ(TempDir::readFile(file), json);

  start({.stateFile = file.string(), .storePath = db});
  auto regs = server_->registry().list();
  ASSERT_EQ(regs.size(), 1u) << "the removed one is not imported again";
  EXPECT_EQ(regs[0].reg.url, "http://10.0.0.6:1/wakeup");
}

// A receiver that reads ahead and drops what it read (cpp-httplib does) gets every delivery
// with the default of one request at a time.
TEST_F(Outbox, AnOrdinaryReceiverGetsAllOfThem) {
  FakeServer listener;
  listener.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  start({});
  ASSERT_EQ(reg("POST", {.repo = "acme/widgets", .url = listener.url() + "/wakeup"}), 200);
  std::set<std::string> want;
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(send(comment(i))->status, 200) << i;
    want.insert(idOf(comment(i)));
  }
  // The limit is generous because the requests go to a single target, one after another.
  ASSERT_TRUE(listener.waitForRequests(300, 30s)) << listener.requestCount();
  EXPECT_EQ(ids(listener), want);
  // The 300 bodies differ, so they have 300 ids; the equal count shows that none was sent twice.
  EXPECT_EQ(listener.requestCount(), 300u);
}

// Linux keeps one entry per thread in this directory, and the test on the first character skips
// "." and "..". The count covers the whole process, the test's own threads included, so it is only
// useful as a difference from an earlier count.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// One webhook to the most registrations the relay takes, every one of them hung (the
// connection is taken into the backlog of a socket that never answers): the deliveries run on
// a fixed set of threads.
TEST_F(Outbox, FourThousandHungTargetsCostNoMoreThanAFewThreads) {
  testing::OccupiedPort held(4096);
  // Each registration gets its own path on the one occupied port, which makes thousands of
  // distinct targets out of a single socket.
  const std::string hung = fmt::format("http://127.0.0.1:{}/wakeup/", held.port());
  // Taken before the relay starts, so that its fixed threads count towards the limit too.
  const size_t before = threadCount();
  start({.delivery = {.timeout = 2s}});
  for (size_t i = 0; i < kMaxRegistrations; ++i) {
    // Added to the registry directly, which saves an HTTP request for each registration.
    ASSERT_TRUE(server_->registry().add({.repo = "acme/widgets", .url = hung + std::to_string(i)}));
  }
  ASSERT_EQ(send(comment(1))->status, 200);
  size_t most = 0;
  // While the first attempts hang, and after.
  for (int i = 0; i < 20; ++i) {
    // Twenty samples 50 ms apart cover about a second, and the highest is kept, so a short peak
    // between two quiet samples counts if it is caught once.
    most = std::max(most, threadCount());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(most - before, 64u) << most << " threads, " << before << " before the relay";
  // One webhook has become one waiting delivery per registration, and none has been given up or
  // completed yet.
  EXPECT_EQ(server_->deliverer().pending(), kMaxRegistrations);
  // Stops with the deliveries still open, while the occupied port exists.
  server_->stop();
}

// The operator's endpoints and commands: with a delivery secret, signed as control requests;
// a dead letter sent again keeps its id.
TEST_F(Outbox, TheOperatorListsAndRedeliversDeadLetters) {
  FakeServer listener;
  // Read by the listener's handler and changed by the test further down, from 404 to 200, hence
  // atomic.
  std::atomic<int> status{404};
  listener.on("POST", "/wakeup",
              [&](const httplib::Request&, httplib::Response& res) { res.status = status; });
  start({.delivery = {.secret = "delivery-secret"}});
  const std::string url = listener.url() + "/wakeup";
  ASSERT_EQ(reg("POST", {.repo = "acme/widgets", .url = url}), 200);
  const std::string body = comment(9);
  ASSERT_EQ(send(body)->status, 200);
  // A 404 is not retried: a single attempt makes the delivery a dead letter, which the listing
  // below confirms with attempts 1 and no next attempt.
  ASSERT_TRUE(waitFor([&] { return server_->deliverer().failed() == 1; }));

  // Unsigned, or signed for another endpoint: refused.
  EXPECT_EQ(net::HttpClient(10s).get(base_ + "/deliveries")->status, 401);
  auto wrong = net::HttpClient(10s, webhooks::signingTransport(nullptr, "delivery-secret"))
                   .get(base_ + "/deliveries");
  // The secret is the right one here; only the kind of signature is wrong.
  EXPECT_EQ(wrong->status, 401);

  // The commands get no secret among their arguments; it reaches them through this variable.
  testing::EnvGuard env{{"VARNO_DELIVERY_SECRET", "delivery-secret"}};
  // Puts "relay" in front and the server's address behind, so {"redeliver", id} runs as relay
  // redeliver id --relay followed by base_. The arguments are taken by value because they are
  // changed.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "relay");
    args.push_back("--relay");
    args.push_back(base_);
    return testing::runCommand({registerRelayCommands}, args);
  };
  // Polled, since the failure counter reaching 1 does not by itself promise that the stored record
  // can be listed already.
  ASSERT_TRUE(waitFor([&] {
    auto r = run({"deliveries", "--status", "failed", "--json", kFields});
    return r.status && r.out.find(idOf(body)) != std::string::npos;
  }));
  auto listed = run({"deliveries", "--status", "failed", "--json", kFields});
  auto doc = json::parseDocument(listed.out);
  // Fatal, because the next line takes the first element.
  ASSERT_TRUE(doc && doc->is_array() && doc->size() == 1) << listed.out;
  const auto& d = (*doc)[0];
  EXPECT_EQ(d["id"], idOf(body));
  EXPECT_EQ(d["event"], "issue_comment");
  EXPECT_EQ(d["repo"], "acme/widgets");
  EXPECT_EQ(d["issue"], 9);
  EXPECT_EQ(d["target"], url);
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["attempts"], 1);
  EXPECT_EQ(d["last_status"], 404);
  EXPECT_TRUE(d["next_attempt_at"].is_null());
  auto table = run({"deliveries", "--since", "1h"});
  ASSERT_TRUE(table.status) << table.message();
  EXPECT_NE(table.out.find("ID"), std::string::npos);
  EXPECT_NE(table.out.find(idOf(body)), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("target returned HTTP 404"), std::string::npos) << table.out;
  // No match is still valid JSON, an empty array, and not an error. An unknown status, as on the
  // next line, is an error.
  EXPECT_EQ(run({"deliveries", "--status", "waiting", "--json", kFields}).out, "[]\n");
  EXPECT_FALSE(run({"deliveries", "--status", "lost"}).status);

  // Sent again, with its id, and this time taken.
  status = 200;
  auto re = run({"redeliver", idOf(body)});
  ASSERT_TRUE(re.status) << re.message();
  EXPECT_EQ(re.out, "redelivered 1 delivery(ies)\n");
  // The count runs from the start of the test: the first request was the one answered with 404, so
  // the one sent again is at index 1.
  ASSERT_TRUE(listener.waitForRequests(2));
  EXPECT_EQ(listener.requests()[1].header("webhook-id"), idOf(body));
  // The listener sees the request before the relay has its answer, so the test waits for the new
  // status before it redelivers by target.
  ASSERT_TRUE(waitFor([&] {
    auto r = run({"deliveries", "--status", "delivered", "--json", kFields});
    return r.out.find(idOf(body)) != std::string::npos;
  }));
  // By target and time: everything of it since an hour ago, delivered ones too.
  auto byTarget = run({"redeliver", "--target", url, "--since", "1h"});
  ASSERT_TRUE(byTarget.status) << byTarget.message();
  // Still one, because the earlier redelivery did not create a second record for this target.
  EXPECT_EQ(byTarget.out, "redelivered 1 delivery(ies)\n");
  ASSERT_TRUE(listener.waitForRequests(3));
  // Without ids a redelivery needs both a target and a time. Neither alone nor nothing at all is
  // taken to mean everything.
  EXPECT_FALSE(run({"redeliver"}).status);
  EXPECT_FALSE(run({"redeliver", "--target", url}).status);

  auto& m = net::Metrics::process();
  // At least 1 and not exactly 1, because the metrics belong to the whole process and outlive a
  // single test.
  EXPECT_GE(m.value("varno_delivery_dead_total", {url}), 1.0);
  EXPECT_NE(m.render().find("varno_delivery_waiting"), std::string::npos);
  EXPECT_NE(m.render().find("varno_delivery_oldest_seconds"), std::string::npos);
}

TEST(OperatorRequests, QueriesAndRedeliveriesAreReadStrictly) {
  auto f = parseDeliveryQuery(
      "target=http%3A%2F%2F10.0.0.5%3A1%2Fwakeup&status=failed&since=2027-"
      "01-02T15:04:05Z&status=waiting&other=1");
  ASSERT_TRUE(f) << f.error().message();
  // Percent-encoding is undone: %3A becomes a colon and %2F a slash. The unknown name "other" in
  // the query is ignored.
  EXPECT_EQ(f->target, "http://10.0.0.5:1/wakeup");
  EXPECT_EQ(f->status, DeliveryStatus::kFailed) << "the first of a name counts";
  // 1798902245 is 2027-01-02T15:04:05Z in seconds since 1970.
  EXPECT_EQ(f->since, TimePoint(std::chrono::seconds(1798902245)));
  // An empty query is valid, as no filter is required.
  EXPECT_TRUE(parseDeliveryQuery(""));
  // An unknown status or an unreadable time is refused, not skipped. So is a broken escape: "%zz"
  // has no hex digits and "%4" ends one digit short.
  for (const char* bad : {"status=lost", "since=yesterday", "target=%zz", "target=%4"}) {
    EXPECT_FALSE(parseDeliveryQuery(bad)) << bad;
  }
  auto ids = parseRedelivery(R"({"ids":["msg_1","msg_2"]})");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids, (std::vector<std::string>{"msg_1", "msg_2"}));
  auto target = parseRedelivery(R"({"target":"http://x/wakeup","since":"2027-01-02T15:04:05Z"})");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->target, "http://x/wakeup");
  EXPECT_TRUE(target->since);
  // The two forms exclude each other: ids stand alone, and a target must come with a time. Ids
  // must be an array of strings, and a body that names neither form is refused.
  for (const char* bad : {"", "[]", R"({})", R"({"ids":"msg_1"})", R"({"ids":[1]})",
                          R"({"ids":["a"],"target":"http://x"})", R"({"target":"http://x"})",
                          R"({"ids":["a"],"since":"2027-01-02T15:04:05Z"})",
                          R"({"target":"http://x","since":"now"})"}) {
    EXPECT_FALSE(parseRedelivery(bad)) << bad;
  }
  std::string many = R"({"ids":[)";
  // The loop runs up to and including kMaxRedeliverIds, which makes one id more than allowed. Only
  // the first goes without a comma, so the body is valid JSON and is refused for its length.
  for (size_t i = 0; i <= kMaxRedeliverIds; ++i) many += (i ? ",\"a\"" : "\"a\"");
  EXPECT_FALSE(parseRedelivery(many + "]}"));
}

TEST(Durations, ReadAsOperatorsWriteThem) {
  // The expected values are milliseconds. Parts add up, so 1h30m is 3600000 + 1800000 = 5400000,
  // and zero is a valid duration.
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"24h", 86400000}, {"15m", 900000},    {"30s", 30000}, {"500ms", 500},
      {"7d", 604800000}, {"1h30m", 5400000}, {"0s", 0}};
  for (const auto& [text, ms] : good) {
    auto d = parseDuration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->count(), ms) << text;
  }
  // A number needs a unit and a unit a number; signs, fractions and spaces are refused. The last
  // one is well formed and fails for its size alone, over a million years.
  for (const char* bad : {"", "24", "h", "1x", "-1h", "1.5h", "1h 2m", "9999999999h"}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // A duration is counted back from now: 1800000000 is 08:00:00Z on 15 January 2027, and two hours
  // less gives 06:00:00Z.
  EXPECT_EQ(*sinceTime("2h", now), "2027-01-15T06:00:00Z");
  // A full timestamp is handed back as written, with its offset, and now plays no part.
  EXPECT_EQ(*sinceTime("2027-01-02T15:04:05+02:00", now), "2027-01-02T15:04:05+02:00");
  EXPECT_FALSE(sinceTime("yesterday", now));
}

}  // namespace
}  // namespace varno::relay::outbox
