#pragma once
// Delivering events to registered URLs: one POST of the JSON document per target, targets in
// parallel (one task per target with work), each target's events in the order they arrived. A
// failed attempt (transport error or 5xx) is retried after a back-off, a bounded number of
// times; a delivery that finally fails is logged with the target and the event. The queue is
// bounded over all targets, so that a dead target cannot make the relay hoard memory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "net/http_client.hpp"

namespace varno::relay {

struct DeliveryConfig {
  std::shared_ptr<net::Transport> transport;                   // null: libcurl
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // per attempt
  // The waits between attempts; attempts = back-offs + 1. Three attempts over about 30 s.
  std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(5), std::chrono::seconds(15)};
  size_t capacity = 1024;  // deliveries waiting or in progress, over all targets
  std::string secret;      // not empty: each POST carries X-Varno-Signature
  log::Logger logger;
  bool debug = false;  // log each successful delivery too
};

class Deliverer {
 public:
  explicit Deliverer(DeliveryConfig cfg);
  ~Deliverer();  // stop() with no grace
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Queues one delivery of `body` to each URL (all or none); false when the queue lacks room.
  // `what` names the event in log lines.
  bool enqueue(std::string body, std::string what, const std::vector<std::string>& urls);

  // Lets queued deliveries finish for at most `grace`, then abandons the rest (each logged) and
  // waits for the tasks. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds{0});

  size_t pending() const;
  uint64_t delivered() const { return delivered_; }
  uint64_t failed() const { return failed_; }

 private:
  struct Item {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const std::string> what;
  };
  struct Target {
    std::deque<Item> queue;
    bool running = false;
    std::thread thread;
  };

  void work(std::string url);
  // One delivery with its retries; false when it finally failed or was abandoned.
  bool deliver(const std::string& url, const Item& it);

  DeliveryConfig cfg_;
  net::HttpClient client_;
  std::stop_source abort_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Target> targets_;
  size_t pending_ = 0;
  bool stopped_ = false;

  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace varno::relay
