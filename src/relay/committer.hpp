#pragma once
// Group commit: one task writes the store, taking everything that waits when it comes round —
// the webhooks that arrived meanwhile, the outcomes of deliveries, the operator's redeliveries —
// into one transaction. A webhook's answer waits for the commit of its group, so webhooks that
// arrive together share one flush to the disk, and a commit costs the intake nothing while the
// previous one is on its way. Outcomes alone are written lazily, in batches.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "relay/store.hpp"

namespace varno::relay {

class Committer {
 public:
  // Called on the committer's task after every successful commit, before its waiters return.
  using Committed = std::function<void(const Batch&, const BatchResult&)>;
  Committer(Store& store, log::Logger logger, std::function<TimePoint()> clock, Committed done);
  ~Committer();  // stop()
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  struct Accepted {
    bool stored = false;  // false: the store held the body already
    std::vector<int64_t> seqs;
  };
  // Writes the webhook in the next group and waits for its commit. Fails (kind
  // kErrStoreUnavailable) when the store could not commit, or once stopped.
  Result<Accepted> accept(AcceptedWebhook w);
  // The same without waiting: `done` gets the outcome once the group is on disk, on the
  // committer's own tasks (or at once, on the caller's, once stopped); it must not call back.
  using AcceptDone = std::move_only_function<void(Result<Accepted>)>;
  void accept(AcceptedWebhook w, AcceptDone done);
  // Puts deliveries back in their queues; waits for the commit. The number put back.
  Result<size_t> redeliver(Redelivery r);
  // Records an outcome in a later commit; returns at once. An outcome that cannot be written is
  // kept and tried again with the next commit.
  void record(DeliveryOutcome o);
  // Waits until what was recorded before the call is written (or the store failed it).
  void flush();
  // Writes what is left and ends the task. Idempotent.
  void stop();

  uint64_t commits() const;

 private:
  struct Waiter {
    AcceptedWebhook webhook;
    std::optional<Redelivery> redelivery;
    Status status;
    Accepted accepted;
    size_t redelivered = 0;
    // Called once the outcome is known, outside the lock: it wakes the one caller waiting for
    // it, or answers the webhook itself.
    std::move_only_function<void(Waiter*)> done;
  };
  using Waiting = std::vector<std::unique_ptr<Waiter>>;
  void submit(std::unique_ptr<Waiter> w);
  // Runs the callers' `done`s: no lock held.
  static void finish(Waiting& waiters);
  void run();
  // Flushes the store for the groups committed (when the store flushes apart from its commits)
  // and answers their waiters.
  void flusher();

  Store& store_;
  log::Logger logger_;
  std::function<TimePoint()> clock_;
  Committed done_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable finished_;
  Waiting waiters_;
  std::vector<DeliveryOutcome> outcomes_;
  uint64_t recorded_ = 0;  // outcomes handed over so far
  uint64_t written_ = 0;   // of those, written or given up
  bool flushing_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  uint64_t commits_ = 0;
  Waiting flushQueue_;  // committed, waiting for a flush
  std::condition_variable flushWork_;
  bool committerDone_ = false;
  bool flusherDone_ = false;
  std::thread thread_;
  std::thread flusherThread_;
};

}  // namespace varno::relay
