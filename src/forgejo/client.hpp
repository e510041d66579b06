#pragma once
// Forgejo's REST API (version 1): the request conventions that every Forgejo call shares, and
// repository inference from the git remote.
//
// The call families differ in time-out, headers and what counts as success; each is one
// CallFamily value, and every Forgejo request of the program goes through send()/call() with
// its family, so that no command hand-rolls those rules:
//
//   family         time-out  success    error text for another status
//   kApi           15 s      below 300  "Forgejo returned HTTP %d: %s" (body trimmed)
//   kIssues        none      below 300  "Forgejo returned HTTP %d: %s" (body trimmed)
//   kCI            none      below 400  "HTTP %d: %s" (body as received)
//   kMigration     30 s      below 300  "Forgejo returned HTTP %d: %s" (409 has its own text)
//   kProvisioning  15 s      per call   per call
//   kPeer          10 s      below 300  "Forgejo returned HTTP %d: %s" (an escaped excerpt)
//
// Answers are capped at kMaxAnswerBytes, those of kPeer (the long-running dispatcher's calls,
// whose error texts go to its log) at 1 MiB. Transport failures (name lookup, connection, TLS,
// time-out) come back unchanged.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/process.hpp"
#include "net/http_client.hpp"

namespace varno::forgejo {

struct CallFamily {
  std::chrono::milliseconds timeout;  // overall; zero: none
  int successBelow;                   // statuses below this succeed
  bool trimBody;                      // error text carries the trimmed body
  std::string_view errorFormat;       // "{} {}" style: status, body
  size_t maxAnswerBytes = 0;          // zero: kMaxAnswerBytes
  // The error text carries net::bodyExcerpt of the body (short, control characters escaped)
  // rather than the body.
  bool excerptBody = false;
};

inline constexpr CallFamily kApi{std::chrono::seconds(15), 300, true,
                                 "Forgejo returned HTTP {}: {}"};
inline constexpr CallFamily kIssues{std::chrono::milliseconds(0), 300, true,
                                    "Forgejo returned HTTP {}: {}"};
inline constexpr CallFamily kCI{std::chrono::milliseconds(0), 400, false, "HTTP {}: {}"};
inline constexpr CallFamily kMigration{std::chrono::seconds(30), 300, true,
                                       "Forgejo returned HTTP {}: {}"};
inline constexpr CallFamily kProvisioning{std::chrono::seconds(15), 300, true,
                                          "Forgejo returned HTTP {}: {}"};
inline constexpr CallFamily kPeer{
    std::chrono::seconds(10), 300, true, "Forgejo returned HTTP {}: {}", size_t{1} << 20, true};

// The largest answer body a Forgejo call takes: an endless answer fails at this size instead of
// growing the command.
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;

// "https://" + host, the base URL of every command's Forgejo calls.
std::string baseURL(std::string_view host);
// Base URL without its trailing "/"s, "/api/v1/", and the API path without one leading "/".
std::string apiURL(std::string_view baseURL, std::string_view apiPath);

// Header sets of the conventions: Authorization ("token " + token), then Accept and
// Content-Type "application/json" as asked.
net::Headers headers(std::string_view token, bool accept, bool contentType);

// A POST of JSON bytes with Authorization, Content-Type and Accept, and no deadline of its own.
// Fails only when the URL does not parse (that parse error, unchanged).
Result<net::Request> newPostRequest(std::string url, std::string_view token, std::string body);

// Sends req with the family's time-out over transport (null: libcurl), the answer capped at
// kMaxAnswerBytes. The status is not judged.
Result<net::Response> send(const std::shared_ptr<net::Transport>& transport,
                           const CallFamily& family, net::Request req);
// The family's error for a response whose status is not a success.
Error statusError(const CallFamily& family, const net::Response& resp);
// send() and judge: the body for a success, statusError otherwise.
Result<std::string> call(const std::shared_ptr<net::Transport>& transport, const CallFamily& family,
                         net::Request req);

// GET base/api/v1/path with Authorization and Accept, 15 s, success below 300.
Result<std::string> forgejoGet(const std::shared_ptr<net::Transport>& transport,
                               std::string_view baseURL, std::string_view apiPath,
                               std::string_view token);

struct PostResult {
  std::string body;
  int status = 0;
};
// POST of JSON bytes to base/api/v1/path, 15 s; the status is left to the caller.
Result<PostResult> forgejoPost(const std::shared_ptr<net::Transport>& transport,
                               std::string_view baseURL, std::string_view apiPath,
                               std::string_view token, std::string body);

// Values from the command line, a git remote or a file never change where a request goes: each
// is checked before it enters a URL or a path.
//
// A repository is owner/name: two non-empty segments of the characters a forge allows in
// names (ASCII letters, digits, "-", "_" and "."), neither of them "." or "..". Anything else
// fails with "invalid repository %q: want owner/name".
Status checkRepo(std::string_view repo);
// A --host value: a host name, an IPv4 address or a bracketed IPv6 address, optionally followed
// by ":" and a port. A URL is refused with a text that says so.
Status checkHost(std::string_view host);
// A value that becomes one path segment as it is (a workflow file name): non-empty, not "." or
// "..", and without "/", "\\", "?", "#", "%", blanks or control characters. `what` names the
// value in the error ("invalid workflow file %q: ...").
Status checkPathSegment(std::string_view what, std::string_view value);

// owner/name from the text that `git remote get-url origin` printed; "cannot parse repo from
// remote URL %q" when it has no such form.
Result<std::string> repoFromRemoteURL(std::string_view remoteOutput);
// Runs `git remote get-url origin` in workingDir (empty: the current directory) and parses its
// output; a git that cannot start or fails gives "git remote get-url origin: %w".
Result<std::string> repoFromGitRemote(process::Runner& runner, const std::string& workingDir = {});
// repo when it is non-empty; otherwise repoFromGitRemote of the current directory, a failure
// reading "--repo not set and could not infer from git remote: %w". Either way the result has
// passed checkRepo.
Result<std::string> repoOrGitRemote(process::Runner& runner, std::string_view repo);

}  // namespace varno::forgejo
