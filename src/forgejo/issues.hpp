#pragma once
// Issues and their comments as Forgejo returns them, and the three issue calls of the comment
// and issue-view commands. Pull requests share the issue number space, so a pull request's
// comments are read through the same endpoint.
//
// These calls use the kIssues family: URLs "https://<host>/api/v1/repos/<owner/name>/issues/<n>",
// no overall time-out, success below 300, "Forgejo returned HTTP %d: %s" otherwise.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "net/http_client.hpp"

namespace varno::forgejo {

struct User {
  std::string login;  // "login"
};

// One issue ("number", "title", "state", "body", "user", "created_at", "html_url").
struct IssueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  User user;
  timeutil::Time createdAt;
  std::string htmlURL;
};

// One comment of an issue or pull request ("id", "body", "user", "created_at", "updated_at",
// "issue_url", "html_url").
struct IssueComment {
  int64_t id = 0;
  std::string body;
  User user;
  timeutil::Time createdAt;
  timeutil::Time updatedAt;
  std::string issueURL;
  std::string htmlURL;
};

// The number of the issue or pull request a comment belongs to, read from its "issue_url"
// (".../issues/<n>"), else its "html_url" (".../issues/<n>#..." or ".../pulls/<n>#..."): the
// repository's comment listing gives no number of its own. 0 when neither names one.
int64_t issueNumberOf(const IssueComment& c);

// Decoders of response bodies (the whole body must be one JSON value). Missing keys and nulls
// leave fields empty; a value of the wrong type or a timestamp that is not RFC 3339 fails.
Result<IssueResponse> decodeIssue(std::string_view body);
Result<std::vector<IssueComment>> decodeComments(std::string_view body);

// Field readers shared with the pull-request records.
Status getUser(const json::Value& obj, std::string_view key, User& out);
Status getTime(const json::Value& obj, std::string_view key, timeutil::Time& out);
Result<json::Value> decodeArray(std::string_view body);

// "2006-01-02" and "2006-01-02 15:04" in the offset the timestamp was written with.
std::string formatDate(const timeutil::Time& t);
std::string formatDateTime(const timeutil::Time& t);

// POST {"body": body} to .../issues/<n>/comments; the new comment's id.
Result<int64_t> postComment(const std::shared_ptr<net::Transport>& transport, std::string_view host,
                            std::string_view repo, int64_t issue, std::string_view body,
                            std::string_view token);
// GET .../issues/<n>.
Result<IssueResponse> getIssue(const std::shared_ptr<net::Transport>& transport,
                               std::string_view host, std::string_view repo, int64_t issue,
                               std::string_view token);
// GET .../issues/<n>/comments?limit=50: the first page only, in the order received.
Result<std::vector<IssueComment>> getIssueComments(const std::shared_ptr<net::Transport>& transport,
                                                   std::string_view host, std::string_view repo,
                                                   int64_t issue, std::string_view token);

}  // namespace varno::forgejo
