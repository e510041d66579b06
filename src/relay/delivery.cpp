#include "relay/delivery.hpp"

#include <optional>

#include "base/text.hpp"
#include "net/metrics.hpp"
#include "relay/connection.hpp"
#include "relay/registry.hpp"

namespace varno::relay {

Deliverer::Deliverer(DeliveryConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = [] { return std::chrono::system_clock::now(); };
  if (cfg_.capacity == 0) cfg_.capacity = 1;
}

Deliverer::~Deliverer() { stop(); }

size_t Deliverer::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::map<std::string, uint64_t> Deliverer::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool Deliverer::enqueue(Delivery d, const std::vector<std::string>& urls) {
  if (urls.empty()) return true;
  auto shared = std::make_shared<const Delivery>(std::move(d));
  std::vector<std::pair<std::string, uint64_t>> full;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // Targets that went idle are forgotten, so that neither finished tasks nor the table of
    // targets grow with every listener that ever registered.
    for (auto it = targets_.begin(); it != targets_.end();) {
      Target& t = it->second;
      if (t.running || !t.queue.empty()) {
        ++it;
        continue;
      }
      if (t.thread.joinable()) t.thread.join();  // it has nothing left to do but return
      it = targets_.erase(it);
    }
    for (const auto& url : urls) {
      Target& t = targets_[url];
      if (t.queue.size() + t.taken >= cfg_.capacity) {
        full.emplace_back(url, ++dropped_[url]);
        continue;
      }
      t.queue.push_back(Item{shared});
      ++pending_;
      if (!t.running) {
        if (t.thread.joinable()) t.thread.join();  // it has nothing left to do but return
        t.running = true;
        t.thread = std::thread([this, url] { work(url); });
      } else if (t.idle) {
        t.wake.notify_one();
      }
    }
  }
  for (const auto& [url, count] : full) {
    cfg_.logger.printf("relay: queue of {} full: dropped {} ({} dropped for it so far)",
                       text::quote(url), shared->what, count);
  }
  return true;
}

namespace {

using Steady = std::chrono::steady_clock;

// The most requests in flight on a target's connection at once, and their bytes beyond the
// first: a window hides the round trip; bounded, a failure resends little.
constexpr size_t kWindowCap = 256;
constexpr size_t kWindowBytes = 256 << 10;
// A task with nothing left to do keeps its thread and connection this long for the next event,
// so that a target fed at a steady rate is not reconnected after every lull.
constexpr auto kIdleLinger = std::chrono::seconds(5);
// Successful deliveries are counted in the metrics in batches of at most this many.
constexpr uint64_t kMetricsBatch = 64;

}  // namespace

// A delivery taken from a target's queue, until it is delivered or given up.
struct Deliverer::Entry {
  std::shared_ptr<const Delivery> d;
  size_t attempts = 0;             // failed so far
  bool onWire = false;             // written on the current connection, its answer due
  bool reopened = false;           // resent once already after a kept connection turned out closed
  Steady::time_point notBefore{};  // the end of its back-off
  Steady::time_point sentAt{};
  size_t bytes = 0;  // of its request while on the wire
  std::string head;
};

void Deliverer::finish(const std::string& url, Window& window, Window::iterator it, bool ok) {
  {
    std::lock_guard lock(mu_);
    --pending_;
    --targets_.at(url).taken;
    if (stopped_) cv_.notify_all();
  }
  if (!ok) net::Metrics::process().add("varno_delivery_drops_total", {url});
  (ok ? delivered_ : failed_)++;
  window.erase(it);
}

void Deliverer::failed(const std::string& url, Window& window, Window::iterator it,
                       std::string problem, bool retry) {
  const size_t attempts = cfg_.backoff.size() + 1;
  const Delivery& d = *it->d;
  size_t attempt = ++it->attempts;
  it->reopened = false;
  if (abort_.stop_requested()) {
    cfg_.logger.printf("relay: delivery {} ({}) to {} abandoned at shutdown: {}", d.id, d.what,
                       text::quote(url), problem);
    return finish(url, window, it, false);
  }
  if (!retry || attempt >= attempts) {
    cfg_.logger.printf("relay: delivery {} ({}) to {} failed after {} attempt(s): {}", d.id, d.what,
                       text::quote(url), attempt, problem);
    return finish(url, window, it, false);
  }
  auto wait = cfg_.backoff[attempt - 1];
  net::Metrics::process().add("varno_delivery_retries_total", {url});
  cfg_.logger.printf(
      "relay: delivery {} ({}) to {} failed (attempt {} of {}): {}; retrying in {} ms", d.id,
      d.what, text::quote(url), attempt, attempts, problem, wait.count());
  it->notBefore = Steady::now() + wait;
}

bool Deliverer::answered(const std::string& url, Window& window, Window::iterator it,
                         const net::Response& resp) {
  if (resp.status >= 300 && resp.status < 400) {
    // A redirect is never followed, since it would let whoever may register send the signed
    // body to any address the relay can reach.
    failed(url, window, it,
           fmt::format("target returned HTTP {} (redirect to {}, not followed)", resp.status,
                       text::quote(resp.header("Location"))),
           false);
    return false;
  }
  if (resp.status >= 300) {
    // A server's failure (5xx) is retried; a refusal (4xx) is final.
    failed(url, window, it,
           fmt::format("target returned HTTP {}: \"{}\"", resp.status, net::bodyExcerpt(resp.body)),
           resp.status >= 500);
    return false;
  }
  if (cfg_.debug) {
    cfg_.logger.printf("relay: delivered {} ({}) to {}", it->d->id, it->d->what, text::quote(url));
  }
  finish(url, window, it, true);
  return true;
}

void Deliverer::work(std::string url) {
  // http:// targets get the relay's own pipelined connection; others (https://, or an injected
  // transport) go through the HTTP client, one at a time.
  const bool own = !cfg_.transport && text::hasPrefix(url, "http://");
  std::optional<Connection> conn;
  std::optional<net::HttpClient> client;
  const std::string target = escapedURL(url);  // what the client is given: escapes only
  if (own) {
    conn.emplace(url, cfg_.timeout);
  } else {
    // A target's answer is a line of text; a redirect is never followed.
    client.emplace(cfg_.timeout, cfg_.transport);
    client->limitBody(kMaxTargetAnswer)
        .noRedirects()
        .refuseAddresses([](const std::string& address) { return forbiddenTarget(address); });
  }
  Window window;                      // taken from the queue, in order, not yet finished
  std::deque<Window::iterator> wire;  // written on the connection, answers due, in order
  size_t wireBytes = 0;
  // One at a time until the target shows that it keeps the connection. A target that let an
  // answer time out with more requests behind it is not trusted with a window again.
  const size_t fullWindow = std::min(cfg_.window, kWindowCap);
  size_t limit = 1;
  bool oneAtATime = fullWindow <= 1;
  Steady::time_point lastAnswer{};
  uint64_t uncounted = 0;  // deliveries not yet in the metrics
  auto countDelivered = [&] {
    if (uncounted == 0) return;
    net::Metrics::process().add("varno_deliveries_total", {url}, static_cast<double>(uncounted));
    uncounted = 0;
  };
  // Every request of the connection unanswered goes again, in order, on a new connection.
  auto unwire = [&] {
    for (auto w : wire) w->onWire = false;
    wire.clear();
    wireBytes = 0;
    limit = 1;
  };
  auto request = [&](const Delivery& d) {
    net::Headers headers{{"Content-Type", "application/json"}};
    for (auto& h :
         webhooks::signRequest(cfg_.secret, d.id, webhooks::unixSeconds(cfg_.clock()), d.body)) {
      headers.push_back(std::move(h));
    }
    return headers;
  };
  auto result = [&](Window::iterator it, const Result<net::Response>& resp) {
    if (!resp) {
      failed(url, window, it, text::escapeControls(resp.error().message()), true);
    } else if (answered(url, window, it, *resp)) {
      ++uncounted;
    }
    if (uncounted >= kMetricsBatch) countDelivered();
  };

  while (true) {
    // Take more of the queue, or end after a while without work.
    {
      std::unique_lock lock(mu_);
      Target& t = targets_.at(url);
      while (window.size() < limit && !t.queue.empty()) {
        window.push_back(Entry{.d = std::move(t.queue.front().d)});
        t.queue.pop_front();
        ++t.taken;
      }
      if (window.empty()) {
        lock.unlock();
        countDelivered();
        lock.lock();
        if (!stopped_ && t.queue.empty()) {
          t.idle = true;
          t.wake.wait_for(lock, kIdleLinger, [&] { return !t.queue.empty() || stopped_; });
          t.idle = false;
        }
        if (t.queue.empty()) {
          t.running = false;
          cv_.notify_all();
          return;
        }
        continue;
      }
    }
    if (abort_.stop_requested()) {
      wire.clear();
      if (conn) conn->close();
      while (!window.empty()) {
        const Delivery& d = *window.front().d;
        cfg_.logger.printf("relay: delivery {} ({}) to {} abandoned at shutdown", d.id, d.what,
                           text::quote(url));
        finish(url, window, window.begin(), false);
      }
      continue;
    }
    auto now = Steady::now();

    if (!own) {
      auto it = window.begin();
      if (it->notBefore <= now) {
        result(it,
               client->request("POST", target, request(*it->d), it->d->body, abort_.get_token()));
        continue;
      }
    } else {
      // Write what may go now: in order, nothing passing a delivery that waits for its retry.
      if (wire.empty() && conn->isOpen() && !conn->writable()) conn->close();
      std::vector<Window::iterator> batch;
      std::vector<Connection::Request> requests;
      size_t batchBytes = wireBytes;
      std::optional<std::pair<Window::iterator, std::string>> badHead;
      // Refilled once half the window is answered: a few requests per write, not one per answer.
      if ((!conn->isOpen() || conn->writable()) && wire.size() * 2 <= limit) {
        for (auto it = window.begin(); it != window.end() && wire.size() + batch.size() < limit;
             ++it) {
          if (it->onWire) continue;
          if (it->notBefore > now) break;
          auto head = conn->head(request(*it->d), it->d->body.size());
          if (!head) {
            badHead.emplace(it, head.error().message());
            break;
          }
          size_t size = head->size() + it->d->body.size();
          if (!wire.empty() || !batch.empty()) {
            if (batchBytes + size > kWindowBytes) break;
          }
          batchBytes += size;
          it->head = std::move(*head);
          it->bytes = size;
          batch.push_back(it);
        }
      }
      if (!batch.empty()) {
        for (auto it : batch) requests.push_back({it->head, it->d->body});
        const bool reused = conn->isOpen() && conn->answered() > 0;
        std::string problem;
        size_t whole = conn->write(requests, now + cfg_.timeout, abort_.get_token(), problem);
        for (size_t i = 0; i < batch.size(); ++i) {
          auto it = batch[i];
          it->head.clear();
          if (i >= whole) continue;
          it->onWire = true;
          it->sentAt = now;
          wire.push_back(it);
          wireBytes += it->bytes;
        }
        if (whole < batch.size() && wire.empty()) {
          // Not even the first went out: a kept connection the target had closed is opened
          // again once without counting an attempt; otherwise the attempt failed.
          conn->close();
          auto it = batch[0];
          if (reused && !it->reopened) {
            it->reopened = true;
          } else {
            result(it, fail(errorf("{}", problem)));
          }
          continue;
        }
      } else if (badHead) {
        result(badHead->first, fail(errorf("{}", badHead->second)));
        continue;
      }

      // Read the oldest answer due.
      if (!wire.empty()) {
        auto it = wire.front();
        wire.pop_front();
        it->onWire = false;
        wireBytes -= it->bytes;
        bool closedEarly = false;
        auto resp = conn->read(std::max(it->sentAt, lastAnswer) + cfg_.timeout, abort_.get_token(),
                               closedEarly);
        lastAnswer = Steady::now();
        const bool followers = !wire.empty();
        if (!conn->isOpen()) unwire();  // closed after this answer, or lost
        if (!resp && closedEarly && conn->answered() > 0 && !it->reopened) {
          it->reopened = true;  // the target gave up on the kept connection before we wrote
          continue;
        }
        if (!resp && followers && !closedEarly) oneAtATime = true;
        if (resp && conn->isOpen() && resp->status < 300 && !oneAtATime) limit = fullWindow;
        if (!resp || resp->status >= 500) limit = 1;
        result(it, resp);
        continue;
      }
    }

    // Nothing in flight: the first delivery waits for its retry.
    auto until = window.front().notBefore;
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return abort_.stop_requested(); });
  }
}

void Deliverer::stop(std::chrono::milliseconds grace) {
  std::map<std::string, Target> finished;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    for (auto& [url, t] : targets_) t.wake.notify_one();  // an idle task ends now
    cv_.wait_for(lock, grace, [&] { return pending_ == 0; });
    abort_.request_stop();
    cv_.notify_all();
    cv_.wait(lock, [&] {
      for (auto& [url, t] : targets_) {
        if (t.running) return false;
      }
      return true;
    });
    for (auto& [url, t] : targets_) {
      for (const auto& it : t.queue) {
        cfg_.logger.printf("relay: delivery {} ({}) to {} abandoned at shutdown", it.d->id,
                           it.d->what, text::quote(url));
      }
      pending_ -= t.queue.size();
      t.queue.clear();
    }
    finished.swap(targets_);
  }
  for (auto& [url, t] : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace varno::relay
