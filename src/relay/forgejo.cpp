#include "relay/forgejo.hpp"

#include <array>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"

namespace varno::relay {

namespace {

// What the relay reads of a webhook: a few values, picked while the rest is only checked.
enum Field : size_t {
  kAction,
  kRepo,
  kIssueNumber,
  kIssueTitle,
  kCommentUser,
  kCommentBody,
  kSender,
  kNumber,
  kPullNumber,
  kPullTitle,
  kPullMerged,
  kWorkflowConclusion,
  kWorkflowStatus,
  kWorkflowDisplayTitle,
  kWorkflowName,
  kWorkflowBranch,
  kRunStatus,
  kRunPrettyRef,
  kRunBranch,
  kRunTitle,
  kRunRepo,
  kReviewContent,
  kCommentId,
  // Sizes Payload::picked, so it has to stay last; a new field goes before it, with its path at
  // the same position in picker().
  kFieldCount,
};

const json::Picker& picker() {
  // In the order of Field.
  static const json::Picker p{{"action"},
                              {"repository", "full_name"},
                              {"issue", "number"},
                              {"issue", "title"},
                              {"comment", "user", "login"},
                              {"comment", "body"},
                              {"sender", "login"},
                              {"number"},
                              {"pull_request", "number"},
                              {"pull_request", "title"},
                              {"pull_request", "merged"},
                              {"workflow_run", "conclusion"},
                              {"workflow_run", "status"},
                              {"workflow_run", "display_title"},
                              {"workflow_run", "name"},
                              {"workflow_run", "head_branch"},
                              {"run", "status"},
                              {"run", "prettyref"},
                              {"run", "head_branch"},
                              {"run", "title"},
                              {"run", "repository", "full_name"},
                              {"review", "content"},
                              {"comment", "id"}};
  return p;
}

struct Payload {
  std::array<json::Value, kFieldCount> picked;

  // A picked text, "" for anything else; valid until the next webhook of this thread.
  std::string_view text(Field f) const {
    const json::Value& v = picked[f];
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
  }
  // A picked issue or pull-request number, read with the typed reader: 0 when absent or null,
  // the error of a value that is no number, and kOutOfRange for a number that names no issue
  // (anything but an integer in 1..2^63-1: zero, negative, beyond int64, a fraction), which
  // must never reach a path as another number.
  static constexpr int64_t kOutOfRange = -1;
  Result<int64_t> number(Field f, std::string_view key) const {
    const json::Value& v = picked[f];
    if (v.is_null()) return 0;
    int64_t n = 0;
    if (auto st = json::readInt64(&v, key, n); !st) {
      if (!v.is_number()) return fail(st.error());
      return kOutOfRange;
    }
    return n >= 1 ? n : kOutOfRange;
  }
  bool flag(Field f) const {
    const json::Value& v = picked[f];
    return v.is_boolean() && v.get<bool>();
  }
};

// The builders below fill the outcome in place: an event has many texts, and every webhook
// makes one.
Status dropped(ForgeOutcome& out, std::string reason) {
  out.dropReason = std::move(reason);
  return ok();
}

// An issue or pull-request number of the payload, 0 when absent. A number no issue can have is
// Payload::kOutOfRange, and the event is dropped (acknowledged) with a reason that the log tells
// whatever its level.
Result<int64_t> readNumber(const Payload& doc, ForgeOutcome& out, Field f, std::string_view key) {
  auto number = doc.number(f, key);
  if (!number) return fail(wrap("decoding payload", number.error()));
  if (*number == Payload::kOutOfRange) {
    out.unusual = true;
    out.dropReason = fmt::format("{} {} is not an issue number (1 to {})", key,
                                 doc.picked[f].dump(), std::numeric_limits<int64_t>::max());
  }
  return number;
}

// The pull request's number: "number", else (when absent) pull_request.number.
Result<int64_t> pullNumber(const Payload& doc, ForgeOutcome& out) {
  if (!doc.picked[kNumber].is_null()) return readNumber(doc, out, kNumber, "number");
  return readNumber(doc, out, kPullNumber, "pull_request.number");
}

// A new event of `type` in `out`.
events::WakeupEvent& forwarded(ForgeOutcome& out, std::string_view type) {
  auto& e = out.event.emplace();
  e.event.assign(type);
  return e;
}

// The view points into `doc`, so callers copy it into the event.
Result<std::string_view> repoOf(const Payload& doc) {
  std::string_view repo = doc.text(kRepo);
  if (repo.empty()) return fail(errorf("payload without repository.full_name"));
  return repo;
}

Status issueComment(const Payload& doc, ForgeOutcome& out) {
  std::string_view action = doc.text(kAction);
  if (action != "created") {
    return dropped(out, fmt::format("comment action {}", text::quote(action)));
  }
  auto repo = repoOf(doc);
  if (!repo) return fail(repo.error());
  auto number = readNumber(doc, out, kIssueNumber, "issue.number");
  if (!number) return fail(number.error());
  if (*number == Payload::kOutOfRange) return ok();  // dropped
  const int64_t issue = *number;
  if (issue == 0) return fail(errorf("payload without issue.number"));
  std::string_view user = doc.text(kCommentUser);
  if (user.empty()) user = doc.text(kSender);
  auto& e = forwarded(out, events::kEventIssueComment);
  e.repo.assign(*repo);
  e.issue = issue;
  e.title.assign(doc.text(kIssueTitle));
  e.user.assign(user);
  e.comment.assign(doc.text(kCommentBody));
  // The dispatcher's key for acting on the comment once; a payload without a usable one is
  // forwarded without it.
  if (auto id = doc.number(kCommentId, "comment.id"); id && *id > 0) e.commentID = *id;
  return ok();
}

// Whether a text may carry a "/claude" command (any letter case). The dispatcher reads the command
// itself; a review without one is news for nobody.
bool mayCarryCommand(std::string_view text) {
  constexpr std::string_view kCommand = "/claude";
  for (size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (text::equalFold(text.substr(at, kCommand.size()), kCommand)) return true;
  }
  return false;
}

// The event of a pull request's webhook, with its repository, number, title and sender; null
// when its number is none an issue can have (the event is then dropped, as `out` records).
Result<events::WakeupEvent*> pullRequestEvent(const Payload& doc, ForgeOutcome& out,
                                              std::string_view type) {
  auto repo = repoOf(doc);
  if (!repo) return fail(repo.error());
  auto number = pullNumber(doc, out);
  if (!number) return fail(number.error());
  if (*number == Payload::kOutOfRange) return nullptr;
  if (*number == 0) return fail(errorf("payload without a pull request number"));
  auto& e = forwarded(out, type);
  e.repo.assign(*repo);
  e.issue = *number;
  e.title.assign(doc.text(kPullTitle));
  e.user.assign(doc.text(kSender));
  return &e;
}

// A submitted review (approval, change request or comment): its text, when it carries a command,
// becomes a comment on the pull request by the reviewer.
Status pullRequestReview(const Payload& doc, ForgeOutcome& out) {
  std::string_view action = doc.text(kAction);
  if (!action.empty() && action != "reviewed") {
    return dropped(out, fmt::format("review action {}", text::quote(action)));
  }
  std::string_view content = doc.text(kReviewContent);
  if (!mayCarryCommand(content)) return dropped(out, "review without a command");
  auto e = pullRequestEvent(doc, out, events::kEventIssueComment);
  if (!e) return fail(e.error());
  if (*e) (*e)->comment.assign(content);
  return ok();
}

Status pullRequest(const Payload& doc, ForgeOutcome& out) {
  std::string_view action = doc.text(kAction);
  if (action != "closed") {
    return dropped(out, fmt::format("pull_request action {}", text::quote(action)));
  }
  auto e = pullRequestEvent(doc, out, events::kEventPullRequestClosed);
  if (!e) return fail(e.error());
  if (*e) (*e)->status = doc.flag(kPullMerged) ? "merged" : "closed";
  return ok();
}

// Shared end of both run formats. The branch is stored just as given, because matches() compares
// it exactly with a registration's branch.
Status actionRun(const Payload& doc, ForgeOutcome& out, std::string_view branch,
                 std::string_view status, std::string_view title) {
  std::string_view repo = doc.text(kRepo);
  // repoOf() would fail at once here, so the top-level name is read directly and the run's own
  // repository gets its turn first.
  if (repo.empty()) repo = doc.text(kRunRepo);
  if (repo.empty()) return fail(errorf("payload without repository.full_name"));
  auto& e = forwarded(out, events::kEventActionRun);
  e.repo.assign(repo);
  e.title.assign(title);
  e.branch.assign(branch);
  e.status.assign(status);
  return ok();
}

// GitHub-style run events: only a finished run is news for an agent.
Status workflowRun(const Payload& doc, ForgeOutcome& out) {
  std::string_view action = doc.text(kAction);
  if (action != "completed") {
    return dropped(out, fmt::format("workflow_run action {}", text::quote(action)));
  }
  std::string_view status = doc.text(kWorkflowConclusion);
  // A null conclusion reads as "", so a payload with conclusion null and status "completed"
  // reports "completed".
  if (status.empty()) status = doc.text(kWorkflowStatus);
  std::string_view title = doc.text(kWorkflowDisplayTitle);
  if (title.empty()) title = doc.text(kWorkflowName);
  return actionRun(doc, out, doc.text(kWorkflowBranch), status, title);
}

// Forgejo's own run notifications, sent when a run has finished: the outcome is in the name.
Status forgejoActionRun(const Payload& doc, ForgeOutcome& out, std::string_view outcome) {
  std::string_view status = doc.text(kRunStatus);
  // The payload's own status wins; without one, "recover" is reported as "success", just like
  // "success" itself.
  if (status.empty()) status = outcome == "failure" ? "failure" : "success";
  std::string_view branch = doc.text(kRunPrettyRef);
  if (branch.empty()) branch = doc.text(kRunBranch);
  return actionRun(doc, out, branch, status, doc.text(kRunTitle));
}

}  // namespace

std::string forgeEventType(const net::ServerRequest& req) {
  std::string t(text::trimSpace(req.header(kForgeEventHeader)));
  // Trimming comes before the test, so a Forgejo header of blanks alone also falls through to the
  // Gitea one.
  if (t.empty()) t = std::string(text::trimSpace(req.header(kGiteaEventHeader)));
  return t;
}

Result<ForgeOutcome> eventFromWebhook(std::string_view eventType, std::string_view body) {
  constexpr std::string_view kActionRunPrefix = "action_run_";
  const bool review = eventType == "pull_request_review_approved" ||
                      eventType == "pull_request_review_rejected" ||
                      eventType == "pull_request_review_comment";
  const bool known = eventType == "issue_comment" || eventType == "pull_request_comment" ||
                     eventType == "pull_request" || eventType == "workflow_run" || review ||
                     text::hasPrefix(eventType, kActionRunPrefix);
  Result<ForgeOutcome> out{std::in_place};
  if (!known) {
    out->dropReason = fmt::format("event type {}", text::quote(eventType));
    return out;
  }

  // Only the values above are built: a payload is mostly texts and objects the relay passes by.
  // Each thread keeps its fields from webhook to webhook, so that a text picked again fills the
  // room the last one left; a large text is let go once the event is made.
  static thread_local Payload doc;
  struct Release {
    ~Release() {
      constexpr size_t kKeptRoom = 4096;
      for (auto& v : doc.picked) {
        if (v.is_string() && v.get_ref<const std::string&>().capacity() > kKeptRoom) v = nullptr;
      }
    }
  } release;
  auto top = picker().parse(body, doc.picked);
  if (!top) return fail(wrap("decoding payload", top.error()));
  if (auto st = json::requireObject(*top); !st) return fail(wrap("decoding payload", st.error()));

  Status st = ok();
  if (review) {
    st = pullRequestReview(doc, *out);
  } else if (eventType == "pull_request_comment" && doc.text(kCommentBody).empty() &&
             doc.picked[kReviewContent].is_string()) {
    // A forge that sends a review under the comment's event type: the review's shape.
    st = pullRequestReview(doc, *out);
  } else if (eventType == "issue_comment" || eventType == "pull_request_comment") {
    st = issueComment(doc, *out);
  } else if (eventType == "pull_request") {
    st = pullRequest(doc, *out);
  } else if (eventType == "workflow_run") {
    st = workflowRun(doc, *out);
  } else if (std::string_view outcome = eventType.substr(kActionRunPrefix.size());
             outcome == "success" || outcome == "failure" || outcome == "recover") {
    st = forgejoActionRun(doc, *out, outcome);
  } else {
    st = dropped(*out, fmt::format("event type {}", text::quote(eventType)));
  }
  if (!st) return fail(st.error());
  return out;
}

}  // namespace varno::relay
