/*
 * Builds the requests of the pull-request commands and decodes their answers into records. Reads
 * go through forgejoGet, which already turns a bad status into an error; the two writes go through
 * forgejoPost, which leaves the status open, so each checks it for the exact codes it accepts.
 * JSON decoding is split so that a single pull request and a list share pullRequestFrom, while
 * user, time and comment decoding come from the issue code.
 */
#include "forgejo/pulls.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "forgejo/client.hpp"

namespace varno::forgejo {

namespace {

// Flattens one nested level: from "head": {"ref": "topic"} it stores topic in out. An absent key
// succeeds and leaves out unchanged, which gives an empty branch name in a fresh record.
Status getRef(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = json::member(obj, key);
  if (!v) return ok();
  if (auto st = json::requireObject(*v); !st) return st;
  return json::getString(*v, "ref", out);
}

Result<PullRequest> pullRequestFrom(const json::Value& v) {
  PullRequest pr;
  // Null is handled here, not in the callers, so a null body and a null list entry both give a
  // blank record; in a list it keeps its place.
  if (v.is_null()) return pr;
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  // All readers have run by the time the loop starts, and the first failure in list order is
  // returned; the partly filled record is then dropped.
  for (auto st : {json::getInt64(v, "number", pr.number), json::getString(v, "title", pr.title),
                  json::getString(v, "state", pr.state), json::getString(v, "body", pr.body),
                  json::getString(v, "html_url", pr.htmlURL), getUser(v, "user", pr.user),
                  getRef(v, "head", pr.headRef), getRef(v, "base", pr.baseRef),
                  getTime(v, "created_at", pr.createdAt)}) {
    if (!st) return fail(st.error());
  }
  return pr;
}

}  // namespace

Result<PullRequest> decodePullRequest(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  return pullRequestFrom(*doc);
}

Result<std::vector<PullRequest>> decodePullRequests(std::string_view body) {
  auto arr = decodeArray(body);
  if (!arr) return fail(arr.error());
  std::vector<PullRequest> out;
  for (const auto& e : *arr) {
    auto pr = pullRequestFrom(e);
    if (!pr) return fail(pr.error());
    out.push_back(std::move(*pr));
  }
  return out;
}

// Keys are inserted in the ascending order that the header promises, so keep that order when
// adding one. All four are sent even when their value is empty.
std::string createPullRequestBody(const NewPullRequest& pr) {
  json::Ordered doc;
  doc["base"] = pr.base;
  doc["body"] = pr.body;
  doc["head"] = pr.head;
  doc["title"] = pr.title;
  return json::encode(doc);
}

std::string mergePullRequestBody(std::string_view style) {
  json::Ordered doc;
  doc["Do"] = std::string(style);
  return json::encode(doc);
}

Result<PullRequest> createPullRequest(const std::shared_ptr<net::Transport>& transport,
                                      std::string_view baseURL, std::string_view repo,
                                      std::string_view token, const NewPullRequest& pr) {
  auto resp = forgejoPost(transport, baseURL, fmt::format("repos/{}/pulls", repo), token,
                          createPullRequestBody(pr));
  if (!resp) return fail(resp.error());
  // A 200 or 202 is refused as well, although both lie below 300: creation is confirmed by 201
  // alone. The status is judged before decoding, so a refusal is reported with its own text and
  // not as a parsing error.
  if (resp->status != 201) {
    return fail(errorf("create PR: HTTP {}: {}", resp->status, text::trimSpace(resp->body)));
  }
  auto created = decodePullRequest(resp->body);
  if (!created) return fail(wrap("parsing response", created.error()));
  return created;
}

Result<std::vector<PullRequest>> listPullRequests(const std::shared_ptr<net::Transport>& transport,
                                                  std::string_view baseURL, std::string_view repo,
                                                  std::string_view state, std::string_view token) {
  // A single page is requested, so at most 20 pull requests are asked for and a longer list is cut
  // without notice to the caller. The state goes into the query unescaped and must already be
  // valid there.
  auto body = forgejoGet(transport, baseURL,
                         fmt::format("repos/{}/pulls?state={}&limit=20", repo, state), token);
  if (!body) return fail(body.error());
  auto list = decodePullRequests(*body);
  if (!list) return fail(wrap("parsing response", list.error()));
  return list;
}

Result<PullRequest> getPullRequest(const std::shared_ptr<net::Transport>& transport,
                                   std::string_view baseURL, std::string_view repo, int64_t number,
                                   std::string_view token) {
  auto body = forgejoGet(transport, baseURL, fmt::format("repos/{}/pulls/{}", repo, number), token);
  if (!body) return fail(body.error());
  auto pr = decodePullRequest(*body);
  if (!pr) return fail(wrap("parsing response", pr.error()));
  return pr;
}

Result<std::vector<PullRequestComment>> getPullRequestComments(
    const std::shared_ptr<net::Transport>& transport, std::string_view baseURL,
    std::string_view repo, int64_t number, std::string_view token) {
  // The path uses issues, not pulls, with the pull request's number as the issue number; that is
  // why decodeComments can read the answer.
  auto body = forgejoGet(transport, baseURL,
                         fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number), token);
  // This call makes two prefixes of its own, fetching and parsing, so its errors can be told apart
  // from those of getPullRequest when a command uses both.
  if (!body) return fail(wrap("fetching comments", body.error()));
  auto comments = decodeComments(*body);
  if (!comments) return fail(wrap("parsing comments", comments.error()));
  return comments;
}

Status mergePullRequest(const std::shared_ptr<net::Transport>& transport, std::string_view baseURL,
                        std::string_view repo, int64_t number, std::string_view style,
                        std::string_view token) {
  auto resp = forgejoPost(transport, baseURL, fmt::format("repos/{}/pulls/{}/merge", repo, number),
                          token, mergePullRequestBody(style));
  if (!resp) return fail(resp.error());
  // Both accepted codes end in ok() without a look at the body, which a 204 does not have. Any
  // other code fails, 201 included, and the error names the pull request.
  if (resp->status != 200 && resp->status != 204) {
    return fail(
        errorf("merge PR #{}: HTTP {}: {}", number, resp->status, text::trimSpace(resp->body)));
  }
  return ok();
}

}  // namespace varno::forgejo
