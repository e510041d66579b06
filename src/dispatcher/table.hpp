#pragma once
// The dispatcher's core as a value: the slot table, and the routing, queue, drain and stop
// decisions as pure functions from (table, event) to (new table, effects). Nothing here touches
// a socket, a file or a clock: the executor (dispatcher.hpp) feeds the events in, commits each
// new table and performs the effects through its effects port, feeding the outcomes of probes
// and posts back in as events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "events/events.hpp"

namespace varno::dispatcher {

// A slot as the command line defines it; never changes after construction.
struct SlotConfig {
  std::string name;   // the worktree directory name the slot's listener reports
  std::string url;    // base URL of the slot's wakeup listener, without "/wakeup"
  std::string token;  // the slot's own Forgejo token; empty when none
};

inline constexpr std::string_view kStatusFree = "free";
inline constexpr std::string_view kStatusBusy = "busy";

enum class SlotStatus {
  kFree,
  // Being given a request: probed or posted to right now. Nobody else is offered the slot
  // meanwhile; outside it shows (and is saved) as free, which it is until the slot has the work.
  kHandingOver,
  kBusy,
};
// "free" or "busy", as /slots and the state file show the status.
std::string_view statusText(SlotStatus status);

// A stop message a slot has not taken yet: sent again, under the id it was first sent with,
// until the slot answers.
struct PendingStop {
  std::string repo;
  int64_t issue = 0;
  std::string id;  // empty: none
  // A resend on its way (not saved): no second one is sent until its answer is back.
  bool sending = false;
  bool operator==(const PendingStop&) const = default;
};

// The state of one slot.
struct Slot {
  SlotStatus status = SlotStatus::kFree;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  timeutil::Time assignedAt;  // the zero time when never assigned
  int64_t openedPR = 0;
  // The last identity check or post: when (the zero time: never since the start) and whether
  // the slot answered as itself.
  timeutil::Time checkedAt;
  bool checkPassed = false;
  // The head branch of the pull request the slot opened, asked of the forge when it reported it;
  // kept while the slot works on that pull request, so that its failed CI runs come back to it.
  std::string prBranch;
  // The pull request the slot reported while busy with its current work (0: none yet), and the
  // CI follow-ups that work was sent; both start again with new work.
  int64_t workPR = 0;
  int ciFollowUps = 0;
  // The stop of the slot's last work, while the slot has not taken it. The slot is free (or has
  // new work) all the same; the stop is sent before any later hand-over to it.
  PendingStop stop;

  bool operator==(const Slot&) const = default;
};

// One request waiting for a free slot.
struct QueuedWork {
  events::WakeupEvent evt;
  std::string intent;
  // The webhook-id of this request's dispatch message to each slot it was handed to (slot name ->
  // id): made when the hand-over to that slot is decided, the same on every resend of this
  // request to that slot, so that the slot's listener acts on it once. A newer intent is new
  // work, with ids of its own.
  std::map<std::string, std::string> handOverIds;
  timeutil::Time queuedAt;  // when it joined the queue; the zero time when never queued
  // The webhook-id of the delivery the request came in (empty: none, as for a pass over the
  // forge). Saved and journaled with the request, so that a restart takes a resend of that
  // delivery for the repeat it is; the id log has it only once the request is on disk.
  std::string deliveryId;

  json::Ordered toJSON() const;  // {"evt": ..., "intent": ...}
  bool operator==(const QueuedWork&) const = default;
};

// A request on its way to a free slot, from the probe until the slot's answer is recorded. While
// it lasts it owns its slot and its issue: follow-ups wait in it and a stop cancels it.
struct IssueHandOver {
  std::string slot;
  std::string id;  // the webhook-id of the dispatch message (item.handOverIds[slot])
  std::string repo;
  int64_t issue = 0;
  bool stopped = false;
  std::vector<QueuedWork> followUps;
  // The request itself. One taken from the queue is saved at the queue's head until the outcome
  // is recorded, so a dispatcher that dies during the hand-over still has it after its restart.
  QueuedWork item;
  enum class Origin {
    kFreeSlot,  // a new request, trying the free slots in `candidates` after this one
    kPrOwner,   // a request for the pull request this slot opened; nobody else is tried
    kQueue,     // a queue drain
  };
  Origin origin = Origin::kQueue;
  std::vector<std::string> candidates;

  bool operator==(const IssueHandOver&) const = default;
};

// Slot states (by name, configured slots only), the queue and the hand-overs in progress.
struct Table {
  std::map<std::string, Slot> slots;
  // Requests waiting for a free slot, oldest first, and requests kept for one slot (a follow-up
  // for a busy slot that did not answer, a request for the pull request a slot opened), which
  // only that slot is given.
  std::vector<QueuedWork> queue;
  std::list<IssueHandOver> handOvers;  // at most one per slot
  // Deliveries of waiting work that failed in a row; the back-off of the next retry grows with
  // them, and a delivery that succeeds starts it again.
  int failedDeliveries = 0;

  bool operator==(const Table&) const = default;
};

// Where a "/claude" request goes, decided from the table alone.
struct SlotChoice {
  enum class Route {
    kFollowUp,  // `slot` is busy with the request's issue and gets it
    kHeld,      // a drain is handing the issue to `slot`; the request waits in that hand-over
    kPrOwner,   // `slot` is free and opened the pull request the request is about
    kFreeSlot,  // new work: the free slots in `candidates`, tried in order, else the queue
  };
  Route route = Route::kFreeSlot;
  std::string slot;
  std::vector<std::string> candidates;

  bool operator==(const SlotChoice&) const = default;
};
// Slots being handed a request are never chosen; the table order decides ties.
SlotChoice chooseSlot(const Table& table, const events::WakeupEvent& evt);

// ---- effects ----------------------------------------------------------------------------------

// One delivery to one slot, carried through its probe and its post and back into the decisions.
struct Attempt {
  enum class Kind {
    kFollowUp,        // a request for the issue the slot is busy with
    kQueuedFollowUp,  // a queued request for the issue the slot is busy with
    kPrOwner,         // a request for the pull request the (free) slot opened
    kFreeSlot,        // new work for a free slot
    kDrain,           // the queue's head for a free slot
    kCIFollowUp,      // a failed CI run on the branch of the busy slot's pull request
  };
  Kind kind = Kind::kFreeSlot;
  std::string slot;
  QueuedWork work;
  std::string id;  // the dispatch message's webhook-id; empty: a fresh one
  // A hand-over resumed after a restart: nobody waits for it.
  bool resumed = false;
  // Work that waited in the queue already: its requester was told, a failure keeps it again
  // without another comment.
  bool kept = false;

  // Whether the decision waits for it (a request's own delivery) or goes on with other events
  // while it runs (a drain's).
  bool inline_() const { return !resumed && kind != Kind::kDrain && kind != Kind::kQueuedFollowUp; }
  bool operator==(const Attempt&) const = default;
};

namespace effect {
// The slot's identity check; its outcome comes back as a Probed event.
struct Probe {
  Attempt attempt;
  bool operator==(const Probe&) const = default;
};
// The dispatch message of the attempt's request to its slot; the outcome comes back as Posted.
struct PostDispatch {
  Attempt attempt;
  bool operator==(const PostDispatch&) const = default;
};
// The stop message; the slot is free whether or not it heard it. Its outcome comes back as
// StopPosted: one that did not reach the slot is kept on the slot (Slot::stop) and sent again
// with the same id.
struct PostStop {
  std::string slot;
  std::string repo;
  int64_t issue = 0;
  std::string id;  // the message's webhook-id; empty: a fresh one, and no resend
  // A resend at a drain: sent on the drain executor, so that a hung slot does not hold the
  // decisions.
  bool later = false;
  bool operator==(const PostStop&) const = default;
};
// An acknowledgement on the event's issue, as `slot` (empty: as the dispatcher); a failure is
// logged as "<failLine>: <error>".
struct Comment {
  std::string slot;
  events::WakeupEvent evt;
  std::string text;
  std::string failLine;
  bool operator==(const Comment&) const = default;
};
// The table to the state file.
struct Save {
  bool operator==(const Save&) const = default;
};
struct Log {
  std::string line;
  bool operator==(const Log&) const = default;
};
// What became of an event, for the status page and the counters.
struct Record {
  events::WakeupEvent evt;
  std::string outcome;
  std::string slot;
  bool operator==(const Record&) const = default;
};
// A queue drain, as an event of its own after this one.
struct Drain {
  bool operator==(const Drain&) const = default;
};
// The hand-over to `slot` just begun, to the journal beside the state file before anything is
// sent: a dispatcher that dies while the slot takes the message resumes it with the same id.
struct Journal {
  std::string slot;
  bool operator==(const Journal&) const = default;
};
// A drain again after `after`, without waiting for a trigger: waiting work did not reach its
// slot. A retry already due sooner stands.
struct Retry {
  std::chrono::milliseconds after{0};
  bool operator==(const Retry&) const = default;
};
}  // namespace effect

using Effect = std::variant<effect::Probe, effect::PostDispatch, effect::PostStop, effect::Comment,
                            effect::Save, effect::Log, effect::Record, effect::Drain,
                            effect::Journal, effect::Retry>;

// The back-off of retries: 1 s, doubling with each failure in a row, at most a minute.
inline constexpr std::chrono::milliseconds kFirstRetry{1000};
inline constexpr std::chrono::milliseconds kLongestRetry{60000};
std::chrono::milliseconds retryDelay(int failedInARow);

// ---- decisions --------------------------------------------------------------------------------

// What a decision needs besides the table.
struct Context {
  timeutil::Time now;           // for assignments
  bool probeFollowUps = false;  // with a delivery secret a busy slot proves itself too
  // Makes the webhook-id of a new hand-over or follow-up; null: none (the transport makes one).
  std::function<std::string()> newId;
  // Comments on the issue when a slot finishes, is released by a closed pull request or is
  // stopped for working too long (--lifecycle-comments).
  bool lifecycleComments = false;
  // At most this many failed CI runs are handed back to a busy slot per piece of work
  // (--ci-followups; 0: none).
  int ciFollowUps = 0;
};

struct Decision {
  Table table;
  std::vector<Effect> effects;
  size_t dequeued = 0;       // a stop: how many queued requests it dropped
  bool unknownSlot = false;  // slot-free / opened-pr: no such slot, nothing changed
};

// A "/claude" request (its intent and event).
Decision onRequest(Table table, const Context& ctx, const QueuedWork& request);
// The identity check of an attempt answered: `error` is empty when it passed.
Decision onProbed(Table table, const Context& ctx, const Attempt& attempt,
                  const std::string& error);
// The post of an attempt answered: `error` is empty when the slot took the message.
Decision onPosted(Table table, const Context& ctx, const Attempt& attempt,
                  const std::string& error);
// A queue drain: queued requests for busy issues to their slots, then the queue's head to a free
// slot (one item per drain).
Decision onDrain(Table table, const Context& ctx);
// A stop of the issue's work wherever it is: the busy slot is told and freed (and a drain
// follows), a hand-over in progress is cancelled, queued requests for the issue are dropped.
Decision onStop(Table table, const std::string& repo, int64_t issue, const Context& ctx = {});
// The post of a stop message answered: `error` is empty when the slot took it. A stop the slot
// did not take stays kept for it and is retried after the back-off (at the next drain).
Decision onStopPosted(Table table, const Context& ctx, const effect::PostStop& stop,
                      const std::string& error);
// The slot reports that it finished its work; a drain follows. With lifecycle comments the
// issue it worked on hears what came of it.
Decision onSlotFree(Table table, const std::string& slot, const Context& ctx = {});
// The slot reports the pull request it opened.
Decision onOpenedPR(Table table, const std::string& slot, int64_t pr);
// The forge named the head branch of the pull request the slot reported; kept while the slot
// still owns that pull request.
Decision onPRBranch(Table table, const std::string& slot, int64_t pr, const std::string& branch);
// A closed pull request: a stop of the work on its number; with lifecycle comments the slot it
// released says so on it.
Decision onPullRequestClosed(Table table, const Context& ctx, const std::string& repo,
                             int64_t number);
// Slots busy for longer than `limit` are stopped (told, freed, saved, a drain follows).
Decision onBusyCheck(Table table, const Context& ctx, std::chrono::milliseconds limit);
// A CI run changed state: a failed run on the branch of a busy slot's pull request goes back to
// that slot as a follow-up, at most ctx.ciFollowUps times per piece of work.
Decision onCIRun(Table table, const Context& ctx, const events::WakeupEvent& run);

// A slot as the state file recorded it, with the outcome of its identity check at start-up
// (`probeError` empty: passed; only busy slots are checked).
struct RestoredSlot {
  std::string status;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  timeutil::Time assignedAt;
  int64_t openedPR = 0;
  std::string prBranch;
  int64_t workPR = 0;
  int ciFollowUps = 0;
  PendingStop stop;
  std::string probeError;
};
// The state file's slots and queue taken into a fresh table, and the hand-overs that were in
// progress (from the state file and its journal) resumed with their ids: the slot is probed and
// posted to again, and its listener, which may have had the message, acts on it once.
Decision onRestore(Table table, const std::map<std::string, RestoredSlot>& slots,
                   const std::vector<QueuedWork>& queue,
                   const std::vector<IssueHandOver>& handOvers = {});

// The queue as the state file keeps it: requests on their way from the queue to a slot first.
std::vector<QueuedWork> savedQueue(const Table& table);

// How long a slot has been busy at `now` (zero when it is not busy or its start is unknown).
std::chrono::milliseconds busyFor(const Slot& slot, const timeutil::Time& now);

// Durations as the flags take them: decimal numbers with a unit each, "6h", "90m", "1h30m",
// "30s", "500ms"; "0" alone is zero.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);
// The shortest such text: "6h", "1h30m", "45s", "0s".
std::string durationText(std::chrono::milliseconds d);
// ---- reconciling with the forge -----------------------------------------------------------------

// What the dispatcher remembers of the forge's comments from one pass to the next: the mark the
// next listing starts from, and the comments seen since shortly before it (by their forge id),
// so that a comment listed again, or delivered as well, is acted on once.
struct ReconcileMemory {
  timeutil::Time mark;                     // the zero time: no pass yet
  std::map<int64_t, timeutil::Time> seen;  // comment id -> its update time, or when it arrived
  bool operator==(const ReconcileMemory&) const = default;
};

// One comment of the repository's listing.
struct ListedComment {
  int64_t id = 0;
  int64_t issue = 0;
  std::string user;
  std::string body;
  timeutil::Time createdAt;
  timeutil::Time updatedAt;
};

// The forge filters its listing on the update time by its own clock: the mark stays this far
// behind the newest update handled, and what was seen stays remembered this far behind the mark.
inline constexpr int64_t kClockSkewSeconds = 5 * 60;

struct ReconcilePlan {
  std::vector<ListedComment> act;  // "/claude" comments not seen before, in the listing's order
  size_t skipped = 0;              // comments read and not acted on
  ReconcileMemory memory;          // every listed comment seen, the mark moved on
};
// Which comments of a listing to act on. A comment counts once, by its id, as first seen: one
// seen before is skipped, and so is one first seen after an edit (its body as written is not
// known, and an edit that adds "/claude" is not a command).
ReconcilePlan planReconcile(ReconcileMemory memory, const std::vector<ListedComment>& listed);
// A comment that arrived as an event, remembered so that a pass does not act on it again (id 0:
// none); what no listing from the mark can return is forgotten either way.
void rememberComment(ReconcileMemory& memory, int64_t id, const timeutil::Time& at);

}  // namespace varno::dispatcher
