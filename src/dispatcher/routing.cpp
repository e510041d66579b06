// Event routing: the "/claude" grammar, who may use it, and the per-event handlers.
#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_page.hpp"

namespace varno::dispatcher {

namespace {

// Decides what an incoming event sets off: new work goes to dispatchIssue, a stop to
// stopSlotForIssue. An issue comment has to contain a command and pass the permission check before
// either happens. Matrix text comes in as a decoded event or through matrixCallback, which builds
// such an event itself, and both ways meet in handleMatrixMessage. The placeholder below replaces
// an empty intent, so the handlers here do not dispatch with empty text.
constexpr std::string_view kNoInstructions = "(no specific instructions)";

}  // namespace

// True only when the forge names one of the listed levels. A missing user, a malformed repository,
// a failed lookup or another level such as "read" is logged with its reason and refused. The tests
// that need no network come first.
bool Dispatcher::permitted(const events::WakeupEvent& evt) {
  static constexpr std::array<std::string_view, 3> kAllowed = {"write", "admin", "owner"};
  std::string reason;
  if (evt.user.empty()) {
    reason = "no user";
  } else if (auto path = repoPath(evt.repo); !path) {
    reason = esc(path.error().message());
  } else if (auto perm = effects_->permission(evt.repo, evt.user); !perm) {
    reason = perm.error().is("no_checker")
                 ? perm.error().message()
                 : "permission check failed: " + esc(perm.error().message());
  } else if (std::find(kAllowed.begin(), kAllowed.end(), *perm) != kAllowed.end()) {
    return true;
  } else {
    reason = "permission " + text::quote(*perm);
  }
  logger_.printf("dispatcher: refusing /claude command from user={} repo={} issue={}: {}",
                 text::quote(evt.user), text::quote(evt.repo), evt.issue, reason);
  return false;
}

void Dispatcher::acknowledgeStop(const events::WakeupEvent& evt) {
  // The stop has already been carried out, so a comment that cannot be posted is only logged.
  if (auto st = effects_->comment("", evt.repo, evt.issue, "Stopping work on this issue."); !st) {
    logger_.printf("dispatcher: post stop-ack comment failed: {}", esc(st.error().message()));
  }
}

void Dispatcher::handleIssueComment(const events::WakeupEvent& evt) {
  auto cmd = parseClaudeCommand(evt.comment);
  if (!cmd.found) return;  // ordinary comments stay silent
  // Only people who may write to the repository command the agents.
  if (!permitted(evt)) return recordEvent(evt, "refused");
  if (cmd.isStop) {
    recordEvent(evt, "stopped");
    // Stopping comes before the acknowledgement, so a slow or failing forge call does not hold the
    // stop back.
    stopSlotForIssue(evt.repo, evt.issue);
    acknowledgeStop(evt);
    return;
  }
  dispatchIssue(cmd.intent.empty() ? std::string(kNoInstructions) : cmd.intent, evt);
}

void Dispatcher::handleMatrixMessage(const events::WakeupEvent& evt) {
  std::string intent(text::trimSpace(evt.comment));
  if (intent.empty()) intent = kNoInstructions;
  logger_.printf("dispatcher: matrix_message room={} user={} intent={}", esc(evt.matrixRoomID),
                 esc(evt.user), text::quote(intent));
  dispatchIssue(intent, evt);
}

void Dispatcher::handlePullRequestClosed(const events::WakeupEvent& evt) {
  // For this event evt.issue holds the pull request's number, and the slot is looked up by it.
  logger_.printf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue,
                 esc(evt.status), esc(evt.repo));
  recordEvent(evt, "stopped");
  // A request that only waited in line gets the answer a "/claude stop" gets; a busy slot's
  // agent sees the pull request closed itself.
  if (stopSlotForIssue(evt.repo, evt.issue) > 0) acknowledgeStop(evt);
}

void Dispatcher::matrixCallback(const std::string& roomID, const std::string& sender,
                                const std::string& body) {
  constexpr std::string_view kPrefix = "!claude";
  auto trimmed = text::trimSpace(body);
  // The length test guards the prefix comparison, which ignores case: "  !Claude fix it " gives
  // the intent "fix it".
  if (trimmed.size() < kPrefix.size() ||
      !text::equalFold(trimmed.substr(0, kPrefix.size()), kPrefix)) {
    return;
  }
  std::string intent(text::trimSpace(trimmed.substr(kPrefix.size())));
  if (intent.empty()) intent = kNoInstructions;
  events::WakeupEvent evt;
  evt.event = events::kEventMatrixMessage;
  evt.title = fmt::format("Matrix message from {}", sender);
  evt.user = sender;
  evt.comment = intent;
  evt.matrixRoomID = roomID;
  evt.matrixSource = true;
  handleMatrixMessage(evt);
}

}  // namespace varno::dispatcher
