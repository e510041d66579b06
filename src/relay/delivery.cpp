#include "relay/delivery.hpp"

#include "base/text.hpp"
#include "net/metrics.hpp"
#include "relay/signature.hpp"

namespace varno::relay {

Deliverer::Deliverer(DeliveryConfig cfg)
    : cfg_(std::move(cfg)), client_(cfg_.timeout, cfg_.transport) {}

Deliverer::~Deliverer() { stop(); }

size_t Deliverer::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool Deliverer::enqueue(std::string body, std::string what, const std::vector<std::string>& urls) {
  if (urls.empty()) return true;
  auto b = std::make_shared<const std::string>(std::move(body));
  auto w = std::make_shared<const std::string>(std::move(what));
  std::lock_guard lock(mu_);
  if (stopped_ || pending_ + urls.size() > cfg_.capacity) return false;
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
    t.queue.push_back(Item{b, w});
    ++pending_;
    if (!t.running) {
      t.running = true;
      t.thread = std::thread([this, url] { work(url); });
    }
  }
  return true;
}

void Deliverer::work(std::string url) {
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
    bool ok = deliver(url, it);
    net::Metrics::process().add(ok ? "varno_deliveries_total" : "varno_delivery_drops_total",
                                {url});
    (ok ? delivered_ : failed_)++;
    std::lock_guard lock(mu_);
    targets_.at(url).queue.pop_front();
    --pending_;
    cv_.notify_all();
  }
}

bool Deliverer::deliver(const std::string& url, const Item& it) {
  net::Headers headers{{"Content-Type", "application/json"}};
  if (!cfg_.secret.empty()) {
    headers.emplace_back(kDeliverySignatureHeader, deliverySignature(cfg_.secret, *it.body));
  }
  const size_t attempts = cfg_.backoff.size() + 1;
  for (size_t attempt = 1;; ++attempt) {
    if (abort_.stop_requested()) {
      cfg_.logger.printf("relay: delivery of {} to {} abandoned at shutdown", *it.what, url);
      return false;
    }
    auto resp = client_.request("POST", url, headers, *it.body, abort_.get_token());
    std::string problem;
    bool retry = false;
    if (!resp) {
      problem = resp.error().message();
      retry = true;
    } else if (resp->status >= 500) {
      problem = fmt::format("target returned HTTP {}: {}", resp->status,
                            text::quote(text::trimSpace(resp->body)));
      retry = true;
    } else if (resp->status >= 300) {
      problem = fmt::format("target returned HTTP {}: {}", resp->status,
                            text::quote(text::trimSpace(resp->body)));
    } else {
      if (cfg_.debug) cfg_.logger.printf("relay: delivered {} to {}", *it.what, url);
      return true;
    }
    if (abort_.stop_requested()) {
      cfg_.logger.printf("relay: delivery of {} to {} abandoned at shutdown: {}", *it.what, url,
                         problem);
      return false;
    }
    if (!retry || attempt >= attempts) {
      cfg_.logger.printf("relay: delivery of {} to {} failed after {} attempt(s): {}", *it.what,
                         url, attempt, problem);
      return false;
    }
    auto wait = cfg_.backoff[attempt - 1];
    net::Metrics::process().add("varno_delivery_retries_total", {url});
    cfg_.logger.printf(
        "relay: delivery of {} to {} failed (attempt {} of {}): {}; retrying in {} ms", *it.what,
        url, attempt, attempts, problem, wait.count());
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
        cfg_.logger.printf("relay: delivery of {} to {} abandoned at shutdown", *it.what, url);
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
