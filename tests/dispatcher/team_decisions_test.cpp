// The decisions that teams running several agents turn on, over the table alone: lifecycle
// comments, the busy limit, failed CI runs handed back, and the durations their flags take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "dispatcher/table.hpp"

namespace varno::dispatcher::team {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A fixed start makes every duration exact. It is not zero, because a default Time stands for an
// unknown start in the busy-limit test.
const timeutil::Time kStart{.unixSeconds = 1'700'000'000};
timeutil::Time later(std::chrono::seconds s) {
  return {.unixSeconds = kStart.unixSeconds + s.count()};
}

// Passing issue 0 and an empty repo gives a slot busy with Matrix work.
Slot busyWith(int64_t issue, std::string repo = "o/r") {
  return Slot{.status = SlotStatus::kBusy,
              .assignedIssue = issue,
              .assignedRepo = std::move(repo),
              .assignedAt = kStart};
}

// The effects that reach outside the table, one line each.
std::vector<std::string> outside(const Decision& d) {
  // Lines keep the order of the effects, so tests that compare them directly also fix that order.
  // Effects of a kind not handled below, such as Probe, add no line; a test that depends on one
  // has to look in the decision itself.
  std::vector<std::string> out;
  for (const auto& e : d.effects) {
    if (const auto* c = std::get_if<effect::Comment>(&e)) {
      out.push_back("comment as " + c->slot + " on " + c->evt.repo + "#" +
                    std::to_string(c->evt.issue) + ": " + c->text);
    } else if (const auto* p = std::get_if<effect::PostStop>(&e)) {
      out.push_back("stop " + p->slot + " " + p->repo + "#" + std::to_string(p->issue));
    } else if (const auto* p = std::get_if<effect::PostDispatch>(&e)) {
      out.push_back("post " + p->attempt.slot + " #" + std::to_string(p->attempt.work.evt.issue) +
                    ": " + p->attempt.work.intent);
    } else if (const auto* l = std::get_if<effect::Log>(&e)) {
      out.push_back("log " + l->line);
    } else if (std::holds_alternative<effect::Drain>(e)) {
      out.push_back("drain");
    } else if (std::holds_alternative<effect::Save>(e)) {
      out.push_back("save");
    }
  }
  return out;
}

TEST(Lifecycle, AFinishSaysWhatCameOfTheWorkOnlyWhenAsked) {
  struct Case {
    std::string name;
    Slot slot;
    bool lifecycle;
    std::vector<std::string> want;
  };
  // Only workPR is set, not openedPR, so the "opened #57" text can come from nothing but the pull
  // request tied to this piece of work. The free slot in the table below has the reverse, openedPR
  // alone, and gets no comment.
  Slot opened = busyWith(5);
  opened.workPR = 57;
  Slot matrix = busyWith(0, "");
  const std::vector<Case> cases = {
      {"a pull request opened during the work",
       opened,
       true,
       {"save", "log dispatcher: slot a marked free",
        "comment as a on o/r#5: **a** finished — opened #57", "drain"}},
      {"no pull request",
       busyWith(5),
       true,
       {"save", "log dispatcher: slot a marked free",
        "comment as a on o/r#5: **a** finished without opening a pull request", "drain"}},
      {"without the flag", opened, false, {"save", "log dispatcher: slot a marked free", "drain"}},
      {"a free slot finishes nothing",
       Slot{.openedPR = 57},
       true,
       {"save", "log dispatcher: slot a marked free", "drain"}},
      {"Matrix work has no issue to comment on",
       matrix,
       true,
       {"save", "log dispatcher: slot a marked free", "drain"}},
  };
  // Both lists are sorted before they are compared, so this test checks which effects occur and
  // how often, but not their order. After a finish, workPR must be back to 0 while openedPR is as
  // it was, since the slot goes on owning that pull request.
  for (const auto& c : cases) {
    Table t;
    t.slots["a"] = c.slot;
    auto d = onSlotFree(t, "a", Context{.now = kStart, .lifecycleComments = c.lifecycle});
    std::vector<std::string> got = outside(d);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(d.table.slots["a"].workPR, 0) << c.name;
    EXPECT_EQ(d.table.slots["a"].openedPR, c.slot.openedPR) << c.name;
  }
}

TEST(Lifecycle, OnlyAPullRequestReportedDuringTheWorkCounts) {
  Table t;
  t.slots["a"] = Slot{};
  // Reported while free (after the last work): owned for routing, not this work's.
  t = onOpenedPR(t, "a", 40).table;
  EXPECT_EQ(t.slots["a"].workPR, 0);
  t.slots["a"] = busyWith(5);
  t.slots["a"].openedPR = 40;
  // The slot is busy now, so the report sets both fields: 41 replaces 40 as the owned pull request
  // and also becomes the one this work produced.
  t = onOpenedPR(t, "a", 41).table;
  EXPECT_EQ(t.slots["a"].workPR, 41);
  EXPECT_EQ(t.slots["a"].openedPR, 41);
  // New work starts without one.
  Context ctx{.now = kStart, .lifecycleComments = true};
  t = onSlotFree(t, "a", ctx).table;
  auto d =
      onRequest(t, ctx, QueuedWork{{.event = "issue_comment", .repo = "o/r", .issue = 9}, "x"});
  // Nothing is assigned at the request itself: it yields a probe, and the attempt inside it is
  // passed on through onProbed and onPosted. std::get throws if the last effect is not a Probe, so
  // a change in the order of effects shows up here.
  Attempt a = std::get<effect::Probe>(d.effects.back()).attempt;
  d = onProbed(d.table, ctx, a, "");
  d = onPosted(d.table, ctx, a, "");
  EXPECT_EQ(d.table.slots["a"].assignedIssue, 9);
  EXPECT_EQ(d.table.slots["a"].workPR, 0);
  // New work clears what belongs to the previous work, not the pull request the slot owns.
  EXPECT_EQ(d.table.slots["a"].openedPR, 41);
}

TEST(Lifecycle, AClosedPullRequestReleasesItsSlotOnce) {
  // Slot "a" was assigned number 57 itself, while "b" works on issue 5 and only opened 57. The
  // match is therefore on the assigned issue, not on openedPR.
  Table t;
  t.slots["a"] = busyWith(57);
  t.slots["b"] = busyWith(5);
  t.slots["b"].openedPR = 57;  // merely opened it: untouched
  auto d = onPullRequestClosed(t, Context{.now = kStart, .lifecycleComments = true}, "o/r", 57);
  EXPECT_THAT(outside(d), ElementsAre("log dispatcher: slot a marked free after stop", "save",
                                      "stop a o/r#57", "drain",
                                      "comment as a on o/r#57: **a** released: the pull request "
                                      "was closed"));
  EXPECT_EQ(d.table.slots["a"].status, SlotStatus::kFree);
  // The whole slot is compared, so any field changed by mistake is caught. The calls that follow
  // start again from t, which a decision leaves alone: it returns its own table.
  EXPECT_EQ(d.table.slots["b"], t.slots["b"]);
  // Without the flag, and when no slot worked on it, nothing is said.
  d = onPullRequestClosed(t, Context{.now = kStart}, "o/r", 57);
  // Only the comments are counted, as the flag governs what is said on the pull request and not
  // whether the slot is released.
  EXPECT_EQ(
      std::count_if(d.effects.begin(), d.effects.end(),
                    [](const Effect& e) { return std::holds_alternative<effect::Comment>(e); }),
      0);
  // No slot is assigned number 99, so the only outcome is a log line: no save, no stop and no
  // drain, even with the flag on.
  d = onPullRequestClosed(t, Context{.now = kStart, .lifecycleComments = true}, "o/r", 99);
  EXPECT_THAT(outside(d),
              ElementsAre("log dispatcher: no busy slot found for stop: repo=o/r issue=99"));
}

TEST(BusyLimit, StopsOnlySlotsBusyLongerAndKeepsTheirPullRequests) {
  Table t;
  t.slots["a"] = busyWith(5);  // since kStart
  t.slots["a"].openedPR = 57;
  t.slots["a"].prBranch = "fix-5";
  t.slots["b"] = busyWith(6);
  t.slots["b"].assignedAt = later(2h);
  t.slots["c"] = Slot{.assignedAt = kStart};  // free
  t.slots["d"] = busyWith(7);
  t.slots["d"].assignedAt = timeutil::Time{};  // start unknown: never stopped
  t.queue.push_back(QueuedWork{{.repo = "o/r", .issue = 8}, "eight"});
  // At this moment "a" has been busy for 6h1s and "b", which started two hours later, for 4h1s.
  // Only "a" is past the limit of six hours. Slot "c" has an equally old start time but is free,
  // so it must not be stopped.
  Context ctx{.now = later(6h + 1s), .lifecycleComments = true};
  auto d = onBusyCheck(t, ctx, 6h);
  EXPECT_THAT(
      outside(d),
      ElementsAre("log dispatcher: slot a busy for 6h1s with issue=5 repo=o/r, longer than "
                  "--busy-limit 6h: stopping it",
                  "comment as a on o/r#5: **a** stopped: it worked on this for longer than 6h",
                  "save", "stop a o/r#5", "drain"));
  // Stopping ends the assignment but keeps the pull request and its branch, so later events about
  // them can still be routed to this slot.
  const Slot& a = d.table.slots["a"];
  EXPECT_EQ(a.status, SlotStatus::kFree);
  EXPECT_EQ(a.assignedIssue, 0);
  EXPECT_EQ(a.openedPR, 57);
  EXPECT_EQ(a.prBranch, "fix-5");
  EXPECT_EQ(d.table.slots["b"], t.slots["b"]);
  EXPECT_EQ(d.table.slots["d"], t.slots["d"]);
  EXPECT_EQ(d.table.queue, t.queue);  // the drain that follows hands it on
  // Exactly at the limit is not longer than it.
  EXPECT_THAT(outside(onBusyCheck(t, Context{.now = later(6h)}, 6h)), IsEmpty());
  // Six hours less the two-hour later start is 4h. A free slot counts as busy for zero time, even
  // though its assignedAt is still set.
  EXPECT_EQ(busyFor(t.slots["b"], later(6h)), 4h);
  EXPECT_EQ(busyFor(t.slots["c"], later(6h)), 0ms);
}

TEST(CIFollowUps, AFailedRunOnTheBranchGoesBackAtMostTheAllowanceEachPieceOfWork) {
  Table t;
  t.slots["a"] = busyWith(5);
  t.slots["a"].openedPR = 57;
  t.slots["b"] = busyWith(6);
  // The allowance is two follow-ups for each piece of work; a Context that leaves it at its
  // default turns the feature off, as checked further down.
  Context ctx{.now = kStart, .ciFollowUps = 2};
  const events::WakeupEvent failed{
      .event = "action_run", .repo = "o/r", .title = "CI", .branch = "fix-5", .status = "failure"};
  // The branch becomes known once the forge answered; an answer about a pull request the slot
  // no longer owns is dropped.
  EXPECT_THAT(outside(onPRBranch(t, "a", 56, "old")), IsEmpty());
  t = onPRBranch(t, "a", 57, "fix-5").table;
  EXPECT_EQ(t.slots["a"].prBranch, "fix-5");

  // The helper plays the rest of the dispatcher: it runs the decision, then reports each post as
  // successful through onPosted, and gathers the lines of both steps. The resulting table is
  // stored back in t, so the follow-up count builds up and the order of the calls below matters.
  auto send = [&](const events::WakeupEvent& run) {
    auto d = onCIRun(t, ctx, run);
    t = d.table;
    auto lines = outside(d);
    for (const auto& e : d.effects) {
      if (const auto* p = std::get_if<effect::PostDispatch>(&e)) {
        EXPECT_EQ(p->attempt.kind, Attempt::Kind::kCIFollowUp);
        EXPECT_EQ(p->attempt.work.evt.repo, "o/r");
        auto posted = onPosted(t, ctx, p->attempt, "");
        t = posted.table;
        for (auto& l : outside(posted)) lines.push_back(l);
      }
    }
    return lines;
  };
  const std::string noAction = "log dispatcher: action_run event repo=o/r branch=fix-5 status=";
  // The slot works on issue 5, yet the follow-up names #57, the pull request it opened. The post
  // comes first; the save and the "1 of 2" line come from onPosted.
  EXPECT_THAT(send(failed),
              ElementsAre("post a #57: CI run failed on fix-5: failure", "save",
                          "log dispatcher: CI run failed on branch=fix-5: follow-up 1 of 2 sent to "
                          "slot=a"));
  EXPECT_THAT(send(failed), ElementsAre("post a #57: CI run failed on fix-5: failure", "save",
                                        "log dispatcher: CI run failed on branch=fix-5: follow-up "
                                        "2 of 2 sent to slot=a"));
  // The third failure meets a count of 2 against an allowance of 2, so it is logged and not
  // posted, and the count stays at 2.
  EXPECT_THAT(send(failed),
              ElementsAre("log dispatcher: CI run failed on branch=fix-5: slot=a already had 2 CI "
                          "follow-up(s) for its work (--ci-followups)"));
  EXPECT_EQ(t.slots["a"].ciFollowUps, 2);
  events::WakeupEvent success = failed;
  success.status = "success";
  EXPECT_THAT(send(success), ElementsAre(noAction + "success (no action)"));
  // The repo matches but no slot has "main" as its branch, so even a failure leads to no action.
  events::WakeupEvent elsewhere = failed;
  elsewhere.branch = "main";
  EXPECT_THAT(send(elsewhere),
              ElementsAre("log dispatcher: action_run event repo=o/r branch=main status=failure "
                          "(no action)"));
  // Turned off: as before.
  EXPECT_THAT(outside(onCIRun(t, Context{.now = kStart}, failed)),
              ElementsAre(noAction + "failure (no action)"));
  // A slot that is not busy is not handed its runs.
  Table idle = t;
  // This copy already has two follow-ups, yet the expected line is the plain "no action" one and
  // not the one about the allowance: a slot that is not busy is passed over before its count
  // matters.
  idle.slots["a"].status = SlotStatus::kFree;
  EXPECT_THAT(outside(onCIRun(idle, ctx, failed)), ElementsAre(noAction + "failure (no action)"));
  // A post that failed uses up nothing.
  Table fresh = onPRBranch(Table{.slots = {{"a", busyWith(5)}}}, "a", 5, "fix-5").table;
  // This slot has no openedPR; number 5 is what it was assigned. onPRBranch accepts the branch for
  // that number too, and the follow-up then goes to 5.
  auto d = onCIRun(fresh, ctx, failed);
  Attempt a = std::get<effect::PostDispatch>(d.effects.back()).attempt;
  EXPECT_EQ(a.work.evt.issue, 5);  // a slot working on the pull request itself
  // The count rises when a post is confirmed, not when it is decided on. With "refused" reported
  // it stays at 0, so the full allowance is left for later failures.
  EXPECT_EQ(onPosted(d.table, ctx, a, "refused").table.slots["a"].ciFollowUps, 0);
}

// What the state file keeps for these features comes back after a restart: the branch with the
// pull request, the work's pull request and CI count only with the work.
TEST(CIFollowUps, TheBranchAndTheCountsSurviveARestart) {
  Table t;
  t.slots["a"] = Slot{};
  t.slots["b"] = Slot{};
  std::map<std::string, RestoredSlot> saved = {
      {"a",
       {.status = "busy",
        .assignedIssue = 5,
        .assignedRepo = "o/r",
        .assignedAt = kStart,
        .openedPR = 57,
        .prBranch = "fix-5",
        .workPR = 57,
        .ciFollowUps = 1}},
      {"b", {.status = "free", .openedPR = 40, .prBranch = "old", .workPR = 40, .ciFollowUps = 2}},
  };
  // Slot "a" was saved as busy and gets all its fields back. Slot "b" was saved as free with
  // workPR 40 and two follow-ups; those are dropped, because they would otherwise be charged to
  // whatever work it takes next.
  auto d = onRestore(t, saved, {});
  const Slot& a = d.table.slots["a"];
  EXPECT_EQ(a.prBranch, "fix-5");
  EXPECT_EQ(a.workPR, 57);
  EXPECT_EQ(a.ciFollowUps, 1);
  const Slot& b = d.table.slots["b"];
  EXPECT_EQ(b.prBranch, "old");
  EXPECT_EQ(b.workPR, 0);
  EXPECT_EQ(b.ciFollowUps, 0);
}

TEST(Durations, FlagTextsBothWays) {
  // Zero is the one number accepted without a unit. Units can be combined from large to small, and
  // a part may be zero, as in "2h0m5s", which is 7205 seconds.
  const struct {
    std::string text;
    std::chrono::milliseconds want;
  } good[] = {{"0", 0ms},       {"6h", 6h},       {"30s", 30s},       {"90m", 90min},
              {"1h30m", 90min}, {"500ms", 500ms}, {"2h0m5s", 2h + 5s}};
  for (const auto& c : good) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The rejected texts include a number without a unit, a unit without a number, a sign, a
  // fraction, an inner space and days. The last one has valid syntax but is about 3.6e20
  // milliseconds, more than a 64-bit count can hold, so it must be refused and not wrap around.
  for (std::string bad : {"", "6", "h", "-1h", "1.5h", "6 h", "1d", "99999999999999h"}) {
    auto got = parseDuration(bad);
    ASSERT_FALSE(got) << bad;
    // Each error shows the accepted form, so that whoever typed the flag can correct it.
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("such as 6h, 90m or 30s"));
  }
  // Parts that are zero are left out, so 6h + 1s is "6h1s" with no minutes between. Only a
  // duration of zero prints a zero part, "0s", as the text would otherwise be empty.
  EXPECT_EQ(durationText(6h), "6h");
  EXPECT_EQ(durationText(90min), "1h30m");
  EXPECT_EQ(durationText(6h + 1s), "6h1s");
  EXPECT_EQ(durationText(45s), "45s");
  EXPECT_EQ(durationText(250ms), "250ms");
  EXPECT_EQ(durationText(0ms), "0s");
}

}  // namespace
}  // namespace varno::dispatcher::team
