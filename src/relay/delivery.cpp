#include "relay/delivery.hpp"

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
      if (t.queue.size() >= cfg_.capacity) {
        full.emplace_back(url, ++dropped_[url]);
        continue;
      }
      t.queue.push_back(Item{shared});
      ++pending_;
      if (!t.running) {
        t.running = true;
        t.thread = std::thread([this, url] { work(url); });
      }
    }
  }
  for (const auto& [url, count] : full) {
    cfg_.logger.printf("relay: queue of {} full: dropped {} ({} dropped for it so far)",
                       text::quote(url), shared->what, count);
  }
  return true;
}

void Deliverer::work(std::string url) {
  Connection conn;
  while (true) {
    Item it;
    {
      std::lock_guard lock(mu_);
      Target& t = targets_.at(url);
      if (t.queue.empty()) {
        t.running = false;
        cv_.notify_all();
        return;
      }
      it = t.queue.front();
    }
    bool ok = deliver(url, *it.d, &conn);
    net::Metrics::process().add(ok ? "varno_deliveries_total" : "varno_delivery_drops_total",
                                {url});
    (ok ? delivered_ : failed_)++;
    std::lock_guard lock(mu_);
    targets_.at(url).queue.pop_front();
    --pending_;
    cv_.notify_all();
  }
}

bool Deliverer::deliver(const std::string& url, const Delivery& d, Connection* conn) {
  const size_t attempts = cfg_.backoff.size() + 1;
  const bool ownConnection = !cfg_.transport && text::hasPrefix(url, "http://");
  // A target's answer is a line of text; a redirect is never followed, since it would let
  // whoever may register send the signed body to any address the relay can reach.
  net::HttpClient client(cfg_.timeout, cfg_.transport);
  client.limitBody(kMaxTargetAnswer).noRedirects().refuseAddresses([](const std::string& address) {
    return forbiddenTarget(address);
  });
  for (size_t attempt = 1;; ++attempt) {
    if (abort_.stop_requested()) {
      cfg_.logger.printf("relay: delivery {} ({}) to {} abandoned at shutdown", d.id, d.what,
                         text::quote(url));
      return false;
    }
    net::Headers headers{{"Content-Type", "application/json"}};
    for (auto& h : signRequest(cfg_.secret, d.id, unixSeconds(cfg_.clock()), d.body)) {
      headers.push_back(std::move(h));
    }
    auto resp = ownConnection ? conn->post(url, headers, d.body, cfg_.timeout, abort_.get_token())
                              : client.request("POST", url, headers, d.body, abort_.get_token());
    std::string problem;
    bool retry = false;
    if (!resp) {
      problem = text::escapeControls(resp.error().message());
      retry = true;
    } else if (resp->status >= 500) {
      problem = fmt::format("target returned HTTP {}: \"{}\"", resp->status,
                            net::bodyExcerpt(resp->body));
      retry = true;
    } else if (resp->status >= 300 && resp->status < 400) {
      problem = fmt::format("target returned HTTP {} (redirect to {}, not followed)", resp->status,
                            text::quote(resp->header("Location")));
    } else if (resp->status >= 300) {
      problem = fmt::format("target returned HTTP {}: \"{}\"", resp->status,
                            net::bodyExcerpt(resp->body));
    } else {
      if (cfg_.debug) {
        cfg_.logger.printf("relay: delivered {} ({}) to {}", d.id, d.what, text::quote(url));
      }
      return true;
    }
    if (abort_.stop_requested()) {
      cfg_.logger.printf("relay: delivery {} ({}) to {} abandoned at shutdown: {}", d.id, d.what,
                         text::quote(url), problem);
      return false;
    }
    if (!retry || attempt >= attempts) {
      cfg_.logger.printf("relay: delivery {} ({}) to {} failed after {} attempt(s): {}", d.id,
                         d.what, text::quote(url), attempt, problem);
      return false;
    }
    auto wait = cfg_.backoff[attempt - 1];
    net::Metrics::process().add("varno_delivery_retries_total", {url});
    cfg_.logger.printf(
        "relay: delivery {} ({}) to {} failed (attempt {} of {}): {}; retrying in {} ms", d.id,
        d.what, text::quote(url), attempt, attempts, problem, wait.count());
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return abort_.stop_requested(); });
  }
}

void Deliverer::stop(std::chrono::milliseconds grace) {
  std::map<std::string, Target> finished;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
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
