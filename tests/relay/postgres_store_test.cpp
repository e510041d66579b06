// What the PostgreSQL store adds to the contract every store keeps (store_test.cpp): several
// relays on one database, its schema's versions, and a database that goes away and comes back.
#include "relay/postgres_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/postgres_server.hpp"
#include "support/wait.hpp"

namespace varno::relay::postgres_tests {
namespace {

using std::chrono::seconds;
using testing::PostgresServer;

const TimePoint kT0 = TimePoint(seconds(1'800'000'000));
const std::string kTarget = "http://127.0.0.1:1/wakeup";

AcceptedWebhook webhook(uint64_t key, std::vector<std::string> targets = {kTarget}) {
  return AcceptedWebhook{.bodyKey = key,
                         .id = fmt::format("msg_{:032x}", key),
                         .event = "issue_comment",
                         .repo = "acme/widgets",
                         .issue = 1,
                         .body = fmt::format(R"({{"n":{}}})", key),
                         .targets = std::move(targets),
                         .at = kT0};
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = PostgresServer::shared();
    ASSERT_TRUE(server) << server.error().message();
    server_ = *server;
    auto db = server_->freshDatabase();
    ASSERT_TRUE(db) << db.error().message();
    conn_ = *db;
  }
  std::unique_ptr<PostgresStore> open() {
    auto s = PostgresStore::open({.connection = conn_});
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::string database() const {
    auto at = conn_.find("dbname=") + 7;
    return conn_.substr(at, conn_.find(' ', at) - at);
  }
  PostgresServer* server_ = nullptr;
  std::string conn_;
};

TEST_F(PostgresStoreTest, RelaysStartingTogetherMakeTheSchemaOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto s = PostgresStore::open({.connection = conn_});
      if (s) {
        ++opened;
      } else {
        errors[i] = s.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 4) << errors[0] << errors[1] << errors[2] << errors[3];
  auto version = server_->psql(database(), "SELECT version FROM varno_relay.schema_version");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, fmt::format("{}\n", PostgresStore::kSchemaVersion));
}

TEST_F(PostgresStoreTest, TheSameWebhookAtTwoRelaysIsQueuedOnce) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  // Both take the same 200 webhooks at the same moment, in opposite orders.
  std::vector<AcceptedWebhook> forward, backward;
  for (uint64_t k = 1; k <= 200; ++k) forward.push_back(webhook(k));
  backward.assign(forward.rbegin(), forward.rend());
  std::atomic<size_t> stored{0};
  auto take = [&](PostgresStore& s, const std::vector<AcceptedWebhook>& list) {
    for (const auto& w : list) {
      auto r = s.commit(Batch{.webhooks = {w}, .now = kT0});
      ASSERT_TRUE(r) << r.error().message();
      if (r->stored[0]) ++stored;
    }
  };
  std::thread ta([&] { take(*a, forward); });
  std::thread tb([&] { take(*b, backward); });
  ta.join();
  tb.join();
  EXPECT_EQ(stored.load(), 200u);
  auto waiting = a->waiting(kTarget, 0, 1000);
  ASSERT_TRUE(waiting);
  std::set<std::string> ids;
  for (const auto& d : *waiting) ids.insert(d.record.id);
  EXPECT_EQ(waiting->size(), 200u);
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(PostgresStoreTest, AReaderAfterItsCursorMissesNothingWhileTwoRelaysQueue) {
  // Deliveries for one target are numbered under its lock: a higher number never becomes
  // visible before a lower one, so a deliverer that reads on from the last number it took
  // sees every delivery once, however the two relays' commits interleave.
  auto a = open(), b = open(), reader = open();
  ASSERT_TRUE(a && b && reader);
  constexpr uint64_t kEach = 300;
  std::atomic<bool> done{false};
  auto queue = [&](PostgresStore& s, uint64_t first) {
    for (uint64_t k = first; k < first + kEach; k += 3) {
      auto r =
          s.commit(Batch{.webhooks = {webhook(k), webhook(k + 1), webhook(k + 2)}, .now = kT0});
      ASSERT_TRUE(r) << r.error().message();
    }
  };
  std::vector<int64_t> seen;
  std::thread reading([&] {
    int64_t cursor = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      bool last = done.load();
      auto got = reader->waiting(kTarget, cursor, 50);
      ASSERT_TRUE(got) << got.error().message();
      for (const auto& d : *got) {
        seen.push_back(d.record.seq);
        cursor = d.record.seq;
      }
      if (last && got->empty()) break;
    }
  });
  std::thread ta([&] { queue(*a, 1); });
  std::thread tb([&] { queue(*b, 100'000); });
  ta.join();
  tb.join();
  done = true;
  reading.join();
  EXPECT_EQ(seen.size(), 2 * kEach);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(PostgresStoreTest, ATargetHasOneLeaseHolderAcrossRelays) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a->lease(kTarget, "relay-a", kT0, kT0 + seconds(30)));
  EXPECT_FALSE(*b->lease(kTarget, "relay-b", kT0 + seconds(10), kT0 + seconds(40)));
  // A relay that died renews nothing: when its lease runs out another takes the target.
  EXPECT_TRUE(*b->lease(kTarget, "relay-b", kT0 + seconds(31), kT0 + seconds(61)));
  EXPECT_FALSE(*a->lease(kTarget, "relay-a", kT0 + seconds(32), kT0 + seconds(62)));
}

TEST_F(PostgresStoreTest, ASchemaOfThePreviousVersionIsUpgradedInPlace) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->commit(Batch{.webhooks = {webhook(1), webhook(2)}, .now = kT0}));
  }
  // The database as the first version left it: its index of every delivery by target and
  // status, its index of webhooks by id, no notes, no wakes, and its version number.
  ASSERT_TRUE(server_->psql(database(),
                            "SET search_path TO varno_relay; DROP INDEX deliveries_waiting; "
                            "DROP INDEX deliveries_target; DROP TABLE meta; DROP TABLE wakes; "
                            "DROP SEQUENCE wake_numbers; "
                            "CREATE INDEX deliveries_queue ON deliveries(target, status, seq); "
                            "CREATE INDEX webhooks_id ON webhooks(id); "
                            "UPDATE schema_version SET version = 1"));
  auto s = open();
  ASSERT_TRUE(s);
  auto version = server_->psql(database(), "SELECT version FROM varno_relay.schema_version");
  EXPECT_EQ(*version, fmt::format("{}\n", PostgresStore::kSchemaVersion));
  auto indexes = server_->psql(
      database(),
      "SELECT indexname FROM pg_indexes WHERE schemaname = 'varno_relay' AND tablename IN "
      "('deliveries', 'webhooks') ORDER BY 1");
  ASSERT_TRUE(indexes);
  EXPECT_NE(indexes->find("deliveries_waiting"), std::string::npos) << *indexes;
  EXPECT_EQ(indexes->find("deliveries_queue"), std::string::npos) << *indexes;
  EXPECT_EQ(indexes->find("webhooks_id"), std::string::npos) << *indexes;
  // A wake is heard by another relay, through what the upgrade made.
  auto other = open();
  ASSERT_TRUE(other);
  int64_t cursor = 0;
  ASSERT_TRUE(other->wokenAfter(cursor));
  ASSERT_TRUE(s->wake(kTarget, kT0));
  auto woken = other->wokenAfter(cursor);
  ASSERT_TRUE(woken) << woken.error().message();
  EXPECT_EQ(*woken, std::vector<std::string>{kTarget});
  woken = other->wokenAfter(cursor);
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->empty());
  // What was queued before is there, in order.
  auto waiting = s->waiting(kTarget, 0, 10);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0].record.id, webhook(1).id);
}

TEST_F(PostgresStoreTest, ANewerSchemaAndAPasswordOnTheCommandLineAreRefused) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(server_->psql(database(), "UPDATE varno_relay.schema_version SET version = 99"));
  auto newer = PostgresStore::open({.connection = conn_});
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("version 99, newer than this relay knows"),
            std::string::npos)
      << newer.error().message();

  for (std::string conn :
       {conn_ + " password=hunter2", std::string("postgresql://varno:hunter2@localhost/relay")}) {
    auto s = PostgresStore::open({.connection = conn});
    ASSERT_FALSE(s) << conn;
    EXPECT_NE(s.error().message().find("PGPASSWORD or with --store-password-file"),
              std::string::npos)
        << s.error().message();
    EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(PostgresStoreOutage, WhileTheDatabaseIsDownNothingCommitsAndItReconnectsByItself) {
  auto server = PostgresServer::launch();
  ASSERT_TRUE(server) << server.error().message();
  auto db = (*server)->freshDatabase();
  ASSERT_TRUE(db) << db.error().message();
  auto s = PostgresStore::open({.connection = *db, .poolSize = 2});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->commit(Batch{.webhooks = {webhook(1)}, .now = kT0}));

  ASSERT_TRUE((*server)->crash());
  auto down = (*s)->commit(Batch{.webhooks = {webhook(2)}, .now = kT0});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(kErrStoreUnavailable)) << down.error().message();
  // Failing fast: the pool waits out its back-off instead of a connect time-out per call.
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE((*s)->commit(Batch{.webhooks = {webhook(2)}, .now = kT0}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));

  ASSERT_TRUE((*server)->start());
  bool back = testing::waitFor(
      [&] { return (*s)->commit(Batch{.webhooks = {webhook(2)}, .now = kT0}).has_value(); },
      std::chrono::seconds(20));
  ASSERT_TRUE(back);
  // What was committed before the crash is there; what failed during it was never half-taken.
  auto waiting = (*s)->waiting(kTarget, 0, 10);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0].record.id, webhook(1).id);
  EXPECT_EQ((*waiting)[1].record.id, webhook(2).id);
}

}  // namespace
}  // namespace varno::relay::postgres_tests
