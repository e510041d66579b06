/*
 * Covers the Matrix client at three levels: single requests and the parsing of their answers, the
 * filters for senders and rooms, and the sync loop running against a fake homeserver. The loop
 * tests share a fixture that runs a syncer on its own thread and gathers delivered messages, log
 * lines and the final result behind one mutex. Such a test first sets up the server's answers,
 * calls start and waits for the loop to be entered. It then pushes batches and sends a marker
 * message; once the marker has come through, the earlier batches are done with and the assertions
 * cannot race the loop.
 */
#include "matrix/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "matrix/fake_homeserver.hpp"
#include "support/wait.hpp"

namespace varno::matrix {
namespace {

using ::testing::ElementsAre;
using testing::FakeHomeserver;
using ::testing::HasSubstr;
using testing::waitFor;
using json = nlohmann::json;

// The 30 s limit has to stay above the 8000 ms long poll that sync asks the server for. With a
// shorter limit an idle poll would end as a time-out error instead of an empty answer.
SyncClient clientFor(const FakeHomeserver& hs, std::string token = "tok-123") {
  return SyncClient{hs.url(), std::move(token), net::HttpClient(std::chrono::seconds(30))};
}

// ---------------------------------------------------------------------------------------------
// The client

TEST(MatrixSyncClient, RequestsCarryTokenQueryAndBodyType) {
  FakeHomeserver hs;
  auto c = clientFor(hs);

  ASSERT_TRUE(c.doRequest("GET", "/_matrix/client/v3/sync",
                          {{"since", "a b&c"}, {"filter", "x/y"}, {"timeout", "8000"}}));
  // The id holds both "!" and "/" so that the escaping shows in the path: they arrive as %21 and
  // %2F, while ":" stays as it is.
  ASSERT_TRUE(c.joinRoom("!room/odd:example.org"));

  auto reqs = hs.requests();
  // The count is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(reqs.size(), 2u);
  // Keys sorted, values form-escaped; no Content-Type without a body.
  EXPECT_EQ(reqs[0].target, "/_matrix/client/v3/sync?filter=x%2Fy&since=a+b%26c&timeout=8000");
  EXPECT_EQ(reqs[0].authorization, "Bearer tok-123");
  EXPECT_EQ(reqs[0].contentType, "");
  // The room is one path segment: its "/" cannot reach another endpoint.
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/_matrix/client/v3/join/%21room%2Fodd:example.org");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].contentType, "application/json");
  EXPECT_EQ(reqs[1].authorization, "Bearer tok-123");
}

TEST(MatrixSyncClient, SyncAsksForLongPollAndPassesSince) {
  FakeHomeserver hs;
  hs.setInitialSync(FakeHomeserver::joinRooms({{"!a:example.org", {}}}));
  auto c = clientFor(hs);

  // An empty token stands for the first sync. The request then leaves out the since parameter
  // altogether instead of sending it empty, which the first target at the end of this test
  // confirms.
  auto first = c.sync("");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->nextBatch, "s0");
  // A joined room without a single event still gets its entry. The syncer depends on that to learn
  // which rooms it is in.
  EXPECT_TRUE(first->joinedRooms.contains("!a:example.org"));
  // The returned token is what the next sync must report as its next_batch, so the test need not
  // know how the server numbers its batches.
  std::string token = hs.pushBatch(FakeHomeserver::joinRooms(
      {{"!a:example.org", {FakeHomeserver::message("@al:example.org", "hi")}}}));
  auto second = c.sync("s0");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->nextBatch, token);
  ASSERT_EQ(second->joinedRooms.at("!a:example.org").size(), 1u);
  EXPECT_EQ(second->joinedRooms.at("!a:example.org")[0].sender, "@al:example.org");

  auto syncs = hs.requestsTo("/_matrix/client/v3/sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].target, "/_matrix/client/v3/sync?timeout=8000");
  EXPECT_EQ(syncs[1].target, "/_matrix/client/v3/sync?since=s0&timeout=8000");
}

TEST(MatrixSyncClient, FailuresNameMethodPathStatusAndBody) {
  FakeHomeserver hs;
  // The blanks before the body and the newline after it are there to be trimmed: the expected
  // message holds the bare JSON.
  hs.setWhoami(401, "  {\"errcode\":\"M_UNKNOWN_TOKEN\"}\n");
  hs.rejectJoin("!no:example.org");
  // The status is 200 but next_batch is a number, so the request succeeds and the parser has to
  // refuse it. Such an error has a prefix of its own instead of method and path.
  hs.setInitialSyncRaw(200, "{\"next_batch\": 5}");
  auto c = clientFor(hs);

  auto who = c.whoami();
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().message(),
            "Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
            "{\"errcode\":\"M_UNKNOWN_TOKEN\"}");
  auto join = c.joinRoom("!no:example.org");
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(),
            "Matrix POST /_matrix/client/v3/join/%21no:example.org: HTTP 403: "
            "{\"errcode\":\"M_FORBIDDEN\"}");
  auto sync = c.sync("");
  ASSERT_FALSE(sync);
  EXPECT_THAT(sync.error().message(), ::testing::StartsWith("parsing sync response: "));
}

TEST(MatrixSyncClient, ParsesOnlyWhatTheLoopReads) {
  // Room "!b:x" has no timeline and must still parse, as a joined room with an empty event list.
  // The account data, state and leave sections are present only to show that they do no harm.
  auto resp = parseSyncResponse(R"({
    "next_batch": "n1", "account_data": {"events": []},
    "rooms": {
      "join": {"!a:x": {"timeline": {"events": [
                  {"type": "m.room.message", "sender": "@u:x", "content": {"body": "b"},
                   "origin_server_ts": 1}]}, "state": {}},
               "!b:x": {}},
      "invite": {"!i:x": {"invite_state": {"events": []}}},
      "leave": {"!l:x": {}}}})");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->nextBatch, "n1");
  ASSERT_EQ(resp->joinedRooms.size(), 2u);
  ASSERT_EQ(resp->joinedRooms.at("!a:x").size(), 1u);
  EXPECT_EQ(resp->joinedRooms.at("!a:x")[0].content["body"], "b");
  EXPECT_TRUE(resp->joinedRooms.at("!b:x").empty());
  EXPECT_THAT(resp->invitedRooms, ElementsAre("!i:x"));

  // In turn: no text at all, a top level that is not an object, rooms of the wrong type, a room
  // that is not an object, and a valid document with text after it. Each must come back as an
  // error value, not as an exception.
  for (const char* bad : {"", "[]", "{\"rooms\": []}", "{\"rooms\": {\"join\": {\"!a\": 1}}}",
                          "{\"next_batch\": \"n\"} trailing"}) {
    auto r = parseSyncResponse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("parsing sync response: ")) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Senders

TEST(MatrixSyncer, SenderAllowed) {
  struct Case {
    std::vector<std::string> allowed;
    std::string self;
    std::string sender;
    bool want;
  };
  // Two of the refused names resemble the own server: "notexample.org" ends with "example.org" and
  // "example.org.evil.org" begins with it, so neither a suffix nor a prefix comparison would do. A
  // port is part of the server name, hence "example.org" does not match "example.org:8448".
  const Case cases[] = {
      // An explicit list is the whole truth, whatever the homeserver.
      {{"@alice:example.org"}, "@bot:example.org", "@alice:example.org", true},
      {{"@alice:example.org"}, "@bot:example.org", "@carol:example.org", false},
      {{"@alice:other.net"}, "@bot:example.org", "@alice:other.net", true},
      // Without one: users of the own homeserver only.
      {{}, "@bot:example.org", "@carol:example.org", true},
      {{}, "@bot:example.org", "@eve:evil.org", false},
      {{}, "@bot:example.org", "@eve:notexample.org", false},
      {{}, "@bot:example.org", "@eve:example.org.evil.org", false},
      {{}, "@bot:example.org:8448", "@carol:example.org:8448", true},
      {{}, "@bot:example.org:8448", "@carol:example.org", false},
      // Own homeserver unknown: nobody.
      {{}, "", "@carol:example.org", false},
  };
  FakeHomeserver hs;
  for (const auto& c : cases) {
    // The message handler can be null here because run is not called; only the filter is asked.
    auto s = newMatrixSyncer(clientFor(hs), c.self, true, c.allowed, nullptr);
    EXPECT_EQ(s->senderAllowed(c.sender), c.want) << c.self << " / " << c.sender;
  }
}

TEST(MatrixSyncer, RoomsWatched) {
  FakeHomeserver hs;
  auto some = newMatrixSyncer(clientFor(hs), "@bot:x", false, {}, nullptr);
  EXPECT_FALSE(some->shouldProcess("!a:x"));
  some->addRoom("!a:x");
  // An empty id must not become a watched room, which the check of shouldProcess("") below
  // confirms.
  some->addRoom("");
  EXPECT_TRUE(some->shouldProcess("!a:x"));
  EXPECT_FALSE(some->shouldProcess(""));
  auto all = newMatrixSyncer(clientFor(hs), "@bot:x", true, {}, nullptr);
  EXPECT_TRUE(all->shouldProcess("!anything:x"));
}

// ---------------------------------------------------------------------------------------------
// The loop against the fake homeserver

struct Message {
  std::string room, sender, body;
  // ElementsAre compares whole messages through this operator.
  bool operator==(const Message&) const = default;
  // GoogleTest finds this operator by itself and prints a readable line, such as
  // "!room:example.org|@al:example.org|one", when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Message& m) {
    return os << m.room << "|" << m.sender << "|" << m.body;
  }
};

// Runs one syncer per test on a thread of its own and lets the test thread watch it. The order is:
// set up hs_ and retryDelay_, call start, wait with entered or finished, then push batches and
// assert. The accessors return copies taken under the lock, so a test can inspect them while the
// loop goes on.
class SyncLoop : public ::testing::Test {
 protected:
  static constexpr const char* kRoom = "!room:example.org";

  // Everything the loop's task touches; shared so that a loop that fails to stop can be left
  // running without touching freed memory.
  struct State {
    // Guards messages, logs and result. The syncer pointer is not covered: it is set before the
    // thread starts and not replaced afterwards.
    std::mutex mu;
    std::vector<Message> messages;
    std::vector<std::string> logs;
    // Empty as long as run has not returned, which is how finished tells a running loop from an
    // ended one.
    std::optional<Status> result;
    std::unique_ptr<Syncer> syncer;
  };

  // Runs even when a fatal assertion has left the test body early. Without it the destructor of
  // the thread would join with no time limit, and a loop that ignores its stop request would hang
  // the whole test program.
  void TearDown() override { stop(); }

  // With an empty mxid the syncer has to ask the server who it is. Since retryDelay_ is read here,
  // a change to it after this call has no effect.
  void start(bool watchAll = true, std::vector<std::string> allowed = {}, std::string mxid = "") {
    // The lambdas below capture this copy of the pointer and not the fixture itself, so nothing
    // they touch depends on the fixture's lifetime.
    auto st = state_;
    st->syncer = newMatrixSyncer(
        clientFor(hs_), std::move(mxid), watchAll, allowed,
        [st](const std::string& room, const std::string& sender, const std::string& body) {
          std::lock_guard lock(st->mu);
          st->messages.push_back({room, sender, body});
        },
        retryDelay_.value_or(std::chrono::seconds(5)));
    // Set before the thread exists, because the loop reads logf without any lock.
    st->syncer->logf = [st](std::string_view line) {
      std::lock_guard lock(st->mu);
      st->logs.emplace_back(line);
    };
    // std::jthread passes its own stop token as the first argument, so request_stop in stop()
    // reaches run through it.
    runner_ = std::jthread([st](std::stop_token stop) {
      // The lock is taken only after run has returned. The handler and logf lock the same mutex
      // while the loop works, so holding it across this call would block them for good.
      auto s = st->syncer->run(stop);
      std::lock_guard lock(st->mu);
      st->result = s;
    });
  }
  // Requests the stop and reports whether Run returned within the bound.
  bool stop() {
    // Covers both a test that never called start and one that already stopped the loop itself, as
    // TearDown calls this again.
    if (!runner_.joinable()) return true;
    runner_.request_stop();
    bool returned = finished();
    // Once the result is there the thread has only its last few steps left, so the join is short.
    // Without a result a join could wait forever.
    if (returned)
      runner_.join();
    else
      runner_.detach();  // the failure is reported; the test run goes on
    return returned;
  }
  // Also used without a stop request, by the tests in which run has to end of its own accord.
  bool finished() {
    return waitFor([this] {
      std::lock_guard lock(state_->mu);
      return state_->result.has_value();
    });
  }
  // Call this only after finished() or stop() has returned true: dereferencing an empty optional
  // is undefined behaviour.
  Status result() {
    std::lock_guard lock(state_->mu);
    return *state_->result;
  }
  Syncer& syncer() { return *state_->syncer; }
  std::vector<Message> messages() {
    std::lock_guard lock(state_->mu);
    return state_->messages;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(state_->mu);
    return state_->logs;
  }
  // Compares complete lines and polls, since the loop writes its log at its own pace.
  bool logged(const std::string& line) {
    return waitFor([&] {
      auto l = logs();
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }
  // Tests wait for this line before they push anything. The initial sync, whose messages are
  // skipped as history, then lies behind them.
  bool entered() { return logged("matrix sync: initial sync complete, entering loop"); }
  // Sends a message that must come through and waits for it: every batch pushed before it has
  // then been handled in full.
  bool barrier(const std::string& room = kRoom) {
    // The counter keeps the markers of one test apart: a second barrier waits for "marker-2" and
    // cannot be satisfied by the "marker-1" already delivered.
    std::string body = "marker-" + std::to_string(++markers_);
    // The marker passes through the same filters as other messages. Its room must be watched and
    // its sender allowed, or the barrier times out.
    hs_.pushBatch(FakeHomeserver::joinRooms(
        {{room, {FakeHomeserver::message("@marker:example.org", body)}}}));
    return waitFor([&] {
      for (auto& m : messages())
        if (m.body == body) return true;
      return false;
    });
  }
  std::vector<Message> messagesWithoutMarkers() {
    std::vector<Message> out;
    for (auto& m : messages())
      if (m.sender != "@marker:example.org") out.push_back(m);
    return out;
  }

  // Declared first and therefore destroyed last, after the thread handle below.
  FakeHomeserver hs_;
  // Left unset, the delay is the 5 s that start falls back to.
  std::optional<std::chrono::milliseconds> retryDelay_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::jthread runner_;
  int markers_ = 0;
};

TEST_F(SyncLoop, PassesOnlyTextFromOthersAndSkipsHistory) {
  // This message belongs to the initial sync, so it must not turn up among the delivered ones
  // below.
  hs_.setInitialSync(FakeHomeserver::joinRooms(
      {{kRoom, {FakeHomeserver::message("@al:example.org", "old news")}}}));
  start();
  ASSERT_TRUE(entered());
  EXPECT_EQ(logs()[0], "matrix sync: running as @bot:example.org");

  // Here content is a string where an object is expected, and further down body is a number.
  // Reading either without a type check would throw inside the loop.
  json content_not_object = FakeHomeserver::message("@al:example.org", "x");
  content_not_object["content"] = "just text";
  json member_event = {{"type", "m.room.member"},
                       {"sender", "@al:example.org"},
                       {"content", {{"membership", "join"}}}};
  json wrong_body_type = FakeHomeserver::message("@al:example.org", "x");
  wrong_body_type["content"]["body"] = 7;
  // The two events that must pass stand among the ones to be skipped, with "two" at the very end.
  // It arrives only if no odd event before it ends the handling of the batch.
  hs_.pushBatch(FakeHomeserver::joinRooms(
      {{kRoom,
        {
            FakeHomeserver::message("@bot:example.org", "mine"),
            FakeHomeserver::message("@al:example.org", "one"),
            FakeHomeserver::message("@al:example.org", "note", "m.notice"),
            FakeHomeserver::message("@al:example.org", ""),
            member_event,
            content_not_object,
            wrong_body_type,
            FakeHomeserver::message("@bo:example.org", "two"),
        }}}));
  ASSERT_TRUE(barrier());
  EXPECT_THAT(messagesWithoutMarkers(), ElementsAre(Message{kRoom, "@al:example.org", "one"},
                                                    Message{kRoom, "@bo:example.org", "two"}));
  // Skipped events leave no trace in the log.
  EXPECT_THAT(logs(), ElementsAre("matrix sync: running as @bot:example.org",
                                  "matrix sync: initial sync complete, entering loop"));
  // Each sync continues from the last next_batch.
  auto syncs = hs_.requestsTo("/_matrix/client/v3/sync");
  // The initial sync answers "s0", so the second request asks from "s0" and the third from "s1".
  // Another poll may be open by now, hence "at least".
  ASSERT_GE(syncs.size(), 3u);
  EXPECT_EQ(syncs[1].params["since"], "s0");
  EXPECT_EQ(syncs[2].params["since"], "s1");
}

TEST_F(SyncLoop, DropsSendersFromOtherServersByDefault) {
  start();
  ASSERT_TRUE(entered());
  // Both messages share one batch, so this also shows that a dropped sender does not take the next
  // event down with it.
  hs_.pushBatch(
      FakeHomeserver::joinRooms({{kRoom,
                                  {FakeHomeserver::message("@eve:evil.org", "!claude rm -rf"),
                                   FakeHomeserver::message("@carol:example.org", "hello")}}}));
  ASSERT_TRUE(barrier());
  EXPECT_THAT(messagesWithoutMarkers(), ElementsAre(Message{kRoom, "@carol:example.org", "hello"}));
  EXPECT_THAT(logs(), ::testing::Contains(
                          "matrix sync: dropping message from unlisted sender @eve:evil.org"));
}

TEST_F(SyncLoop, AllowedSenderListIsExclusive) {
  // The marker's sender has to be on the list as well, or the barrier message itself would be
  // dropped.
  start(true, {"@alice:example.org", "@marker:example.org"});
  ASSERT_TRUE(entered());
  // Bob is on the bot's own homeserver and would pass without a list. Here he is dropped, so the
  // list replaces that default and does not add to it.
  hs_.pushBatch(
      FakeHomeserver::joinRooms({{kRoom,
                                  {FakeHomeserver::message("@bob:example.org", "hi"),
                                   FakeHomeserver::message("@alice:example.org", "hello")}}}));
  ASSERT_TRUE(barrier());
  EXPECT_THAT(messagesWithoutMarkers(), ElementsAre(Message{kRoom, "@alice:example.org", "hello"}));
  EXPECT_THAT(logs(), ::testing::Contains(
                          "matrix sync: dropping message from unlisted sender @bob:example.org"));
}

TEST_F(SyncLoop, WithoutWatchAllOnlyJoinedAtStartAndAddedRooms) {
  const std::string other = "!other:example.org";
  // Being joined at the initial sync is what makes kRoom watched here. Without this line the
  // barrier's markers would be ignored too.
  hs_.setInitialSync(FakeHomeserver::joinRooms({{kRoom, {}}}));
  start(/*watchAll=*/false);
  ASSERT_TRUE(entered());

  hs_.pushBatch(FakeHomeserver::joinRooms(
      {{other, {FakeHomeserver::message("@al:example.org", "unwatched")}}}));
  ASSERT_TRUE(barrier());
  EXPECT_TRUE(messagesWithoutMarkers().empty());

  // Called from the test thread while the loop is running. It counts for later batches only:
  // "unwatched" is not delivered after the fact.
  syncer().addRoom(other);
  hs_.pushBatch(FakeHomeserver::joinRooms(
      {{other, {FakeHomeserver::message("@al:example.org", "watched")}}}));
  ASSERT_TRUE(barrier());
  EXPECT_THAT(messagesWithoutMarkers(), ElementsAre(Message{other, "@al:example.org", "watched"}));
}

TEST_F(SyncLoop, WatchAllTakesEveryJoinedRoom) {
  start(/*watchAll=*/true);
  ASSERT_TRUE(entered());
  // This room appears in no initial sync and is never added by hand; watchAll alone lets it
  // through.
  hs_.pushBatch(FakeHomeserver::joinRooms(
      {{"!new:example.org", {FakeHomeserver::message("@al:example.org", "hi")}}}));
  ASSERT_TRUE(barrier());
  EXPECT_THAT(messagesWithoutMarkers(),
              ElementsAre(Message{"!new:example.org", "@al:example.org", "hi"}));
}

TEST_F(SyncLoop, AcceptsInvitationsAndWatchesTheirRooms) {
  const std::string pending = "!pending:example.org";
  const std::string later = "!later:example.org";
  const std::string refused = "!refused:example.org";
  json initial = FakeHomeserver::joinRooms({{kRoom, {}}});
  // The invitations go beside the "join" key that joinRooms has filled in. The nested braces make
  // an object and not an array, because the inner pair starts with a string.
  initial["invite"] = {{pending, json::object()}};
  hs_.setInitialSync(initial);
  hs_.rejectJoin(refused);
  start(/*watchAll=*/false);
  ASSERT_TRUE(entered());
  // The exact list also fixes the order: pending invitations are accepted before the loop is
  // entered.
  EXPECT_THAT(logs(), ElementsAre("matrix sync: running as @bot:example.org",
                                  "matrix sync: accepting pending invite to " + pending,
                                  "matrix sync: initial sync complete, entering loop"));
  EXPECT_TRUE(hs_.joined(pending));

  // One join succeeds and the other gets a 403. The failure may cost a log line, but not the loop
  // or the other invitation.
  hs_.pushBatch(json{{"invite", {{later, json::object()}, {refused, json::object()}}}});
  ASSERT_TRUE(logged("matrix sync: accepting invite to " + later));
  ASSERT_TRUE(logged("matrix sync: join " + refused +
                     " failed: Matrix POST /_matrix/client/v3/join/%21refused:example.org: "
                     "HTTP 403: {\"errcode\":\"M_FORBIDDEN\"}"));

  // The server delivers a message for the refused room as well. It must be ignored, since a room
  // becomes watched only when its join succeeds.
  hs_.pushBatch(FakeHomeserver::joinRooms({
      {pending, {FakeHomeserver::message("@al:example.org", "p")}},
      {later, {FakeHomeserver::message("@al:example.org", "l")}},
      {refused, {FakeHomeserver::message("@al:example.org", "r")}},
  }));
  ASSERT_TRUE(barrier());
  auto got = messagesWithoutMarkers();
  // The order of rooms within a batch is not what is tested here, so the comparison ignores it.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(Message{pending, "@al:example.org", "p"},
                                                   Message{later, "@al:example.org", "l"}));
}

TEST_F(SyncLoop, RetriesFailedSyncsWithOneLinePerAttempt) {
  retryDelay_ = std::chrono::milliseconds(10);
  hs_.failSyncs(500, "boom\n");
  start();
  // The body "boom\n" shows up without its newline, and the path without its query, so each
  // attempt yields the same single line and can be counted.
  const std::string line =
      "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: boom — retrying in "
      "5s";
  ASSERT_TRUE(waitFor([&] {
    auto l = logs();
    return std::count(l.begin(), l.end(), line) >= 3;
  }));
  // Stopping first freezes the log and the request count, which the comparisons below need.
  ASSERT_TRUE(stop());
  ASSERT_TRUE(result()) << result().error().message();
  auto l = logs();
  size_t errors = std::count(l.begin(), l.end(), line);
  // The other two lines are "running as" and "entering loop": three errors, for example, make five
  // lines.
  EXPECT_EQ(errors + 2, l.size());  // nothing else was logged
  // A stop can land while the last request is in flight, which then goes unreported.
  EXPECT_LE(hs_.loopSyncs() - errors, 1u);
  // A failed sync is retried from the same point.
  for (auto& r : hs_.requestsTo("/_matrix/client/v3/sync")) {
    // The initial sync carries no since parameter and is passed over.
    if (r.params.contains("since")) {
      EXPECT_EQ(r.params["since"], "s0");
    }
  }
}

TEST_F(SyncLoop, StopCutsTheRetryWaitShort) {
  // With a delay of an hour, run can return in time only if the stop request wakes the waiting
  // loop.
  retryDelay_ = std::chrono::hours(1);
  hs_.failSyncs(500, "boom");
  start();
  // Three lines mean the two start-up lines and one sync error, so the failed request is over and
  // the retry wait is next.
  ASSERT_TRUE(waitFor([&] { return hs_.loopSyncs() == 1 && logs().size() == 3; }));
  ASSERT_TRUE(stop()) << "Run did not return while waiting to retry";
  EXPECT_TRUE(result());
  EXPECT_EQ(hs_.loopSyncs(), 1u);
}

TEST_F(SyncLoop, StopCutsALongPollShort) {
  hs_.hangSyncs();
  start();
  // Waiting for the request to arrive makes sure that the stop hits an open poll and not the
  // moment before it.
  ASSERT_TRUE(waitFor([&] { return hs_.loopSyncs() == 1; }));
  ASSERT_TRUE(stop()) << "Run did not return during a held sync";
  EXPECT_TRUE(result());
  // The aborted request is not reported as a sync error.
  EXPECT_EQ(logs().size(), 2u);
}

TEST_F(SyncLoop, KnownUserIdSkipsWhoami) {
  start(true, {}, "@listener:example.org");
  ASSERT_TRUE(entered());
  EXPECT_EQ(logs()[0], "matrix sync: running as @listener:example.org");
  // With the id given there is nothing to ask, so start-up needs one request less.
  EXPECT_TRUE(hs_.requestsTo("/_matrix/client/v3/account/whoami").empty());
  EXPECT_EQ(syncer().mxid(), "@listener:example.org");
}

TEST_F(SyncLoop, StartUpFailuresEndRun) {
  hs_.setWhoami(401, "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid token\"}\n");
  start();
  // No stop is requested here: run has to give up by itself.
  ASSERT_TRUE(finished());
  ASSERT_FALSE(result());
  EXPECT_EQ(result().error().message(),
            "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
            "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid token\"}");
  // The "running as" line needs the id, so a failed whoami leaves the log empty and no sync is
  // attempted.
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(hs_.requestsTo("/_matrix/client/v3/sync").empty());
}

TEST_F(SyncLoop, InitialSyncFailureEndsRun) {
  // The same kind of failure is retried once the loop is running. During the initial sync it ends
  // run instead, with "initial sync: " in front of the client's message.
  hs_.setInitialSyncRaw(502, "bad gateway");
  start();
  ASSERT_TRUE(finished());
  ASSERT_FALSE(result());
  EXPECT_EQ(result().error().message(),
            "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 502: bad gateway");
  EXPECT_THAT(logs(), ElementsAre("matrix sync: running as @bot:example.org"));
}

}  // namespace
}  // namespace varno::matrix
