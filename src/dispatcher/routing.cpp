// Event routing: the "/claude" grammar, who may use it, and the per-event handlers.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_page.hpp"
#include "net/metrics.hpp"

namespace varno::dispatcher {

namespace {

// Decides what an incoming event sets off: new work goes to dispatchIssue, a stop to
// stopSlotForIssue. An issue comment has to contain a command and pass the permission check before
// either happens. Matrix text comes in as a decoded event or through matrixCallback, which builds
// such an event itself, and both ways meet in handleMatrixMessage. The placeholder below replaces
// an empty intent, so the handlers here do not dispatch with empty text.
constexpr std::string_view kNoInstructions = "(no specific instructions)";

}  // namespace

void IgnoredAuthors::add(std::string_view login, Reason reason) {
  if (login.empty()) return;
  std::lock_guard lock(mu_);
  logins_.emplace(text::toLower(login), reason);
}

std::optional<IgnoredAuthors::Reason> IgnoredAuthors::reason(std::string_view login) const {
  std::string key = text::toLower(login);
  std::lock_guard lock(mu_);
  auto it = logins_.find(key);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

bool Dispatcher::fromIgnoredAuthor(const events::WakeupEvent& evt) {
  auto why = ignored_.reason(evt.user);
  if (!why) return false;
  bool slot = *why == IgnoredAuthors::Reason::kSlotAccount;
  logger_.printf("dispatcher: ignoring /claude command from user={} repo={} issue={}: {}",
                 text::quote(evt.user), text::quote(evt.repo), evt.issue,
                 slot ? "a slot's own account" : "an --ignore-user login");
  auto& metrics = net::Metrics::process();
  metrics.declare("varno_commands_ignored_total", net::Metrics::Type::kCounter,
                  "Commands ignored for their author: a slot's own account (slot_account) or an "
                  "--ignore-user login (ignore_user).",
                  {"reason"});
  metrics.add("varno_commands_ignored_total", {slot ? "slot_account" : "ignore_user"});
  recordEvent(evt, "ignored");
  return true;
}

void Dispatcher::lookUpSlotLogins(std::stop_token stop) {
  std::vector<std::string> left;
  for (const auto& [name, cfg] : configs_) {
    if (!cfg.token.empty()) left.push_back(name);
  }
  auto wait = team_.loginRetry;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!left.empty()) {
    std::vector<std::string> failed;
    for (const auto& name : left) {
      if (stop.stop_requested()) return;
      auto login = effects_->login(name);
      if (login) {
        ignored_.add(*login, IgnoredAuthors::Reason::kSlotAccount);
        continue;
      }
      logger_.printf(
          "dispatcher: cannot learn the login of slot {}'s token, so its own comments are not "
          "ignored yet (trying again in {}s): {}",
          name, std::chrono::duration_cast<std::chrono::seconds>(wait).count(),
          esc(login.error().message()));
      failed.push_back(name);
    }
    left = std::move(failed);
    if (left.empty()) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, wait, [] { return false; });
    if (stop.stop_requested()) return;
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::hours(1));
  }
}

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

void Dispatcher::handleIssueComment(const events::WakeupEvent& evt) { (void)handleCommand(evt); }

bool Dispatcher::handleCommand(const events::WakeupEvent& evt, const std::string& deliveryId) {
  auto cmd = parseClaudeCommand(evt.comment);
  if (!cmd.found) return false;  // ordinary comments stay silent
  // A forge comment is acted on once, whether it was delivered, delivered again under another
  // delivery id, or found by a pass over the forge. Claimed in memory now and on disk with the
  // request (keepClaims), as the delivery id is.
  if (evt.commentID != 0 && !deliveryGate_.claimKeyInMemory(commentKey(evt.commentID))) {
    logger_.printf(
        "dispatcher: comment {} on issue={} repo={} already handled: not acted on "
        "again",
        evt.commentID, evt.issue, esc(evt.repo));
    return false;
  }
  // Whatever lasting the request did has put its ids on disk by now; a refused or ignored
  // command did nothing a retry after a restart could double.
  struct Settle {
    Dispatcher& d;
    const std::string& deliveryId;
    int64_t commentID;
    ~Settle() {
      d.deliveryGate_.settle(deliveryId);
      if (commentID != 0) d.deliveryGate_.settle(commentKey(commentID));
    }
  } settle{*this, deliveryId, evt.commentID};
  if (fromIgnoredAuthor(evt)) return false;
  // Only people who may write to the repository command the agents.
  if (!permitted(evt)) {
    recordEvent(evt, "refused");
    return true;
  }
  if (cmd.isStop) {
    recordEvent(evt, "stopped");
    // The stop is saved (and kept for the slot until it has it) before it is sent; the ids
    // follow, before the acknowledgement: a retry after a restart in between stops nothing
    // more and is acknowledged once.
    stopSlotForIssue(evt.repo, evt.issue);
    keepClaims(QueuedWork{.evt = evt, .deliveryId = deliveryId});
    acknowledgeStop(evt);
    return true;
  }
  dispatchIssue(cmd.intent.empty() ? std::string(kNoInstructions) : cmd.intent, evt, deliveryId);
  return true;
}

void Dispatcher::handleMatrixMessage(const events::WakeupEvent& evt,
                                     const std::string& deliveryId) {
  std::string intent(text::trimSpace(evt.comment));
  if (intent.empty()) intent = kNoInstructions;
  logger_.printf("dispatcher: matrix_message room={} user={} intent={}", esc(evt.matrixRoomID),
                 esc(evt.user), text::quote(intent));
  dispatchIssue(intent, evt, deliveryId);
  deliveryGate_.settle(deliveryId);
}

void Dispatcher::handlePullRequestClosed(const events::WakeupEvent& evt) {
  logger_.printf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue,
                 esc(evt.status), esc(evt.repo));
  recordEvent(evt, "stopped");
  Acks acks;
  auto d = decide(
      [&](Table t, const Context& ctx) {
        return onPullRequestClosed(std::move(t), ctx, evt.repo, evt.issue);
      },
      acks);
  acknowledge(acks);
  // A request that only waited in line gets the answer a "/claude stop" gets; a busy slot's
  // agent sees the pull request closed itself.
  if (d.dequeued > 0) acknowledgeStop(evt);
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
