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

net::Headers headers(std::string_view token, bool accept, bool contentType) {
  net::Headers h{{"Authorization", "token " + std::string(token)}};
  if (contentType) h.emplace_back("Content-Type", "application/json");
  if (accept) h.emplace_back("Accept", "application/json");
  return h;
}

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
  net::HttpClient client(family.timeout, transport);
  return client.request(std::move(req.method), std::move(req.url), std::move(req.headers),
                        std::move(req.body));
}

Error statusError(const CallFamily& family, const net::Response& resp) {
  std::string_view body = resp.body;
  if (family.trimBody) body = text::trimSpace(body);
  return Error(fmt::format(fmt::runtime(family.errorFormat), resp.status, body));
}

Result<std::string> call(const std::shared_ptr<net::Transport>& transport, const CallFamily& family,
                         net::Request req) {
  auto resp = send(transport, family, std::move(req));
  if (!resp) return fail(resp.error());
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

Result<PostResult> forgejoPost(const std::shared_ptr<net::Transport>& transport,
                               std::string_view base, std::string_view apiPath,
                               std::string_view token, std::string body) {
  auto req = newPostRequest(apiURL(base, apiPath), token, std::move(body));
  if (!req) return fail(req.error());
  auto resp = send(transport, kApi, std::move(*req));
  if (!resp) return fail(resp.error());
  return PostResult{std::move(resp->body), resp->status};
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
  if (out->exitCode != 0) {
    return fail(wrap("git remote get-url origin", errorf("exit status {}", out->exitCode)));
  }
  return repoFromRemoteURL(out->stdoutText);
}

Result<std::string> repoOrGitRemote(process::Runner& runner, std::string_view repo) {
  if (!repo.empty()) return std::string(repo);
  auto inferred = repoFromGitRemote(runner);
  if (!inferred) {
    return fail(wrap("--repo not set and could not infer from git remote", inferred.error()));
  }
  return inferred;
}

}  // namespace varno::forgejo
