// The receivers of deliveries, the dispatcher's and a slot listener's `/wakeup`: they refuse
// what is not signed with their delivery secret or is stale, act on a delivery id once, and the
// dispatcher signs and names what it sends to slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/wakeup.hpp"
#include "dispatcher/dispatcher.hpp"
#include "relay/server.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "webhooks/signature.hpp"

namespace varno {
namespace {

using std::chrono::seconds;
using testing::FakeServer;

constexpr std::string_view kSecret = "delivery-secret";
// The third character from the end is the branch name `b`, which signatureCases overwrites to get
// a body of the same length that differs in one byte.
constexpr std::string_view kBody = R"({"event":"action_run","repo":"acme/widgets","branch":"b"})";

int64_t now() { return webhooks::unixSeconds(std::chrono::system_clock::now()); }

// The loopback caller address matters: the refusal tests look for it in the log lines.
net::ServerRequest post(net::Headers headers, std::string body) {
  return net::ServerRequest{.method = "POST",
                            .path = "/wakeup",
                            .headers = std::move(headers),
                            .body = std::move(body),
                            .remoteAddr = "127.0.0.1"};
}

// The default `ts` is evaluated at each call, so a request signed without an explicit time is
// fresh when it is built. With an empty secret the request still carries its id, which the tests
// without a secret rely on to see repeats.
net::ServerRequest signedPost(std::string_view id, int64_t ts = now(),
                              std::string_view secret = kSecret, std::string_view body = kBody) {
  return post(webhooks::signRequest(secret, id, ts, body), std::string(body));
}

// `want` is the HTTP status. `answer` is compared only when `want` is 401, and then with a newline
// added, because the handlers end the refusal text with one.
struct Case {
  std::string name;
  net::ServerRequest req;
  int want;
  std::string answer;  // the 401 text
};

// Each case has an id of its own, so that none is taken for a repeat of another.
std::vector<Case> signatureCases() {
  std::string changed(kBody);
  changed[changed.size() - 3] = 'c';
  // Takes the request by value, so the caller's copy keeps its headers. Names are compared without
  // regard to case.
  auto without = [](net::ServerRequest r, std::string_view name) {
    std::erase_if(r.headers, [&](const auto& kv) { return text::equalFold(kv.first, name); });
    return r;
  };
  // Replaces the value of an existing signature header and adds none if it is absent. The value is
  // moved into the match, so the request must carry that header once.
  auto withSignature = [](net::ServerRequest r, std::string value) {
    for (auto& [k, v] : r.headers) {
      if (text::equalFold(k, webhooks::kSignatureHeader)) v = std::move(value);
    }
    return r;
  };
  // One timestamp serves the whole table: the offsets below count from it, and a signature made by
  // hand must cover the same second that the header states. Ages of 240 seconds pass and 360 fail,
  // in both directions, so the accepted window ends somewhere between the two.
  const int64_t t = now();
  net::ServerRequest rotated = signedPost("msg_rotated", t);
  // The header holds two signatures separated by a space, the outdated one first. A verifier that
  // looked only at the first would refuse this request, so the case shows that any matching
  // signature is enough.
  rotated = withSignature(rotated, webhooks::signature("old-secret", "msg_rotated", t, kBody) +
                                       " " + webhooks::signature(kSecret, "msg_rotated", t, kBody));
  net::ServerRequest bodyChanged = signedPost("msg_changed", t);
  // The body is swapped after signing, so the headers still belong to the unchanged kBody and the
  // signature no longer matches.
  bodyChanged.body = changed;
  return {
      {"signed now", signedPost("msg_now"), 200, ""},
      {"one of two signatures right", rotated, 200, ""},
      {"4 minutes old", signedPost("msg_4old", t - 240), 200, ""},
      {"4 minutes ahead (a sender's clock runs fast)", signedPost("msg_4new", t + 240), 200, ""},
      {"wrong secret", signedPost("msg_wrong", t, "other"), 401, "invalid signature"},
      {"body changed by one byte", bodyChanged, 401, "invalid signature"},
      {"signature missing", without(signedPost("msg_nosig"), webhooks::kSignatureHeader), 401,
       "missing webhook-signature header"},
      {"id missing", without(signedPost("msg_noid"), webhooks::kIdHeader), 401,
       "missing webhook-id header"},
      {"timestamp missing", without(signedPost("msg_nots"), webhooks::kTimestampHeader), 401,
       "missing webhook-timestamp header"},
      {"6 minutes old", signedPost("msg_6old", t - 360), 401, "webhook-timestamp too old"},
      {"6 minutes ahead", signedPost("msg_6new", t + 360), 401,
       "webhook-timestamp too far in the future"},
      // A control request's signature is good for its endpoint alone, never for a delivery.
      {"an id made for /slot/free", signedPost(webhooks::newControlId("/slot/free"), t), 401,
       "webhook-id made for a control endpoint"},
      {"an id made for /pending", signedPost(webhooks::newControlId("/pending"), t), 401,
       "webhook-id made for a control endpoint"},
      {"timestamp not a number",
       post({{"webhook-id", "msg_x"}, {"webhook-timestamp", "soon"}, {"webhook-signature", "v1,x"}},
            std::string(kBody)),
       401, "invalid webhook-timestamp header"},
      {"the old hex form",
       withSignature(signedPost("msg_hex"), "sha256=" + webhooks::hmacHex(kSecret, kBody)), 401,
       "invalid signature"},
  };
}

// Records log lines.
struct Lines {
  // Guards `lines`: once a dispatcher is started, its log callback can run on server threads while
  // the test thread counts.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }
  // Counts the lines that contain `needle`, not its occurrences: a line that holds it twice adds
  // 1.
  size_t count(std::string_view needle) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Stands in for the forge's comment API: each post succeeds and its text is kept, so a test can
// count the acknowledgements that would have been made.
class CountingCommenter : public dispatcher::ForgejoCommenter {
 public:
  Status postComment(const std::string&, int64_t, const std::string& body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(body);
    return ok();
  }
  // Returns a copy made under the lock, so the caller can poll and walk through it while another
  // thread is still posting.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Grants every user write permission, so that a refused or missing wakeup in these tests is never
// due to the comment's author.
class Everyone : public dispatcher::PermissionChecker {
 public:
  Result<std::string> permission(const std::string&, const std::string&) override {
    return std::string("write");
  }
};

// `log` is kept as a bare pointer in the logger, so the Lines object must outlive the dispatcher.
// The tests declare it first, which destroys it last. The default commenter is created anew for
// each call, so dispatchers do not share one unless a test passes it in.
std::unique_ptr<dispatcher::Dispatcher> newDispatcher(
    std::vector<dispatcher::SlotConfig> slots, std::string secret, Lines* log,
    std::shared_ptr<dispatcher::ForgejoCommenter> commenter =
        std::make_shared<CountingCommenter>()) {
  dispatcher::Deps deps{.logger = log::Logger([log](std::string_view l) { log->add(l); }),
                        .permissions = std::make_shared<Everyone>(),
                        .deliverySecret = std::move(secret)};
  return dispatcher::newDispatcher("acme/widgets", "http://127.0.0.1:1", "http://127.0.0.1:1", "",
                                   slots, std::move(commenter), "", std::move(deps));
}

// A listener whose WAKEUP lines and diagnostics the test reads.
struct Listener {
  // Declared ahead of `listener` so that they are destroyed after it, since its callbacks write to
  // them through `this`. For the same reason the object must stay where it was built; its mutexes
  // already rule out copying and moving.
  Lines wakeups, diags;
  std::atomic<bool> diskFull{false};  // every WAKEUP line fails as on a full disk
  std::unique_ptr<agent::WakeupListener> listener;
  // With `idsFile`, the listener keeps the ids it acted on there (it is bound to port 0 on
  // 127.0.0.1, which loads them).
  explicit Listener(std::string secret, std::string idsFile = {}) {
    agent::WakeupListenerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.deliverySecret = std::move(secret);
    cfg.idsFile = std::move(idsFile);
    // The returned status decides the HTTP answer: a failure here makes handleWakeup answer 500. A
    // failed line is not recorded, so `wakeups` holds only lines that count as written.
    cfg.wakeupOut = [this](std::string_view l) -> Status {
      if (diskFull) return fail(errorf("write: no space left on device"));
      wakeups.add(l);
      return ok();
    };
    cfg.diagnostics = [this](std::string_view l) { diags.add(l); };
    listener = std::make_unique<agent::WakeupListener>(std::move(cfg));
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded and the test runs on.
    if (!listener->listen()) ADD_FAILURE() << "listen";
  }
  // Calls the handler directly instead of going through the socket, with a new response each time,
  // so nothing is left over from an earlier answer.
  net::ServerResponse send(const net::ServerRequest& req) {
    net::ServerResponse resp;
    listener->handleWakeup(req, resp);
    return resp;
  }
};

// Runs the whole table against a single dispatcher, so an id it has accepted stays known for the
// later cases. Both the status and the exact refusal text are checked, which tells a request
// refused for its age from one refused for its signature.
TEST(DispatcherWakeup, RefusesPostsNotSignedWithTheDeliverySecretOrStale) {
  Lines log;
  auto d = newDispatcher({{.name = "varno-slot-1", .url = "http://127.0.0.1:1"}},
                         std::string(kSecret), &log);
  for (const auto& c : signatureCases()) {
    net::ServerResponse resp;
    d->handleWakeup(c.req, resp);
    EXPECT_EQ(resp.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(resp.body, c.answer + "\n") << c.name;
    }
  }
  EXPECT_GT(log.count("refused /wakeup from 127.0.0.1: webhook-timestamp too old"), 0u);
}

TEST(ListenerWakeup, RefusesPostsNotSignedWithTheDeliverySecretOrStale) {
  Listener l{std::string(kSecret)};
  // Counted from the table and not written as a constant, so new cases need no change here. With
  // the present table it ends at 4: signed now, two signatures, 4 minutes old and 4 minutes ahead.
  size_t accepted = 0;
  for (const auto& c : signatureCases()) {
    auto resp = l.send(c.req);
    EXPECT_EQ(resp.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(resp.body, c.answer + "\n") << c.name;
    }
    accepted += c.want == 200;
  }
  // Only the accepted posts reached the session and its pending queue.
  EXPECT_EQ(l.wakeups.count("WAKEUP "), accepted);
  // drain() empties the queue as it returns the events, so it can be checked only once per
  // listener.
  EXPECT_EQ(l.listener->queue().drain().size(), accepted);
  EXPECT_GT(l.diags.count("refused /wakeup from 127.0.0.1: invalid signature"), 0u);
}

TEST(ListenerWakeup, AReplayedDeliveryActsOnce) {
  // Runs with and without a secret, because repeats are recognised by the delivery id and not by
  // the signature.
  for (std::string secret : {std::string(kSecret), std::string()}) {
    Listener l{secret};
    const auto req = signedPost("msg_once", now(), secret);
    // The very same request goes out three times. Repeats also get 200, so the status cannot tell
    // them apart; the counts below do: 1 line, 1 queued event and 2 notes about a repeat.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.send(req).status, 200) << i;
    EXPECT_EQ(l.wakeups.count("WAKEUP "), 1u) << "secret " << secret;
    EXPECT_EQ(l.listener->queue().drain().size(), 1u);
    EXPECT_EQ(l.diags.count("delivery msg_once already received"), 2u);
  }
}

// The id memory outlives the process: a copy of a delivery sent to the next lifetime of the
// listener writes no line, and a delivery whose line failed is taken by the next lifetime.
TEST(ListenerWakeup, ARestartedListenerActsOnADeliveryOnce) {
  // Declared before both listeners so that the directory with the id file is still there while
  // either of them uses it.
  testing::TempDir dir;
  const std::string ids = dir.str() + "/wakeup-varno-slot-1.log.ids";
  // Both requests are built once and sent to both listeners, so the second one sees exactly the
  // ids the first one handled.
  const auto acted = signedPost("msg_acted");
  const auto failed = signedPost("msg_failed");
  {
    // The inner block destroys the first listener before the second opens the same file. What the
    // second knows can then come only from that file.
    Listener first{std::string(kSecret), ids};
    EXPECT_EQ(first.send(acted).status, 200);
    // Set after the first delivery succeeded, so only the second one meets the write error.
    first.diskFull = true;
    EXPECT_EQ(first.send(failed).status, 500);
    // Written before it is kept: the failed event is not in /pending either.
    EXPECT_EQ(first.listener->queue().drain().size(), 1u);
  }
  Listener second{std::string(kSecret), ids};
  EXPECT_EQ(second.send(acted).status, 200);
  // The second listener has line records of its own, starting empty, so 0 means that it wrote
  // nothing for the delivery its predecessor had acted on.
  EXPECT_EQ(second.wakeups.count("WAKEUP "), 0u);
  EXPECT_EQ(second.diags.count("delivery msg_acted already received"), 1u);
  // The 500 earlier must not have left this id in the file. Had it been stored, the sender's retry
  // would be taken for a repeat and the event lost.
  EXPECT_EQ(second.send(failed).status, 200);
  EXPECT_EQ(second.wakeups.count("WAKEUP "), 1u);
}

// The dispatcher's inline look at a /wakeup (an ordinary comment is answered there) refuses a
// control request's id too, as the handler does.
TEST(DispatcherWakeup, AnOrdinaryCommentUnderAControlIdIsRefused) {
  Lines log;
  auto d = newDispatcher({{.name = "varno-slot-1", .url = "http://127.0.0.1:1"}},
                         std::string(kSecret), &log);
  const std::string comment =
      R"({"event":"issue_comment","repo":"acme/widgets","issue":7,"comment":"thanks"})";
  // Both ids have to be std::string, since a braced list in a range-for needs elements of one
  // type.
  for (const auto& [id, want] : {std::pair{webhooks::newControlId("/slot/free"), 401},
                                 std::pair{std::string("msg_plain"), 200}}) {
    auto req = signedPost(id, now(), kSecret, comment);
    net::ServerResponse resp;
    // answerWakeupInline returns false when it leaves the request to the full handler. Trying them
    // in this order gives an answer whichever of the two settles it.
    if (!d->answerWakeupInline(req, resp)) d->handleWakeup(req, resp);
    EXPECT_EQ(resp.status, want) << id;
  }
  // Exactly one line: the refusal is logged once, not by both the inline look and the handler, and
  // the plain id causes none.
  EXPECT_EQ(log.count("webhook-id made for a control endpoint"), 1u);
}

// Which ids are a control request's: the form newControlId makes, for any endpoint.
TEST(ControlIds, AreTheFormNewControlIdMakes) {
  for (const char* path : {"/slot/free", "/slot/opened-pr", "/broadcast", "/slots", "/pending"}) {
    EXPECT_TRUE(webhooks::madeForControl(webhooks::newControlId(path))) << path;
  }
  // Near misses of the form: a delivery id, a UUID, a short message id, 32 hex digits with no name
  // before the underscore, upper-case digits, and 31 digits instead of 32.
  for (const std::string& id :
       {webhooks::newDeliveryId(), std::string("7f3c1a52-0d4e-4b7a-9c1e-2b8f5a6d9e01"),
        std::string("msg_once"), std::string("_0123456789abcdef0123456789abcdef"),
        std::string("slot-free_0123456789ABCDEF0123456789ABCDEF"),
        std::string("slot-free_0123456789abcdef0123456789abcde")}) {
    EXPECT_FALSE(webhooks::madeForControl(id)) << id;
  }
}

// A delivery id is remembered for an hour: a retry under the same id with a fresh timestamp and
// signature (as the relay sends it) acts once within the hour, and is new again after it.
TEST(DeliveryGate, RemembersAnIdForAnHour) {
  // A clock the test moves by hand. The gate and the signatures both read it, so each request is
  // fresh at the moment it is admitted and only the memory of ids can change the verdict.
  auto at = std::chrono::system_clock::now();
  webhooks::DeliveryGate gate(std::string(kSecret), [&] { return at; });
  auto admit = [&] {
    return gate.admit(signedPost("msg_retried", webhooks::unixSeconds(at))).verdict;
  };
  using Verdict = webhooks::DeliveryGate::Verdict;
  const auto first = at;
  EXPECT_EQ(admit(), Verdict::kAct);
  for (auto later : {std::chrono::minutes(2), std::chrono::minutes(30), std::chrono::minutes(59)}) {
    // Counted from the first delivery, not from the previous step, so the repeats come at 2, 30
    // and 59 minutes.
    at = first + later;
    EXPECT_EQ(admit(), Verdict::kRepeat) << later.count() << " minutes later";
  }
  // The last repeat was only 2 minutes ago, yet the id is new again: the hour runs from the
  // delivery that was acted on, and repeats do not extend it.
  at = first + std::chrono::minutes(61);
  EXPECT_EQ(admit(), Verdict::kAct);
}

// Without an id there is nothing to recognise a repeat by, so two identical posts both act.
TEST(ListenerWakeup, PostsWithoutAnIdAreTakenWhenThereIsNoSecret) {
  Listener l{""};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(l.send(post({}, std::string(kBody))).status, 200);
  EXPECT_EQ(l.wakeups.count("WAKEUP "), 2u);
}

TEST(ListenerWakeup, ADeliveryRefusedForWantOfRoomIsTakenWhenSentAgain) {
  agent::WakeupListenerConfig cfg;
  cfg.host = "127.0.0.1";
  // Room for exactly one body: the first delivery fills the queue and the second finds no space
  // until it is drained.
  cfg.pendingMaxBytes = kBody.size();
  Lines wakeups;
  cfg.wakeupOut = [&](std::string_view l) -> Status {
    wakeups.add(l);
    return ok();
  };
  cfg.diagnostics = [](std::string_view) {};
  agent::WakeupListener listener(std::move(cfg));
  net::ServerResponse first, refused, retried;
  listener.handleWakeup(signedPost("msg_a", now(), ""), first);
  // Answered 503, and the id must be forgotten again. If it stayed known, the retry below would
  // get 200 as a repeat without its event ever being kept.
  listener.handleWakeup(signedPost("msg_b", now(), ""), refused);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(refused.status, 503);
  // Frees the bytes held by the first event, so that the retry fits.
  listener.queue().drain();
  listener.handleWakeup(signedPost("msg_b", now(), ""), retried);
  EXPECT_EQ(retried.status, 200);
  // One line for the first delivery and one for the retry; the refused attempt wrote none.
  EXPECT_EQ(wakeups.count("WAKEUP "), 2u);
}

TEST(DispatcherWakeup, SignsAndNamesWhatItSendsToSlots) {
  for (std::string secret : {std::string(kSecret), std::string()}) {
    FakeServer slot;
    slot.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
    Lines log;
    auto d = newDispatcher({{.name = "varno-slot-1", .url = slot.url()}}, secret, &log);
    // Two broadcasts with the same body, so any difference between the two posts that reach the
    // slot comes from the dispatcher. Each needs a new control id, since with a secret a repeated
    // control request is refused.
    for (int i = 0; i < 2; ++i) {
      net::ServerResponse resp;
      const std::string body = R"({"message":"hello"})";
      d->handleBroadcast(
          net::ServerRequest{.method = "POST",
                             .path = "/broadcast",
                             .headers = webhooks::signRequest(
                                 secret, webhooks::newControlId("/broadcast"), now(), body),
                             .body = body,
                             .remoteAddr = "127.0.0.1"},
          resp);
      ASSERT_EQ(resp.status, 200) << resp.body;
    }
    auto reqs = slot.requests("POST", "/wakeup");
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::string> ids;
    for (const auto& r : reqs) {
      // Rebuilds the request as the slot received it and passes it through verifyRequest, so what
      // the dispatcher sends is judged by the receivers' own rules.
      net::ServerRequest got{.method = "POST", .body = r.body};
      for (const auto& [k, v] : r.headers) got.headers.emplace_back(k, v);
      auto v = webhooks::verifyRequest(secret, got, std::chrono::system_clock::now());
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_FALSE(v->id.empty());
      EXPECT_NE(r.header("webhook-timestamp"), "");
      // The signature header depends on the secret, but the id and timestamp are sent in either
      // case, so a slot without a secret can still recognise repeats.
      EXPECT_EQ(r.header("webhook-signature").empty(), secret.empty());
      ids.push_back(v->id);
    }
    EXPECT_NE(ids[0], ids[1]) << "each post is a delivery of its own";
  }
}

// The road forge -> relay -> dispatcher -> slot when the slot answers later than the relay
// waits: the relay sends the delivery again while the dispatcher is still dispatching the first
// copy, and the dispatcher answers the repeat without acting on it.
TEST(DeliveryRoad, ASlowSlotGetsTheRequestOnceAndOneAcknowledgement) {
  FakeServer slot;
  // Atomic because the slot's handler runs on a server thread while the test thread reads the
  // count.
  std::atomic<int> posts{0};
  slot.on("GET", "/healthz", [](const httplib::Request& req, httplib::Response& res) {
    std::string proof =
        webhooks::proofFor(kSecret, req.get_header_value("varno-challenge"), "varno-slot-1");
    res.set_content(R"({"slot":"varno-slot-1","status":"ok","proof":")" + proof + R"("})",
                    "application/json");
  });
  slot.on("POST", "/wakeup", [&](const httplib::Request&, httplib::Response&) {
    // Counted before the wait, so a second post would show even while the first is still being
    // held.
    ++posts;
    // Longer than the relay's time-out below, shorter than the dispatcher's for slots.
    slot.waitOrStopped(std::chrono::milliseconds(1500));
  });
  Lines log;
  auto commenter = std::make_shared<CountingCommenter>();
  auto d = newDispatcher({{.name = "varno-slot-1", .url = slot.url()}}, std::string(kSecret), &log,
                         commenter);
  auto dport = d->start("127.0.0.1", 0);
  ASSERT_TRUE(dport) << dport.error().message();

  // The first attempt times out after 300 ms and the next follows about 100 ms later, so the copy
  // arrives roughly 400 ms in, while the slot holds the first for 1500 ms. Keep the slot's wait
  // well above that sum, or the repeat comes after the dispatch has ended.
  relay::Server relay({.registerFrom = {*relay::parseNetwork("127.0.0.0/8")},
                       .delivery = {.timeout = std::chrono::milliseconds(300),
                                    .firstBackoff = std::chrono::milliseconds(100),
                                    .secret = std::string(kSecret)}});
  auto rport = relay.start("127.0.0.1", 0);
  ASSERT_TRUE(rport);
  const std::string relayURL = "http://127.0.0.1:" + std::to_string(*rport);
  // The transport signs each request with the delivery secret, the registration included.
  net::HttpClient client(seconds(10), webhooks::signingTransport(nullptr, std::string(kSecret)));
  auto reg = client.request(
      "POST", relayURL + "/register", {},
      events::AgentRegistration{.repo = "acme/widgets",
                                .url = "http://127.0.0.1:" + std::to_string(*dport) + "/wakeup"}
          .encode());
  ASSERT_TRUE(reg && reg->status == 200);

  const std::string webhook =
      R"({"action":"created","issue":{"number":7,"title":"T"},"comment":{"body":"/claude fix it",)"
      R"("user":{"login":"alice"}},"repository":{"full_name":"acme/widgets"}})";
  auto resp = client.request("POST", relayURL + "/forgejo", {{"X-Forgejo-Event", "issue_comment"}},
                             webhook);
  ASSERT_TRUE(resp && resp->status == 200);
  // Waits until the relay has nothing left to deliver, so its retries are over before anything is
  // counted. Checking earlier could pass merely because the second copy had not been sent yet.
  ASSERT_TRUE(testing::waitFor([&] { return relay.deliverer().pending() == 0; }, seconds(10)));
  // The acknowledgement is awaited separately: the relay can be done as soon as a repeat is
  // answered, while the dispatch of the first copy is still running.
  ASSERT_TRUE(testing::waitFor([&] { return !commenter->bodies().empty(); }, seconds(10)));
  EXPECT_EQ(posts.load(), 1);
  EXPECT_GT(log.count("already received: not acted on again"), 0u);
  auto acks = commenter->bodies();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_NE(acks[0].find("Picked up by"), std::string::npos) << acks[0];
  d->stop();
  relay.stop();
}

// The control endpoints of both roles, with a secret: a request must be signed, fresh, made for
// the endpoint it reaches and new; whatever is refused changes nothing.
TEST(ControlRequests, OnlySignedFreshRequestsMadeForTheEndpointAct) {
  FakeServer slot;
  slot.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  Lines log;
  auto d = newDispatcher({{.name = "varno-slot-1", .url = slot.url()}}, std::string(kSecret), &log);
  const std::string body = R"({"slot":"varno-slot-1","pr":5})";
  auto request = [&](net::Headers h) {
    return net::ServerRequest{.method = "POST",
                              .path = "/slot/opened-pr",
                              .headers = std::move(h),
                              .body = body,
                              .remoteAddr = "127.0.0.1"};
  };
  // Built once and used by the last two cases, so the second use has the same id, timestamp and
  // signature and can be refused only as a repeat.
  const auto replayed = request(
      webhooks::signRequest(kSecret, webhooks::newControlId("/slot/opened-pr"), now(), body));
  struct Case {
    std::string name;
    net::ServerRequest req;
    int want;
    std::string answer;
  };
  // The order matters: the refused requests come first and must leave the slot's PR at 0, then the
  // signed one sets it to 5, then its repeat is refused.
  const std::vector<Case> cases = {
      {"unsigned", request({}), 401, "missing webhook-id header"},
      {"wrong secret",
       request(
           webhooks::signRequest("guess", webhooks::newControlId("/slot/opened-pr"), now(), body)),
       401, "invalid signature"},
      {"stale",
       request(webhooks::signRequest(kSecret, webhooks::newControlId("/slot/opened-pr"),
                                     now() - 600, body)),
       401, "webhook-timestamp too old"},
      {"made for another endpoint",
       request(webhooks::signRequest(kSecret, webhooks::newControlId("/slot/free"), now(), body)),
       401, "webhook-id not made for /slot/opened-pr"},
      {"a delivery id", request(webhooks::signRequest(kSecret, "msg_abc", now(), body)), 401,
       "webhook-id not made for /slot/opened-pr"},
      {"signed", replayed, 200, ""},
      {"the same again", replayed, 401, "request already received"},
  };
  for (const auto& c : cases) {
    net::ServerResponse resp;
    d->handleSlotOpenedPR(c.req, resp);
    EXPECT_EQ(resp.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(resp.body, c.answer + "\n") << c.name;
      // Checked after each refusal: 0 before the valid request has run, and 5 for the repeat,
      // which must leave the earlier result in place.
      EXPECT_EQ(d->slotsSnapshot().at("varno-slot-1").openedPR, c.name == "the same again" ? 5 : 0)
          << c.name;
    }
  }
  EXPECT_GT(log.count("refused /slot/opened-pr from 127.0.0.1: invalid signature"), 0u);

  // /slots and /queue: loopback callers read freely, others only signed.
  for (auto handler :
       {&dispatcher::Dispatcher::handleSlots, &dispatcher::Dispatcher::handleQueue}) {
    // The control id is made for a path, so the path has to match the handler under test or the
    // signed read would be refused.
    const std::string path = handler == &dispatcher::Dispatcher::handleSlots ? "/slots" : "/queue";
    auto get = [&](std::string addr, net::Headers h) {
      net::ServerResponse resp;
      ((*d).*handler)(net::ServerRequest{.method = "GET",
                                         .path = path,
                                         .headers = std::move(h),
                                         .remoteAddr = std::move(addr)},
                      resp);
      return resp.status;
    };
    EXPECT_EQ(get("127.0.0.1", {}), 200) << path;
    EXPECT_EQ(get("10.0.0.5", {}), 401) << path;
    EXPECT_EQ(
        get("10.0.0.5", webhooks::signRequest(kSecret, webhooks::newControlId(path), now(), "")),
        200)
        << path;
  }

  // The listener's /pending drains nothing for an unsigned reader.
  Listener l{std::string(kSecret)};
  // Puts one event in the queue, so that the reads below have something to drain.
  ASSERT_EQ(l.send(signedPost("msg_queued")).status, 200);
  net::ServerResponse resp;
  // Refused even from loopback, unlike /slots and /queue: reading /pending removes what it
  // returns.
  l.listener->handlePending(net::ServerRequest{.method = "GET", .remoteAddr = "127.0.0.1"}, resp);
  EXPECT_EQ(resp.status, 401);
  l.listener->handlePending(
      net::ServerRequest{
          .method = "GET",
          .headers = webhooks::signRequest(kSecret, webhooks::newControlId("/pending"), now(), ""),
          .remoteAddr = "127.0.0.1"},
      resp = {});
  EXPECT_EQ(resp.status, 200);
  // The event is still there for the signed reader, which shows that the refused read took nothing
  // from the queue.
  EXPECT_NE(resp.body.find("acme/widgets"), std::string::npos) << resp.body;
}

// The identity check with a secret: only an answer that proves the secret for this challenge
// and this slot passes.
TEST(SlotIdentity, WithASecretTheListenerMustProveIt) {
  struct Case {
    std::string name;
    // A function and not a fixed text, because a valid proof depends on the challenge, which is
    // known only when the request arrives.
    std::function<std::string(const std::string& challenge)> answer;
    std::string problem;  // empty: passes
  };
  auto doc = [](std::string slot, std::string proof) {
    nlohmann::json j{{"slot", slot}, {"status", "ok"}};
    // An empty proof leaves the field out, which is reported differently from a proof that is
    // present but wrong.
    if (!proof.empty()) j["proof"] = proof;
    return j.dump();
  };
  // Made before any check runs, so a proof over it is correctly computed but answers a challenge
  // that the check did not send.
  const std::string seen = webhooks::newChallenge();
  const std::vector<Case> cases = {
      {"proven",
       [&](const std::string& c) { return doc("s1", webhooks::proofFor(kSecret, c, "s1")); }, ""},
      {"no proof", [&](const std::string&) { return doc("s1", ""); },
       "no proof of the delivery secret in the answer"},
      {"no name", [&](const std::string&) { return std::string(); }, "no slot name in the answer"},
      {"an answer to an earlier challenge",
       [&](const std::string&) { return doc("s1", webhooks::proofFor(kSecret, seen, "s1")); },
       "wrong proof of the delivery secret"},
      {"proof of another slot",
       [&](const std::string& c) { return doc("s1", webhooks::proofFor(kSecret, c, "s2")); },
       "wrong proof of the delivery secret"},
      {"another secret",
       [&](const std::string& c) { return doc("s1", webhooks::proofFor("guess", c, "s1")); },
       "wrong proof of the delivery secret"},
      {"another slot, proven",
       [&](const std::string& c) { return doc("s2", webhooks::proofFor(kSecret, c, "s2")); },
       "identity mismatch: expected \"s1\", got \"s2\""},
  };
  for (const auto& c : cases) {
    FakeServer slot;
    slot.on("GET", "/healthz", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(c.answer(req.get_header_value("varno-challenge")), "application/json");
    });
    auto st = dispatcher::verifySlotIdentity(net::HttpClient(seconds(5)),
                                             {.name = "s1", .url = slot.url()}, kSecret);
    // Success is mapped to an empty string, so passing and failing cases are compared in the same
    // way.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.problem) << c.name;
    // Without a secret the old rules hold: only a different name fails.
    auto open = dispatcher::verifySlotIdentity(net::HttpClient(seconds(5)),
                                               {.name = "s1", .url = slot.url()});
    // Even the empty answer passes here: without a secret, a missing name or proof is no reason to
    // refuse.
    EXPECT_EQ(open.has_value(), c.name != "another slot, proven") << c.name;
  }
}

// A busy slot's listener that goes away and whose port another process takes: with a secret the
// follow-up, which carries the slot's token, goes nowhere.
TEST(SlotIdentity, AFollowUpGoesOnlyToAListenerThatStillProvesItself) {
  // Switched by the test thread and read by the slot's server thread, hence atomic.
  std::atomic<bool> proven{true};
  FakeServer slot;
  slot.on("GET", "/healthz", [&](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json j{{"slot", "varno-slot-1"}, {"status", "ok"}};
    if (proven) {
      j["proof"] =
          webhooks::proofFor(kSecret, req.get_header_value("varno-challenge"), "varno-slot-1");
    }
    res.set_content(j.dump(), "application/json");
  });
  slot.on("POST", "/wakeup", [](const httplib::Request&, httplib::Response&) {});
  Lines log;
  auto d = newDispatcher({{.name = "varno-slot-1", .url = slot.url(), .token = "slot-token"}},
                         std::string(kSecret), &log);
  // The issue is the same each time, so later comments are follow-ups for the slot that took the
  // first one.
  auto comment = [&](std::string text) {
    d->handleIssueComment({.event = "issue_comment",
                           .repo = "acme/widgets",
                           .issue = 7,
                           .user = "alice",
                           .comment = std::move(text)});
  };
  comment("/claude fix it");
  ASSERT_EQ(slot.requests("POST", "/wakeup").size(), 1u);
  comment("/claude and the docs");
  ASSERT_EQ(slot.requests("POST", "/wakeup").size(), 2u);
  proven = false;  // the squatter
  // The slot still gives the right name but no proof, so the count of posts must stay at 2 and the
  // log must say why.
  comment("/claude one more thing");
  EXPECT_EQ(slot.requests("POST", "/wakeup").size(), 2u);
  EXPECT_EQ(log.count("dispatcher: sticky slot varno-slot-1 identity check failed: no proof of the "
                      "delivery secret in the answer"),
            1u);
}

// Known answers, computed apart from this program: a swapped key and body, or a digest in the
// wrong encoding, would fail them.
TEST(DeliverySignature, KnownAnswers) {
  const std::string body = R"({"event":"dispatch","issue":7})";
  // The expected text is `v1,` followed by the base64 form of a 32-byte digest, which takes 44
  // characters including the padding.
  EXPECT_EQ(
      webhooks::signature("whsec-test-secret", "msg_1DDFDjBrOaajsy1AO73iKO31e0G", 1674087231, body),
      "v1,hMAJC/9RqY6BKrWZrfqLnH+KD1zSAiVcMbWhHbEt77Y=");
  // The same call with secret and body exchanged must give another value, so the order of these
  // two string arguments, which the compiler cannot check, is pinned down.
  EXPECT_NE(
      webhooks::signature(body, "msg_1DDFDjBrOaajsy1AO73iKO31e0G", 1674087231, "whsec-test-secret"),
      "v1,hMAJC/9RqY6BKrWZrfqLnH+KD1zSAiVcMbWhHbEt77Y=");
  // The forge's own signature of a webhook: hex HMAC-SHA256 of the body.
  EXPECT_EQ(webhooks::hmacHex("forge-secret", R"({"action":"created"})"),
            "1130d525391ed00444ccb2639d1655be9b2e372d1d329b5c6bf4e6f23dac5fbe");
}

}  // namespace
}  // namespace varno
