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
  Error e = errorf("{}", message);
  e.setKind(std::string(kErrStoreUnavailable));
  return e;
}

}  // namespace

Committer::Committer(Store& store, log::Logger logger, std::function<TimePoint()> clock,
                     Committed done)
    : store_(store), logger_(std::move(logger)), clock_(std::move(clock)), done_(std::move(done)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  flusherThread_ = std::thread([this] { flusher(); });
  thread_ = std::thread([this] { run(); });
}

Committer::~Committer() { stop(); }

uint64_t Committer::commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

Status Committer::submit(Waiter& w) {
  std::unique_lock lock(mu_);
  if (stopping_) return fail(notTaken("relay stopping"));
  waiters_.push_back(&w);
  work_.notify_one();
  w.cv.wait(lock, [&] { return w.done; });
  return w.status;
}

Result<Committer::Accepted> Committer::accept(AcceptedWebhook webhook) {
  Waiter w{.webhook = std::move(webhook)};
  if (auto st = submit(w); !st) return fail(st.error());
  return std::move(w.accepted);
}

Result<size_t> Committer::redeliver(Redelivery r) {
  Waiter w{.redelivery = std::move(r)};
  if (auto st = submit(w); !st) return fail(st.error());
  return w.redelivered;
}

void Committer::record(DeliveryOutcome o) {
  std::lock_guard lock(mu_);
  outcomes_.push_back(std::move(o));
  ++recorded_;
  work_.notify_one();
}

void Committer::flush() {
  std::unique_lock lock(mu_);
  const uint64_t upTo = recorded_;
  if (stopped_ || written_ >= upTo) return;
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
  bool lastFailed = false;
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !waiters_.empty() || !outcomes_.empty(); });
    if (waiters_.empty() && !outcomes_.empty() && !stopping_ && !flushing_) {
      work_.wait_for(lock, lastFailed ? kRetryDelay : kOutcomeDelay,
                     [&] { return stopping_ || flushing_ || !waiters_.empty(); });
    }
    if (waiters_.empty() && outcomes_.empty()) {
      if (stopping_) break;
      continue;
    }
    std::vector<Waiter*> waiters;
    waiters.swap(waiters_);
    Batch batch;
    batch.outcomes.swap(outcomes_);
    const uint64_t upTo = recorded_;
    flushing_ = false;
    lock.unlock();

    batch.now = clock_();
    for (Waiter* w : waiters) {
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
      logger_.printf("relay: store commit failed ({} webhook(s), {} outcome(s)): {}",
                     batch.webhooks.size(), batch.outcomes.size(), result.error().message());
    }

    lock.lock();
    ++commits_;
    lastFailed = !result;
    size_t wi = 0, ri = 0;
    for (Waiter* w : waiters) {
      if (!result) {
        w->status = fail(result.error());
      } else if (w->redelivery) {
        w->redelivered = result->redelivered[ri++];
      } else {
        w->accepted.stored = result->stored[wi];
        w->accepted.seqs = std::move(result->seqs[wi]);
        ++wi;
      }
      if (!result || !deferred) {
        w->done = true;
        // Under the lock: the waiter cannot return, and its Waiter go, before this call is over.
        w->cv.notify_one();
      }
    }
    if (result && deferred) {
      flushQueue_.insert(flushQueue_.end(), waiters.begin(), waiters.end());
      flushWork_.notify_all();
    }
    if (!result && !stopping_) {
      // Kept for the next commit, ahead of those recorded since.
      batch.outcomes.insert(batch.outcomes.end(), std::make_move_iterator(outcomes_.begin()),
                            std::make_move_iterator(outcomes_.end()));
      outcomes_.swap(batch.outcomes);
    }
    written_ = upTo;
    finished_.notify_all();
  }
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
    std::vector<Waiter*> waiters;
    waiters.swap(flushQueue_);
    lock.unlock();
    auto st = store_.flush();
    if (st) {
      net::Metrics::process().add("varno_store_flushes_total");
    } else {
      logger_.printf("relay: store flush failed ({} waiting): {}", waiters.size(),
                     st.error().message());
    }
    lock.lock();
    for (Waiter* w : waiters) {
      if (!st) w->status = fail(st.error());
      w->done = true;
      w->cv.notify_one();
    }
    finished_.notify_all();
  }
  flusherDone_ = true;
  flushWork_.notify_all();
}

}  // namespace varno::relay
