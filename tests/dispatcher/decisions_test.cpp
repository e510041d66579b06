// The routing, queue, drain and stop decisions over the slot table, without sockets: each case
// feeds events (and the outcomes of the probes and posts the decisions asked for) into the pure
// functions and looks at the table and the effects that came out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "dispatcher/table.hpp"

namespace varno::dispatcher {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Kind = Attempt::Kind;

// A fixed time handed to the decisions through the context, so that assignedAt can be compared
// exactly.
const timeutil::Time kNow{.unixSeconds = 1'700'000'000};

std::string kindName(Kind k) {
  switch (k) {
    case Kind::kFollowUp:
      return "follow-up";
    case Kind::kQueuedFollowUp:
      return "queued follow-up";
    case Kind::kPrOwner:
      return "pr-owner";
    case Kind::kFreeSlot:
      return "free slot";
    case Kind::kDrain:
      return "drain";
    case Kind::kCIFollowUp:
      return "ci follow-up";
  }
  return "?";
}

// One line per effect, so that a case reads as what the dispatcher does.
std::string describe(const Effect& e) {
  struct {
    std::string operator()(const effect::Probe& p) {
      return "probe " + p.attempt.slot + " (" + kindName(p.attempt.kind) + ")";
    }
    std::string operator()(const effect::PostDispatch& p) {
      return "post " + p.attempt.slot + " (" + kindName(p.attempt.kind) +
             "): " + p.attempt.work.intent;
    }
    std::string operator()(const effect::PostStop& p) {
      return "stop " + p.slot + " " + p.repo + "#" + std::to_string(p.issue);
    }
    std::string operator()(const effect::Comment& c) {
      return "comment as " + (c.slot.empty() ? std::string("dispatcher") : c.slot) + " on " +
             c.evt.repo + "#" + std::to_string(c.evt.issue) + ": " + c.text + " | " + c.failLine;
    }
    std::string operator()(const effect::Save&) { return "save"; }
    std::string operator()(const effect::Log& l) { return "log " + l.line; }
    std::string operator()(const effect::Record& r) {
      return "record " + r.outcome + (r.slot.empty() ? "" : " " + r.slot);
    }
    std::string operator()(const effect::Drain&) { return "drain"; }
    std::string operator()(const effect::Journal& j) { return "journal " + j.slot; }
    std::string operator()(const effect::Retry& r) {
      return "retry in " + std::to_string(r.after.count() / 1000) + "s";
    }
  } visitor;
  return std::visit(visitor, e);
}

// With the default repository, requests match the slots made by busy(), which defaults to the same
// "o/r"; two requests for one issue number then count as the same issue.
QueuedWork request(int64_t issue, std::string intent, std::string repo = "o/r") {
  return QueuedWork{
      events::WakeupEvent{.event = "issue_comment", .repo = std::move(repo), .issue = issue},
      std::move(intent)};
}

Slot freeSlot(int64_t openedPR = 0) { return Slot{.openedPR = openedPR}; }
// A slot without the record of its last check, for cases about its status and assignment.
Slot unchecked(Slot s) {
  s.checkedAt = {};
  s.checkPassed = false;
  return s;
}
Slot busy(int64_t issue, std::string repo = "o/r") {
  return Slot{.status = SlotStatus::kBusy, .assignedIssue = issue, .assignedRepo = std::move(repo)};
}

// Feeds decisions one after another, keeping the table and the effects they asked for.
class Feed {
 public:
  explicit Feed(Table t, bool probeFollowUps = false)
      : table(std::move(t)), ctx_{.now = kNow, .probeFollowUps = probeFollowUps} {}
  // Ids "id-1", "id-2", ... for the hand-overs and follow-ups decided from now on.
  Feed& withIds() {
    ctx_.newId = [n = 0]() mutable { return "id-" + std::to_string(++n); };
    return *this;
  }
  Feed& restore(const std::vector<IssueHandOver>& handOvers) {
    return take(onRestore(std::move(table), {}, {}, handOvers));
  }
  // The ids the probes and posts since the last call carry, in order.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    out.swap(ids_);
    return out;
  }

  Feed& request(const QueuedWork& w) { return take(onRequest(std::move(table), ctx_, w)); }
  Feed& probed(const std::string& slot, const std::string& error = "") {
    return take(onProbed(std::move(table), ctx_, attempt(slot), error));
  }
  Feed& posted(const std::string& slot, const std::string& error = "") {
    return take(onPosted(std::move(table), ctx_, attempt(slot), error));
  }
  Feed& drain() { return take(onDrain(std::move(table), ctx_)); }
  Feed& stop(int64_t issue, std::string repo = "o/r") {
    auto d = onStop(std::move(table), repo, issue, ctx_);
    dequeued = d.dequeued;
    return take(std::move(d));
  }
  Feed& slotFree(const std::string& slot) { return take(onSlotFree(std::move(table), slot)); }
  // The last stop sent to `slot` answered.
  Feed& stopPosted(const std::string& slot, const std::string& error = "") {
    effect::PostStop sent;
    for (const auto& p : stops_) {
      if (p.slot == slot) sent = p;
    }
    return take(onStopPosted(std::move(table), ctx_, sent, error));
  }
  // "slot id" of each stop sent so far, in order, and " later" for one sent on the drain
  // executor.
  std::vector<std::string> stopIds() {
    std::vector<std::string> out;
    for (const auto& p : stops_) out.push_back(p.slot + " " + p.id + (p.later ? " later" : ""));
    return out;
  }

  // The effects since the last call.
  std::vector<std::string> effects() {
    // Swapping with an empty vector returns and clears the lines in one step, so a test can also
    // call effects() just to discard what earlier steps produced.
    std::vector<std::string> out;
    out.swap(effects_);
    return out;
  }
  // Lists the issues from the head of the line on. An item being handed to a slot is not among
  // them, though savedQueue() still includes it.
  std::vector<int64_t> queuedIssues() const {
    std::vector<int64_t> out;
    for (const auto& w : table.queue) out.push_back(w.evt.issue);
    return out;
  }

  // Open to the tests, which read it and also overwrite single slots to set up the next step
  // without going through a decision.
  Table table;
  size_t dequeued = 0;

 private:
  Feed& take(Decision d) {
    table = std::move(d.table);
    for (const auto& e : d.effects) {
      effects_.push_back(describe(e));
      // The attempt a probe or post carries comes back with its outcome.
      if (const auto* p = std::get_if<effect::Probe>(&e)) pending_.push_back(p->attempt);
      if (const auto* p = std::get_if<effect::PostStop>(&e)) stops_.push_back(*p);
      if (const auto* p = std::get_if<effect::PostDispatch>(&e)) {
        pending_.push_back(p->attempt);
        ids_.push_back(p->attempt.slot + " " + p->attempt.id);
      }
    }
    return *this;
  }
  Attempt attempt(const std::string& slot) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->slot == slot) {
        Attempt a = *it;
        pending_.erase(it);
        return a;
      }
    }
    ADD_FAILURE() << "nothing was sent to " << slot;
    return Attempt{.slot = slot};
  }

  Context ctx_;
  std::vector<std::string> effects_;
  std::vector<Attempt> pending_;
  std::vector<std::string> ids_;
  std::vector<effect::PostStop> stops_;
};

// Holds for slot "a" and the intent "seven" only; the expected effects of the pull-request owner
// case are built from it.
const std::string kPicked7 = "Picked up by **a** — I'll get started on: seven";

// ---- requests ---------------------------------------------------------------------------------

TEST(Decisions, ARequestGoesToTheFirstFreeSlotThatProvesItselfAndTakesIt) {
  Feed r(Table{.slots = {{"a", freeSlot()}, {"b", freeSlot()}, {"c", busy(1)}}});
  r.request(request(7, "seven"));
  EXPECT_THAT(r.effects(), ElementsAre("probe a (free slot)"));
  // Held while it is being tried: nobody else is offered it, outside it is still free.
  EXPECT_EQ(r.table.slots.at("a").status, SlotStatus::kHandingOver);
  EXPECT_EQ(statusText(r.table.slots.at("a").status), "free");
  EXPECT_THAT(savedQueue(r.table), IsEmpty());  // a new request is no queue item

  r.probed("a", "healthz returned 503");
  EXPECT_THAT(r.effects(),
              ElementsAre("log dispatcher: slot a identity check failed: healthz returned 503",
                          "probe b (free slot)"));
  EXPECT_EQ(r.table.slots.at("a").status, SlotStatus::kFree);
  r.probed("b").posted("b");
  EXPECT_THAT(
      r.effects(),
      ElementsAre("post b (free slot): seven", "save", "record dispatched b",
                  "log dispatcher: assigned issue=7 repo=o/r to slot=b",
                  "comment as b on o/r#7: Picked up by **b** — I'll get started on: seven | "
                  "dispatcher: post ack comment failed"));
  EXPECT_EQ(r.table.slots.at("b"), (Slot{.status = SlotStatus::kBusy,
                                         .assignedIssue = 7,
                                         .assignedRepo = "o/r",
                                         .assignedAt = kNow,
                                         .checkedAt = kNow,
                                         .checkPassed = true}));
  // The slot that failed its check is shown so.
  EXPECT_EQ(r.table.slots.at("a").checkedAt, kNow);
  EXPECT_FALSE(r.table.slots.at("a").checkPassed);
  EXPECT_THAT(r.table.handOvers, IsEmpty());
}

TEST(Decisions, ARequestNoSlotTakesIsQueuedOncePerIssue) {
  // The free slot did not answer: the requester is told that no slot is reachable, not that
  // all are busy, and the queue is retried after the back-off.
  Feed r(Table{.slots = {{"a", freeSlot()}, {"b", busy(1)}}});
  r.request(request(7, "seven")).probed("a").posted("a", "slot returned HTTP 500: boom");
  EXPECT_THAT(
      r.effects(),
      ElementsAre("probe a (free slot)", "post a (free slot): seven",
                  "log dispatcher: slot a unreachable: slot returned HTTP 500: boom", "save",
                  "record queued", "log dispatcher: queued issue=7 repo=o/r (queue len=1)",
                  "comment as dispatcher on o/r#7: No slot is reachable right now — your "
                  "request has been queued and will be picked up when one answers. | "
                  "dispatcher: post queued-ack comment failed",
                  "retry in 1s"));
  EXPECT_EQ(r.table.slots.at("a").status, SlotStatus::kFree);
  EXPECT_EQ(r.table.queue[0].queuedAt, kNow);

  // Every slot busy: the request waits, and the requester reads that they are.
  Feed busyOnly(Table{.slots = {{"a", busy(2)}}});
  busyOnly.request(request(9, "nine"));
  EXPECT_THAT(
      busyOnly.effects(),
      ElementsAre("save", "record queued", "log dispatcher: queued issue=9 repo=o/r (queue len=1)",
                  "comment as dispatcher on o/r#9: All slots are currently busy — your "
                  "request has been queued and will be picked up when one becomes "
                  "available. | dispatcher: post queued-ack comment failed"));

  r.table.slots.at("a") = busy(2);
  r.request(request(8, "eight")).request(request(7, "seven, revised"));
  EXPECT_THAT(r.queuedIssues(), ElementsAre(7, 8));
  EXPECT_EQ(r.table.queue[0].intent, "seven, revised");
  auto effects = r.effects();
  ASSERT_EQ(effects.size(), 8u);
  EXPECT_EQ(effects[2], "log dispatcher: queued issue=8 repo=o/r (queue len=2)");
  EXPECT_EQ(effects[6], "log dispatcher: updated queued intent for issue=7 repo=o/r");
  EXPECT_EQ(effects[7],
            "comment as dispatcher on o/r#7: Your request is already queued — updated the intent "
            "to: seven, revised | dispatcher: post queue-update-ack comment failed");
}

TEST(Decisions, FollowUpsAndPullRequestOwners) {
  struct Case {
    std::string name;
    Table table;
    bool probeFollowUps;
    std::string postError;  // the slot's answer to the post
    std::vector<std::string> effects;
    Slot slotAfter;     // slot "a"
    bool kept = false;  // the request waits in the queue for slot "a"
  };
  const std::string picked = kPicked7;
  const std::vector<Case> cases = {
      {"the busy slot gets a follow-up without a probe",
       Table{.slots = {{"a", busy(7)}, {"b", freeSlot()}}},
       false,
       "",
       {"post a (follow-up): seven", "record follow-up a",
        "log dispatcher: routed follow-up for issue=7 repo=o/r to existing slot=a",
        "comment as a on o/r#7: **a** received your follow-up: seven | dispatcher: post "
        "follow-up ack comment failed"},
       busy(7)},
      {"a busy slot that does not answer keeps the follow-up and says so once",
       Table{.slots = {{"a", busy(7)}, {"b", freeSlot()}}},
       false,
       "refused",
       {"post a (follow-up): seven", "log dispatcher: sticky slot a unreachable: refused", "save",
        "record kept a",
        "log dispatcher: kept the request for issue=7 repo=o/r for slot=a, which is not "
        "answering",
        "comment as dispatcher on o/r#7: **a** is not answering — your follow-up is kept and "
        "will be delivered when it is back: seven | dispatcher: post kept-ack comment failed",
        "retry in 1s"},
       busy(7),
       true},
      {"with a delivery secret the busy slot proves itself first",
       Table{.slots = {{"a", busy(7)}}},
       true,
       "",
       {"probe a (follow-up)", "post a (follow-up): seven", "record follow-up a",
        "log dispatcher: routed follow-up for issue=7 repo=o/r to existing slot=a",
        "comment as a on o/r#7: **a** received your follow-up: seven | dispatcher: post "
        "follow-up ack comment failed"},
       busy(7)},
      {"the free slot that opened the pull request takes it and forgets the pull request",
       Table{.slots = {{"a", freeSlot(7)}, {"b", freeSlot()}}},
       false,
       "",
       {"probe a (pr-owner)", "post a (pr-owner): seven", "save", "record follow-up a",
        "log dispatcher: routed PR follow-up for issue=7 repo=o/r to PR-owner slot=a",
        "comment as a on o/r#7: " + picked + " | dispatcher: post PR-owner ack comment failed"},
       Slot{.status = SlotStatus::kBusy,
            .assignedIssue = 7,
            .assignedRepo = "o/r",
            .assignedAt = kNow}},
      {"a pull-request owner that does not answer keeps the request; nobody else is tried",
       Table{.slots = {{"a", freeSlot(7)}, {"b", freeSlot()}}},
       false,
       "refused",
       {"probe a (pr-owner)", "post a (pr-owner): seven",
        "log dispatcher: PR-owner slot a unreachable: refused", "save", "record kept a",
        "log dispatcher: kept the request for issue=7 repo=o/r for slot=a, which is not "
        "answering",
        "comment as dispatcher on o/r#7: **a** is not answering — your follow-up is kept and "
        "will be delivered when it is back: seven | dispatcher: post kept-ack comment failed",
        "retry in 1s"},
       freeSlot(7),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed r(c.table, c.probeFollowUps);
    auto effects = r.request(request(7, "seven")).effects();
    auto more = [&](Feed& run) {
      auto next = run.effects();
      effects.insert(effects.end(), next.begin(), next.end());
    };
    if (effects.front().starts_with("probe")) more(r.probed("a"));
    more(r.posted("a", c.postError));
    EXPECT_EQ(effects, c.effects);
    EXPECT_EQ(unchecked(r.table.slots.at("a")), c.slotAfter);
    EXPECT_EQ(r.queuedIssues(), c.kept ? std::vector<int64_t>{7} : std::vector<int64_t>{});
    EXPECT_THAT(r.table.handOvers, IsEmpty());
    if (!c.kept) continue;
    // The back-off's drain gives it to that slot alone, and without another comment when the
    // slot still does not answer.
    r.drain();
    auto retried = r.effects();
    ASSERT_FALSE(retried.empty());
    EXPECT_TRUE(retried[0].starts_with(c.table.slots.at("a").status == SlotStatus::kBusy
                                           ? "post a (queued follow-up): seven"
                                           : "probe a (pr-owner)"))
        << retried[0];
    if (retried[0].starts_with("probe")) r.probed("a").effects();
    r.posted("a", "refused");
    auto again = r.effects();
    EXPECT_EQ(again.back(), "retry in 2s");
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [](const std::string& e) { return e.starts_with("comment"); }),
              0);
    r.drain();
    if (retried[0].starts_with("probe")) r.effects(), r.probed("a");
    r.posted("a");
    EXPECT_THAT(r.queuedIssues(), IsEmpty());
    EXPECT_EQ(r.table.slots.at("a").assignedIssue, 7);
  }
}

// ---- the queue drain --------------------------------------------------------------------------

TEST(Decisions, ADrainHandsTheHeadToAFreeSlotAndKeepsItSavedUntilTheSlotHasIt) {
  Feed r(Table{.slots = {{"a", busy(1)}, {"b", freeSlot()}},
               .queue = {request(7, "seven"), request(8, "eight")}});
  // Slot a is busy with another issue, so the head, issue 7, goes to b. It leaves the queue now,
  // before b has answered.
  r.drain();
  EXPECT_THAT(r.effects(), ElementsAre("probe b (drain)"));
  EXPECT_THAT(r.queuedIssues(), ElementsAre(8));
  // The saved form still has two items with 7 at the front, although the live queue holds only 8.
  // State written during the hand-over thus keeps the request that no slot has confirmed.
  ASSERT_EQ(savedQueue(r.table).size(), 2u);
  EXPECT_EQ(savedQueue(r.table)[0].evt.issue, 7);

  // Meanwhile: a follow-up waits in the hand-over, a new request finds no free slot.
  r.request(request(7, "seven, more")).request(request(9, "nine"));
  // The first two lines belong to issue 7, whose new intent is attached to the running hand-over
  // instead of the queue. Issue 9 has no slot to go to and lines up behind 8.
  auto meanwhile = r.effects();
  EXPECT_EQ(meanwhile[0], "record follow-up b");
  EXPECT_EQ(meanwhile[1],
            "log dispatcher: holding follow-up for issue=7 repo=o/r until slot=b has taken the "
            "queued request");
  EXPECT_THAT(r.queuedIssues(), ElementsAre(8, 9));

  // Once b confirms the first post, the held follow-up is sent to it in the same decision. The
  // order matters: "seven" reaches the slot before "seven, more".
  r.probed("b").posted("b");
  EXPECT_THAT(r.effects(),
              ElementsAre("post b (drain): seven", "save", "record dispatched b",
                          "log dispatcher: queue drain: assigned issue=7 repo=o/r to slot=b",
                          "comment as b on o/r#7: Picked up by **b** — I'll get started on: seven "
                          "| dispatcher: post queue-drain ack failed",
                          "post b (queued follow-up): seven, more"));
  EXPECT_EQ(r.table.slots.at("b").assignedIssue, 7);
  EXPECT_THAT(savedQueue(r.table), ::testing::SizeIs(2));  // 8 and 9 wait for the next trigger
}

TEST(Decisions, ADrainWithNothingToDoAndQueuedRequestsForBusyIssues) {
  Feed idle(Table{.slots = {{"a", busy(1)}}, .queue = {request(7, "seven")}});
  idle.drain();
  EXPECT_THAT(idle.effects(), IsEmpty());

  // A queued request for the issue a slot works on goes to that slot, never to a second one.
  Feed r(Table{.slots = {{"a", busy(3)}, {"b", freeSlot()}},
               .queue = {request(3, "three, more"), request(8, "eight")}});
  r.drain();
  EXPECT_THAT(r.effects(),
              ElementsAre("post a (queued follow-up): three, more", "probe b (drain)"));
  // Saved once delivered: a restart before that still has it.
  r.posted("a");
  EXPECT_THAT(
      r.effects(),
      ElementsAre("save",
                  "log dispatcher: routed follow-up for issue=3 repo=o/r to existing slot=a",
                  "comment as a on o/r#3: **a** received your follow-up: three, more | "
                  "dispatcher: post follow-up ack comment failed"));
}

TEST(Decisions, AFailedHandOverPutsTheItemBackWithTheNewestIntent) {
  struct Case {
    std::string name;
    bool followUp;
    bool failProbe;
    std::vector<std::string> effects;
    std::string intent;
  };
  const std::vector<Case> cases = {
      {"probe fails",
       false,
       true,
       {"log dispatcher: queue drain: slot a identity check failed: down", "retry in 1s"},
       "seven"},
      {"post fails",
       false,
       false,
       {"log dispatcher: queue drain: slot a unreachable: down", "retry in 1s"},
       "seven"},
      {"probe fails after a follow-up",
       true,
       true,
       {"log dispatcher: queue drain: slot a identity check failed: down", "save",
        "log dispatcher: updated queued intent for issue=7 repo=o/r",
        "comment as dispatcher on o/r#7: Your request is already queued — updated the intent to: "
        "more | dispatcher: post queue-update-ack comment failed",
        "retry in 1s"},
       "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed r(
        Table{.slots = {{"a", freeSlot()}}, .queue = {request(7, "seven"), request(8, "eight")}});
    r.drain();
    if (c.followUp) r.request(request(7, "more"));
    r.effects();
    if (c.failProbe) {
      r.probed("a", "down");
    } else {
      r.probed("a").effects();
      r.posted("a", "down");
    }
    EXPECT_EQ(r.effects(), c.effects);
    // First in line again; the next drain comes after the back-off.
    EXPECT_THAT(r.queuedIssues(), ElementsAre(7, 8));
    EXPECT_EQ(r.table.queue[0].intent, c.intent);
    EXPECT_EQ(r.table.slots.at("a").status, SlotStatus::kFree);
  }
}

// ---- stops ------------------------------------------------------------------------------------

TEST(Decisions, AStopReachesTheIssueWhereverItIs) {
  // The busy slot: told, freed (keeping when it started), saved, and a drain follows.
  Slot working = busy(7);
  working.openedPR = 12;
  working.assignedAt = kNow;
  Feed r(Table{.slots = {{"a", working}}, .queue = {request(7, "again"), request(8, "eight")}});
  r.stop(7);
  EXPECT_EQ(r.dequeued, 1u);
  EXPECT_THAT(r.effects(),
              ElementsAre("log dispatcher: stop for repo=o/r issue=7 removed 1 queued request(s)",
                          "log dispatcher: slot a marked free after stop", "save", "stop a o/r#7",
                          "drain"));
  EXPECT_EQ(r.table.slots.at("a"), (Slot{.assignedAt = kNow}));

  // Nothing anywhere.
  r.stop(5, "x\ny");
  EXPECT_THAT(r.effects(),
              ElementsAre(R"(log dispatcher: no busy slot found for stop: repo=x\ny issue=5)"));
  // Only waiting in line.
  r.table.slots.at("a") = busy(1);
  r.stop(8);
  EXPECT_THAT(
      r.effects(),
      ElementsAre("log dispatcher: stop for repo=o/r issue=8 removed 1 queued request(s)", "save"));
  EXPECT_THAT(r.table.queue, IsEmpty());
}

// A stop the slot did not take is kept for it under the id it was first sent with, and sent
// again at each drain and before anything new is handed to the slot, until the slot has it. The
// slot is free at once all the same; without an id nothing is kept.
TEST(Decisions, AStopTheSlotDidNotTakeIsSentAgainWithItsId) {
  Feed f(Table{.slots = {{"a", busy(7)}}});
  f.withIds().stop(7);
  EXPECT_THAT(f.effects(), ElementsAre("log dispatcher: slot a marked free after stop", "save",
                                       "stop a o/r#7", "drain"));
  EXPECT_EQ(f.table.slots.at("a").status, SlotStatus::kFree);
  EXPECT_EQ(f.table.slots.at("a").stop, (PendingStop{"o/r", 7, "id-1"}));
  f.stopPosted("a", "connection refused");
  EXPECT_THAT(f.effects(), ElementsAre("log dispatcher: stop of issue=7 repo=o/r kept for slot=a, "
                                       "which is not answering",
                                       "retry in 1s"));
  f.drain().drain().stopPosted("a", "connection refused");  // one resend on its way at a time
  EXPECT_THAT(f.effects(), ElementsAre("stop a o/r#7",
                                       "log dispatcher: stop of issue=7 repo=o/r kept for "
                                       "slot=a, which is not answering",
                                       "retry in 2s"));
  // New work for the slot: the stop goes first, once, and so it does for a drain's hand-over.
  Feed queued(
      Table{.slots = {{"a", Slot{.stop = {"o/r", 7, "id-9"}}}}, .queue = {request(8, "eight")}});
  queued.withIds().drain();
  EXPECT_THAT(queued.effects(), ElementsAre("stop a o/r#7", "journal a", "probe a (drain)"));
  EXPECT_THAT(queued.stopIds(), ElementsAre("a id-9 later"));
  f.request(request(8, "eight"));
  EXPECT_THAT(f.effects(), ElementsAre("stop a o/r#7", "journal a", "probe a (free slot)"));
  f.stopPosted("a");
  EXPECT_THAT(f.effects(), ElementsAre("save"));
  EXPECT_EQ(f.table.slots.at("a").stop, PendingStop{});
  // A drain's resend waits for no slot; the one before an inline hand-over comes first.
  EXPECT_THAT(f.stopIds(), ElementsAre("a id-1", "a id-1 later", "a id-1"));
  f.drain();
  EXPECT_THAT(f.effects(), IsEmpty());

  Feed noIds(Table{.slots = {{"a", busy(7)}}});
  noIds.stop(7).stopPosted("a", "connection refused");
  EXPECT_EQ(noIds.table.slots.at("a").stop, PendingStop{});
  EXPECT_THAT(noIds.effects(), Not(Contains("retry in 1s")));
}

TEST(Decisions, AStopDuringAHandOver) {
  // Before the post: the item is dropped, the slot stays free and the next item is tried.
  Feed before(
      Table{.slots = {{"a", freeSlot()}}, .queue = {request(7, "seven"), request(8, "eight")}});
  before.drain().request(request(7, "more")).stop(7);
  auto effects = before.effects();
  // Saved at once, so that a restart does not resume the cancelled hand-over from the journal.
  ASSERT_GE(effects.size(), 2u);
  EXPECT_EQ(effects[effects.size() - 2],
            "log dispatcher: stop for repo=o/r issue=7 cancels its hand-over to slot=a");
  EXPECT_EQ(effects.back(), "save");
  EXPECT_THAT(savedQueue(before.table).size(), 1u);  // the stopped item is no longer saved
  before.probed("a");
  EXPECT_THAT(before.effects(),
              ElementsAre("save",
                          "log dispatcher: queue drain: issue=7 repo=o/r stopped before slot=a "
                          "took it",
                          "probe a (drain)"));
  EXPECT_THAT(before.queuedIssues(), IsEmpty());

  // While the slot receives it: the slot hears the stop, is free again and is given the next
  // item at once (no other event would drain the queue into it).
  Feed during(
      Table{.slots = {{"a", freeSlot()}}, .queue = {request(7, "seven"), request(8, "eight")}});
  during.drain().probed("a").stop(7).effects();
  during.posted("a");
  EXPECT_THAT(during.effects(), ElementsAre("log dispatcher: slot a marked free after stop", "save",
                                            "stop a o/r#7", "probe a (drain)"));
  EXPECT_EQ(during.table.slots.at("a").assignedIssue, 0);
  during.probed("a").posted("a");
  EXPECT_EQ(during.table.slots.at("a").status, SlotStatus::kBusy);
  EXPECT_EQ(during.table.slots.at("a").assignedIssue, 8);
  EXPECT_THAT(during.queuedIssues(), IsEmpty());
}

// While an older request waits for a slot (its drain failed and waits for the back-off), a new
// one joins the line behind it rather than taking the free slot first.
TEST(Decisions, ANewRequestNeverOvertakesAWaitingOne) {
  Feed r(Table{.slots = {{"a", freeSlot()}}, .queue = {request(7, "seven")}});
  r.drain().probed("a", "healthz unreachable");
  EXPECT_EQ(r.effects().back(), "retry in 1s");
  r.request(request(8, "eight"));
  EXPECT_THAT(
      r.effects(),
      ElementsAre("save", "record queued", "log dispatcher: queued issue=8 repo=o/r (queue len=2)",
                  "comment as dispatcher on o/r#8: No slot is reachable right now — your "
                  "request has been queued and will be picked up when one answers. | "
                  "dispatcher: post queued-ack comment failed",
                  "drain"));
  r.drain();
  EXPECT_THAT(r.effects(), ElementsAre("probe a (drain)"));
  r.probed("a").posted("a");
  EXPECT_EQ(r.table.slots.at("a").assignedIssue, 7);
  EXPECT_THAT(r.queuedIssues(), ElementsAre(8));
  EXPECT_EQ(r.table.failedDeliveries, 0);
  // Requests kept for one slot wait for it alone and hold nobody else up.
  Feed kept(Table{.slots = {{"a", busy(3)}, {"b", freeSlot()}}, .queue = {request(3, "more")}});
  kept.request(request(9, "nine"));
  EXPECT_THAT(kept.effects(), ElementsAre("probe b (free slot)"));
}

TEST(Decisions, TheBackOffDoublesFromASecondToAMinute) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<int, milliseconds>> cases = {
      {1, milliseconds(1000)},  {2, milliseconds(2000)},  {3, milliseconds(4000)},
      {6, milliseconds(32000)}, {7, milliseconds(60000)}, {40, milliseconds(60000)}};
  for (const auto& [failed, delay] : cases) EXPECT_EQ(retryDelay(failed), delay) << failed;
}

// ---- webhook-ids of hand-overs ------------------------------------------------------------------

// A piece of work has one id per slot, made when its hand-over is decided: a resend of it to the
// same slot (after a post whose answer was lost, or after a restart) carries the same id, so the
// slot's listener acts on it once; new work, another slot or a newer intent has an id of its own.
TEST(Decisions, AHandOverKeepsItsIdForItsSlot) {
  Feed f(Table{.slots = {{"a", freeSlot()}, {"b", busy(1)}}});
  f.withIds().request(request(7, "seven"));
  EXPECT_THAT(f.effects(), ElementsAre("journal a", "probe a (free slot)"));
  // The post to a goes out, but its answer never comes: the request is queued (b is busy).
  f.probed("a").posted("a", "no answer within 5 s");
  EXPECT_THAT(f.ids(), ElementsAre("a id-1"));
  ASSERT_EQ(f.table.queue.size(), 1u);
  EXPECT_EQ(f.table.queue[0].handOverIds, (std::map<std::string, std::string>{{"a", "id-1"}}));
  // Drained to a again: the same id; a probe that failed sent nothing and keeps nothing.
  f.drain().probed("a", "healthz unreachable").drain().probed("a").posted("a");
  EXPECT_THAT(f.ids(), ElementsAre("a id-1"));
  EXPECT_EQ(f.table.slots.at("a").assignedIssue, 7);
  // A follow-up for the busy slot is new work with a new id.
  f.request(request(1, "more"));
  EXPECT_THAT(f.ids(), ElementsAre("b id-2"));
}

// The hand-overs in progress when the dispatcher died are resumed with their ids; one whose slot
// has other work now waits in line.
TEST(Decisions, RestoringResumesHandOversWithTheirIds) {
  IssueHandOver toA{.slot = "a",
                    .id = "id-a",
                    .repo = "o/r",
                    .issue = 7,
                    .followUps = {request(7, "seven, more")},
                    .item = request(7, "seven"),
                    .origin = IssueHandOver::Origin::kFreeSlot,
                    .candidates = {"b"}};
  IssueHandOver toB{.slot = "b",
                    .id = "id-b",
                    .repo = "o/r",
                    .issue = 8,
                    .item = request(8, "eight"),
                    .origin = IssueHandOver::Origin::kQueue};
  Feed f(Table{.slots = {{"a", freeSlot()}, {"b", busy(3)}}});
  f.restore({toA, toB});
  EXPECT_THAT(f.effects(),
              ElementsAre("save",
                          "log dispatcher: load: resuming the hand-over of issue=7 repo=o/r to "
                          "slot=a",
                          "probe a (free slot)"));
  EXPECT_EQ(f.table.slots.at("a").status, SlotStatus::kHandingOver);
  EXPECT_THAT(f.queuedIssues(), ElementsAre(8));
  f.probed("a").effects();
  f.posted("a");
  // The follow-up that waited in the hand-over (journaled with it) follows it to the slot.
  EXPECT_EQ(f.effects().back(), "post a (queued follow-up): seven, more");
  EXPECT_THAT(f.ids(), ElementsAre("a id-a", "a "));
  EXPECT_EQ(f.table.slots.at("a").status, SlotStatus::kBusy);
  EXPECT_EQ(f.table.slots.at("a").assignedIssue, 7);

  // A stop while a resumed hand-over is on its way: the slot hears it and stays free.
  Feed stopped(Table{.slots = {{"a", freeSlot()}}});
  stopped.restore({toA});
  stopped.probed("a").stop(7).effects();
  stopped.posted("a");
  EXPECT_THAT(stopped.effects(), Contains("stop a o/r#7"));
  EXPECT_EQ(stopped.table.slots.at("a").status, SlotStatus::kFree);
}

// ---- reconciling with the forge ----------------------------------------------------------------

timeutil::Time at(int64_t unixSeconds) { return timeutil::Time{.unixSeconds = unixSeconds}; }

TEST(Decisions, AReconcilePassActsOnCommandsFirstSeenAndMovesTheMark) {
  const int64_t t = 1'700'000'000;
  ReconcileMemory memory{.mark = at(t), .seen = {{2, at(t + 10)}}};
  std::vector<ListedComment> listed = {
      {.id = 1,
       .issue = 7,
       .user = "u",
       .body = "/claude seven",
       .createdAt = at(t + 20),
       .updatedAt = at(t + 20)},
      {.id = 2,
       .issue = 8,
       .user = "u",
       .body = "/claude seen",
       .createdAt = at(t + 10),
       .updatedAt = at(t + 10)},
      {.id = 3,
       .issue = 9,
       .user = "u",
       .body = "plain",
       .createdAt = at(t + 30),
       .updatedAt = at(t + 30)},
      {.id = 4,
       .issue = 9,
       .user = "u",
       .body = "/claude added later",
       .createdAt = at(t - 900),
       .updatedAt = at(t + 900)},
      {.id = 5,
       .issue = 0,
       .user = "u",
       .body = "/claude no issue",
       .createdAt = at(t + 40),
       .updatedAt = at(t + 40)},
      // The forge rounds: a second between writing and updating is no edit.
      {.id = 6,
       .issue = 10,
       .user = "u",
       .body = "/claude ten",
       .createdAt = at(t + 50),
       .updatedAt = at(t + 51)},
  };
  auto plan = planReconcile(memory, listed);
  std::vector<int64_t> acted;
  for (const auto& c : plan.act) acted.push_back(c.id);
  EXPECT_THAT(acted, ElementsAre(1, 6));
  EXPECT_EQ(plan.skipped, 4u);
  // The newest update handled, less the forge's possible skew.
  EXPECT_EQ(plan.memory.mark, at(t + 900 - kClockSkewSeconds));
  // Remembered: what a listing from the new mark can return again; what was updated before
  // the mark (less the skew) no listing from it returns, and is forgotten.
  EXPECT_TRUE(plan.memory.seen.contains(4));
  EXPECT_FALSE(plan.memory.seen.contains(1));
  EXPECT_FALSE(plan.memory.seen.contains(2));
  EXPECT_THAT(planReconcile(plan.memory, {listed[3]}).act, IsEmpty());

  // Within the skew of the mark the mark stays, and a listing again acts on nothing.
  auto near = planReconcile(memory, {listed[0]});
  EXPECT_EQ(near.memory.mark, at(t));
  EXPECT_THAT(near.act, ::testing::SizeIs(1));
  EXPECT_THAT(planReconcile(near.memory, {listed[0]}).act, IsEmpty());
  // An empty listing leaves the mark where it was.
  EXPECT_EQ(planReconcile(memory, {}).memory.mark, at(t));
  // A delivered comment is remembered; what lies behind the mark is forgotten.
  ReconcileMemory stale{.mark = at(t + 10'000), .seen = {{9, at(t)}}};
  rememberComment(stale, 10, at(t + 10'000));
  EXPECT_EQ(stale.seen, (std::map<int64_t, timeutil::Time>{{10, at(t + 10'000)}}));
  rememberComment(stale, 0, at(t + 10'000));
  EXPECT_EQ(stale.seen.size(), 1u);
}

// ---- slot reports and restoring ---------------------------------------------------------------

TEST(Decisions, SlotReports) {
  Feed r(Table{.slots = {{"a", busy(3)}, {"b", freeSlot()}}, .queue = {request(7, "seven")}});
  r.slotFree("a");
  EXPECT_THAT(r.effects(), ElementsAre("save", "log dispatcher: slot a marked free", "drain"));
  EXPECT_EQ(r.table.slots.at("a"), Slot{});
  // The table is passed as a copy, so the call for an unknown name leaves the one in `r` as it
  // was.
  EXPECT_TRUE(onSlotFree(r.table, "nobody").unknownSlot);

  // A slot being handed a queue item stays held, whatever it reports meanwhile.
  r.drain().slotFree("a");
  EXPECT_EQ(r.table.slots.at("a").status, SlotStatus::kHandingOver);

  // This result is not fed back into `r`; the checks look at the returned table.
  auto pr = onOpenedPR(r.table, "b", 12);
  EXPECT_EQ(pr.table.slots.at("b").openedPR, 12);
  EXPECT_EQ(pr.effects.size(), 2u);
  EXPECT_TRUE(onOpenedPR(r.table, "nobody", 12).unknownSlot);
}

TEST(Decisions, RestoringTheStateFile) {
  Table t{.slots = {{"a", freeSlot()}, {"b", freeSlot()}, {"c", freeSlot()}}};
  // The four entries cover a busy slot that answered its probe, a busy one that did not
  // (probeError is set), a free one with a pull request, and a name that is not in the table.
  std::map<std::string, RestoredSlot> saved = {
      {"a", {.status = "busy", .assignedIssue = 3, .assignedRepo = "o/r", .openedPR = 2}},
      {"b", {.status = "busy", .assignedIssue = 4, .assignedRepo = "o/r", .probeError = "down"}},
      {"c", {.status = "free", .openedPR = 77}},
      {"ghost", {.status = "busy"}},
  };
  auto d = onRestore(t, saved, {request(8, "eight")});
  EXPECT_EQ(d.table.slots.at("a").status, SlotStatus::kBusy);
  EXPECT_EQ(d.table.slots.at("a").openedPR, 2);
  // A busy slot that fails its probe is reset completely: issue 4 and its repository are gone, and
  // the queue size of 1 below shows that the issue is not queued again either.
  EXPECT_EQ(d.table.slots.at("b"), Slot{});
  EXPECT_EQ(d.table.slots.at("c").openedPR, 77);
  EXPECT_EQ(d.table.queue.size(), 1u);
  std::vector<std::string> effects;
  for (const auto& e : d.effects) effects.push_back(describe(e));
  // Slot c adds no line: its pull request number is restored silently. The unknown slot is logged
  // and left out instead of failing the load.
  EXPECT_THAT(effects,
              ElementsAre("log dispatcher: load: restored slot a busy (issue=3 repo=o/r)",
                          "log dispatcher: load: slot b was busy (issue=4) but healthz failed "
                          "(down) — marking free",
                          R"(log dispatcher: load: ignoring state for unknown slot "ghost")",
                          "log dispatcher: load: restored 1 queued items"));
}

}  // namespace
}  // namespace varno::dispatcher
