/*
 * Builds and sends Forgejo API requests, and checks the names that go into them. A CallFamily
 * carries the time-out, answer limit, success bound and error format, which send(), call() and
 * statusError() apply. call() judges the status and yields just the body, while send() and
 * forgejoPost() leave the status to their caller. The checks for repositories, hosts and path
 * segments are separate: the request builders do not run them, so a caller applies them first.
 * When no repository is given, one is inferred from git's origin remote.
 */
#include "forgejo/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "net/url.hpp"

namespace varno::forgejo {

std::string baseURL(std::string_view host) { return "https://" + std::string(host); }

std::string apiURL(std::string_view base, std::string_view apiPath) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!apiPath.empty() && apiPath.front() == '/') apiPath.remove_prefix(1);
  return fmt::format("{}/api/v1/{}", base, apiPath);
}

// The flags come in the order accept, contentType, the reverse of the order in which the headers
// are added, so a swapped pair at a call site compiles unnoticed.
net::Headers headers(std::string_view token, bool accept, bool contentType) {
  net::Headers h{{"Authorization", "token " + std::string(token)}};
  if (contentType) h.emplace_back("Content-Type", "application/json");
  if (accept) h.emplace_back("Accept", "application/json");
  return h;
}

// Sends nothing. The parse serves only as a test, and the request carries the URL string exactly
// as given.
Result<net::Request> newPostRequest(std::string url, std::string_view token, std::string body) {
  // The URL's own parse error, as building any request from it would give; the scheme and
  // the host are the transport's to judge.
  if (auto parsed = net::parseURL(url); !parsed) return fail(parsed.error());
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = headers(token, true, true);
  req.body = std::move(body);
  return req;
}

Result<net::Response> send(const std::shared_ptr<net::Transport>& transport,
                           const CallFamily& family, net::Request req) {
  // A client is made for each call, so one family's time-out and limit cannot carry over to
  // another; the transport is what calls share.
  net::HttpClient client(family.timeout, transport);
  // A zero in the family means the default limit, not an unlimited answer.
  client.limitBody(family.maxAnswerBytes != 0 ? family.maxAnswerBytes : kMaxAnswerBytes);
  return client.request(std::move(req.method), std::move(req.url), std::move(req.headers),
                        std::move(req.body));
}

// The format is chosen at run time, so the compiler cannot check it: it must fit a status followed
// by a text, or fmt throws. excerptBody wins over trimBody when both are set.
Error statusError(const CallFamily& family, const net::Response& resp) {
  if (family.excerptBody) {
    return Error(
        fmt::format(fmt::runtime(family.errorFormat), resp.status, net::bodyExcerpt(resp.body)));
  }
  std::string_view body = resp.body;
  if (family.trimBody) body = text::trimSpace(body);
  return Error(fmt::format(fmt::runtime(family.errorFormat), resp.status, body));
}

Result<std::string> call(const std::shared_ptr<net::Transport>& transport, const CallFamily& family,
                         net::Request req) {
  auto resp = send(transport, family, std::move(req));
  if (!resp) return fail(resp.error());
  // The bound is exclusive: with 400, status 399 succeeds and 400 fails.
  if (resp->status >= family.successBelow) return fail(statusError(family, *resp));
  return std::move(resp->body);
}

Result<std::string> forgejoGet(const std::shared_ptr<net::Transport>& transport,
                               std::string_view base, std::string_view apiPath,
                               std::string_view token) {
  net::Request req;
  req.method = "GET";
  req.url = apiURL(base, apiPath);
  req.headers = headers(token, true, false);
  return call(transport, kApi, std::move(req));
}

// Unlike forgejoGet, an answer of 404 or 500 is no error here. It comes back in the PostResult,
// and the caller has to test its status.
Result<PostResult> forgejoPost(const std::shared_ptr<net::Transport>& transport,
                               std::string_view base, std::string_view apiPath,
                               std::string_view token, std::string body) {
  auto req = newPostRequest(apiURL(base, apiPath), token, std::move(body));
  if (!req) return fail(req.error());
  auto resp = send(transport, kApi, std::move(*req));
  if (!resp) return fail(resp.error());
  return PostResult{std::move(resp->body), resp->status};
}

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// "." and ".." consist of allowed characters, so they are refused by name; in a URL path they
// would step to another level.
bool isNameSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), isNameChar);
}

bool isPort(std::string_view s) {
  // The length and digit tests come first so that stoi can neither throw nor overflow. "65536" and
  // "0" then fail the range, while "00080" passes as 80.
  if (s.empty() || s.size() > 5) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}

}  // namespace

// Splits at the first slash. In "a/b/c" the second part is "b/c", which fails because a slash is
// no name character.
Status checkRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos || !isNameSegment(repo.substr(0, slash)) ||
      !isNameSegment(repo.substr(slash + 1))) {
    return fail(errorf("invalid repository {}: want owner/name", text::quote(repo)));
  }
  return ok();
}

Status checkHost(std::string_view host) {
  if (host.find("://") != std::string_view::npos) {
    return fail(errorf("invalid --host {}: --host takes a host name (host or host:port), not a URL",
                       text::quote(host)));
  }
  auto invalid = [&] {
    return fail(
        errorf("invalid --host {}: want a host name, optionally with :port", text::quote(host)));
  };
  std::string_view name = host, port;
  bool bracketed = false;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return invalid();
    // For "[::1]:3000" the bracket closes at index 4, so the name is "::1" and the rest ":3000".
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port = rest.substr(1);
      if (!isPort(port)) return invalid();
    }
    bracketed = true;
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // Cuts at the first colon, so an IPv6 address without brackets is refused: "::1" leaves ":1"
    // as the port.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!isPort(port)) return invalid();
  }
  if (name.empty()) return invalid();
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    // In brackets an IPv6 address: hex digits, colons and the dots of an embedded IPv4 address.
    bool okChar = bracketed ? digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                                  c == ':' || c == '.'
                            : digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  c == '-' || c == '.' || c == '_';
    if (!okChar) return invalid();
  }
  return ok();
}

Status checkPathSegment(std::string_view what, std::string_view value) {
  bool bad = value.empty() || value == "." || value == "..";
  for (char c : value) {
    // char may be signed, and then the bytes of non-ASCII letters would be negative and count as
    // control characters. Unsigned, they pass.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
      bad = true;
    }
  }
  if (bad) return fail(errorf("invalid {} {}: want a single file name", what, text::quote(value)));
  return ok();
}

Result<std::string> repoFromRemoteURL(std::string_view remoteOutput) {
  std::string_view url = text::trimSpace(remoteOutput);
  if (url.size() >= 4 && text::hasSuffix(url, ".git")) url.remove_suffix(4);
  auto unparsable = [&] {
    return fail(errorf("cannot parse repo from remote URL {}", text::quote(url)));
  };
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return unparsable();
  std::string_view name = url.substr(slash + 1);
  std::string_view prefix = url.substr(0, slash);
  std::string result;
  if (prefix.find(':') != std::string_view::npos && prefix.find('/') == std::string_view::npos) {
    // The short SSH form user@host:owner/name.
    result = std::string(prefix.substr(prefix.rfind(':') + 1)) + "/" + std::string(name);
  } else {
    auto parts = text::split(url, '/');
    result = parts[parts.size() - 2] + "/" + parts.back();
  }
  if (std::count(result.begin(), result.end(), '/') != 1) return unparsable();
  return result;
}

Result<std::string> repoFromGitRemote(process::Runner& runner, const std::string& workingDir) {
  process::Command cmd{.program = "git", .args = {"remote", "get-url", "origin"}};
  cmd.stderrMode = process::Output::kDiscard;
  cmd.workingDir = workingDir;
  auto out = runner.run(cmd);
  if (!out) return fail(wrap("git remote get-url origin", out.error()));
  // The runner reports a git that ran and failed as a result, not an error, so the exit code needs
  // its own test. git's message is discarded, which leaves the status as the only detail.
  if (out->exitCode != 0) {
    return fail(wrap("git remote get-url origin", errorf("exit status {}", out->exitCode)));
  }
  return repoFromRemoteURL(out->stdoutText);
}

Result<std::string> repoOrGitRemote(process::Runner& runner, std::string_view repo) {
  // A given repository is final: if it is malformed the call fails and does not fall back to the
  // git remote.
  if (!repo.empty()) {
    if (auto st = checkRepo(repo); !st) return fail(st.error());
    return std::string(repo);
  }
  auto inferred = repoFromGitRemote(runner);
  if (inferred) {
    // repoFromRemoteURL only splits the URL and does not test the characters, so a remote ending
    // in "o/my~repo" is refused here, under the same rules as a given name.
    if (auto st = checkRepo(*inferred); !st) inferred = fail(st.error());
  }
  if (!inferred) {
    return fail(wrap("--repo not set and could not infer from git remote", inferred.error()));
  }
  return inferred;
}

}  // namespace varno::forgejo
