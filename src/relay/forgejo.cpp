#include "relay/forgejo.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace varno::relay {

namespace {

const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (auto k : keys) {
    if (!cur->is_object()) return nullptr;
    cur = json::member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string str(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = path(v, keys);
  return p && p->is_string() ? p->get<std::string>() : std::string();
}

int64_t num(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = path(v, keys);
  if (!p || !p->is_number_integer()) return 0;
  return p->get<int64_t>();
}

bool flag(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = path(v, keys);
  return p && p->is_boolean() && p->get<bool>();
}

ForgeOutcome dropped(std::string reason) { return ForgeOutcome{std::nullopt, std::move(reason)}; }

Result<std::string> repoOf(const json::Value& doc) {
  std::string repo = str(doc, {"repository", "full_name"});
  if (repo.empty()) return fail(errorf("payload without repository.full_name"));
  return repo;
}

Result<ForgeOutcome> issueComment(const json::Value& doc) {
  std::string action = str(doc, {"action"});
  if (action != "created") return dropped(fmt::format("comment action {}", text::quote(action)));
  auto repo = repoOf(doc);
  if (!repo) return fail(repo.error());
  int64_t issue = num(doc, {"issue", "number"});
  if (issue == 0) return fail(errorf("payload without issue.number"));
  std::string user = str(doc, {"comment", "user", "login"});
  if (user.empty()) user = str(doc, {"sender", "login"});
  return ForgeOutcome{events::WakeupEvent{.event = std::string(events::kEventIssueComment),
                                          .repo = *repo,
                                          .issue = issue,
                                          .title = str(doc, {"issue", "title"}),
                                          .user = user,
                                          .comment = str(doc, {"comment", "body"})},
                      {}};
}

Result<ForgeOutcome> pullRequest(const json::Value& doc) {
  std::string action = str(doc, {"action"});
  if (action != "closed") {
    return dropped(fmt::format("pull_request action {}", text::quote(action)));
  }
  auto repo = repoOf(doc);
  if (!repo) return fail(repo.error());
  int64_t number = num(doc, {"number"});
  if (number == 0) number = num(doc, {"pull_request", "number"});
  if (number == 0) return fail(errorf("payload without a pull request number"));
  return ForgeOutcome{
      events::WakeupEvent{.event = std::string(events::kEventPullRequestClosed),
                          .repo = *repo,
                          .issue = number,
                          .title = str(doc, {"pull_request", "title"}),
                          .user = str(doc, {"sender", "login"}),
                          .status = flag(doc, {"pull_request", "merged"}) ? "merged" : "closed"},
      {}};
}

Result<ForgeOutcome> actionRun(const json::Value& doc, std::string branch, std::string status,
                               std::string title) {
  std::string repo = str(doc, {"repository", "full_name"});
  if (repo.empty()) repo = str(doc, {"run", "repository", "full_name"});
  if (repo.empty()) return fail(errorf("payload without repository.full_name"));
  return ForgeOutcome{events::WakeupEvent{.event = std::string(events::kEventActionRun),
                                          .repo = repo,
                                          .title = std::move(title),
                                          .branch = std::move(branch),
                                          .status = std::move(status)},
                      {}};
}

// GitHub-style run events: only a finished run is news for an agent.
Result<ForgeOutcome> workflowRun(const json::Value& doc) {
  std::string action = str(doc, {"action"});
  if (action != "completed") {
    return dropped(fmt::format("workflow_run action {}", text::quote(action)));
  }
  std::string status = str(doc, {"workflow_run", "conclusion"});
  if (status.empty()) status = str(doc, {"workflow_run", "status"});
  std::string title = str(doc, {"workflow_run", "display_title"});
  if (title.empty()) title = str(doc, {"workflow_run", "name"});
  return actionRun(doc, str(doc, {"workflow_run", "head_branch"}), status, title);
}

// Forgejo's own run notifications, sent when a run has finished: the outcome is in the name.
Result<ForgeOutcome> forgejoActionRun(const json::Value& doc, std::string_view outcome) {
  std::string status = str(doc, {"run", "status"});
  if (status.empty()) status = outcome == "failure" ? "failure" : "success";
  std::string branch = str(doc, {"run", "prettyref"});
  if (branch.empty()) branch = str(doc, {"run", "head_branch"});
  return actionRun(doc, branch, status, str(doc, {"run", "title"}));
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

  auto doc = json::parseDocument(body);
  if (!doc) return fail(wrap("decoding payload", doc.error()));
  if (auto st = json::requireObject(*doc); !st) return fail(wrap("decoding payload", st.error()));

  if (eventType == "issue_comment" || eventType == "pull_request_comment") {
    return issueComment(*doc);
  }
  if (eventType == "pull_request") return pullRequest(*doc);
  if (eventType == "workflow_run") return workflowRun(*doc);
  std::string_view outcome = eventType.substr(kActionRunPrefix.size());
  if (outcome != "success" && outcome != "failure" && outcome != "recover") {
    return dropped(fmt::format("event type {}", text::quote(eventType)));
  }
  return forgejoActionRun(*doc, outcome);
}

}  // namespace varno::relay
