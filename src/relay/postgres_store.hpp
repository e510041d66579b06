#pragma once
// The relay's store in a PostgreSQL database that several relays share: any of them takes any
// webhook and delivers any delivery. What makes that safe:
//   - a webhook's body key is unique in the database, so the same webhook sent to two relays is
//     queued once;
//   - a target is delivered to by the holder of its lease alone (Store::lease), so its order
//     holds across relays, and a relay that dies loses its leases when they run out;
//   - deliveries for one target are numbered under a lock on that target, so a higher number
//     is never visible before a lower one and a deliverer reading after its cursor misses none.
// The tables live in a schema of their own ("varno_relay"), made and upgraded by the first
// relay that starts, in one transaction under a lock that a second relay starting at the same
// moment waits for.
//
// libpq is opened at run time (the first store opened), so one-shot commands never load it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/store.hpp"

namespace varno::relay {

// Whether a --store value names a PostgreSQL database: a postgres:// or postgresql:// URI, or a
// libpq key=value connection string.
bool isPostgresConnection(std::string_view store);

class PostgresStore final : public Store {
 public:
  struct Options {
    std::string connection;  // a libpq connection string or URI, without a password
    std::string password;    // empty: libpq's own (PGPASSWORD, ~/.pgpass)
    size_t poolSize = 4;
  };

  // The schema version this build makes and upgrades to.
  static constexpr int kSchemaVersion = 5;

  // Connects, makes or upgrades the schema, and checks it is not newer than this relay knows.
  // Refused: a connection string that carries a password (it would show in the process list).
  static Result<std::unique_ptr<PostgresStore>> open(Options options, Limits limits = {});
  ~PostgresStore() override;

  Result<std::string> meta(const std::string& key) override;
  Status setMeta(const std::string& key, const std::string& value) override;
  Result<std::vector<StoredRegistration>> registrations() override;
  Status putRegistration(const StoredRegistration& r) override;
  Status removeRegistration(const events::AgentRegistration& reg,
                            std::optional<TimePoint> parkUntil) override;
  Result<std::vector<std::pair<uint64_t, TimePoint>>> acceptedSince(TimePoint since) override;
  Result<BatchResult> commit(const Batch& batch) override;
  Result<std::vector<TargetQueue>> queues() override;
  Result<std::vector<StoredDelivery>> waiting(const std::string& target, int64_t afterSeq,
                                              size_t limit) override;
  Result<bool> lease(const std::string& target, const std::string& owner, TimePoint now,
                     TimePoint until) override;
  Status releaseLease(const std::string& target, const std::string& owner) override;
  Status wake(const std::string& target, TimePoint now) override;
  Result<std::vector<DeliveryRecord>> deliveries(const DeliveryFilter& filter) override;
  Result<std::vector<std::pair<std::string, uint64_t>>> deadCounts() override;
  Result<Expired> expire(TimePoint now) override;
  bool shared() const override { return true; }
  Result<std::vector<std::string>> wokenAfter(int64_t& cursor) override;

  class Session;  // one pooled connection in use (postgres_store.cpp)
  struct Connection;

 private:
  PostgresStore(Options options, Limits limits);
  Status migrate();
  // A connection from the pool: a broken one is made again, at most once per back-off step
  // (0.1 s doubling to 5 s), so that a database that is down costs each caller one quick
  // failure rather than a connect time-out.
  Result<std::unique_ptr<Connection>> acquire();
  void giveBack(std::unique_ptr<Connection> c);
  // Runs `body` in one transaction, again once after a deadlock or a serialisation failure.
  template <typename F>
  Status transaction(F&& body, bool durable = true);
  // Runs `body`, one statement, in the transaction the server makes for it alone: a read or a
  // single write waits for no BEGIN and COMMIT of its own. Again once, as transaction().
  template <typename F>
  Status statement(F&& body);

  Options options_;
  Limits limits_;
  // Per target, a number no higher than its first waiting delivery's, as last seen: a commit
  // whose queues cannot be past their bound does not ask the database.
  std::mutex oldestMu_;
  std::map<std::string, int64_t> oldestWaiting_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // connections made and not closed (idle or in use)
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace varno::relay
