#pragma once
// The relay's store in one SQLite file beside its state: WAL, and every commit that acknowledges
// webhooks flushed to the disk before it returns (synchronous=FULL); the outcomes of deliveries
// alone are written without a flush of their own (the next full commit, or a checkpoint, takes
// them down with it). One connection, used under one lock: SQLite writes one transaction at a
// time anyway, and the relay gathers its writes into few of them.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "relay/store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varno::relay {

class SqliteStore final : public Store {
 public:
  // Opens the store at `path`, making it (mode 0600) when there is none. Refused: a link, a
  // file of another user, a FIFO or a folder at the path (or at its -wal and -shm companions),
  // and a file that is no SQLite database or fails its integrity check (never replaced). An
  // empty path: a store in memory, gone with the process.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, Limits limits = {});
  ~SqliteStore() override;

  Result<std::string> meta(const std::string& key) override;
  Status setMeta(const std::string& key, const std::string& value) override;

  Result<std::vector<StoredRegistration>> registrations() override;
  Status putRegistration(const StoredRegistration& r) override;
  Status removeRegistration(const events::AgentRegistration& reg,
                            std::optional<TimePoint> parkUntil) override;
  Result<std::vector<std::pair<uint64_t, TimePoint>>> acceptedSince(TimePoint since) override;
  Result<BatchResult> commit(const Batch& batch) override;
  // The write-ahead log's fdatasync, outside the store's lock: synchronous=NORMAL commits and a
  // flush of the log afterwards are as durable as synchronous=FULL, and commits go on meanwhile.
  bool deferredFlush() const override { return !path_.empty(); }
  Status flush() override;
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

 private:
  class Stmt;
  SqliteStore(std::string path, Limits limits);
  Status init();
  Status migrate();  // makes the schema, or brings an older one up to date
  Status exec(const char* sql);
  Result<sqlite3_stmt*> prepare(const char* sql);  // cached, reset
  Error error(std::string_view what) const;
  Status commitLocked(const Batch& batch, BatchResult& out,
                      std::map<std::string, int64_t>& waitingDelta);
  Status addDead(const std::string& target, int64_t n);

  std::string path_;
  Limits limits_;
  sqlite3* db_ = nullptr;
  std::mutex mu_;
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
  // Waiting deliveries per target, so that the bound is checked without counting rows.
  std::map<std::string, int64_t> waiting_;
  bool lazy_ = false;   // synchronous=NORMAL in force (FULL otherwise)
  std::mutex flushMu_;  // flushes take turns; never taken with mu_ held
  int walFd_ = -1;      // the write-ahead log, opened at the first flush
};

}  // namespace varno::relay
