// The routing, queue, drain and stop decisions over the slot table: pure functions, so that what
// the dispatcher decides is tested from tables of cases without a socket.
#include "dispatcher/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "dispatcher/command_grammar.hpp"

namespace varno::dispatcher {

namespace {

using Kind = Attempt::Kind;
using Origin = IssueHandOver::Origin;

// Outside text as log lines carry it.
std::string shown(std::string_view s) { return text::escapeControls(s); }

std::string pickedUpText(const std::string& slot, const std::string& intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}
std::string followUpText(const std::string& slot, const std::string& intent) {
  return fmt::format("**{}** received your follow-up: {}", slot, intent);
}
std::string replacedText(const std::string& intent) {
  return fmt::format("Your request is already queued — updated the intent to: {}", intent);
}
constexpr std::string_view kQueuedText =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";
// Queued while a slot was free but did not answer its check: the requester is told so, not that
// every slot is busy.
constexpr std::string_view kUnreachableText =
    "No slot is reachable right now — your request has been queued and will be picked up when one "
    "answers.";
std::string keptText(const std::string& slot, const std::string& intent) {
  return fmt::format(
      "**{}** is not answering — your follow-up is kept and will be delivered when it is back: {}",
      slot, intent);
}

bool sameIssue(const events::WakeupEvent& evt, const std::string& repo, int64_t issue) {
  return evt.repo == repo && evt.issue == issue;
}

void log(Decision& d, std::string line) { d.effects.emplace_back(effect::Log{std::move(line)}); }
void save(Decision& d) { d.effects.emplace_back(effect::Save{}); }
void comment(Decision& d, std::string slot, const events::WakeupEvent& evt, std::string text,
             std::string_view failLine) {
  d.effects.emplace_back(
      effect::Comment{std::move(slot), evt, std::move(text), std::string(failLine)});
}
void record(Decision& d, const events::WakeupEvent& evt, std::string_view outcome,
            std::string slot = {}) {
  d.effects.emplace_back(effect::Record{evt, std::string(outcome), std::move(slot)});
}

// The outcome of a probe or post: whether the slot answered, and when.
void checked(Decision& d, const Context& ctx, const std::string& slot, bool passed) {
  auto it = d.table.slots.find(slot);
  if (it == d.table.slots.end()) return;
  it->second.checkedAt = ctx.now;
  it->second.checkPassed = passed;
}

// Waiting work did not reach its slot: a drain again after the back-off.
void retry(Decision& d) {
  ++d.table.failedDeliveries;
  d.effects.emplace_back(effect::Retry{retryDelay(d.table.failedDeliveries)});
}

// The stop message to `slot` about `repo`#`issue` gets one id, made now, for every resend, and
// is kept on the slot until the slot has taken it (without an id there is no resend). Kept and
// saved first, then sent (sendStop): a dispatcher that dies in between sends it after its
// restart under the same id.
void keepStop(Decision& d, const Context& ctx, const std::string& slot, const std::string& repo,
              int64_t issue) {
  std::string id = ctx.newId ? ctx.newId() : std::string();
  d.table.slots.at(slot).stop = id.empty() ? PendingStop{} : PendingStop{repo, issue, id};
}
void sendStop(Decision& d, const std::string& slot, const std::string& repo, int64_t issue) {
  d.effects.emplace_back(effect::PostStop{slot, repo, issue, d.table.slots.at(slot).stop.id});
}

// The kept stop of `slot`, sent again unless this decision sends it already; `later` as the
// attempt it goes before runs, so that it comes first.
void resendStop(Decision& d, const std::string& slot, bool later) {
  PendingStop& p = d.table.slots.at(slot).stop;
  if (p.id.empty() || p.sending) return;
  for (const auto& e : d.effects) {
    if (const auto* s = std::get_if<effect::PostStop>(&e); s && s->id == p.id) return;
  }
  p.sending = later;
  d.effects.emplace_back(effect::PostStop{slot, p.repo, p.issue, p.id, later});
}

// The one slot that queued work belongs to, with its status: the slot busy with its issue, else
// the slot that opened the pull request it is about. Work without one waits for any free slot.
std::optional<std::pair<std::string, SlotStatus>> ownerOf(const Table& t,
                                                          const events::WakeupEvent& evt) {
  for (const auto& [name, s] : t.slots) {
    if (s.status == SlotStatus::kBusy && sameIssue(evt, s.assignedRepo, s.assignedIssue)) {
      return std::pair{name, s.status};
    }
  }
  if (evt.issue != 0) {
    for (const auto& [name, s] : t.slots) {
      if (s.openedPR == evt.issue) return std::pair{name, s.status};
    }
  }
  return std::nullopt;
}

// Whether some queued request waits for any free slot: new work then joins the queue behind it.
bool waitingForAnySlot(const Table& t) {
  return std::any_of(t.queue.begin(), t.queue.end(),
                     [&](const QueuedWork& w) { return !ownerOf(t, w.evt); });
}

void assign(Slot& s, const events::WakeupEvent& evt, const timeutil::Time& now) {
  s.status = SlotStatus::kBusy;
  s.assignedIssue = evt.issue;
  s.assignedRepo = evt.repo;
  s.assignedAt = now;
  s.workPR = 0;
  s.ciFollowUps = 0;
}

constexpr std::string_view kLifecycleFailLine = "dispatcher: post lifecycle comment failed";

// A lifecycle comment as the slot on the issue it works on; work from the embedded Matrix loop
// has no issue to comment on.
void lifecycleComment(Decision& d, const Context& ctx, const std::string& slot, const Slot& s,
                      std::string text) {
  if (!ctx.lifecycleComments || s.assignedRepo.empty() || s.assignedIssue == 0) return;
  events::WakeupEvent on{
      .event = std::string(events::kEventIssueComment),
      .repo = s.assignedRepo,
      .issue = s.assignedIssue,
  };
  comment(d, slot, on, std::move(text), kLifecycleFailLine);
}

// The webhook-id of `w`'s dispatch message to `slot`: the one a post of it to that slot had,
// or a new one.
std::string handOverId(const Context& ctx, const QueuedWork& w, const std::string& slot) {
  if (auto it = w.handOverIds.find(slot); it != w.handOverIds.end()) return it->second;
  return ctx.newId ? ctx.newId() : std::string();
}

// The attempt's work, remembering the id its post went out with: the slot may have taken the
// message without its answer arriving, so a later resend to it must carry the same id.
QueuedWork posted(const Attempt& a) {
  QueuedWork w = a.work;
  if (!a.id.empty()) w.handOverIds[a.slot] = a.id;
  return w;
}

// A follow-up goes straight to the busy slot, which proves itself first only when there is a
// delivery secret (the message may carry the slot's token).
void deliverFollowUp(Decision& d, const Context& ctx, Kind kind, const std::string& slot,
                     QueuedWork w) {
  std::string id = handOverId(ctx, w, slot);
  Attempt a{.kind = kind, .slot = slot, .work = std::move(w), .id = std::move(id)};
  if (ctx.probeFollowUps) {
    d.effects.emplace_back(effect::Probe{std::move(a)});
  } else {
    d.effects.emplace_back(effect::PostDispatch{std::move(a)});
  }
}

Kind attemptKind(Origin origin) {
  return origin == Origin::kFreeSlot  ? Kind::kFreeSlot
         : origin == Origin::kPrOwner ? Kind::kPrOwner
                                      : Kind::kDrain;
}

// Holds the free slot for the request, journals the hand-over with its id and sends its probe.
void beginHandOver(Decision& d, const Context& ctx, Origin origin, const std::string& slot,
                   QueuedWork item, std::vector<std::string> candidates, bool kept = false) {
  std::string id = handOverId(ctx, item, slot);
  // The slot hears the stop of its last work before anything new.
  resendStop(d, slot, !Attempt{.kind = attemptKind(origin)}.inline_());
  d.table.slots.at(slot).status = SlotStatus::kHandingOver;
  d.table.handOvers.push_back(IssueHandOver{.slot = slot,
                                            .id = id,
                                            .repo = item.evt.repo,
                                            .issue = item.evt.issue,
                                            .item = item,
                                            .origin = origin,
                                            .candidates = std::move(candidates)});
  if (!id.empty()) d.effects.emplace_back(effect::Journal{slot});
  d.effects.emplace_back(effect::Probe{Attempt{
      .kind = attemptKind(origin), .slot = slot, .work = std::move(item), .id = id, .kept = kept}});
}

// Ends the hand-over to `slot`, which is free again until an assignment says otherwise.
IssueHandOver endHandOver(Table& t, const std::string& slot) {
  auto it = std::find_if(t.handOvers.begin(), t.handOvers.end(),
                         [&](const IssueHandOver& h) { return h.slot == slot; });
  IssueHandOver h;
  if (it != t.handOvers.end()) {
    h = std::move(*it);
    t.handOvers.erase(it);
  }
  if (auto s = t.slots.find(slot);
      s != t.slots.end() && s->second.status == SlotStatus::kHandingOver) {
    s->second.status = SlotStatus::kFree;
  }
  return h;
}

const IssueHandOver* handOverTo(const Table& t, const std::string& slot) {
  for (const auto& h : t.handOvers) {
    if (h.slot == slot) return &h;
  }
  return nullptr;
}

// One entry per issue: a request for a queued issue replaces the queued intent in place (and
// keeps the time it began to wait). `unreachable`: a free slot did not answer, which the
// requester is told instead of "all busy".
void enqueue(Decision& d, const Context& ctx, QueuedWork w, bool unreachable) {
  auto& q = d.table.queue;
  auto it = std::find_if(q.begin(), q.end(), [&](const QueuedWork& other) {
    return sameIssue(other.evt, w.evt.repo, w.evt.issue);
  });
  bool replaced = it != q.end();
  if (replaced) {
    w.queuedAt = it->queuedAt;
    *it = w;
  } else {
    w.queuedAt = ctx.now;
    q.push_back(w);
  }
  save(d);
  record(d, w.evt, "queued");
  if (replaced) {
    log(d, fmt::format("dispatcher: updated queued intent for issue={} repo={}", w.evt.issue,
                       shown(w.evt.repo)));
    comment(d, "", w.evt, replacedText(w.intent),
            "dispatcher: post queue-update-ack comment failed");
  } else {
    log(d, fmt::format("dispatcher: queued issue={} repo={} (queue len={})", w.evt.issue,
                       shown(w.evt.repo), q.size()));
    comment(d, "", w.evt, std::string(unreachable ? kUnreachableText : kQueuedText),
            "dispatcher: post queued-ack comment failed");
  }
}

// Work for one slot that did not answer waits in the queue for that slot, and is retried after
// the back-off. `tell`: a live request, whose requester hears once that it is kept (and whose
// intent, the newest, replaces one already kept); a kept one that failed again stays behind a
// newer one.
void keep(Decision& d, const Context& ctx, const std::string& slot, QueuedWork w, bool tell) {
  auto& q = d.table.queue;
  auto it = std::find_if(q.begin(), q.end(), [&](const QueuedWork& other) {
    return sameIssue(other.evt, w.evt.repo, w.evt.issue);
  });
  if (it != q.end()) {
    if (tell) {
      w.queuedAt = it->queuedAt;
      *it = w;
    }
  } else {
    if (w.queuedAt.isZero()) w.queuedAt = ctx.now;
    q.push_back(w);
  }
  save(d);
  if (tell) {
    record(d, w.evt, "kept", slot);
    log(d, fmt::format("dispatcher: kept the request for issue={} repo={} for slot={}, which is "
                       "not answering",
                       w.evt.issue, shown(w.evt.repo), slot));
    comment(d, "", w.evt, keptText(slot, w.intent), "dispatcher: post kept-ack comment failed");
  }
  retry(d);
}

// A new request goes to the next free slot in line, or into the queue (`unreachable`: some
// free slot in line failed, and the queue is retried after the back-off).
void tryCandidates(Decision& d, const Context& ctx, std::vector<std::string> candidates,
                   const QueuedWork& w, bool unreachable = false) {
  while (!candidates.empty()) {
    std::string name = std::move(candidates.front());
    candidates.erase(candidates.begin());
    auto it = d.table.slots.find(name);
    if (it == d.table.slots.end() || it->second.status != SlotStatus::kFree) continue;
    beginHandOver(d, ctx, Origin::kFreeSlot, name, w, std::move(candidates));
    return;
  }
  enqueue(d, ctx, w, unreachable);
  if (unreachable) retry(d);
}

// The oldest request that waits for any free slot to the first free slot, if there are both.
void drainHead(Decision& d, const Context& ctx) {
  auto& t = d.table;
  auto free = std::find_if(t.slots.begin(), t.slots.end(),
                           [](const auto& kv) { return kv.second.status == SlotStatus::kFree; });
  if (free == t.slots.end()) return;
  auto it = std::find_if(t.queue.begin(), t.queue.end(),
                         [&](const QueuedWork& w) { return !ownerOf(t, w.evt); });
  if (it == t.queue.end()) return;
  QueuedWork item = std::move(*it);
  t.queue.erase(it);
  beginHandOver(d, ctx, Origin::kQueue, free->first, std::move(item), {});
}

// A queue item the slot did not take goes back to the head of the queue with the newest intent
// of any follow-up, unless a stop cancelled it.
void putBack(Decision& d, const Attempt& a, bool wasPosted) {
  const std::string& slot = a.slot;
  IssueHandOver h = endHandOver(d.table, slot);
  if (wasPosted) h.item = posted(Attempt{.slot = slot, .work = h.item, .id = a.id});
  if (h.stopped) {
    save(d);
    log(d, fmt::format("dispatcher: queue drain: issue={} repo={} stopped before slot={} took it",
                       h.item.evt.issue, shown(h.item.evt.repo), slot));
    return;
  }
  if (h.followUps.empty()) {
    d.table.queue.insert(d.table.queue.begin(), h.item);
    return;
  }
  const QueuedWork& newest = h.followUps.back();
  d.table.queue.insert(d.table.queue.begin(), newest);
  save(d);
  log(d, fmt::format("dispatcher: updated queued intent for issue={} repo={}", newest.evt.issue,
                     shown(newest.evt.repo)));
  comment(d, "", newest.evt, replacedText(newest.intent),
          "dispatcher: post queue-update-ack comment failed");
}

std::string_view linePrefix(Kind kind) {
  switch (kind) {
    case Kind::kFollowUp:
    case Kind::kQueuedFollowUp:
      return "dispatcher: sticky slot";
    case Kind::kPrOwner:
      return "dispatcher: PR-owner slot";
    case Kind::kFreeSlot:
      return "dispatcher: slot";
    case Kind::kDrain:
      return "dispatcher: queue drain: slot";
    case Kind::kCIFollowUp:
      return "dispatcher: CI follow-up: slot";
  }
  return "dispatcher: slot";
}

// The slot failed its probe or did not take the message.
void attemptFailed(Decision& d, const Context& ctx, const Attempt& a, std::string_view what,
                   const std::string& error, bool wasPosted) {
  log(d, fmt::format("{} {} {}: {}", linePrefix(a.kind), a.slot, what, shown(error)));
  QueuedWork work = wasPosted ? posted(a) : a.work;
  switch (a.kind) {
    case Kind::kFollowUp:
      // Kept for the slot busy with its issue, which alone may have it.
      keep(d, ctx, a.slot, std::move(work), /*tell=*/true);
      return;
    case Kind::kQueuedFollowUp:
      keep(d, ctx, a.slot, std::move(work), /*tell=*/false);
      return;
    case Kind::kCIFollowUp:
      return;  // dropped: the next failed run comes again
    case Kind::kPrOwner: {
      // Kept for the slot that opened the pull request, which has its branch; a follow-up that
      // waited in the hand-over is the newest intent.
      IssueHandOver h = endHandOver(d.table, a.slot);
      if (h.stopped) return;
      if (!h.followUps.empty()) work = h.followUps.back();
      keep(d, ctx, a.slot, std::move(work), /*tell=*/!a.kept);
      return;
    }
    case Kind::kFreeSlot: {
      IssueHandOver h = endHandOver(d.table, a.slot);
      if (h.stopped) return;
      if (!h.followUps.empty()) work = h.followUps.back();
      tryCandidates(d, ctx, std::move(h.candidates), work, /*unreachable=*/true);
      return;
    }
    case Kind::kDrain:
      putBack(d, a, wasPosted);
      retry(d);
      return;
  }
}

// A stop came while a resumed hand-over was on its way: the slot has the work and must hear the
// stop too; it stays free.
bool stoppedMeanwhile(Decision& d, const Context& ctx, const Attempt& a, const IssueHandOver& h) {
  if (!h.stopped) return false;
  log(d, fmt::format("dispatcher: slot {} marked free after stop", a.slot));
  keepStop(d, ctx, a.slot, a.work.evt.repo, a.work.evt.issue);
  save(d);
  sendStop(d, a.slot, a.work.evt.repo, a.work.evt.issue);
  drainHead(d, ctx);
  return true;
}

// The slot has taken a queue item.
void drainDelivered(Decision& d, const Context& ctx, const Attempt& a) {
  IssueHandOver h = endHandOver(d.table, a.slot);
  const QueuedWork& item = h.item;
  if (h.stopped) {
    // The stop came while the slot was being given the work: it must hear the stop too.
    log(d, fmt::format("dispatcher: slot {} marked free after stop", a.slot));
    keepStop(d, ctx, a.slot, item.evt.repo, item.evt.issue);
    save(d);
    sendStop(d, a.slot, item.evt.repo, item.evt.issue);
    drainHead(d, ctx);
    return;
  }
  assign(d.table.slots.at(a.slot), item.evt, ctx.now);
  save(d);
  record(d, item.evt, "dispatched", a.slot);
  log(d, fmt::format("dispatcher: queue drain: assigned issue={} repo={} to slot={}",
                     item.evt.issue, shown(item.evt.repo), a.slot));
  comment(d, a.slot, item.evt, pickedUpText(a.slot, item.intent),
          "dispatcher: post queue-drain ack failed");
  for (const auto& w : h.followUps) deliverFollowUp(d, ctx, Kind::kQueuedFollowUp, a.slot, w);
}

}  // namespace

std::chrono::milliseconds retryDelay(int failedInARow) {
  auto delay = kFirstRetry;
  for (int i = 1; i < failedInARow && delay < kLongestRetry; ++i) delay *= 2;
  return std::min(delay, kLongestRetry);
}

std::string_view statusText(SlotStatus status) {
  return status == SlotStatus::kBusy ? kStatusBusy : kStatusFree;
}

SlotChoice chooseSlot(const Table& table, const events::WakeupEvent& evt) {
  using Route = SlotChoice::Route;
  for (const auto& [name, s] : table.slots) {
    if (s.status == SlotStatus::kBusy && s.assignedRepo == evt.repo &&
        s.assignedIssue == evt.issue) {
      return {.route = Route::kFollowUp, .slot = name};
    }
  }
  for (const auto& h : table.handOvers) {
    if (!h.stopped && h.repo == evt.repo && h.issue == evt.issue) {
      return {.route = Route::kHeld, .slot = h.slot};
    }
  }
  // The slot that opened the pull request has its branch: it gets the request, as a follow-up
  // when it is busy with other work. One being handed other work right now is passed over.
  if (evt.issue != 0) {
    for (const auto& [name, s] : table.slots) {
      if (s.openedPR != evt.issue) continue;
      if (s.status == SlotStatus::kBusy) return {.route = Route::kFollowUp, .slot = name};
      if (s.status == SlotStatus::kFree) return {.route = Route::kPrOwner, .slot = name};
    }
  }
  SlotChoice choice;
  for (const auto& [name, s] : table.slots) {
    if (s.status == SlotStatus::kFree) choice.candidates.push_back(name);
  }
  return choice;
}

Decision onRequest(Table table, const Context& ctx, const QueuedWork& request) {
  using Route = SlotChoice::Route;
  Decision d{.table = std::move(table)};
  auto choice = chooseSlot(d.table, request.evt);
  switch (choice.route) {
    case Route::kFollowUp:
      deliverFollowUp(d, ctx, Kind::kFollowUp, choice.slot, request);
      break;
    case Route::kHeld:
      // A drain is handing this issue's queued request to a slot right now: the follow-up goes
      // to the same slot once it has the work (or back into the queue with it).
      for (auto& h : d.table.handOvers) {
        if (!h.stopped && h.repo == request.evt.repo && h.issue == request.evt.issue) {
          h.followUps.push_back(request);
          // Journaled with the hand-over, so that a restart delivers it after the resumed one.
          if (!h.id.empty()) d.effects.emplace_back(effect::Journal{h.slot});
          break;
        }
      }
      record(d, request.evt, "follow-up", choice.slot);
      log(d, fmt::format("dispatcher: holding follow-up for issue={} repo={} until slot={} has "
                         "taken the queued request",
                         request.evt.issue, shown(request.evt.repo), choice.slot));
      break;
    case Route::kPrOwner:
      beginHandOver(d, ctx, Origin::kPrOwner, choice.slot, request, {});
      break;
    case Route::kFreeSlot:
      if (waitingForAnySlot(d.table)) {
        // Older requests wait for a slot: the new one joins the line behind them. A free slot
        // with work waiting is one that did not answer; the drain tries it again.
        bool slotFree = !choice.candidates.empty();
        enqueue(d, ctx, request, /*unreachable=*/slotFree);
        if (slotFree) d.effects.emplace_back(effect::Drain{});
        break;
      }
      tryCandidates(d, ctx, std::move(choice.candidates), request);
      break;
  }
  return d;
}

Decision onProbed(Table table, const Context& ctx, const Attempt& a, const std::string& error) {
  Decision d{.table = std::move(table)};
  checked(d, ctx, a.slot, error.empty());
  if (!error.empty()) {
    attemptFailed(d, ctx, a, "identity check failed", error, /*wasPosted=*/false);
    return d;
  }
  if (a.kind == Kind::kDrain) {
    // A stop before the slot was told anything: the item is dropped and the slot stays free.
    const IssueHandOver* h = handOverTo(d.table, a.slot);
    if (h && h->stopped) {
      endHandOver(d.table, a.slot);
      save(d);
      log(d, fmt::format("dispatcher: queue drain: issue={} repo={} stopped before slot={} took it",
                         a.work.evt.issue, shown(a.work.evt.repo), a.slot));
      drainHead(d, ctx);
      return d;
    }
  }
  d.effects.emplace_back(effect::PostDispatch{a});
  return d;
}

Decision onPosted(Table table, const Context& ctx, const Attempt& a, const std::string& error) {
  Decision d{.table = std::move(table)};
  checked(d, ctx, a.slot, error.empty());
  if (!error.empty()) {
    attemptFailed(d, ctx, a, "unreachable", error, /*wasPosted=*/true);
    return d;
  }
  // The slot answers again: the back-off starts over, and work kept for it follows.
  d.table.failedDeliveries = 0;
  bool keptForIt = std::any_of(d.table.queue.begin(), d.table.queue.end(), [&](const auto& w) {
    auto owner = ownerOf(d.table, w.evt);
    return owner && owner->first == a.slot;
  });
  const auto& evt = a.work.evt;
  switch (a.kind) {
    case Kind::kFollowUp:
    case Kind::kQueuedFollowUp:
      if (a.kind == Kind::kFollowUp) record(d, evt, "follow-up", a.slot);
      // Delivered: no longer in the saved queue, so that a restart does not send it again.
      if (a.kind == Kind::kQueuedFollowUp) save(d);
      log(d, fmt::format("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                         evt.issue, shown(evt.repo), a.slot));
      comment(d, a.slot, evt, followUpText(a.slot, a.work.intent),
              "dispatcher: post follow-up ack comment failed");
      break;
    case Kind::kPrOwner: {
      IssueHandOver h = endHandOver(d.table, a.slot);
      if (stoppedMeanwhile(d, ctx, a, h)) break;
      Slot& s = d.table.slots.at(a.slot);
      assign(s, evt, ctx.now);
      s.openedPR = 0;
      save(d);
      record(d, evt, "follow-up", a.slot);
      log(d, fmt::format("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                         evt.issue, shown(evt.repo), a.slot));
      comment(d, a.slot, evt, pickedUpText(a.slot, a.work.intent),
              "dispatcher: post PR-owner ack comment failed");
      for (const auto& w : h.followUps) deliverFollowUp(d, ctx, Kind::kQueuedFollowUp, a.slot, w);
      break;
    }
    case Kind::kFreeSlot: {
      IssueHandOver h = endHandOver(d.table, a.slot);
      if (stoppedMeanwhile(d, ctx, a, h)) break;
      assign(d.table.slots.at(a.slot), evt, ctx.now);
      save(d);
      record(d, evt, "dispatched", a.slot);
      log(d, fmt::format("dispatcher: assigned issue={} repo={} to slot={}", evt.issue,
                         shown(evt.repo), a.slot));
      comment(d, a.slot, evt, pickedUpText(a.slot, a.work.intent),
              "dispatcher: post ack comment failed");
      for (const auto& w : h.followUps) deliverFollowUp(d, ctx, Kind::kQueuedFollowUp, a.slot, w);
      break;
    }
    case Kind::kDrain:
      drainDelivered(d, ctx, a);
      break;
    case Kind::kCIFollowUp: {
      // Counted once the slot has it: a run that never reached it leaves the allowance alone.
      Slot& s = d.table.slots.at(a.slot);
      ++s.ciFollowUps;
      save(d);
      record(d, evt, "follow-up", a.slot);
      log(d,
          fmt::format("dispatcher: CI run failed on branch={}: follow-up {} of {} sent to slot={}",
                      shown(evt.branch), s.ciFollowUps, ctx.ciFollowUps, a.slot));
      break;
    }
  }
  if (keptForIt) d.effects.emplace_back(effect::Drain{});
  return d;
}

Decision onDrain(Table table, const Context& ctx) {
  Decision d{.table = std::move(table)};
  // Queued requests that belong to one slot go to that slot and never to a second one: those
  // for an issue a slot is busy with (a state file written before a restart, a follow-up kept
  // while the slot did not answer) as follow-ups, those for the pull request a free slot opened
  // as its new work. The rest wait for any free slot, oldest first.
  std::vector<std::pair<std::string, QueuedWork>> followUps;
  std::vector<std::pair<std::string, QueuedWork>> owned;
  auto& q = d.table.queue;
  for (auto it = q.begin(); it != q.end();) {
    auto owner = ownerOf(d.table, it->evt);
    bool takenNow = owner && std::any_of(owned.begin(), owned.end(),
                                         [&](const auto& o) { return o.first == owner->first; });
    if (owner && owner->second == SlotStatus::kBusy) {
      followUps.emplace_back(owner->first, std::move(*it));
      it = q.erase(it);
    } else if (owner && owner->second == SlotStatus::kFree && !takenNow) {
      owned.emplace_back(owner->first, std::move(*it));
      it = q.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [slot, w] : followUps) deliverFollowUp(d, ctx, Kind::kQueuedFollowUp, slot, w);
  for (auto& [slot, w] : owned) {
    beginHandOver(d, ctx, Origin::kPrOwner, slot, std::move(w), {}, /*kept=*/true);
  }
  drainHead(d, ctx);
  // Stops the slots have not taken yet, those the hand-overs above sent first aside.
  for (const auto& [name, s] : d.table.slots) {
    if (s.status != SlotStatus::kHandingOver) resendStop(d, name, /*later=*/true);
  }
  return d;
}

namespace {

// A stop of the issue's work: returns the slot it freed, if one was busy with it.
std::string stopIssue(Decision& d, const Context& ctx, const std::string& repo, int64_t issue) {
  // A request still waiting in line was cancelled too: the agent must not start it later.
  d.dequeued = std::erase_if(d.table.queue,
                             [&](const QueuedWork& w) { return sameIssue(w.evt, repo, issue); });
  if (d.dequeued > 0) {
    log(d, fmt::format("dispatcher: stop for repo={} issue={} removed {} queued request(s)",
                       shown(repo), issue, d.dequeued));
  }
  for (auto& [name, s] : d.table.slots) {
    if (s.status != SlotStatus::kBusy || s.assignedRepo != repo || s.assignedIssue != issue) {
      continue;
    }
    // The slot is freed whether or not it heard the stop; the stop is kept for it until it
    // has (saved with it, before it is sent).
    s.status = SlotStatus::kFree;
    s.assignedIssue = 0;
    s.assignedRepo.clear();
    s.openedPR = 0;
    s.prBranch.clear();
    s.workPR = 0;
    log(d, fmt::format("dispatcher: slot {} marked free after stop", name));
    keepStop(d, ctx, name, repo, issue);
    save(d);
    sendStop(d, name, repo, issue);
    d.effects.emplace_back(effect::Drain{});
    return name;
  }
  for (auto& h : d.table.handOvers) {
    if (h.stopped || h.repo != repo || h.issue != issue) continue;
    // The hand-over sees the stop and either drops the item or stops the slot it has just been
    // given to.
    h.stopped = true;
    h.followUps.clear();
    log(d, fmt::format("dispatcher: stop for repo={} issue={} cancels its hand-over to slot={}",
                       shown(repo), issue, h.slot));
    // Saved, so that a restart does not resume the cancelled hand-over from the journal.
    save(d);
    return {};
  }
  if (d.dequeued == 0) {
    log(d, fmt::format("dispatcher: no busy slot found for stop: repo={} issue={}", shown(repo),
                       issue));
  } else {
    save(d);
  }
  return {};
}

}  // namespace

Decision onStop(Table table, const std::string& repo, int64_t issue, const Context& ctx) {
  Decision d{.table = std::move(table)};
  stopIssue(d, ctx, repo, issue);
  return d;
}

Decision onStopPosted(Table table, const Context& ctx, const effect::PostStop& stop,
                      const std::string& error) {
  Decision d{.table = std::move(table)};
  auto it = d.table.slots.find(stop.slot);
  // A stop without an id is not kept; a newer stop for the slot replaced this one.
  if (it == d.table.slots.end() || stop.id.empty() || it->second.stop.id != stop.id) return d;
  it->second.stop.sending = false;
  checked(d, ctx, stop.slot, error.empty());
  if (!error.empty()) {
    log(d, fmt::format("dispatcher: stop of issue={} repo={} kept for slot={}, which is not "
                       "answering",
                       stop.issue, shown(stop.repo), stop.slot));
    retry(d);
    return d;
  }
  it->second.stop = {};
  d.table.failedDeliveries = 0;  // the slot answers again: the back-off starts over
  save(d);
  return d;
}

Decision onPullRequestClosed(Table table, const Context& ctx, const std::string& repo,
                             int64_t number) {
  Decision d{.table = std::move(table)};
  // The slot's assignment is gone once it is stopped: the comment names what it was.
  Slot before;
  for (const auto& [name, s] : d.table.slots) {
    if (s.status == SlotStatus::kBusy && s.assignedRepo == repo && s.assignedIssue == number) {
      before = s;
      break;
    }
  }
  std::string freed = stopIssue(d, ctx, repo, number);
  if (!freed.empty()) {
    lifecycleComment(d, ctx, freed, before,
                     fmt::format("**{}** released: the pull request was closed", freed));
  }
  return d;
}

Decision onSlotFree(Table table, const std::string& slot, const Context& ctx) {
  Decision d{.table = std::move(table)};
  auto it = d.table.slots.find(slot);
  if (it == d.table.slots.end()) {
    d.unknownSlot = true;
    return d;
  }
  Slot& s = it->second;
  if (s.status == SlotStatus::kBusy) {
    lifecycleComment(d, ctx, slot, s,
                     s.workPR != 0
                         ? fmt::format("**{}** finished — opened #{}", slot, s.workPR)
                         : fmt::format("**{}** finished without opening a pull request", slot));
  }
  s.workPR = 0;
  // A slot being handed a queued request stays held for it.
  if (s.status != SlotStatus::kHandingOver) s.status = SlotStatus::kFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedAt = timeutil::Time{};
  save(d);
  log(d, fmt::format("dispatcher: slot {} marked free", slot));
  d.effects.emplace_back(effect::Drain{});
  return d;
}

Decision onOpenedPR(Table table, const std::string& slot, int64_t pr) {
  Decision d{.table = std::move(table)};
  auto it = d.table.slots.find(slot);
  if (it == d.table.slots.end()) {
    d.unknownSlot = true;
    return d;
  }
  Slot& s = it->second;
  if (s.openedPR != pr) s.prBranch.clear();  // the branch of another pull request
  s.openedPR = pr;
  if (s.status == SlotStatus::kBusy) s.workPR = pr;
  save(d);
  log(d, fmt::format("dispatcher: slot {} recorded opened PR #{}", slot, pr));
  return d;
}

Decision onPRBranch(Table table, const std::string& slot, int64_t pr, const std::string& branch) {
  Decision d{.table = std::move(table)};
  auto it = d.table.slots.find(slot);
  if (it == d.table.slots.end() || branch.empty()) return d;
  Slot& s = it->second;
  // A later report, or a stop, came first: the answer is about a pull request the slot no
  // longer owns.
  bool owns = s.openedPR == pr || (s.status == SlotStatus::kBusy && s.assignedIssue == pr);
  if (!owns || s.prBranch == branch) return d;
  s.prBranch = branch;
  save(d);
  return d;
}

Decision onBusyCheck(Table table, const Context& ctx, std::chrono::milliseconds limit) {
  Decision d{.table = std::move(table)};
  std::vector<std::pair<std::string, PendingStop>> stops;
  for (auto& [name, s] : d.table.slots) {
    auto busy = busyFor(s, ctx.now);
    if (s.status != SlotStatus::kBusy || s.assignedAt.isZero() || busy <= limit) continue;
    stops.emplace_back(name, PendingStop{s.assignedRepo, s.assignedIssue});
    log(d, fmt::format("dispatcher: slot {} busy for {} with issue={} repo={}, longer than "
                       "--busy-limit {}: stopping it",
                       name, durationText(busy), s.assignedIssue, shown(s.assignedRepo),
                       durationText(limit)));
    lifecycleComment(d, ctx, name, s,
                     fmt::format("**{}** stopped: it worked on this for longer than {}", name,
                                 durationText(limit)));
    // Freed as a stop frees it; the pull request it opened stays its own.
    s.status = SlotStatus::kFree;
    s.assignedIssue = 0;
    s.assignedRepo.clear();
    s.workPR = 0;
  }
  if (!stops.empty()) {
    // Saved with the stops kept for their slots before the slots hear them.
    for (const auto& [name, p] : stops) {
      std::string id = ctx.newId ? ctx.newId() : std::string();
      if (!id.empty()) d.table.slots.at(name).stop = PendingStop{p.repo, p.issue, id};
    }
    save(d);
    for (const auto& [name, p] : stops) {
      d.effects.emplace_back(
          effect::PostStop{name, p.repo, p.issue, d.table.slots.at(name).stop.id});
    }
    d.effects.emplace_back(effect::Drain{});
  }
  return d;
}

Decision onCIRun(Table table, const Context& ctx, const events::WakeupEvent& run) {
  Decision d{.table = std::move(table)};
  auto noAction = [&] {
    log(d, fmt::format("dispatcher: action_run event repo={} branch={} status={} (no action)",
                       shown(run.repo), shown(run.branch), shown(run.status)));
    record(d, run, "ignored");
  };
  if (ctx.ciFollowUps <= 0 || run.status != "failure" || run.branch.empty()) {
    noAction();
    return d;
  }
  auto owner = std::find_if(d.table.slots.begin(), d.table.slots.end(), [&](const auto& kv) {
    return kv.second.status == SlotStatus::kBusy && kv.second.prBranch == run.branch;
  });
  if (owner == d.table.slots.end()) {
    noAction();
    return d;
  }
  const auto& [name, s] = *owner;
  if (s.ciFollowUps >= ctx.ciFollowUps) {
    log(d, fmt::format("dispatcher: CI run failed on branch={}: slot={} already had {} CI "
                       "follow-up(s) for its work (--ci-followups)",
                       shown(run.branch), name, s.ciFollowUps));
    record(d, run, "ignored");
    return d;
  }
  events::WakeupEvent evt = run;
  if (evt.repo.empty()) evt.repo = s.assignedRepo;
  // The run belongs to the pull request; one the slot was given to work on is its assignment.
  evt.issue = s.openedPR != 0 ? s.openedPR : s.assignedIssue;
  deliverFollowUp(d, ctx, Kind::kCIFollowUp, name,
                  QueuedWork{evt, fmt::format("CI run failed on {}: {}", run.branch, run.status)});
  return d;
}

Decision onRestore(Table table, const std::map<std::string, RestoredSlot>& slots,
                   const std::vector<QueuedWork>& queue,
                   const std::vector<IssueHandOver>& handOvers) {
  Decision d{.table = std::move(table)};
  bool stopsKept = false;
  for (const auto& [name, p] : slots) {
    auto it = d.table.slots.find(name);
    if (it == d.table.slots.end()) {
      log(d,
          fmt::format("dispatcher: load: ignoring state for unknown slot {}", text::quote(name)));
      continue;
    }
    Slot& s = it->second;
    s.openedPR = p.openedPR;
    s.prBranch = p.prBranch;
    s.stop = p.stop;
    // A stop the slot had not taken is sent again, under its id, by a drain.
    if (!s.stop.id.empty()) stopsKept = true;
    if (p.status != kStatusBusy) continue;
    if (!p.probeError.empty()) {
      log(d, fmt::format("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — "
                         "marking free",
                         name, p.assignedIssue, shown(p.probeError)));
      continue;
    }
    s.status = SlotStatus::kBusy;
    s.assignedIssue = p.assignedIssue;
    s.assignedRepo = p.assignedRepo;
    s.assignedAt = p.assignedAt;
    s.workPR = p.workPR;
    s.ciFollowUps = p.ciFollowUps;
    log(d, fmt::format("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
                       p.assignedIssue, shown(p.assignedRepo)));
  }
  if (!queue.empty()) {
    d.table.queue.insert(d.table.queue.end(), queue.begin(), queue.end());
    log(d, fmt::format("dispatcher: load: restored {} queued items", queue.size()));
  }
  bool resumed = false;
  for (const auto& h : handOvers) {
    if (h.stopped) continue;
    // A queue item on its way to a slot was saved at the queue's head as well.
    if (h.origin == Origin::kQueue) {
      auto& q = d.table.queue;
      auto it = std::find_if(q.begin(), q.end(), [&](const QueuedWork& w) {
        return sameIssue(w.evt, h.repo, h.issue);
      });
      if (it != q.end()) q.erase(it);
    }
    auto s = d.table.slots.find(h.slot);
    if (s == d.table.slots.end() || s->second.status != SlotStatus::kFree || h.id.empty()) {
      // The slot is gone or has other work: the request waits in line instead.
      if (h.origin != Origin::kPrOwner) d.table.queue.insert(d.table.queue.begin(), h.item);
      resumed = true;
      continue;
    }
    s->second.status = SlotStatus::kHandingOver;
    d.table.handOvers.push_back(h);
    log(d, fmt::format("dispatcher: load: resuming the hand-over of issue={} repo={} to slot={}",
                       h.issue, shown(h.repo), h.slot));
    d.effects.emplace_back(effect::Probe{Attempt{.kind = attemptKind(h.origin),
                                                 .slot = h.slot,
                                                 .work = h.item,
                                                 .id = h.id,
                                                 .resumed = true}});
    resumed = true;
  }
  // The journal's hand-overs into the state file, which empties the journal.
  if (resumed) d.effects.insert(d.effects.begin(), effect::Save{});
  if (stopsKept) d.effects.emplace_back(effect::Drain{});
  return d;
}

std::vector<QueuedWork> savedQueue(const Table& table) {
  std::vector<QueuedWork> out;
  for (const auto& h : table.handOvers) {
    if (h.origin == Origin::kQueue && !h.stopped) out.push_back(h.item);
  }
  out.insert(out.end(), table.queue.begin(), table.queue.end());
  return out;
}

namespace {

bool earlier(const timeutil::Time& a, const timeutil::Time& b) {
  return a.unixSeconds != b.unixSeconds ? a.unixSeconds < b.unixSeconds : a.nanos < b.nanos;
}

timeutil::Time secondsBefore(timeutil::Time t, int64_t seconds) {
  t.unixSeconds -= seconds;
  return t;
}

// Forgets the comments that no listing from the mark can return again.
void prune(ReconcileMemory& m) {
  if (m.mark.isZero()) return;
  const timeutil::Time horizon = secondsBefore(m.mark, kClockSkewSeconds);
  std::erase_if(m.seen, [&](const auto& kv) { return earlier(kv.second, horizon); });
}

}  // namespace

ReconcilePlan planReconcile(ReconcileMemory memory, const std::vector<ListedComment>& listed) {
  ReconcilePlan plan;
  timeutil::Time newest = memory.mark;
  for (const auto& c : listed) {
    if (earlier(newest, c.updatedAt)) newest = c.updatedAt;
    const bool seenBefore = memory.seen.contains(c.id);
    memory.seen[c.id] = c.updatedAt;
    // An edit moves the update time; a second is room for the forge's own rounding.
    const bool edited = c.updatedAt.unixSeconds > c.createdAt.unixSeconds + 1;
    if (seenBefore || edited || c.id == 0 || c.issue == 0 || !parseClaudeCommand(c.body).found) {
      ++plan.skipped;
      continue;
    }
    plan.act.push_back(c);
  }
  const timeutil::Time mark = secondsBefore(newest, kClockSkewSeconds);
  if (!listed.empty() && earlier(memory.mark, mark)) memory.mark = mark;
  prune(memory);
  plan.memory = std::move(memory);
  return plan;
}

void rememberComment(ReconcileMemory& memory, int64_t id, const timeutil::Time& at) {
  if (id != 0) memory.seen[id] = at;
  prune(memory);
}

}  // namespace varno::dispatcher

namespace varno::dispatcher {

std::chrono::milliseconds busyFor(const Slot& slot, const timeutil::Time& now) {
  if (slot.status != SlotStatus::kBusy || slot.assignedAt.isZero()) return {};
  auto ms = (now.unixSeconds - slot.assignedAt.unixSeconds) * 1000 +
            (int64_t{now.nanos} - slot.assignedAt.nanos) / 1'000'000;
  return std::chrono::milliseconds(std::max<int64_t>(ms, 0));
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  auto bad = [&] {
    return fail(errorf("invalid duration {}: expected a number and a unit, such as 6h, 90m or 30s",
                       text::quote(text)));
  };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return bad();
  std::string_view rest = text;
  int64_t total = 0;
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600 * 1000;  // a hundred years
  while (!rest.empty()) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 12) return bad();
    int64_t n = 0;
    for (size_t i = 0; i < digits; ++i) n = n * 10 + (rest[i] - '0');
    rest.remove_prefix(digits);
    int64_t unit = 0;
    if (rest.starts_with("ms")) {
      unit = 1;
      rest.remove_prefix(2);
    } else if (rest.starts_with("h")) {
      unit = 3600 * 1000;
      rest.remove_prefix(1);
    } else if (rest.starts_with("m")) {
      unit = 60 * 1000;
      rest.remove_prefix(1);
    } else if (rest.starts_with("s")) {
      unit = 1000;
      rest.remove_prefix(1);
    } else {
      return bad();
    }
    if (n > kMax / unit) return bad();
    total += n * unit;
    if (total > kMax) return bad();
  }
  return std::chrono::milliseconds(total);
}

std::string durationText(std::chrono::milliseconds d) {
  int64_t ms = std::max<int64_t>(d.count(), 0);
  if (ms > 0 && ms < 1000) return fmt::format("{}ms", ms);
  int64_t s = ms / 1000;
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s % 3600 >= 60) out += fmt::format("{}m", s % 3600 / 60);
  if (s % 60 != 0 || out.empty()) out += fmt::format("{}s", s % 60);
  return out;
}

}  // namespace varno::dispatcher
