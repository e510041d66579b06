#include "relay/forgejo.hpp"

#include <array>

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
                              {"run", "repository", "full_name"}};
  return p;
}

struct Payload {
  std::array<json::Value, kFieldCount> picked;

  std::string str(Field f) const {
    const json::Value& v = picked[f];
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  int64_t num(Field f) const {
    const json::Value& v = picked[f];
    return v.is_number_integer() ? v.get<int64_t>() : 0;
  }
  bool flag(Field f) const {
    const json::Value& v = picked[f];
    return v.is_boolean() && v.get<bool>();
  }
};

ForgeOutcome dropped(std::string reason) { return ForgeOutcome{std::nullopt, std::move(reason)}; }

Result<std::string> repoOf(const Payload& doc) {
  std::string repo = doc.str(kRepo);
  if (repo.empty()) return fail(errorf("payload without repository.full_name"));
  return repo;
}

Result<ForgeOutcome> issueComment(const Payload& doc) {
  std::string action = doc.str(kAction);
  if (action != "created") return dropped(fmt::format("comment action {}", text::quote(action)));
  auto repo = repoOf(doc);
  if (!repo) return fail(repo.error());
  int64_t issue = doc.num(kIssueNumber);
  if (issue == 0) return fail(errorf("payload without issue.number"));
  std::string user = doc.str(kCommentUser);
  if (user.empty()) user = doc.str(kSender);
  return ForgeOutcome{events::WakeupEvent{.event = std::string(events::kEventIssueComment),
                                          .repo = *repo,
                                          .issue = issue,
                                          .title = doc.str(kIssueTitle),
                                          .user = user,
                                          .comment = doc.str(kCommentBody)},
                      {}};
}

Result<ForgeOutcome> pullRequest(const Payload& doc) {
  std::string action = doc.str(kAction);
  if (action != "closed") {
    return dropped(fmt::format("pull_request action {}", text::quote(action)));
  }
  auto repo = repoOf(doc);
  if (!repo) return fail(repo.error());
  int64_t number = doc.num(kNumber);
  if (number == 0) number = doc.num(kPullNumber);
  if (number == 0) return fail(errorf("payload without a pull request number"));
  return ForgeOutcome{events::WakeupEvent{.event = std::string(events::kEventPullRequestClosed),
                                          .repo = *repo,
                                          .issue = number,
                                          .title = doc.str(kPullTitle),
                                          .user = doc.str(kSender),
                                          .status = doc.flag(kPullMerged) ? "merged" : "closed"},
                      {}};
}

Result<ForgeOutcome> actionRun(const Payload& doc, std::string branch, std::string status,
                               std::string title) {
  std::string repo = doc.str(kRepo);
  if (repo.empty()) repo = doc.str(kRunRepo);
  if (repo.empty()) return fail(errorf("payload without repository.full_name"));
  return ForgeOutcome{events::WakeupEvent{.event = std::string(events::kEventActionRun),
                                          .repo = repo,
                                          .title = std::move(title),
                                          .branch = std::move(branch),
                                          .status = std::move(status)},
                      {}};
}

// GitHub-style run events: only a finished run is news for an agent.
Result<ForgeOutcome> workflowRun(const Payload& doc) {
  std::string action = doc.str(kAction);
  if (action != "completed") {
    return dropped(fmt::format("workflow_run action {}", text::quote(action)));
  }
  std::string status = doc.str(kWorkflowConclusion);
  if (status.empty()) status = doc.str(kWorkflowStatus);
  std::string title = doc.str(kWorkflowDisplayTitle);
  if (title.empty()) title = doc.str(kWorkflowName);
  return actionRun(doc, doc.str(kWorkflowBranch), status, title);
}

// Forgejo's own run notifications, sent when a run has finished: the outcome is in the name.
Result<ForgeOutcome> forgejoActionRun(const Payload& doc, std::string_view outcome) {
  std::string status = doc.str(kRunStatus);
  if (status.empty()) status = outcome == "failure" ? "failure" : "success";
  std::string branch = doc.str(kRunPrettyRef);
  if (branch.empty()) branch = doc.str(kRunBranch);
  return actionRun(doc, branch, status, doc.str(kRunTitle));
}

}  // namespace

std::string forgeEventType(const net::ServerRequest& req) {
  std::string t(text::trimSpace(req.header(kForgeEventHeader)));
  if (t.empty()) t = std::string(text::trimSpace(req.header(kGiteaEventHeader)));
  return t;
}

Result<ForgeOutcome> eventFromWebhook(std::string_view eventType, std::string_view body) {
  constexpr std::string_view kActionRunPrefix = "action_run_";
  const bool known = eventType == "issue_comment" || eventType == "pull_request_comment" ||
                     eventType == "pull_request" || eventType == "workflow_run" ||
                     text::hasPrefix(eventType, kActionRunPrefix);
  if (!known) return dropped(fmt::format("event type {}", text::quote(eventType)));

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

  if (eventType == "issue_comment" || eventType == "pull_request_comment") {
    return issueComment(doc);
  }
  if (eventType == "pull_request") return pullRequest(doc);
  if (eventType == "workflow_run") return workflowRun(doc);
  std::string_view outcome = eventType.substr(kActionRunPrefix.size());
  if (outcome != "success" && outcome != "failure" && outcome != "recover") {
    return dropped(fmt::format("event type {}", text::quote(eventType)));
  }
  return forgejoActionRun(doc, outcome);
}

}  // namespace varno::relay
