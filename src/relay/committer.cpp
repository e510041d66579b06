/*
 * Groups store writes with two threads that share one mutex. Callers queue waiters through
 * submit() and outcomes through record(); run() swaps out both queues, commits them as one batch
 * with the lock released, and matches the results to the waiters. It answers them itself or, when
 * the store flushes apart from its commits, hands them to flusher(), where one flush covers the
 * groups queued by then. Shutdown runs in order: run() drains its queues, flusher() drains its
 * own, and only then does stopped_ release callers still in flush().
 */
#include "relay/committer.hpp"

#include "net/metrics.hpp"

namespace varno::relay {

namespace {

// Outcomes alone wait this long for company: a target answering at once would otherwise cost a
// transaction per delivery.
constexpr auto kOutcomeDelay = std::chrono::milliseconds(20);
// After a failed commit the next try of what is left waits this long (new webhooks do not).
constexpr auto kRetryDelay = std::chrono::milliseconds(500);

Error notTaken(std::string message) {
  // The message goes in as an argument, so braces in it are not read as format fields.
  Error e = errorf("{}", message);
  e.setKind(std::string(kErrStoreUnavailable));
  return e;
}

}  // namespace

Committer::Committer(Store& store, log::Logger logger, std::function<TimePoint()> clock,
                     Committed done)
    : store_(store), logger_(std::move(logger)), clock_(std::move(clock)), done_(std::move(done)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  // The threads start last: both use the mutex and queues at once, and run() reads clock_ without
  // the lock.
  flusherThread_ = std::thread([this] { flusher(); });
  thread_ = std::thread([this] { run(); });
}

Committer::~Committer() { stop(); }

uint64_t Committer::commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

void Committer::submit(std::unique_ptr<Waiter> w) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that run() holds when it decides to end, so a waiter is either queued
    // before that last look or refused here, never left unanswered in between.
    if (!stopping_) {
      waiters_.push_back(std::move(w));
      work_.notify_one();
      return;
    }
  }
  w->status = fail(notTaken("relay stopping"));
  w->done(w.get());
}

void Committer::finish(Waiting& waiters) {
  // A group's answers log a line each: they leave in one write.
  log::Together lines;
  for (auto& w : waiters) w->done(w.get());
  waiters.clear();
}

namespace {

// One caller waiting for its outcome.
template <class T>
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> out;
  void put(Result<T> r) {
    // Under the lock: the caller cannot return, and this go, before the call is over.
    std::lock_guard lock(mu);
    out = std::move(r);
    cv.notify_one();
  }
  Result<T> take() {
    std::unique_lock lock(mu);
    // The predicate covers a result that was put before the caller began to wait.
    cv.wait(lock, [&] { return out.has_value(); });
    return std::move(*out);
  }
};

}  // namespace

Result<Committer::Accepted> Committer::accept(AcceptedWebhook webhook) {
  Rendezvous<Accepted> r;
  // The callback may refer to this stack object because take() does not return until put() has
  // delivered the result.
  accept(std::move(webhook), [&r](Result<Accepted> out) { r.put(std::move(out)); });
  return r.take();
}

void Committer::accept(AcceptedWebhook webhook, AcceptDone done) {
  auto w = std::make_unique<Waiter>();
  w->webhook = std::move(webhook);
  w->done = [done = std::move(done)](Waiter* w) mutable {
    if (!w->status) return done(fail(w->status.error()));
    done(std::move(w->accepted));
  };
  submit(std::move(w));
}

Result<size_t> Committer::redeliver(Redelivery r) {
  Rendezvous<size_t> rv;
  auto w = std::make_unique<Waiter>();
  // A set redelivery is what makes run() treat this waiter as a redelivery and not as a webhook.
  w->redelivery = std::move(r);
  w->done = [&rv](Waiter* w) {
    if (!w->status) return rv.put(fail(w->status.error()));
    rv.put(w->redelivered);
  };
  submit(std::move(w));
  return rv.take();
}

void Committer::record(DeliveryOutcome o) {
  std::lock_guard lock(mu_);
  outcomes_.push_back(std::move(o));
  ++recorded_;
  work_.notify_one();
}

void Committer::flush() {
  std::unique_lock lock(mu_);
  // Later records do not lengthen the wait: with recorded_ at 7 and written_ at 5, this returns
  // once written_ reaches 7, even if recorded_ is 9 by then.
  const uint64_t upTo = recorded_;
  if (stopped_ || written_ >= upTo) return;
  // Cuts short the delay run() gives to lone outcomes; run() clears it when it takes the batch.
  flushing_ = true;
  work_.notify_one();
  finished_.wait(lock, [&] { return stopped_ || written_ >= upTo; });
}

void Committer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    work_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  if (flusherThread_.joinable()) flusherThread_.join();
}

void Committer::run() {
  std::unique_lock lock(mu_);
  // Selects the longer delay before a retry and keeps repeated failures from filling the log.
  bool lastFailed = false;
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !waiters_.empty() || !outcomes_.empty(); });
    if (waiters_.empty() && !outcomes_.empty() && !stopping_ && !flushing_) {
      // More outcomes do not end this wait, as the predicate leaves them out, so they gather into
      // one batch; a webhook, a redelivery, a flush or a stop does end it.
      work_.wait_for(lock, lastFailed ? kRetryDelay : kOutcomeDelay,
                     [&] { return stopping_ || flushing_ || !waiters_.empty(); });
    }
    if (waiters_.empty() && outcomes_.empty()) {
      // Stopping ends the loop only once both queues are empty, so what was queued before is still
      // tried.
      if (stopping_) break;
      continue;
    }
    Waiting waiters;
    waiters.swap(waiters_);
    Batch batch;
    batch.outcomes.swap(outcomes_);
    // Read under the same lock as the swaps, so it covers the outcomes taken and none recorded
    // during the commit.
    const uint64_t upTo = recorded_;
    flushing_ = false;
    lock.unlock();

    batch.now = clock_();
    for (auto& w : waiters) {
      if (w->redelivery) {
        batch.redeliveries.push_back(*w->redelivery);
      } else {
        batch.webhooks.push_back(std::move(w->webhook));
      }
    }
    const bool answers = !batch.webhooks.empty() || !batch.redeliveries.empty();
    // With a flush of its own the store's commit does not wait for the disk: the flusher does,
    // while the next group is written.
    const bool deferred = answers && store_.deferredFlush();
    // Only a batch with callers waiting asks for a durable commit, and only if no separate flush
    // follows; for outcomes alone both flags are false.
    batch.durable = answers && !deferred;
    auto result = store_.commit(batch);
    if (result) {
      if (done_) done_(batch, *result);
      auto& m = net::Metrics::process();
      m.add("varno_store_commits_total");
      if (!batch.webhooks.empty()) {
        m.add("varno_store_webhooks_total", {}, static_cast<double>(batch.webhooks.size()));
      }
    } else if (!lastFailed || !batch.webhooks.empty()) {
      // After a failure, the next one is logged only if its batch holds webhooks, so retrying the
      // same outcomes does not repeat the line.
      logger_.printf("relay: store commit failed ({} webhook(s), {} outcome(s)): {}",
                     batch.webhooks.size(), batch.outcomes.size(), result.error().message());
    }

    lock.lock();
    // Counts attempts, failed ones included.
    ++commits_;
    lastFailed = !result;
    // Results come back per kind, in batch order. For webhook A, redelivery R, webhook B: A takes
    // stored[0], R takes redelivered[0], B takes stored[1].
    size_t wi = 0, ri = 0;
    for (auto& w : waiters) {
      if (!result) {
        w->status = fail(result.error());
      } else if (w->redelivery) {
        w->redelivered = result->redelivered[ri++];
      } else {
        w->accepted.stored = result->stored[wi];
        w->accepted.seqs = std::move(result->seqs[wi]);
        ++wi;
      }
    }
    if (result && deferred) {
      flushQueue_.insert(flushQueue_.end(), std::make_move_iterator(waiters.begin()),
                         std::make_move_iterator(waiters.end()));
      // Drops the emptied pointers, so the finish() below is skipped and the flusher alone answers
      // this group.
      waiters.clear();
      flushWork_.notify_all();
    }
    // While stopping, failed outcomes are dropped: putting them back would keep the queue from
    // emptying, and the loop from ending, while the store keeps failing.
    if (!result && !stopping_) {
      // Kept for the next commit, ahead of those recorded since.
      batch.outcomes.insert(batch.outcomes.end(), std::make_move_iterator(outcomes_.begin()),
                            std::make_move_iterator(outcomes_.end()));
      outcomes_.swap(batch.outcomes);
    }
    // Moves on after a failure too, so flush() does not wait for a store that cannot commit.
    written_ = upTo;
    finished_.notify_all();
    if (!waiters.empty()) {
      lock.unlock();
      finish(waiters);
      lock.lock();
    }
  }
  // The flusher may end only after this is set, since until then another group could still be
  // queued for it.
  committerDone_ = true;
  flushWork_.notify_all();
  flushWork_.wait(lock, [&] { return flusherDone_; });
  stopped_ = true;
  finished_.notify_all();
}

void Committer::flusher() {
  std::unique_lock lock(mu_);
  while (true) {
    flushWork_.wait(lock, [&] { return committerDone_ || !flushQueue_.empty(); });
    if (flushQueue_.empty()) break;  // the committer has ended and left nothing
    // Every group committed by now is covered by this one flush.
    Waiting waiters;
    waiters.swap(flushQueue_);
    lock.unlock();
    auto st = store_.flush();
    if (st) {
      net::Metrics::process().add("varno_store_flushes_total");
    } else {
      logger_.printf("relay: store flush failed ({} waiting): {}", waiters.size(),
                     st.error().message());
    }
    for (auto& w : waiters) {
      // The commit went through, but the answer promises data on disk, so a failed flush turns the
      // whole group's results into errors.
      if (!st) w->status = fail(st.error());
    }
    finish(waiters);
    lock.lock();
    finished_.notify_all();
  }
  flusherDone_ = true;
  flushWork_.notify_all();
}

}  // namespace varno::relay
