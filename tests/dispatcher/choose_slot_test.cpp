// The slot choice for a "/claude" request, over the table alone (no sockets).
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "dispatcher/table.hpp"

namespace varno::dispatcher {
namespace {

using Route = SlotChoice::Route;

// A slot of the table; `reserved`: being handed a request.
std::pair<std::string, Slot> makeSlot(std::string name, std::string_view status,
                                      std::string repo = "", int64_t issue = 0,
                                      int64_t openedPR = 0, bool reserved = false) {
  Slot s;
  // Busy is tested first, so the reserved flag counts only for a slot that is not busy. Any status
  // text other than kStatusBusy ends up as kFree or kHandingOver.
  s.status = status == kStatusBusy ? SlotStatus::kBusy
             : reserved            ? SlotStatus::kHandingOver
                                   : SlotStatus::kFree;
  s.assignedRepo = std::move(repo);
  s.assignedIssue = issue;
  // Zero stands for no pull request, as it does for no issue. One row sends an event with issue 0
  // and an empty repo, which equals these defaults, and still wants kFreeSlot with a and b: two
  // zeros must not count as a match.
  s.openedPR = openedPR;
  return {std::move(name), std::move(s)};
}

TEST(ChooseSlot, Table) {
  struct Case {
    std::string name;
    // A row may list its slots in any order, because the table is keyed by name: the row that
    // gives c before a wants the candidates a, c.
    std::vector<std::pair<std::string, Slot>> slots;
    std::list<IssueHandOver> handOvers;
    events::WakeupEvent evt;
    SlotChoice want;
  };
  // The 7 is compared with both an issue and a pull-request number: rows set it as assignedIssue
  // or as openedPR. The free owner row leaves its repo empty and is still expected to match.
  const events::WakeupEvent issue7{.repo = "o/r", .issue = 7};
  // Several rows fix precedence by letting two rules apply at once. With a busy on issue 3 but
  // owner of pull request 7, and b busy on issue 7, the request goes to b although a comes first
  // in the table.
  const std::vector<Case> cases = {
      {"the slot busy with the issue gets it, though others are free",
       {makeSlot("a", kStatusFree), makeSlot("b", kStatusBusy, "o/r", 7)},
       {},
       issue7,
       {.route = Route::kFollowUp, .slot = "b"}},
      {"the same issue number in another repository is new work",
       {makeSlot("a", kStatusFree), makeSlot("b", kStatusBusy, "x/y", 7)},
       {},
       issue7,
       {.route = Route::kFreeSlot, .candidates = {"a"}}},
      {"a busy slot wins over a hand-over of the issue",
       {makeSlot("a", kStatusBusy, "o/r", 7)},
       {{.slot = "b", .repo = "o/r", .issue = 7}},
       issue7,
       {.route = Route::kFollowUp, .slot = "a"}},
      {"a request for an issue being handed over waits for that slot",
       {makeSlot("a", kStatusFree), makeSlot("b", kStatusFree, "", 0, 0, true)},
       {{.slot = "b", .repo = "o/r", .issue = 7}},
       issue7,
       {.route = Route::kHeld, .slot = "b"}},
      {"a stopped hand-over holds nothing",
       {makeSlot("a", kStatusFree)},
       {{.slot = "b", .repo = "o/r", .issue = 7, .stopped = true}},
       issue7,
       {.route = Route::kFreeSlot, .candidates = {"a"}}},
      {"the free slot that opened the pull request gets it",
       {makeSlot("a", kStatusFree), makeSlot("b", kStatusFree, "", 0, 7)},
       {},
       issue7,
       {.route = Route::kPrOwner, .slot = "b"}},
      {"a busy pull-request owner gets it as a follow-up, though others are free",
       {makeSlot("a", kStatusFree), makeSlot("b", kStatusBusy, "o/r", 3, 7)},
       {},
       issue7,
       {.route = Route::kFollowUp, .slot = "b"}},
      {"the slot busy with the pull request's number wins over the one that opened it",
       {makeSlot("a", kStatusBusy, "o/r", 3, 7), makeSlot("b", kStatusBusy, "o/r", 7)},
       {},
       issue7,
       {.route = Route::kFollowUp, .slot = "b"}},
      {"a reserved pull-request owner is not chosen",
       {makeSlot("a", kStatusFree, "", 0, 7, true), makeSlot("c", kStatusFree)},
       {},
       issue7,
       {.route = Route::kFreeSlot, .candidates = {"c"}}},
      {"a request without an issue never matches a slot without a pull request",
       {makeSlot("a", kStatusFree), makeSlot("b", kStatusFree)},
       {},
       {.repo = "", .issue = 0},
       {.route = Route::kFreeSlot, .candidates = {"a", "b"}}},
      {"free slots in table order, busy and reserved ones left out",
       {makeSlot("c", kStatusFree), makeSlot("a", kStatusFree),
        makeSlot("b", kStatusBusy, "o/r", 1), makeSlot("d", kStatusFree, "", 0, 0, true)},
       {},
       issue7,
       {.route = Route::kFreeSlot, .candidates = {"a", "c"}}},
      {"no free slot: no candidates (the request is queued)",
       {makeSlot("a", kStatusBusy, "o/r", 1), makeSlot("b", kStatusFree, "", 0, 0, true)},
       {},
       issue7,
       {.route = Route::kFreeSlot}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no slot or hand-over carries over from the row before.
    Table table{.handOvers = c.handOvers};
    for (const auto& [name, s] : c.slots) table.slots[name] = s;
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which one failed.
    EXPECT_EQ(chooseSlot(table, c.evt), c.want) << c.name;
  }
}

}  // namespace
}  // namespace varno::dispatcher
