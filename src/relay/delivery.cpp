#include "relay/delivery.hpp"

#include <optional>
#include <random>

#include "base/text.hpp"
#include "base/time.hpp"
#include "net/metrics.hpp"
#include "relay/registry.hpp"
#include "relay/sqlite_store.hpp"

namespace varno::relay {

namespace {

using Steady = std::chrono::steady_clock;

// The most requests in flight on a target's connection at once, and their bytes beyond the
// first: a window hides the round trip; bounded, a failure resends little.
constexpr size_t kWindowCap = 256;
constexpr size_t kWindowBytes = 256 << 10;
// Rows read from a target's queue at a time.
constexpr size_t kReadAhead = 64;
// A turn gives its thread back after this many deliveries or this long, so that a busy target
// does not keep a thread from the others.
constexpr size_t kTurnDeliveries = 512;
constexpr auto kTurnTime = std::chrono::milliseconds(500);
// A connection with nothing to do is kept this long for the target's next event.
constexpr auto kIdleLinger = std::chrono::seconds(5);
// A worker that finds only retrying targets due while they have their share of the threads
// looks again after this long (or when something else comes due).
constexpr auto kSuspectWait = std::chrono::milliseconds(20);
// A store that could not be read is tried again after this long.
constexpr auto kStoreRetry = std::chrono::seconds(1);
// Successful deliveries are counted in the metrics in batches of at most this many.
constexpr uint64_t kMetricsBatch = 64;
constexpr size_t kMaxTargetSeries = 4096 + 64;

std::string describe(const DeliveryRecord& r) {
  std::string s = fmt::format("{} repo={}", r.event, text::quote(r.repo));
  if (r.issue != 0) s += fmt::format(" issue={}", r.issue);
  return s;
}

// "250 ms", "2 s", "5 min": how long a retry waits, for log lines.
std::string span(std::chrono::milliseconds d) {
  if (d < std::chrono::seconds(1)) return fmt::format("{} ms", d.count());
  if (d < std::chrono::minutes(2)) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} min", d.count() / 60000);
}

// A Retry-After of seconds (an HTTP date is read as no advice).
std::optional<std::chrono::milliseconds> retryAfter(const net::Response& resp) {
  std::string v(text::trimSpace(resp.header("Retry-After")));
  if (v.empty()) return std::nullopt;
  auto n = text::parseDecimal(v);
  if (!n || *n < 0) return std::nullopt;
  return std::chrono::milliseconds(std::min<int64_t>(*n, 24 * 3600) * 1000);
}

bool retryable(int status) {
  return status == 408 || status == 425 || status == 429 || status >= 500;
}

std::string newOwner() {
  std::random_device rd;
  return fmt::format("relay-{:08x}{:08x}", rd(), rd());
}

}  // namespace

// One thread's turn at one target: takes its deliveries from the store in order, sends them,
// reads the answers and settles each (delivered, to be retried, or failed for good).
class Deliverer::Turn {
 public:
  Turn(Deliverer& d, const std::string& url, Target& t, std::unique_ptr<Connection> conn)
      : d_(d), cfg_(d.cfg_), url_(url), conn_(std::move(conn)), readCursor_(t.cursor) {
    own_ = !cfg_.transport && text::hasPrefix(url_, "http://");
    fullWindow_ = std::min(cfg_.window, kWindowCap);
    oneAtATime_ = fullWindow_ <= 1;
    if (t.held) window_.push_back(std::move(*t.held));
    t.held.reset();
    doneAhead_.swap(t.doneAhead);
  }

  // Runs until the target has nothing left, waits for a retry, or had its share of the thread.
  void run();
  // Hands what the turn leaves back to the target; when the target is next due (max: not
  // until something new comes).
  Steady::time_point end(Target& t);
  std::unique_ptr<Connection> connection() { return std::move(conn_); }

 private:
  using Window = std::list<Entry>;
  bool fill();
  void sendDue(Steady::time_point now);
  void readAnswer();
  void settle(Window::iterator it, const Result<net::Response>& resp);
  void finish(Window::iterator it, DeliveryStatus status, int httpStatus, std::string problem);
  void retry(Window::iterator it, int httpStatus, std::string problem,
             std::optional<std::chrono::milliseconds> after);
  net::Headers headers(const Entry& e) const;
  void unwire();
  void countDelivered();

  Deliverer& d_;
  DeliveryConfig& cfg_;
  const std::string& url_;
  std::unique_ptr<Connection> conn_;
  std::optional<net::HttpClient> client_;
  std::string clientURL_;
  bool own_ = false;
  Window window_;                      // taken from the store, in order, not yet finished
  std::deque<Window::iterator> wire_;  // written on the connection, answers due, in order
  std::deque<StoredDelivery> ahead_;   // read from the store, not yet in the window
  bool exhausted_ = false;             // the last read found the end of the queue
  bool storeFailed_ = false;
  uint64_t commitsRead_ = 0;  // the deliverer's count of commits at the last read
  int64_t readCursor_ = 0;
  std::set<int64_t> doneAhead_;
  std::vector<int64_t> finished_;
  size_t wireBytes_ = 0;
  size_t fullWindow_ = 1;
  size_t limit_ = 1;
  bool oneAtATime_ = true;
  Steady::time_point lastAnswer_{};
  uint64_t uncounted_ = 0;
  size_t settled_ = 0;
};

bool Deliverer::Turn::fill() {
  while (window_.size() < limit_) {
    if (ahead_.empty()) {
      // The end of the queue was read: read again only when a commit may have added to it.
      if (exhausted_) {
        if (d_.commits_.load() == commitsRead_) break;
        exhausted_ = false;
      }
      commitsRead_ = d_.commits_.load();
      auto rows = d_.store_->waiting(url_, readCursor_, kReadAhead);
      if (!rows) {
        cfg_.logger.printf("relay: reading the queue of {}: {}", text::quote(url_),
                           rows.error().message());
        storeFailed_ = true;
        return false;
      }
      exhausted_ = rows->size() < kReadAhead;
      for (auto& r : *rows) {
        readCursor_ = r.record.seq;
        // Finished in an earlier turn, its outcome not yet written.
        if (doneAhead_.erase(r.record.seq) > 0) continue;
        ahead_.push_back(std::move(r));
      }
      if (ahead_.empty()) {
        if (exhausted_) break;
        continue;
      }
    }
    Entry e{.d = std::move(ahead_.front())};
    ahead_.pop_front();
    e.what = describe(e.d.record);
    e.attempts = e.d.record.attempts;
    window_.push_back(std::move(e));
  }
  return true;
}

net::Headers Deliverer::Turn::headers(const Entry& e) const {
  net::Headers h{{"Content-Type", "application/json"}};
  for (auto& x : webhooks::signRequest(cfg_.secret, e.d.record.id,
                                       webhooks::unixSeconds(cfg_.clock()), e.d.body)) {
    h.push_back(std::move(x));
  }
  return h;
}

void Deliverer::Turn::countDelivered() {
  if (uncounted_ == 0) return;
  net::Metrics::process().add("varno_deliveries_total", {url_}, static_cast<double>(uncounted_));
  uncounted_ = 0;
}

// Every request of the connection unanswered goes again, in order, on a new connection.
void Deliverer::Turn::unwire() {
  for (auto w : wire_) w->onWire = false;
  wire_.clear();
  wireBytes_ = 0;
  limit_ = 1;
}

void Deliverer::Turn::finish(Window::iterator it, DeliveryStatus status, int httpStatus,
                             std::string problem) {
  const DeliveryRecord& r = it->d.record;
  d_.committer_->record(DeliveryOutcome{.seq = r.seq,
                                        .status = status,
                                        .attempts = it->attempts,
                                        .lastStatus = httpStatus,
                                        .lastError = problem,
                                        .at = d_.now()});
  if (status == DeliveryStatus::kDelivered) {
    if (cfg_.debug)
      cfg_.logger.printf("relay: delivered {} ({}) to {}", r.id, it->what, text::quote(url_));
    ++d_.delivered_;
    if (++uncounted_ >= kMetricsBatch) countDelivered();
  } else {
    cfg_.logger.printf(
        "relay: delivery {} ({}) to {} failed after {} attempt(s): {}; kept as a "
        "dead letter",
        r.id, it->what, text::quote(url_), it->attempts, problem);
    ++d_.failed_;
    net::Metrics::process().add("varno_delivery_dead_total", {url_});
    std::lock_guard lock(d_.mu_);
    ++d_.dead_[url_];
  }
  finished_.push_back(r.seq);
  ++settled_;
  window_.erase(it);
}

void Deliverer::Turn::retry(Window::iterator it, int httpStatus, std::string problem,
                            std::optional<std::chrono::milliseconds> after) {
  const DeliveryRecord& r = it->d.record;
  const TimePoint now = d_.now();
  const TimePoint deadline = r.queuedAt + cfg_.retryFor;
  if (now >= deadline) {
    return finish(
        it, DeliveryStatus::kFailed, httpStatus,
        fmt::format("{} (tried for {})", problem,
                    span(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.retryFor))));
  }
  // 1 s, 2 s, 4 s, ... at most maxBackoff; a target's Retry-After instead when it gave one.
  auto wait = cfg_.firstBackoff;
  for (int i = 1; i < it->attempts && wait < cfg_.maxBackoff; ++i) wait *= 2;
  wait = std::min(wait, cfg_.maxBackoff);
  if (after) wait = *after;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  wait = std::min(wait, left);
  it->notBefore = Steady::now() + wait;
  it->reopened = false;
  d_.committer_->record(DeliveryOutcome{.seq = r.seq,
                                        .status = DeliveryStatus::kWaiting,
                                        .attempts = it->attempts,
                                        .lastStatus = httpStatus,
                                        .lastError = problem,
                                        .nextAttemptAt = now + wait,
                                        .at = now});
  net::Metrics::process().add("varno_delivery_retries_total", {url_});
  cfg_.logger.printf("relay: delivery {} ({}) to {} failed (attempt {}): {}; retrying in {}", r.id,
                     it->what, text::quote(url_), it->attempts, problem, span(wait));
}

void Deliverer::Turn::settle(Window::iterator it, const Result<net::Response>& resp) {
  // An attempt cut short by the stop is no attempt: the delivery waits in the store.
  if (d_.abort_.stop_requested()) return;
  ++it->attempts;
  if (!resp) return retry(it, 0, text::escapeControls(resp.error().message()), std::nullopt);
  const int status = resp->status;
  if (status >= 200 && status < 300) return finish(it, DeliveryStatus::kDelivered, status, "");
  if (status >= 300 && status < 400) {
    // A redirect is never followed, since it would let whoever may register send the signed
    // body to any address the relay can reach.
    return finish(it, DeliveryStatus::kFailed, status,
                  fmt::format("target returned HTTP {} (redirect to {}, not followed)", status,
                              text::quote(resp->header("Location"))));
  }
  std::string problem =
      fmt::format("target returned HTTP {}: \"{}\"", status, net::bodyExcerpt(resp->body));
  if (retryable(status)) return retry(it, status, std::move(problem), retryAfter(*resp));
  finish(it, DeliveryStatus::kFailed, status, std::move(problem));
}

void Deliverer::Turn::sendDue(Steady::time_point now) {
  // Write what may go now: in order, nothing passing a delivery that waits for its retry.
  if (wire_.empty() && conn_->isOpen() && !conn_->writable()) conn_->close();
  std::vector<Window::iterator> batch;
  size_t batchBytes = wireBytes_;
  std::optional<std::pair<Window::iterator, std::string>> badHead;
  // Refilled once half the window is answered: a few requests per write, not one per answer.
  if ((!conn_->isOpen() || conn_->writable()) && wire_.size() * 2 <= limit_) {
    for (auto it = window_.begin(); it != window_.end() && wire_.size() + batch.size() < limit_;
         ++it) {
      if (it->onWire) continue;
      if (it->notBefore > now) break;
      auto head = conn_->head(headers(*it), it->d.body.size());
      if (!head) {
        badHead.emplace(it, head.error().message());
        break;
      }
      size_t size = head->size() + it->d.body.size();
      if ((!wire_.empty() || !batch.empty()) && batchBytes + size > kWindowBytes) break;
      batchBytes += size;
      it->head = std::move(*head);
      it->bytes = size;
      batch.push_back(it);
    }
  }
  if (batch.empty()) {
    if (badHead) settle(badHead->first, fail(errorf("{}", badHead->second)));
    return;
  }
  std::vector<Connection::Request> requests;
  for (auto it : batch) requests.push_back({it->head, it->d.body});
  const bool reused = conn_->isOpen() && conn_->answered() > 0;
  std::string problem;
  size_t whole = conn_->write(requests, now + cfg_.timeout, d_.abort_.get_token(), problem);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto it = batch[i];
    it->head.clear();
    if (i >= whole) continue;
    it->onWire = true;
    it->sentAt = now;
    wire_.push_back(it);
    wireBytes_ += it->bytes;
  }
  if (whole < batch.size() && wire_.empty()) {
    // Not even the first went out: a kept connection the target had closed is opened again
    // once without counting an attempt; otherwise the attempt failed.
    conn_->close();
    auto it = batch[0];
    if (reused && !it->reopened) {
      it->reopened = true;
    } else {
      settle(it, fail(errorf("{}", problem)));
    }
  }
}

void Deliverer::Turn::readAnswer() {
  auto it = wire_.front();
  wire_.pop_front();
  it->onWire = false;
  wireBytes_ -= it->bytes;
  bool closedEarly = false;
  auto resp = conn_->read(std::max(it->sentAt, lastAnswer_) + cfg_.timeout, d_.abort_.get_token(),
                          closedEarly);
  lastAnswer_ = Steady::now();
  const bool followers = !wire_.empty();
  if (!conn_->isOpen()) unwire();  // closed after this answer, or lost
  if (!resp && closedEarly && conn_->answered() > 0 && !it->reopened) {
    it->reopened = true;  // the target gave up on the kept connection before we wrote
    return;
  }
  // A target that let an answer time out with more requests behind it is not trusted with a
  // window again.
  if (!resp && followers && !closedEarly) oneAtATime_ = true;
  if (resp && conn_->isOpen() && resp->status < 300 && !oneAtATime_) limit_ = fullWindow_;
  if (!resp || resp->status >= 500) limit_ = 1;
  settle(it, resp);
}

void Deliverer::Turn::run() {
  if (!own_) {
    // https:// targets and an injected transport go through the HTTP client, one at a time; a
    // target's answer is a line of text and a redirect is never followed.
    client_.emplace(cfg_.timeout, cfg_.transport);
    clientURL_ = escapedURL(url_);  // what the client is given: escapes only
    client_->limitBody(kMaxTargetAnswer)
        .noRedirects()
        .refuseAddresses([](const std::string& address) { return forbiddenTarget(address); });
  } else if (!conn_) {
    conn_ = std::make_unique<Connection>(url_, cfg_.timeout);
  }
  const auto started = Steady::now();
  while (!d_.abort_.stop_requested()) {
    if (!fill() || window_.empty()) break;
    const auto now = Steady::now();
    // Its share taken, the turn ends once nothing is on the wire.
    if (wire_.empty() && (settled_ >= kTurnDeliveries || now - started >= kTurnTime)) break;
    if (!own_) {
      auto it = window_.begin();
      if (it->notBefore > now) break;
      settle(it,
             client_->request("POST", clientURL_, headers(*it), it->d.body, d_.abort_.get_token()));
      continue;
    }
    sendDue(now);
    if (!wire_.empty()) {
      readAnswer();
      continue;
    }
    // Nothing in flight and nothing sent: the first delivery waits for its retry.
    if (window_.front().notBefore > Steady::now()) break;
  }
  countDelivered();
  if (conn_ && d_.abort_.stop_requested()) conn_->close();
}

Steady::time_point Deliverer::Turn::end(Target& t) {
  const auto now = Steady::now();
  auto next = Steady::time_point::max();
  // The first delivery, if it waits for its retry, stays with the target; everything else the
  // turn read and did not finish goes back to the store's side, read again next turn.
  int64_t back = 0;  // the first seq handed back; 0: none
  auto it = window_.begin();
  if (it != window_.end() && it->attempts > it->d.record.attempts && it->notBefore > now &&
      !d_.abort_.stop_requested()) {
    it->onWire = false;
    next = it->notBefore;
    t.held = std::move(*it);
    ++it;
  }
  for (; it != window_.end(); ++it) {
    if (back == 0 || it->d.record.seq < back) back = it->d.record.seq;
  }
  for (const auto& a : ahead_) {
    if (back == 0 || a.record.seq < back) back = a.record.seq;
  }
  t.cursor = back != 0 ? back - 1 : readCursor_;
  for (int64_t seq : finished_) {
    if (seq > t.cursor) doneAhead_.insert(seq);
  }
  doneAhead_.erase(doneAhead_.begin(), doneAhead_.upper_bound(t.cursor));
  t.doneAhead.swap(doneAhead_);
  if (storeFailed_) {
    next = std::min(next, now + kStoreRetry);
  } else if (!t.held && (back != 0 || !exhausted_)) {
    next = now;  // more to do: the turn only gave its thread back
  }
  return next;
}

// ---- the deliverer ------------------------------------------------------------------------

Deliverer::Deliverer(DeliveryConfig cfg, std::shared_ptr<Store> store)
    : cfg_(std::move(cfg)), store_(std::move(store)) {
  if (!cfg_.clock) cfg_.clock = [] { return std::chrono::system_clock::now(); };
  if (cfg_.maxConnections == 0) cfg_.maxConnections = 1;
  if (cfg_.owner.empty()) cfg_.owner = newOwner();
  if (!store_) {
    auto mem = SqliteStore::open("", cfg_.limits);
    if (!mem) throw std::runtime_error(mem.error().message());  // only when out of memory
    store_ = std::move(*mem);
  }
  auto& m = net::Metrics::process();
  m.declare("varno_delivery_waiting", net::Metrics::Type::kGauge,
            "Deliveries waiting in the store, by target.", {"target"}, {}, kMaxTargetSeries);
  m.declare("varno_delivery_oldest_seconds", net::Metrics::Type::kGauge,
            "Age of the oldest delivery waiting in the store, by target.", {"target"}, {},
            kMaxTargetSeries);
  m.declare("varno_delivery_dead_total", net::Metrics::Type::kCounter,
            "Deliveries that failed for good and were kept as dead letters, by target.", {"target"},
            {}, kMaxTargetSeries);
  m.declare("varno_store_commits_total", net::Metrics::Type::kCounter,
            "Transactions committed to the relay's store.");
  m.declare("varno_store_flushes_total", net::Metrics::Type::kCounter,
            "Flushes of the relay's store to the disk that webhooks waited for.");
  m.declare("varno_store_webhooks_total", net::Metrics::Type::kCounter,
            "Webhooks committed to the relay's store (over commits: webhooks per commit).");
  committer_ = std::make_unique<Committer>(
      *store_, cfg_.logger, cfg_.clock,
      [this](const Batch& b, const BatchResult& r) { committed(b, r); });
  size_t n = std::clamp<size_t>(cfg_.maxConnections, 1, kMaxDeliveryThreads);
  suspectCap_ = std::max<size_t>(1, n / 2);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker(); });
  upkeep_ = std::thread([this] { upkeep(); });
}

Deliverer::~Deliverer() { stop(); }

Status Deliverer::load() {
  auto queues = store_->queues();
  if (!queues) return fail(wrap("reading the delivery queues", queues.error()));
  auto dead = store_->deadCounts();
  if (!dead) return fail(wrap("reading the delivery queues", dead.error()));
  size_t waiting = 0;
  std::lock_guard lock(mu_);
  for (const auto& [url, n] : *dead) dead_[url] = n;
  for (const auto& q : *queues) {
    waiting += q.waiting;
    Target& t = targets_[q.target];
    // Due when the store says; a restart does not wait out a back-off longer than it had left.
    auto left = q.nextAttemptAt - now();
    auto at = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                  std::max(left, TimePoint::duration::zero()));
    scheduleLocked(q.target, t, at);
  }
  if (waiting > 0) {
    cfg_.logger.printf("relay: {} delivery(ies) waiting in the store for {} target(s)", waiting,
                       queues->size());
  }
  return ok();
}

void Deliverer::scheduleLocked(const std::string& url, Target& t, Steady::time_point at) {
  if (t.busy) {
    if (at <= Steady::now()) t.again = true;
    return;
  }
  if (t.dueAt <= at) return;
  if (t.dueAt != Steady::time_point::max()) due_.erase({t.dueAt, url});
  t.dueAt = at;
  due_.emplace(at, url);
  cv_.notify_one();
}

void Deliverer::committed(const Batch& batch, const BatchResult& result) {
  std::vector<TargetQueue> queues;
  if (!batch.redeliveries.empty()) {
    // Which targets the ids named, the store knows.
    if (auto q = store_->queues()) queues = std::move(*q);
  }
  if (!batch.webhooks.empty() || !batch.redeliveries.empty()) ++commits_;
  std::lock_guard lock(mu_);
  const auto now = Steady::now();
  for (size_t i = 0; i < batch.webhooks.size(); ++i) {
    if (!result.stored[i]) continue;
    for (const auto& url : batch.webhooks[i].targets) {
      Target& t = targets_[url];
      if (!t.held) scheduleLocked(url, t, now);  // behind a retry it waits its turn
    }
  }
  for (const auto& q : queues) {
    Target& t = targets_[q.target];
    if (!t.held) scheduleLocked(q.target, t, now);
  }
  for (const auto& [url, n] : result.overflowed) {
    dead_[url] += n;
    net::Metrics::process().add("varno_delivery_dead_total", {url}, static_cast<double>(n));
    cfg_.logger.printf(
        "relay: queue of {} passed its bound (--max-waiting): its {} oldest delivery(ies) "
        "became dead letters",
        text::quote(url), n);
  }
}

Result<Committer::Accepted> Deliverer::accept(AcceptedWebhook w) {
  return committer_->accept(std::move(w));
}

void Deliverer::accept(AcceptedWebhook w, Committer::AcceptDone done) {
  committer_->accept(std::move(w), std::move(done));
}

bool Deliverer::enqueue(Delivery d, const std::vector<std::string>& urls) {
  if (urls.empty()) return true;
  auto parsed = events::decodeWakeupEvent(d.body);
  AcceptedWebhook w{.bodyKey = 0,
                    .id = d.id,
                    .event = parsed ? parsed->event : "",
                    .repo = parsed ? parsed->repo : "",
                    .issue = parsed ? parsed->issue : 0,
                    .body = std::move(d.body),
                    .targets = urls,
                    .at = now()};
  // A key of its own: an event made here is no repeat of anything.
  std::random_device rd;
  w.bodyKey = (uint64_t{rd()} << 32 | rd()) | 1;
  return committer_->accept(std::move(w)).has_value();
}

Result<size_t> Deliverer::redeliver(Redelivery r) { return committer_->redeliver(std::move(r)); }

void Deliverer::wakeLocked(const std::string& target) {
  auto it = targets_.find(target);
  if (it == targets_.end()) {
    // Nothing of it is known here, which says nothing of the store: a target parked for a while
    // was forgotten as idle (its deliveries wait untried), and with a shared store another
    // relay may have queued for it. A turn reads what waits; for nothing it ends at once.
    scheduleLocked(target, targets_[target], Steady::now());
    return;
  }
  Target& t = it->second;
  if (t.busy) {
    t.woken = true;
    t.again = true;
  } else {
    if (t.held) t.held->notBefore = Steady::now();
    scheduleLocked(target, t, Steady::now());
  }
}

void Deliverer::wake(const std::string& target) {
  {
    std::lock_guard lock(mu_);
    wakeLocked(target);
  }
  // In the store too: a restarted relay, or another on the same store, sees it due.
  (void)store_->wake(target, now());
}

void Deliverer::poll() {
  auto woken = store_->wokenAfter(wakeCursor_);
  auto queues = store_->queues();
  std::lock_guard lock(mu_);
  if (woken) {
    for (const auto& url : *woken) wakeLocked(url);
  }
  if (!queues) return;
  for (const auto& q : *queues) {
    Target& t = targets_[q.target];
    // A target this relay is on, or holds a retry of, goes on by its own turns.
    if (t.busy || t.held) continue;
    auto left = q.nextAttemptAt - now();
    scheduleLocked(q.target, t,
                   Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                       std::max(left, TimePoint::duration::zero())));
  }
}

void Deliverer::worker() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    if (auto at = due_.begin()->first; at > Steady::now()) {
      cv_.wait_until(lock, at);
      continue;
    }
    // A target retrying its first delivery may be hung: such turns take at most half the
    // threads, so that hung targets in their back-off never keep the others from a thread.
    auto pick = due_.begin();
    const auto clock = Steady::now();
    while (pick != due_.end() && pick->first <= clock && suspectBusy_ >= suspectCap_ &&
           targets_[pick->second].held) {
      ++pick;
    }
    if (pick == due_.end() || pick->first > clock) {
      cv_.wait_until(lock, clock + kSuspectWait);
      continue;
    }
    const std::string url = pick->second;
    due_.erase(pick);
    Target& t = targets_[url];
    t.dueAt = Steady::time_point::max();
    // A parked target's deliveries wait untried: registering again wakes it.
    if (cfg_.parked && cfg_.parked(url)) continue;
    t.busy = true;  // from here no other thread takes it
    ++busy_;
    // With a shared store, another relay may hold the target.
    if (t.leaseUntil - now() < cfg_.lease / 2) {
      lock.unlock();
      auto got = store_->lease(url, cfg_.owner, now(), now() + cfg_.lease);
      lock.lock();
      if (!got || !*got) {
        t.busy = false;
        --busy_;
        t.again = false;
        scheduleLocked(url, t, Steady::now() + kStoreRetry);
        drained_.notify_all();
        continue;
      }
      t.leaseUntil = now() + cfg_.lease;
    }
    std::unique_ptr<Connection> conn;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->url == url) {
        conn = std::move(it->conn);
        idle_.erase(it);
        break;
      }
    }
    const bool suspect = t.held.has_value();
    if (suspect) ++suspectBusy_;
    Turn turn(*this, url, t, std::move(conn));
    lock.unlock();
    turn.run();
    lock.lock();
    if (suspect) --suspectBusy_;
    auto next = turn.end(t);
    t.busy = false;
    t.lastTurn = Steady::now();
    --busy_;
    if (t.woken) {
      if (t.held) t.held->notBefore = Steady::now();
      next = Steady::now();
      t.woken = false;
    }
    if (t.again && !t.held) next = Steady::now();
    t.again = false;
    if (auto c = turn.connection(); c && c->isOpen()) {
      idle_.push_back(Idle{url, std::move(c), Steady::now()});
      // Connections out stay within --max-connections: the oldest idle one goes first.
      while (!idle_.empty() && idle_.size() + busy_ > cfg_.maxConnections) idle_.pop_front();
    }
    if (next != Steady::time_point::max()) scheduleLocked(url, t, next);
    drained_.notify_all();
  }
}

void Deliverer::refreshGauges() {
  auto queues = store_->queues();
  if (!queues) return;
  auto& m = net::Metrics::process();
  m.clear("varno_delivery_waiting");
  m.clear("varno_delivery_oldest_seconds");
  const auto t = now();
  for (const auto& q : *queues) {
    m.set("varno_delivery_waiting", {q.target}, static_cast<double>(q.waiting));
    m.set("varno_delivery_oldest_seconds", {q.target},
          std::max(0.0, std::chrono::duration<double>(t - q.oldest).count()));
  }
}

void Deliverer::upkeep() {
  std::unique_lock lock(mu_);
  auto tidyAt = Steady::now() + cfg_.upkeep;
  while (!stopping_) {
    if (store_->shared()) {
      // Another relay's work is found by reading the store; the tidying keeps its own pace.
      upkeepCv_.wait_for(lock, std::min<Steady::duration>(cfg_.poll, cfg_.upkeep),
                         [&] { return stopping_; });
      if (stopping_) break;
      lock.unlock();
      if (cfg_.onPoll) cfg_.onPoll();
      poll();
      lock.lock();
      if (Steady::now() < tidyAt) continue;
    } else {
      upkeepCv_.wait_for(lock, cfg_.upkeep, [&] { return stopping_; });
      if (stopping_) break;
    }
    tidyAt = Steady::now() + cfg_.upkeep;
    // Idle connections past their linger are closed; targets long idle are forgotten (their
    // outcomes were written long since, so nothing of them is needed to read their queue).
    const auto now = Steady::now();
    std::list<Idle> old;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto next = std::next(it);
      if (now - it->since >= kIdleLinger) old.splice(old.end(), idle_, it);
      it = next;
    }
    std::erase_if(targets_, [&](const auto& kv) {
      const Target& t = kv.second;
      return !t.busy && !t.held && t.dueAt == Steady::time_point::max() &&
             now - t.lastTurn > std::chrono::minutes(1);
    });
    lock.unlock();
    old.clear();
    auto expired = store_->expire(this->now());
    if (expired) {
      for (const auto& r : expired->parkingEnded) {
        cfg_.logger.printf("relay: parking of {} ended: removed", text::quote(r.url));
      }
      for (const auto& [url, n] : expired->unparked) {
        cfg_.logger.printf(
            "relay: {} waiting delivery(ies) to {} became dead letters: its registration was "
            "not made again within --park-for",
            n, text::quote(url));
        net::Metrics::process().add("varno_delivery_dead_total", {url}, static_cast<double>(n));
      }
    }
    refreshGauges();
    lock.lock();
    if (expired) {
      for (const auto& [url, n] : expired->unparked) dead_[url] += n;
    }
  }
}

size_t Deliverer::pending() const {
  auto queues = store_->queues();
  if (!queues) return 0;
  size_t n = 0;
  for (const auto& q : *queues) n += q.waiting;
  return n;
}

std::map<std::string, uint64_t> Deliverer::dead() const {
  std::lock_guard lock(mu_);
  return dead_;
}

void Deliverer::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // Within the grace, what is due goes out; the rest waits in the store for the next start.
  // Once no target is on its turn and none is due before the grace ends (a target down waits
  // out its back-off, a parked one its registration), waiting longer sends nothing.
  const auto until = Steady::now() + grace;
  while (Steady::now() < until) {
    committer_->flush();
    {
      std::lock_guard lock(mu_);
      if (busy_ == 0 && (due_.empty() || due_.begin()->first > until)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    abort_.request_stop();
    cv_.notify_all();
    upkeepCv_.notify_all();
    drained_.wait(lock, [&] { return busy_ == 0; });
    stopped_ = true;
    idle_.clear();
  }
  for (auto& w : workers_) w.join();
  if (upkeep_.joinable()) upkeep_.join();
  committer_->stop();
  // Another relay on the store takes over what this one held at once, not when the lease ends.
  std::vector<std::string> leased;
  {
    std::lock_guard lock(mu_);
    for (const auto& [url, t] : targets_) {
      if (t.leaseUntil > now()) leased.push_back(url);
    }
  }
  for (const auto& url : leased) (void)store_->releaseLease(url, cfg_.owner);
  if (size_t left = pending(); left > 0) {
    cfg_.logger.printf("relay: {} delivery(ies) wait in the store for the next start", left);
  }
}

}  // namespace varno::relay
