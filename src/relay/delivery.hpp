#pragma once
// Delivering events to registered URLs, from the store. A webhook's deliveries are committed to
// the store (relay/store.hpp) before the forge gets its 200; from there a fixed set of delivery
// threads takes one target at a time, in the order of its queue, over a kept-alive connection,
// and the outcome of every attempt goes back to the store in the committer's next batch. No
// thread belongs to a target: a target with nothing to do holds nothing but its rows, and a
// thousand hung targets cost no more threads than one.
//
// Each target's deliveries go in order: a delivery waiting for its retry holds those behind it
// (for that target only). Transport errors, 408, 425, 429 and 5xx are retried with exponential
// back-off (the first wait doubling to at most maxBackoff, Retry-After honoured) until retryFor
// has passed since the delivery was queued; 3xx and other 4xx answers fail it at once. A
// delivery that fails for good stays in the store as a dead letter, logged and counted, and the
// operator can put it back (redeliver).
//
// A target's task writes up to a window of deliveries down its connection before the first
// answer comes back (HTTP/1.1 pipelining) and reads the answers in order; it goes back to one at
// a time while the target closes the connection after its answers or fails.
//
// Every delivery has an id that stays the same on each attempt; each attempt carries a fresh
// timestamp and, with a delivery secret, a signature over both (webhooks/signature.hpp); the
// receivers recognise the id, so a retry of a delivery that did arrive changes nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "net/http_client.hpp"
#include "relay/committer.hpp"
#include "relay/connection.hpp"
#include "relay/store.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {

// The most of a target's answer the relay reads; receivers answer with a line of text.
inline constexpr size_t kMaxTargetAnswer = size_t{1} << 20;
// Delivery threads at most, however many connections may be open.
inline constexpr size_t kMaxDeliveryThreads = 32;

struct DeliveryConfig {
  // null: the relay's own kept-alive connections for http:// targets, libcurl for https://.
  std::shared_ptr<net::Transport> transport;
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // per attempt
  // The wait after a failed attempt: firstBackoff, doubled after each, at most maxBackoff.
  std::chrono::milliseconds firstBackoff{std::chrono::seconds(1)};
  std::chrono::milliseconds maxBackoff{std::chrono::minutes(5)};
  // How long a delivery is tried from when it was queued before it becomes a dead letter.
  std::chrono::milliseconds retryFor{std::chrono::hours(24)};
  // Connections out at most (busy and kept idle); the delivery threads are as many, up to
  // kMaxDeliveryThreads.
  size_t maxConnections = 64;
  std::string secret;     // not empty: each attempt carries webhook-signature
  webhooks::Clock clock;  // the attempts' timestamps and the store's times; null: the system clock
  log::Logger logger;
  bool debug = false;  // log each successful delivery too
  // Requests written ahead of the answers on a target's own connection (http:// targets); 1:
  // one at a time. Only for targets whose servers read no further than the request they answer
  // and answer in order, as varno's own do: a server that reads ahead and drops what it read
  // (some libraries do) would lose deliveries that its answers seem to acknowledge.
  size_t window = 1;
  // The bounds of the store the deliverer opens for itself when it is given none.
  Limits limits;
  // Whether a target's only registrations are parked (removed, kept for a while): its
  // deliveries wait untried until it registers again or its parking ends.
  std::function<bool(const std::string&)> parked;
  // Who holds the leases this deliverer takes in the store. Relays sharing a store need one
  // each (empty: one made at random per process); a store of one relay's own (SQLite) takes a
  // fixed one, so that a relay restarted after a crash does not wait out its own old leases.
  std::string owner;
  // How often the store is tidied (expired records, ended parkings) and the gauges refreshed.
  std::chrono::milliseconds upkeep{std::chrono::seconds(5)};
  // A target's lease in the store: a relay that dies holding it holds it this long at most.
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  // With a store that other relays share: how often it is read for their work, and what else
  // to refresh then (the relay's registrations).
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
  std::function<void()> onPoll;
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
  // store null: a store of its own in memory, kept for nothing across restarts.
  explicit Deliverer(DeliveryConfig cfg, std::shared_ptr<Store> store = nullptr);
  ~Deliverer();  // stop() with no grace
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Takes up the store's waiting deliveries (after a restart): each target's are due now.
  Status load();

  // Commits the webhook and its deliveries (sharing the commit with those arriving together)
  // and queues them; returns once they are on disk. Fails with kErrStoreUnavailable when the
  // store could not commit or once stopping began.
  Result<Committer::Accepted> accept(AcceptedWebhook w);
  // The same without waiting: `done` gets the outcome (see Committer::accept).
  void accept(AcceptedWebhook w, Committer::AcceptDone done);
  // The same for an event made here (a fresh body key), for each URL; false when it could not
  // be stored.
  bool enqueue(Delivery d, const std::vector<std::string>& urls);
  // Puts deliveries back in their targets' queues, with their ids; how many.
  Result<size_t> redeliver(Redelivery r);
  // The target registered (again): its waiting deliveries are due now, back-off forgotten.
  void wake(const std::string& target);

  // Lets waiting deliveries go for at most `grace`, then ends the attempts in progress (they
  // stay waiting in the store), writes the outcomes known and ends the threads. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds{0});

  // Deliveries waiting (in the store, for this relay).
  size_t pending() const;
  uint64_t delivered() const { return delivered_; }
  uint64_t failed() const { return failed_; }
  // Dead letters per target since the store was made.
  std::map<std::string, uint64_t> dead() const;
  // Threads the deliverer runs.
  size_t threads() const { return workers_.size() + 1; }
  Store& store() { return *store_; }
  Committer& committer() { return *committer_; }

  using Steady = std::chrono::steady_clock;
  // A delivery taken from the store by a turn, until it is finished or handed back.
  struct Entry {
    StoredDelivery d;
    std::string what;       // how log lines name it
    int attempts = 0;       // made so far
    bool onWire = false;    // written on the current connection, its answer due
    bool reopened = false;  // resent once already after a kept connection turned out closed
    Steady::time_point notBefore{};  // the end of its back-off
    Steady::time_point sentAt{};
    size_t bytes = 0;  // of its request while on the wire
    std::string head;
  };
  // What the deliverer knows of one target between its turns.
  struct Target {
    bool busy = false;   // a thread is on its turn
    bool again = false;  // came due during the turn
    bool woken = false;  // registered during the turn: its back-off is forgotten
    Steady::time_point dueAt = Steady::time_point::max();  // in due_ unless max or busy
    // Rows up to this seq were taken from the store (finished, or the held one); those after
    // it that finished while an earlier one was handed back are in doneAhead.
    int64_t cursor = 0;
    std::set<int64_t> doneAhead;
    std::optional<Entry> held;  // the first delivery, waiting for its retry
    TimePoint leaseUntil{};     // the store's lease on the target, ours until then
    Steady::time_point lastTurn{};
  };
  class Turn;

 private:
  TimePoint now() const { return cfg_.clock(); }
  // After a commit: the new deliveries' targets are due (unless in back-off), bounds logged.
  void committed(const Batch& batch, const BatchResult& result);
  // Makes a target due at `at` (or earlier, when it already is).
  void scheduleLocked(const std::string& url, Target& t, Steady::time_point at);
  void worker();
  void upkeep();
  // A shared store: the targets other relays queued to or woke are due here too.
  void poll();
  void wakeLocked(const std::string& target);
  // Gauges of the queues from the store.
  void refreshGauges();
  friend class Turn;

  DeliveryConfig cfg_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Committer> committer_;
  std::stop_source abort_;

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the workers: a target came due, or stopping
  std::condition_variable drained_;  // stop(): pending reached 0
  std::map<std::string, Target> targets_;
  std::set<std::pair<Steady::time_point, std::string>> due_;  // targets not busy, by due time
  // Connections kept open between turns, oldest first.
  struct Idle {
    std::string url;
    std::unique_ptr<Connection> conn;
    Steady::time_point since;
  };
  std::list<Idle> idle_;
  size_t busy_ = 0;
  size_t suspectBusy_ = 0;  // turns of targets retrying their first delivery
  size_t suspectCap_ = 1;   // at most this many of them at once
  size_t pending_ = 0;
  bool stopping_ = false;  // no new turns start
  bool stopped_ = false;
  std::map<std::string, uint64_t> dead_;

  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> commits_{0};  // that queued deliveries
  std::vector<std::thread> workers_;
  std::thread upkeep_;
  std::condition_variable upkeepCv_;
  int64_t wakeCursor_ = 0;
};

}  // namespace varno::relay
