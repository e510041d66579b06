/*
 * Turns JSON answers from Forgejo into issue and comment records, and builds and sends the three
 * HTTP requests that fetch or create them. Each request goes through call(), which judges the
 * status, so the decoders see only the bodies of successful answers. The decoders rest on the
 * shared field readers, which leave a record's default in place for an absent key and pass the
 * first problem up as an error. No state is kept between calls.
 */
#include "forgejo/issues.hpp"

#include <fmt/format.h>

#include "forgejo/client.hpp"

namespace varno::forgejo {

namespace {

// Host and repo enter the URL as given, without escaping, so both must already be in valid form
// here.
std::string issueURL(std::string_view host, std::string_view repo, int64_t issue) {
  return fmt::format("https://{}/api/v1/repos/{}/issues/{}", host, repo, issue);
}

Result<IssueComment> commentFrom(const json::Value& v) {
  if (auto st = json::requireObject(v); !st) return fail(st.error());
  IssueComment c;
  // The braced list runs all the readers, in order, before the loop looks at any result. With
  // several bad fields the error is that of the first in the list, and the partly filled record is
  // dropped.
  for (auto st :
       {json::getInt64(v, "id", c.id), json::getString(v, "body", c.body),
        getUser(v, "user", c.user), getTime(v, "created_at", c.createdAt),
        getTime(v, "updated_at", c.updatedAt), json::getString(v, "issue_url", c.issueURL),
        json::getString(v, "html_url", c.htmlURL)}) {
    if (!st) return fail(st.error());
  }
  return c;
}

}  // namespace

Status getUser(const json::Value& obj, std::string_view key, User& out) {
  const json::Value* v = json::member(obj, key);
  if (!v) return ok();
  if (auto st = json::requireObject(*v); !st) return st;
  return json::getString(*v, "login", out.login);
}

Status getTime(const json::Value& obj, std::string_view key, timeutil::Time& out) {
  std::string text;
  const json::Value* v = json::member(obj, key);
  // Returning here keeps the default time for an absent key; text alone could not tell that case
  // from an empty string, which goes on to the parser.
  if (!v) return ok();
  if (auto st = json::getString(obj, key, text); !st) return st;
  auto t = timeutil::parseRFC3339(text);
  if (!t) return fail(t.error());
  out = *t;
  return ok();
}

Result<json::Value> decodeArray(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  // A null body counts as an empty list, so callers can iterate the result without a separate
  // case.
  if (doc->is_null()) return json::Value::array();
  if (!doc->is_array()) {
    return fail(errorf("json: cannot unmarshal {} into value of type array",
                       doc->is_object() ? "object" : doc->type_name()));
  }
  return std::move(*doc);
}

Result<IssueResponse> decodeIssue(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  IssueResponse is;
  // A null body succeeds with an empty record, whose number is 0.
  if (doc->is_null()) return is;
  if (auto st = json::requireObject(*doc); !st) return fail(st.error());
  const auto& v = *doc;
  for (auto st : {json::getInt64(v, "number", is.number), json::getString(v, "title", is.title),
                  json::getString(v, "state", is.state), json::getString(v, "body", is.body),
                  getUser(v, "user", is.user), getTime(v, "created_at", is.createdAt),
                  json::getString(v, "html_url", is.htmlURL)}) {
    if (!st) return fail(st.error());
  }
  return is;
}

Result<std::vector<IssueComment>> decodeComments(std::string_view body) {
  auto arr = decodeArray(body);
  if (!arr) return fail(arr.error());
  std::vector<IssueComment> out;
  for (const auto& e : *arr) {
    // A null element becomes an empty comment instead of failing the whole list, so positions and
    // count still match the answer.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto c = commentFrom(e);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

namespace {

// The decimal number after the last "/issues/" or "/pulls/" of a URL, up to "#", "?" or its end.
int64_t numberAfterKind(std::string_view url) {
  size_t at = std::string_view::npos;
  size_t skip = 0;
  for (std::string_view kind : {std::string_view("/issues/"), std::string_view("/pulls/")}) {
    size_t k = url.rfind(kind);
    if (k != std::string_view::npos && (at == std::string_view::npos || k > at)) {
      at = k;
      skip = kind.size();
    }
  }
  if (at == std::string_view::npos) return 0;
  std::string_view rest = url.substr(at + skip);
  rest = rest.substr(0, rest.find_first_of("#?/"));
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the sum below cannot
  // overflow; longer text counts as no number.
  if (rest.empty() || rest.size() > 18) return 0;
  int64_t n = 0;
  for (char c : rest) {
    // One other character rejects the whole segment: "12a" gives 0, not 12.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

int64_t issueNumberOf(const IssueComment& c) {
  // Since 0 means no number, an issue URL that is missing or unreadable falls through to the HTML
  // URL.
  if (int64_t n = numberAfterKind(c.issueURL)) return n;
  return numberAfterKind(c.htmlURL);
}

std::string formatDate(const timeutil::Time& t) {
  // RFC 3339 text keeps the timestamp's own offset; its first ten bytes are the date.
  return timeutil::formatRFC3339(t).substr(0, 10);
}

std::string formatDateTime(const timeutil::Time& t) {
  std::string s = timeutil::formatRFC3339(t);
  // Index 11 skips the "T": "2006-01-02T15:04:05Z" gives "2006-01-02 15:04".
  return s.substr(0, 10) + " " + s.substr(11, 5);
}

Result<int64_t> postComment(const std::shared_ptr<net::Transport>& transport, std::string_view host,
                            std::string_view repo, int64_t issue, std::string_view body,
                            std::string_view token) {
  json::Ordered doc;
  doc["body"] = std::string(body);
  net::Request req{.method = "POST",
                   .url = issueURL(host, repo, issue) + "/comments",
                   .headers = headers(token, true, true),
                   .body = json::encode(doc)};
  auto resp = call(transport, kIssues, std::move(req));
  if (!resp) return fail(resp.error());
  auto parsed = json::parseDocument(*resp);
  // The status was already a success at this point, so a parsing error does not mean that the
  // comment was not created; repeating the call could post it twice.
  if (!parsed) return fail(wrap("parsing response", parsed.error()));
  int64_t id = 0;
  // A null answer, like an object without "id", succeeds with the id 0.
  if (!parsed->is_null()) {
    auto st = json::requireObject(*parsed);
    if (st) st = json::getInt64(*parsed, "id", id);
    if (!st) return fail(wrap("parsing response", st.error()));
  }
  return id;
}

Result<IssueResponse> getIssue(const std::shared_ptr<net::Transport>& transport,
                               std::string_view host, std::string_view repo, int64_t issue,
                               std::string_view token) {
  net::Request req{
      .method = "GET", .url = issueURL(host, repo, issue), .headers = headers(token, true, false)};
  auto resp = call(transport, kIssues, std::move(req));
  if (!resp) return fail(resp.error());
  auto is = decodeIssue(*resp);
  // The prefix marks an unreadable answer, while errors from call() pass through unchanged.
  if (!is) return fail(wrap("parsing response", is.error()));
  return is;
}

Result<std::vector<IssueComment>> getIssueComments(const std::shared_ptr<net::Transport>& transport,
                                                   std::string_view host, std::string_view repo,
                                                   int64_t issue, std::string_view token) {
  // A result of 50 comments may be incomplete, and nothing in it tells the caller so.
  net::Request req{.method = "GET",
                   .url = issueURL(host, repo, issue) + "/comments?limit=50",
                   .headers = headers(token, true, false)};
  auto resp = call(transport, kIssues, std::move(req));
  if (!resp) return fail(resp.error());
  auto comments = decodeComments(*resp);
  if (!comments) return fail(wrap("parsing response", comments.error()));
  return comments;
}

}  // namespace varno::forgejo
