#pragma once
// Pull requests: the records Forgejo returns and the calls of the `pr` commands, all through
// forgejoGet/forgejoPost (base URL, 15-second time-out).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "forgejo/issues.hpp"
#include "net/http_client.hpp"

namespace varno::forgejo {

// One pull request ("number", "title", "state", "body", "html_url", "user", "head"/"ref",
// "base"/"ref", "created_at").
struct PullRequest {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string htmlURL;
  User user;
  std::string headRef;
  std::string baseRef;
  timeutil::Time createdAt;
};

// A pull request's comments are its issue's comments.
using PullRequestComment = IssueComment;

Result<PullRequest> decodePullRequest(std::string_view body);
Result<std::vector<PullRequest>> decodePullRequests(std::string_view body);

struct NewPullRequest {
  std::string title;
  std::string body;
  std::string head;
  std::string base;
};

// The request bodies, keys in ascending byte order: {"base","body","head","title"} and {"Do"}.
std::string createPullRequestBody(const NewPullRequest& pr);
std::string mergePullRequestBody(std::string_view style);

// POST repos/<repo>/pulls; only 201 counts ("create PR: HTTP %d: %s" otherwise).
Result<PullRequest> createPullRequest(const std::shared_ptr<net::Transport>& transport,
                                      std::string_view baseURL, std::string_view repo,
                                      std::string_view token, const NewPullRequest& pr);
// GET repos/<repo>/pulls?state=<state>&limit=20; state is sent as given.
Result<std::vector<PullRequest>> listPullRequests(const std::shared_ptr<net::Transport>& transport,
                                                  std::string_view baseURL, std::string_view repo,
                                                  std::string_view state, std::string_view token);
// GET repos/<repo>/pulls/<n>.
Result<PullRequest> getPullRequest(const std::shared_ptr<net::Transport>& transport,
                                   std::string_view baseURL, std::string_view repo, int64_t number,
                                   std::string_view token);
// GET repos/<repo>/issues/<n>/comments?limit=50; "fetching comments: %w" for the request,
// "parsing comments: %w" for the body.
Result<std::vector<PullRequestComment>> getPullRequestComments(
    const std::shared_ptr<net::Transport>& transport, std::string_view baseURL,
    std::string_view repo, int64_t number, std::string_view token);
// POST repos/<repo>/pulls/<n>/merge with {"Do": style}; 200 and 204 count
// ("merge PR #%d: HTTP %d: %s" otherwise).
Status mergePullRequest(const std::shared_ptr<net::Transport>& transport, std::string_view baseURL,
                        std::string_view repo, int64_t number, std::string_view style,
                        std::string_view token);

}  // namespace varno::forgejo
