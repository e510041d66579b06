// The contract every relay::Store keeps, run on each implementation (a server database joins the
// list of stores below), and the SQLite store's own rules for its file.
#include "relay/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "relay/postgres_store.hpp"
#include "relay/sqlite_store.hpp"
#include "support/postgres_server.hpp"
#include "support/temp_dir.hpp"

namespace varno::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::TempDir;

// A fixed instant in whole seconds. The tests move time by passing kT0 plus an offset to the
// store's calls, so none of them sleeps, and converting it to milliseconds for the old-schema test
// loses nothing.
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));
// The store tests never send to these addresses. They serve as queue names, and the two differ in
// the port alone, so a queue is told apart by its whole URL.
const std::string kA = "http://127.0.0.1:1/wakeup";
const std::string kB = "http://127.0.0.1:2/wakeup";

// Everything but targets and time follows from the key, so a test can rebuild what it expects:
// webhook(2, {}).id is the id of the webhook committed earlier with key 2. The id is the key in 32
// hex digits, so key 1 gives "msg_", 31 zeros and a 1.
AcceptedWebhook webhook(uint64_t key, std::vector<std::string> targets, TimePoint at = kT0) {
  return AcceptedWebhook{.bodyKey = key,
                         .id = fmt::format("msg_{:032x}", key),
                         .event = "issue_comment",
                         .repo = "acme/widgets",
                         .issue = static_cast<int64_t>(key),
                         .body = fmt::format(R"({{"event":"issue_comment","n":{}}})", key),
                         .targets = std::move(targets),
                         .at = at};
}

// A store of each kind, opened (again) on the same place.
struct Kind {
  // Becomes the last part of the test's name, so it may hold letters, digits and underscores only,
  // as gtest requires.
  std::string name;
  // Must reach the same data whenever it is given the same folder. On failure it records a test
  // failure and returns null, so each caller has to check the pointer before using it.
  std::function<std::unique_ptr<Store>(const TempDir&, Limits)> open;
  // A store that several relays share tells a body one of them took already; a relay's own
  // store leaves repeats to that relay's memory of accepted bodies.
  bool tellsRepeats = false;
};

// To put another store under the contract, add an entry here. Building the list just makes the
// lambdas; no file is opened and no server asked for until a test calls open.
std::vector<Kind> kinds() {
  return {{"sqlite",
           [](const TempDir& dir, Limits limits) -> std::unique_ptr<Store> {
             // EXPECT is used here and below because gtest's ASSERT macros return void, which a
             // lambda returning a pointer cannot do. The null result carries the failure on to the
             // caller.
             auto s = SqliteStore::open(dir.str() + "/relay.db", limits);
             EXPECT_TRUE(s) << (s ? "" : s.error().message());
             return s ? std::move(*s) : nullptr;
           }},
          // One database per test folder, so that opening again finds what was stored.
          {"postgres",
           [](const TempDir& dir, Limits limits) -> std::unique_ptr<Store> {
             // Static, so it outlives the store a test closes: the first open in a folder makes a
             // database and keeps its connection string, and the next open in that folder finds
             // it. After a failure the entry stays empty, so another open would try again.
             static std::map<std::string, std::string> databases;
             auto& conn = databases[dir.str()];
             if (conn.empty()) {
               auto server = testing::PostgresServer::shared();
               EXPECT_TRUE(server) << (server ? "" : server.error().message());
               if (!server) return nullptr;
               auto db = (*server)->freshDatabase();
               EXPECT_TRUE(db) << (db ? "" : db.error().message());
               if (!db) return nullptr;
               conn = *db;
             }
             auto s = PostgresStore::open({.connection = conn}, limits);
             EXPECT_TRUE(s) << (s ? "" : s.error().message());
             return s ? std::move(*s) : nullptr;
           },
           true}};
}

// gtest builds a new fixture for each test, so dir_ belongs to one test and every open() within
// that test reaches the same stored data. Each test runs once for every Kind.
class StoreContract : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Store> open(Limits limits = {}) { return GetParam().open(dir_, limits); }
  TempDir dir_;
};

// Reduces deliveries to their seqs so that one vector comparison checks count, order and identity
// together.
std::vector<int64_t> seqsOf(const std::vector<StoredDelivery>& ds) {
  std::vector<int64_t> out;
  for (const auto& d : ds) out.push_back(d.record.seq);
  return out;
}

// The inner block destroys the first store before the second opens, so everything checked
// afterwards was read back from storage and not from the first object's memory.
TEST_P(StoreContract, WebhooksQueueInOrderPerTargetAndRepeatsAreRefusedAcrossReopening) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    auto r = store->commit(Batch{.webhooks = {webhook(1, {kA, kB}), webhook(2, {kA})}, .now = kT0});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stored, (std::vector<bool>{true, true}));
    // seqs has an entry for each webhook, and within it one seq for each target: webhook 1 went to
    // two targets, so its entry has two.
    ASSERT_EQ(r->seqs.size(), 2u);
    ASSERT_EQ(r->seqs[0].size(), 2u);
  }
  auto store = open();
  ASSERT_TRUE(store);
  // Both branches must end in the same state, with webhooks 1, 2 and 3 accepted, because the
  // checks after them are shared. Only a store that tells repeats is given webhook 1 a second
  // time; had it queued that, kA would hold three deliveries and not two.
  if (GetParam().tellsRepeats) {
    // The same body again (the forge resending to another replica) queues nothing.
    auto again = store->commit(Batch{.webhooks = {webhook(1, {kA}), webhook(3, {kB})}, .now = kT0});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stored, (std::vector<bool>{false, true}));
    EXPECT_TRUE(again->seqs[0].empty());
  } else {
    auto again = store->commit(Batch{.webhooks = {webhook(3, {kB})}, .now = kT0});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stored, (std::vector<bool>{true}));
  }

  auto a = store->waiting(kA, 0, 10);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].record.id, webhook(1, {}).id);
  EXPECT_EQ((*a)[0].body, webhook(1, {}).body);
  EXPECT_EQ((*a)[1].record.id, webhook(2, {}).id);
  EXPECT_LT((*a)[0].record.seq, (*a)[1].record.seq);
  // After a seq only what follows it.
  auto rest = store->waiting(kA, (*a)[0].record.seq, 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(seqsOf(*rest), std::vector<int64_t>{(*a)[1].record.seq});

  // Accepted keys count bodies, not deliveries: three bodies were taken, though they made four
  // deliveries.
  auto keys = store->acceptedSince(kT0 - hours(1));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 3u);

  auto q = store->queues();
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 2u);
  // kA waits for webhooks 1 and 2, kB for 1 and 3.
  for (const auto& t : *q) EXPECT_EQ(t.waiting, 2u) << t.target;
}

TEST_P(StoreContract, OutcomesRedeliveriesAndTheOperatorsList) {
  auto store = open();
  ASSERT_TRUE(store);
  auto r = store->commit(
      Batch{.webhooks = {webhook(1, {kA}), webhook(2, {kA}), webhook(3, {kB})}, .now = kT0});
  ASSERT_TRUE(r);
  // The first index picks the webhook in the batch, the second its target. With one target each,
  // the second is 0.
  int64_t s1 = r->seqs[0][0], s2 = r->seqs[1][0], s3 = r->seqs[2][0];
  auto later = kT0 + seconds(5);
  // One batch takes each delivery to a different state: s1 delivered, s2 a dead letter, s3 still
  // waiting with a retry two seconds after the outcome.
  auto out = store->commit(Batch{.outcomes = {{.seq = s1,
                                               .status = DeliveryStatus::kDelivered,
                                               .attempts = 1,
                                               .lastStatus = 200,
                                               .at = later},
                                              {.seq = s2,
                                               .status = DeliveryStatus::kFailed,
                                               .attempts = 1,
                                               .lastStatus = 404,
                                               .lastError = "target returned HTTP 404",
                                               .at = later},
                                              {.seq = s3,
                                               .status = DeliveryStatus::kWaiting,
                                               .attempts = 2,
                                               .lastStatus = 503,
                                               .lastError = "busy",
                                               .nextAttemptAt = later + seconds(2),
                                               .at = later}},
                                 .now = later,
                                 .durable = false});
  ASSERT_TRUE(out) << out.error().message();

  auto failed = store->deliveries({.status = DeliveryStatus::kFailed});
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].id, webhook(2, {}).id);
  EXPECT_EQ((*failed)[0].lastStatus, 404);
  EXPECT_EQ((*failed)[0].lastError, "target returned HTTP 404");
  // A dead letter has no next attempt, unlike the waiting delivery checked below.
  EXPECT_FALSE((*failed)[0].nextAttemptAt);
  // A filter left unset does not narrow the list. Asking by target alone finds s3 because it is
  // the one delivery kB has.
  auto waiting = store->deliveries({.target = kB});
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].attempts, 2);
  EXPECT_EQ((*waiting)[0].nextAttemptAt, later + seconds(2));
  // The outcomes were written at kT0 + 5 s, so a filter on the time of the last change would match
  // all three. None matches, because since looks at the time they came in, which was kT0.
  EXPECT_EQ(store->deliveries({.since = kT0 + seconds(1)})->size(), 0u);
  EXPECT_EQ(store->deliveries({})->size(), 3u);
  auto dead = store->deadCounts();
  ASSERT_TRUE(dead);
  // A target without dead letters is left out of the counts rather than listed with zero, so kB
  // does not appear.
  EXPECT_EQ(*dead, (std::vector<std::pair<std::string, uint64_t>>{{kA, 1}}));

  // A dead letter and a delivered one go back to the end of the queue with their ids.
  auto re = store->commit(
      Batch{.redeliveries = {{.ids = {webhook(2, {}).id}}, {.target = kA, .since = kT0}},
            .now = later + seconds(1)});
  ASSERT_TRUE(re) << re.error().message();
  // 2 by id, then 1 by target (2 is waiting again by then).
  EXPECT_EQ(re->redelivered, (std::vector<size_t>{1, 1}));
  auto again = store->waiting(kA, 0, 10);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  // The order follows the redelivery requests, not the age of the webhooks: 2 was asked for first,
  // so it comes before 1.
  EXPECT_EQ((*again)[0].record.id, webhook(2, {}).id);
  EXPECT_EQ((*again)[1].record.id, webhook(1, {}).id);
  // Redelivery gives a fresh seq above every earlier one. A reader that has already passed s3 and
  // asks for what follows it still finds these deliveries.
  EXPECT_GT((*again)[0].record.seq, s3);
  // The attempts start again from zero and queuedAt takes the batch's time, while createdAt keeps
  // the moment the webhook first arrived.
  EXPECT_EQ((*again)[0].record.attempts, 0);
  EXPECT_EQ((*again)[0].record.createdAt, kT0);
  EXPECT_EQ((*again)[0].record.queuedAt, later + seconds(1));
}

// The bound applies to each target's queue by itself. kA gets 1 to 5 against a bound of 3, so 1
// and 2 give way; kB, with one delivery, loses nothing.
TEST_P(StoreContract, PastItsBoundATargetsOldestBecomeDeadLetters) {
  auto store = open(Limits{.maxWaiting = 3});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->commit(Batch{.webhooks = {webhook(1, {kA}), webhook(2, {kA, kB})}}));
  auto r = store->commit(Batch{.webhooks = {webhook(3, {kA}), webhook(4, {kA}), webhook(5, {kA})}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->overflowed.size(), 1u);
  EXPECT_EQ(r->overflowed[0], (std::pair<std::string, size_t>{kA, 2}));
  auto a = store->waiting(kA, 0, 10);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ((*a)[0].record.id, webhook(3, {}).id);
  EXPECT_EQ(store->waiting(kB, 0, 10)->size(), 1u);
  // Overflowed deliveries are kept as failed records, not erased. Webhook 2 failed for kA alone;
  // its delivery to kB still waits.
  EXPECT_EQ(store->deliveries({.status = DeliveryStatus::kFailed})->size(), 2u);
  // A queue at its bound passes it with the next delivery, as a store that remembers where its
  // queues began must see too.
  auto more = store->commit(Batch{.webhooks = {webhook(6, {kA})}});
  ASSERT_TRUE(more);
  ASSERT_EQ(more->overflowed.size(), 1u);
  // The queue held 3, 4 and 5. Adding 6 makes four, so 3 is dropped and 4, 5 and 6 remain.
  EXPECT_EQ(more->overflowed[0], (std::pair<std::string, size_t>{kA, 1}));
  EXPECT_EQ(store->waiting(kA, 0, 10)->size(), 3u);
}

TEST_P(StoreContract, RegistrationsParkAndTheirParkingEnds) {
  auto store = open();
  ASSERT_TRUE(store);
  events::AgentRegistration wild{.repo = "acme/widgets", .url = kA};
  events::AgentRegistration other{.repo = "acme/widgets", .url = kB};
  ASSERT_TRUE(store->putRegistration({.reg = wild, .renewedAt = kT0}));
  ASSERT_TRUE(store->putRegistration({.reg = other, .renewedAt = kT0}));
  // Removal with a time parks the registration instead of deleting it, so both are still listed
  // below and deliveries can go on queueing for them.
  ASSERT_TRUE(store->removeRegistration(wild, kT0 + minutes(15)));
  ASSERT_TRUE(store->removeRegistration(other, kT0 + minutes(15)));
  auto regs = store->registrations();
  ASSERT_TRUE(regs);
  ASSERT_EQ(regs->size(), 2u);
  // Both were parked until the same time, so this check does not depend on the order of the list.
  EXPECT_EQ((*regs)[0].parkedUntil, kT0 + minutes(15));
  ASSERT_TRUE(store->commit(Batch{.webhooks = {webhook(1, {kA, kB})}}));
  // kB registers again within its parking: kept, its delivery stays.
  ASSERT_TRUE(store->putRegistration({.reg = other, .renewedAt = kT0 + minutes(1)}));

  auto early = store->expire(kT0 + minutes(14));
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->parkingEnded.empty());
  // The end is inclusive: at 14 minutes nothing happens, at exactly 15 the parking is over.
  auto ended = store->expire(kT0 + minutes(15));
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ(ended->parkingEnded.size(), 1u);
  EXPECT_EQ(ended->parkingEnded[0].url, kA);
  // Each pair is a target and the number of its waiting deliveries taken out of the queue when its
  // parking ended. kA had the one from webhook 1.
  EXPECT_EQ(ended->unparked, (std::vector<std::pair<std::string, size_t>>{{kA, 1}}));
  EXPECT_EQ(store->waiting(kA, 0, 10)->size(), 0u);
  EXPECT_EQ(store->waiting(kB, 0, 10)->size(), 1u);
  ASSERT_EQ(store->registrations()->size(), 1u);
  // Registering again cleared the parking time, which is why kB's registration outlived the moment
  // its parking would have ended.
  EXPECT_FALSE((*store->registrations())[0].parkedUntil);

  // Without a parking time the registration is removed at once.
  ASSERT_TRUE(store->removeRegistration(other, std::nullopt));
  EXPECT_TRUE(store->registrations()->empty());
}

TEST_P(StoreContract, RegistrationsNotRenewedWithinTheirLifetimeAreRemoved) {
  auto store = open(Limits{.registrationsFor = hours(36)});
  ASSERT_TRUE(store);
  events::AgentRegistration old{.repo = "acme/widgets", .url = kA};
  events::AgentRegistration renewed{.repo = "acme/widgets", .url = kB};
  // Same repo and URL as renewed, but the issue makes it a registration of its own, so the two are
  // kept and expired separately.
  events::AgentRegistration parked{.repo = "acme/widgets", .issue = 7, .url = kB};
  ASSERT_TRUE(store->putRegistration({.reg = old, .renewedAt = kT0}));
  ASSERT_TRUE(store->putRegistration({.reg = renewed, .renewedAt = kT0}));
  // Putting the same registration again moves its renewal time and adds no second entry: the count
  // below is 3 after four puts.
  ASSERT_TRUE(store->putRegistration({.reg = renewed, .renewedAt = kT0 + hours(12)}));
  // A parked one ends by its parking, not by its age.
  ASSERT_TRUE(store->putRegistration({.reg = parked, .renewedAt = kT0}));
  ASSERT_TRUE(store->removeRegistration(parked, kT0 + hours(40)));
  ASSERT_TRUE(store->expire(kT0 + hours(36) - seconds(1)));
  EXPECT_EQ(store->registrations()->size(), 3u);
  // At 36 hours, old has reached its lifetime and goes. renewed is 24 hours old, and parked,
  // though also last renewed at kT0, is held until hour 40. Both that remain have kB's URL.
  ASSERT_TRUE(store->expire(kT0 + hours(36)));
  auto left = store->registrations();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  for (const auto& r : *left) EXPECT_EQ(r.reg.url, kB);
}

TEST_P(StoreContract, RecordsAndBodiesAreKeptForTheirTimeOnly) {
  // Two separate periods: finished delivery records are kept for an hour, the memory of accepted
  // bodies for a day.
  auto store = open(Limits{.keepFor = hours(1), .acceptedFor = hours(24)});
  ASSERT_TRUE(store);
  auto r = store->commit(Batch{.webhooks = {webhook(1, {kA}), webhook(2, {kA})}, .now = kT0});
  ASSERT_TRUE(r);
  ASSERT_TRUE(store->commit(Batch{.outcomes = {{.seq = r->seqs[0][0],
                                                .status = DeliveryStatus::kDelivered,
                                                .attempts = 1,
                                                .lastStatus = 200,
                                                .at = kT0}}}));
  // At two hours the delivered record is past its hour and is removed, while both bodies are well
  // within their day.
  auto x = store->expire(kT0 + hours(2));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->records, 1u);
  EXPECT_EQ(x->acceptedBodies, 0u);
  EXPECT_EQ(store->deliveries({})->size(), 1u);  // the waiting one stays, whatever its age
  auto y = store->expire(kT0 + hours(25));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->acceptedBodies, 2u);
  // Once forgotten, a body is taken as new.
  EXPECT_EQ(store->commit(Batch{.webhooks = {webhook(1, {kA})}})->stored, std::vector<bool>{true});
}

// lease takes the target, the owner, the present time and the end, and answers whether the owner
// now holds it.
TEST_P(StoreContract, ATargetsLeaseHasOneHolderUntilItEnds) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(*store->lease(kA, "relay-1", kT0, kT0 + seconds(30)));
  EXPECT_FALSE(*store->lease(kA, "relay-2", kT0 + seconds(1), kT0 + seconds(31)));
  EXPECT_TRUE(*store->lease(kB, "relay-2", kT0, kT0 + seconds(30)));
  // The holder may extend its own lease before it ends. This moves the end from 30 to 40 seconds,
  // so relay-2 has to wait until after 40; it succeeds at 41.
  EXPECT_TRUE(*store->lease(kA, "relay-1", kT0 + seconds(10), kT0 + seconds(40)));  // renewed
  EXPECT_TRUE(*store->lease(kA, "relay-2", kT0 + seconds(41), kT0 + seconds(70)));  // ended
  // relay-2's lease would have run to 70 seconds. Releasing it lets relay-1 in at 42.
  ASSERT_TRUE(store->releaseLease(kA, "relay-2"));
  EXPECT_TRUE(*store->lease(kA, "relay-1", kT0 + seconds(42), kT0 + seconds(72)));
}

TEST_P(StoreContract, WakeMakesATargetsWaitingDeliveriesDueNow) {
  auto store = open();
  ASSERT_TRUE(store);
  auto r = store->commit(Batch{.webhooks = {webhook(1, {kA})}, .now = kT0});
  ASSERT_TRUE(r);
  ASSERT_TRUE(store->commit(Batch{.outcomes = {{.seq = r->seqs[0][0],
                                                .status = DeliveryStatus::kWaiting,
                                                .attempts = 3,
                                                .nextAttemptAt = kT0 + minutes(5),
                                                .at = kT0}}}));
  // Brings the next attempt forward from five minutes to one second after kT0. The attempt count
  // stays at 3, so waking does not make the delivery look new.
  ASSERT_TRUE(store->wake(kA, kT0 + seconds(1)));
  auto q = store->queues();
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q)[0].nextAttemptAt, kT0 + seconds(1));
  EXPECT_EQ((*store->waiting(kA, 0, 1))[0].record.attempts, 3);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::ValuesIn(kinds()),
                         [](const auto& info) { return info.param.name; });

// ---- the SQLite store's file ----------------------------------------------------------------

TEST(SqliteStore, TheFileIsPrivateAndWhatIsNotOursIsRefused) {
  TempDir dir;
  std::string path = dir.str() + "/relay.db";
  // The store returned here is a temporary, destroyed at the end of the check, so the file is
  // closed before its mode is read.
  ASSERT_TRUE(SqliteStore::open(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves out the file type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A mode left wider is narrowed.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(SqliteStore::open(path));
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // make puts something unsuitable at the given path, and says is text the refusal must contain,
  // so each case has to fail for its own reason.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string says;
  };
  // The link points to the good store made above, so it can be refused only for being a link, not
  // for what it leads to.
  std::vector<Case> cases = {
      {"link", [&](const std::string& p) { ::symlink(path.c_str(), p.c_str()); }, "symbolic link"},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       "not a regular file"},
      {"garbage",
       [](const std::string& p) {
         // A regular file with the right mode, which leaves its content as the reason for refusal.
         // The temporary stream closes at the end of this statement.
         std::ofstream(p) << std::string(8192, 'x');
         ::chmod(p.c_str(), 0600);
       },
       "not a SQLite database"},
  };
  for (const auto& c : cases) {
    std::string p = dir.str() + "/" + c.name + ".db";
    c.make(p);
    auto s = SqliteStore::open(p);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message().find(c.says), std::string::npos)
        << c.name << ": " << s.error().message();
  }
  // A garbage file is left as it was, never replaced by an empty store.
  EXPECT_EQ(TempDir::readFile(dir.str() + "/garbage.db"), std::string(8192, 'x'));
  // A planted link where the write-ahead log goes is refused too.
  std::string q = dir.str() + "/q.db";
  ::symlink((dir.str() + "/elsewhere").c_str(), (q + "-wal").c_str());
  // There is no q.db yet; just the log's name is taken, by a link to a file that does not exist.
  EXPECT_FALSE(SqliteStore::open(q));
}

TEST(SqliteStore, ADamagedStoreIsRefusedAtStart) {
  TempDir dir;
  std::string path = dir.str() + "/relay.db";
  {
    // The block closes the store before the file is damaged. SQLite moves a write-ahead log into
    // the main file when the last connection closes, so the overwrite reaches the stored rows and
    // no good copy stays in the log.
    auto s = SqliteStore::open(path);
    ASSERT_TRUE(s);
    std::vector<AcceptedWebhook> many;
    // Enough rows to make the file much longer than the range overwritten below.
    for (uint64_t k = 1; k <= 400; ++k) many.push_back(webhook(k, {kA}));
    ASSERT_TRUE((*s)->commit(Batch{.webhooks = many}));
  }
  // Pages of the tables overwritten in the middle of the file (the header stays good).
  {
    // Opening for both reading and writing keeps the existing content; output alone would empty
    // the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Skips the first 12288 bytes and overwrites the next 16384. SQLite's header is in the first
    // 100 bytes, so the file still looks like a database and the damage has to be found further
    // in.
    f.seekp(4096 * 3);
    std::string junk(4096 * 4, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto s = SqliteStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("move it aside"), std::string::npos) << s.error().message();
}

// A store made by an earlier varno, whose memory of accepted bodies was keyed by the body and
// whose webhooks were indexed by id, keeps what it held when opened.
TEST(SqliteStore, AStoreOfTheFirstSchemaIsBroughtUpToDate) {
  TempDir dir;
  const std::string path = dir.str() + "/relay.db";
  // The time columns of this schema hold milliseconds since the epoch, so kT0 is written as
  // 1800000000000.
  const int64_t t0 =
      std::chrono::duration_cast<std::chrono::milliseconds>(kT0.time_since_epoch()).count();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // fmt fills {0} with the time and {1} with kA, and the doubled braces come out as the body {}.
    // The rows are one accepted key, one webhook and one waiting delivery; user_version, an
    // integer SQLite leaves to the application, marks the schema as 1.
    const std::string sql = fmt::format(R"(
      PRAGMA journal_mode=WAL;
      CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
      CREATE TABLE registrations(repo TEXT NOT NULL, issue INTEGER NOT NULL,
        branch TEXT NOT NULL, url TEXT NOT NULL, renewed_at INTEGER NOT NULL,
        parked_until INTEGER, PRIMARY KEY(repo, issue, branch, url)) WITHOUT ROWID;
      CREATE TABLE accepted(key INTEGER PRIMARY KEY, at INTEGER NOT NULL);
      CREATE INDEX accepted_at ON accepted(at);
      CREATE TABLE webhooks(wid INTEGER PRIMARY KEY, id TEXT NOT NULL, event TEXT NOT NULL,
        repo TEXT NOT NULL, issue INTEGER NOT NULL, body BLOB NOT NULL,
        created_at INTEGER NOT NULL);
      CREATE INDEX webhooks_id ON webhooks(id);
      CREATE TABLE deliveries(seq INTEGER PRIMARY KEY, wid INTEGER NOT NULL,
        target TEXT NOT NULL, status INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
        last_status INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',
        next_attempt_at INTEGER NOT NULL, created_at INTEGER NOT NULL,
        queued_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE INDEX deliveries_queue ON deliveries(target, status, seq);
      CREATE INDEX deliveries_webhook ON deliveries(wid);
      CREATE INDEX deliveries_done ON deliveries(status, updated_at);
      CREATE TABLE dead_counts(target TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
      CREATE TABLE leases(target TEXT PRIMARY KEY, owner TEXT NOT NULL,
        until INTEGER NOT NULL) WITHOUT ROWID;
      INSERT INTO accepted VALUES(7, {0});
      INSERT INTO webhooks VALUES(1, 'msg_7', 'issue_comment', 'acme/widgets', 7, '{{}}', {0});
      INSERT INTO deliveries(wid, target, status, next_attempt_at, created_at, queued_at,
        updated_at) VALUES(1, '{1}', 0, {0}, {0}, {0}, {0});
      PRAGMA user_version = 1;)",
                                        t0, kA);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_close(db);
  }
  auto s = SqliteStore::open(path);
  ASSERT_TRUE(s) << s.error().message();
  auto keys = (*s)->acceptedSince(kT0 - hours(1));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].first, 7u);
  auto waiting = (*s)->waiting(kA, 0, 10);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].record.id, "msg_7");
  // The new shape takes new webhooks, even one of a key it holds (the relay's memory tells
  // repeats), and the next start finds it current.
  auto more = (*s)->commit(Batch{.webhooks = {webhook(7, {kA})}, .now = kT0});
  ASSERT_TRUE(more) << more.error().message();
  // The arrow reaches the owning pointer inside the result, so this destroys the store and closes
  // the file before it is opened again.
  s->reset();
  auto again = SqliteStore::open(path);
  ASSERT_TRUE(again) << again.error().message();
  auto all = (*again)->acceptedSince(kT0 - hours(1));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST(SqliteStore, AStoreOfANewerVarnoIsRefused) {
  TempDir dir;
  const std::string path = dir.str() + "/relay.db";
  // The store makes the file itself, so the version number set below is the one thing that differs
  // from a file it would accept.
  ASSERT_TRUE(SqliteStore::open(path));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto s = SqliteStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("newer varno"), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace varno::relay
