#pragma once
// What the relay keeps on disk: the registrations, the memory of accepted webhook bodies, every
// target's ordered queue of deliveries, the dead letters and the delivered records. The forge
// sends each webhook once, so once the relay has answered 200 the store alone holds it.
//
// Everything goes through this one interface; no other file speaks SQL. The embedded SQLite
// store (relay/sqlite_store.hpp) is the default; a server database shared by several relays
// fits behind it too, which is why a target's deliveries are taken under a lease (only the
// holder of a target's lease delivers to it, so a target's order holds across relays) and why
// a repeat is decided by the store as well as by the relay's memory.
//
// Writes come in batches (`Store::commit`): the relay gathers the webhooks that arrive
// together, the outcomes of deliveries and the operator's redeliveries into one transaction,
// so that one commit serves many webhooks. A batch is all or nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "events/events.hpp"

namespace varno::relay {

using TimePoint = std::chrono::system_clock::time_point;

// The kind of the store's errors when it cannot commit (disk full, read-only, corrupt): the
// intake answers 503 and acknowledges nothing.
inline constexpr std::string_view kErrStoreUnavailable = "store_unavailable";

// Times as the stores keep them: Unix milliseconds.
int64_t toMillis(TimePoint t);
TimePoint fromMillis(int64_t ms);

// The columns of a DeliveryRecord, in recordFrom order, over deliveries d joined to webhooks w.
inline constexpr const char* kDeliveryColumns =
    "d.seq, w.id, w.event, w.repo, w.issue, d.target, d.status, d.attempts, d.last_status, "
    "d.last_error, d.next_attempt_at, d.created_at, d.queued_at, d.updated_at";

enum class DeliveryStatus { kWaiting = 0, kFailed = 1, kDelivered = 2 };
// "waiting", "failed", "delivered".
std::string_view statusName(DeliveryStatus s);
std::optional<DeliveryStatus> parseStatus(std::string_view name);

// ---- what goes in ---------------------------------------------------------------------------

// One webhook the relay accepts: the body's key (64 bits of its digest or MAC, as the relay's
// memory of accepted bodies keys it), the delivery id made from the body's digest, the event's
// JSON and a delivery for each target.
struct AcceptedWebhook {
  uint64_t bodyKey = 0;
  std::string id;  // webhook-id, the same on every attempt and to every target
  std::string event;
  std::string repo;
  int64_t issue = 0;
  std::string body;  // the wakeupEvent document
  std::vector<std::string> targets;
  TimePoint at;
};

// How one attempt, or the delivery, ended.
struct DeliveryOutcome {
  int64_t seq = 0;                                   // the delivery (StoredDelivery::seq)
  DeliveryStatus status = DeliveryStatus::kWaiting;  // waiting: retried at nextAttemptAt
  int attempts = 0;                                  // made so far, this one included
  int lastStatus = 0;                                // the target's HTTP status; 0: none
  std::string lastError;
  TimePoint nextAttemptAt;  // waiting only
  TimePoint at;             // when the attempt ended
};

// Which deliveries to put back in their target's queue, with their ids: either these ids (a
// webhook-id names the delivery to every target it went to) or a target's since a time.
struct Redelivery {
  std::vector<std::string> ids;
  std::string target;
  std::optional<TimePoint> since;
};

// One transaction.
struct Batch {
  std::vector<AcceptedWebhook> webhooks;
  std::vector<DeliveryOutcome> outcomes;
  std::vector<Redelivery> redeliveries;
  TimePoint now;  // when the batch is written: redelivered ones are queued at it
  // The intake's commits are flushed to the disk before the webhooks are acknowledged; a batch
  // of outcomes alone may be written lazily (a delivery recorded as waiting after a crash is
  // delivered again under its id, which at-least-once allows).
  bool durable = true;
};

struct BatchResult {
  // Per webhook of the batch: false when the store already held its body (a repeat, perhaps
  // accepted by another relay), so that nothing was queued for it.
  std::vector<bool> stored;
  // Per delivery queued, in the order of the webhooks and their targets; empty for a repeat.
  std::vector<std::vector<int64_t>> seqs;
  std::vector<size_t> redelivered;  // per redelivery of the batch
  // Deliveries that became dead letters because their target's queue passed its bound, per
  // target.
  std::vector<std::pair<std::string, size_t>> overflowed;
};

// ---- what comes out -------------------------------------------------------------------------

// A delivery as the operator sees it.
struct DeliveryRecord {
  int64_t seq = 0;
  std::string id;
  std::string event;
  std::string repo;
  int64_t issue = 0;
  std::string target;
  DeliveryStatus status = DeliveryStatus::kWaiting;
  int attempts = 0;
  int lastStatus = 0;
  std::string lastError;
  std::optional<TimePoint> nextAttemptAt;  // waiting only
  TimePoint createdAt;
  TimePoint queuedAt;  // put in its queue (created, or redelivered): retries are counted from it
  TimePoint updatedAt;
};

// A delivery as its target's deliverer takes it: the record and the body to send.
struct StoredDelivery {
  DeliveryRecord record;
  std::string body;
};

struct DeliveryFilter {
  std::string target;  // empty: every target
  std::optional<DeliveryStatus> status;
  std::optional<TimePoint> since;  // created at or after
  size_t limit = 1000;
};

// A target with waiting deliveries.
struct TargetQueue {
  std::string target;
  size_t waiting = 0;
  TimePoint oldest;         // created_at of its oldest waiting delivery
  TimePoint nextAttemptAt;  // of its first waiting delivery
};

struct StoredRegistration {
  events::AgentRegistration reg;
  TimePoint renewedAt;
  std::optional<TimePoint> parkedUntil;  // removed, kept for its events until then
};

// What expire() removed or gave up.
struct Expired {
  size_t acceptedBodies = 0;
  size_t records = 0;  // delivered and dead records past their keeping
  // Waiting deliveries of registrations whose parking ended without a new registration, now
  // dead letters, per target.
  std::vector<std::pair<std::string, size_t>> unparked;
  std::vector<events::AgentRegistration> parkingEnded;
};

struct Limits {
  size_t maxWaiting = 100000;  // per target; past it the oldest become dead letters
  std::chrono::seconds keepFor{7 * 24 * 3600};  // delivered records and dead letters
  std::chrono::seconds acceptedFor{24 * 3600};  // the memory of accepted bodies
  // A registration not renewed within this is gone (the registry's kRegistrationLifetime);
  // expire() removes it, so that the listeners that came and went do not pile up.
  std::chrono::seconds registrationsFor{36 * 3600};
};

class Store {
 public:
  virtual ~Store() = default;

  // A note kept in the store ("" when there is none), such as whether the registrations of an
  // older state file were imported.
  virtual Result<std::string> meta(const std::string& key) = 0;
  virtual Status setMeta(const std::string& key, const std::string& value) = 0;

  // ---- registrations (written one by one: they are few and rare)
  virtual Result<std::vector<StoredRegistration>> registrations() = 0;
  // Adds or renews (the whole record is the key) and ends its parking.
  virtual Status putRegistration(const StoredRegistration& r) = 0;
  // Removes the record; with `parkUntil` keeps it parked until then.
  virtual Status removeRegistration(const events::AgentRegistration& reg,
                                    std::optional<TimePoint> parkUntil) = 0;

  // ---- the memory of accepted bodies
  // The keys accepted since `since`, oldest first, to fill the relay's memory at start.
  virtual Result<std::vector<std::pair<uint64_t, TimePoint>>> acceptedSince(TimePoint since) = 0;

  // ---- writes in batches
  virtual Result<BatchResult> commit(const Batch& batch) = 0;
  // A store whose flush to the disk can be split from its commit says so: the relay then commits
  // its groups without waiting for the disk (durable = false) and acknowledges a group's
  // webhooks after a flush() that began once that group was committed, so that the next group
  // is written while this one is flushed. flush() makes everything committed so far durable.
  virtual bool deferredFlush() const { return false; }
  virtual Status flush() { return ok(); }

  // ---- the queues
  // Targets with waiting deliveries, each with its count, its oldest and its first one's next
  // attempt.
  virtual Result<std::vector<TargetQueue>> queues() = 0;
  // A target's waiting deliveries after `afterSeq`, in order, at most `limit`.
  virtual Result<std::vector<StoredDelivery>> waiting(const std::string& target, int64_t afterSeq,
                                                      size_t limit) = 0;
  // Takes the right to deliver to `target` for `owner` until `until`: true when nobody else
  // holds it (or their lease ended). Renewing one's own lease is taking it again. A store that
  // serves one relay may always say yes.
  virtual Result<bool> lease(const std::string& target, const std::string& owner, TimePoint now,
                             TimePoint until) = 0;
  virtual Status releaseLease(const std::string& target, const std::string& owner) = 0;
  // Makes the target's waiting deliveries due now (it registered again).
  virtual Status wake(const std::string& target, TimePoint now) = 0;

  // ---- the operator
  virtual Result<std::vector<DeliveryRecord>> deliveries(const DeliveryFilter& filter) = 0;
  // Dead letters per target, counted since the store was made.
  virtual Result<std::vector<std::pair<std::string, uint64_t>>> deadCounts() = 0;

  // ---- upkeep
  // Forgets accepted bodies past their memory, records past their keeping and registrations
  // past their lifetime (not renewed within Limits::registrationsFor); parked
  // registrations whose time is up are removed and their waiting deliveries become dead
  // letters, unless the URL is registered again.
  virtual Result<Expired> expire(TimePoint now) = 0;

  // ---- several relays on one store
  // Whether other relays share the store: then each polls it for the webhooks the others
  // queued, the registrations they took and the targets they woke.
  virtual bool shared() const { return false; }
  // The targets woken (wake()) by any relay since `cursor`, which moves on; the first call (a
  // cursor of 0) only sets it.
  virtual Result<std::vector<std::string>> wokenAfter(int64_t& cursor) {
    (void)cursor;
    return std::vector<std::string>{};
  }
};

}  // namespace varno::relay
