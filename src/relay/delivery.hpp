#pragma once
// Delivering events to registered URLs. Each target has its own ordered, bounded queue and one
// task that works through it over a kept-alive connection, so a slow or hung target holds back
// nothing but its own queue: when that queue is full, the target's new deliveries are dropped
// (logged, and counted per target) while the intake and every other target go on.
//
// A target's task writes up to a window of deliveries down its connection before the first answer
// comes back (HTTP/1.1 pipelining) and reads the answers in order; it goes back to one at a time
// while the target closes the connection after its answers or fails.
//
// Every delivery has an id that stays the same on each attempt; each attempt carries a fresh
// timestamp and, with a delivery secret, a signature over both (relay/signature.hpp). A failed
// attempt (transport error or 5xx) is retried after a back-off, a bounded number of times; the
// receivers recognise the id, so a retry of a delivery that did arrive changes nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "net/http_client.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {

// The most of a target's answer the relay reads; receivers answer with a line of text.
inline constexpr size_t kMaxTargetAnswer = size_t{1} << 20;

struct DeliveryConfig {
  // null: the relay's own kept-alive connections for http:// targets, libcurl for https://.
  std::shared_ptr<net::Transport> transport;
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // per attempt
  // The waits between attempts; attempts = back-offs + 1. Three attempts over about 30 s.
  std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(5), std::chrono::seconds(15)};
  size_t capacity = 1024;  // per target: deliveries waiting or in progress
  std::string secret;      // not empty: each attempt carries webhook-signature
  webhooks::Clock clock;   // the attempts' timestamps; null: the system clock
  log::Logger logger;
  bool debug = false;  // log each successful delivery too
  // Requests written ahead of the answers on a target's own connection (http:// targets); 1:
  // one at a time. Only for targets whose servers read no further than the request they answer
  // and answer in order, as varno's own do: a server that reads ahead and drops what it read
  // (some libraries do) would lose deliveries that its answers seem to acknowledge.
  size_t window = 1;
};

// One event for delivery: its id (the same on every attempt and to every target), the JSON
// document and how log lines name it.
struct Delivery {
  std::string id;
  std::string body;
  std::string what;
};

class Deliverer {
 public:
  explicit Deliverer(DeliveryConfig cfg);
  ~Deliverer();  // stop() with no grace
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Queues the delivery for each URL. False, queueing it for none, once stopping has begun. A
  // target whose queue is full does not get it (logged and counted); the others do.
  bool enqueue(Delivery d, const std::vector<std::string>& urls);

  // Lets queued deliveries finish for at most `grace`, then abandons the rest (each logged) and
  // waits for the tasks. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds{0});

  size_t pending() const;
  uint64_t delivered() const { return delivered_; }
  uint64_t failed() const { return failed_; }
  // Deliveries dropped because the target's queue was full, per target URL.
  std::map<std::string, uint64_t> dropped() const;

 private:
  struct Item {
    std::shared_ptr<const Delivery> d;
  };
  struct Target {
    std::deque<Item> queue;  // not yet taken by the target's task
    size_t taken = 0;        // taken by the task and not yet finished
    bool running = false;
    bool idle = false;  // the task waits for work, keeping its connection for a while
    std::condition_variable wake;
    std::thread thread;
  };
  struct Entry;
  using Window = std::list<Entry>;

  void work(std::string url);
  // The end of one delivery to url: delivered (ok) or given up.
  void finish(const std::string& url, Window& window, Window::iterator it, bool ok);
  // A failed attempt: retried after its back-off, or given up (false).
  void failed(const std::string& url, Window& window, Window::iterator it, std::string problem,
              bool retry);
  // What the target answered; true when it took the delivery.
  bool answered(const std::string& url, Window& window, Window::iterator it,
                const net::Response& resp);

  DeliveryConfig cfg_;
  std::stop_source abort_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Target> targets_;
  std::map<std::string, uint64_t> dropped_;
  size_t pending_ = 0;
  bool stopped_ = false;

  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace varno::relay
