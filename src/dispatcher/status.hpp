#pragma once
// `dispatcher status`: the operator's view of a running dispatcher. It reads `/slots` and
// `/queue` and prints the slots as a table (what each works on, since when, the pull request it
// opened) with the queue below it, or with --json one flat document of both.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace varno::cli {
class Command;
struct Context;
}  // namespace varno::cli

namespace varno::dispatcher {

// One row of the slot table as `/slots` reports it.
struct SlotRow {
  std::string name;
  std::string status;
  std::string repo;
  int64_t issue = 0;
  timeutil::Time assignedAt;
  int64_t openedPR = 0;
  std::string url;           // the listener's base URL, password masked
  timeutil::Time checkedAt;  // zero when the dispatcher does not say
  bool checkPassed = false;
};

// One waiting request as `/queue` reports it.
struct QueueRow {
  std::string event;
  std::string repo;  // empty for a Matrix request
  int64_t issue = 0;
  std::string title;
  std::string user;
  std::string matrixRoomID;  // a Matrix request's room
  bool matrix = false;       // the request came from Matrix
  std::string intent;
  timeutil::Time queuedAt;  // zero when the dispatcher does not say
};

struct StatusView {
  std::vector<SlotRow> slots;  // in the answer's order (by name)
  std::vector<QueueRow> queue;
};

// Reads the bodies of the two answers.
Result<StatusView> parseStatus(std::string_view slotsBody, std::string_view queueBody);

struct RenderOptions {
  std::chrono::system_clock::time_point now;
  bool colour = false;  // ANSI colours for the status words
  // Busy slots working longer than this say so (in red on a terminal); zero: never.
  std::chrono::seconds busyWarn{0};
};

// The --json fields of `dispatcher status`, and the keys of each slot and queue entry there.
inline constexpr std::string_view kStatusFields[] = {"slots", "queue"};

// Every field of the document: {"slots":[…],"queue":[…]}, a slot with name, status, repo,
// issue, since, opened_pr, last_check_ok, last_check_at and url, a waiting request with event,
// repo, issue, title, user, matrix_room_id, intent and since; what a row lacks is null.
json::Ordered statusDocument(const StatusView& view);

// "12m", "3h05m", "2d04h", "45s": how long since `since`.
std::string formatElapsed(std::chrono::seconds elapsed);

// The table and the queue below it, as the command prints them. Outside text (names,
// repositories, intents) has its control characters escaped whatever the output is: a line break
// in an intent would break the table.
std::string renderStatus(const StatusView& view, const RenderOptions& options);

// Adds `status` to the `dispatcher` group.
void registerStatusCommand(cli::Command& group);

}  // namespace varno::dispatcher
