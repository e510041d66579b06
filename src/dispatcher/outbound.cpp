// The dispatcher's outbound calls: the slot identity check, the POST to a slot, the
// acknowledgement comment and the permission question to the forge. None retries or logs.
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/url.hpp"
#include "relay/signature.hpp"

namespace varno::dispatcher {

Result<std::string> repoPath(std::string_view repo) {
  auto parts = text::split(repo, '/');
  auto bad = [](const std::string& p) { return p.empty() || p == "." || p == ".."; };
  if (parts.size() != 2 || bad(parts[0]) || bad(parts[1])) {
    return fail(errorf("invalid repository {}: expected owner/name", text::quote(repo)));
  }
  return net::pathEscape(parts[0]) + "/" + net::pathEscape(parts[1]);
}

Status verifySlotIdentity(const net::HttpClient& client, const SlotConfig& slot,
                          std::string_view secret) {
  // A fresh challenge every time, so that no answer seen earlier can be played back.
  const std::string challenge = relay::newChallenge();
  auto resp =
      client.get(slot.url + "/healthz", {{std::string(relay::kChallengeHeader), challenge}});
  if (!resp) return fail(wrap("healthz unreachable", resp.error()));
  if (resp->status != 200) return fail(errorf("healthz returned {}", resp->status));
  auto doc = json::parseDocument(resp->body);
  std::string reported;
  bool named = doc && json::requireObject(*doc) && json::getString(*doc, "slot", reported);
  if (secret.empty()) {
    // A listener that reports no name (or no JSON) is taken at its word.
    if (!named) return ok();
  } else {
    // Whoever answers on the slot's port must show that it holds the secret: a listener that
    // cannot is never handed the slot's token.
    std::string proof;
    if (!named || reported.empty()) return fail(errorf("no slot name in the answer"));
    if (reported == slot.name) {
      if (!json::getString(*doc, "proof", proof) || proof.empty()) {
        return fail(errorf("no proof of the delivery secret in the answer"));
      }
      if (!relay::checkProof(secret, challenge, slot.name, proof)) {
        return fail(errorf("wrong proof of the delivery secret"));
      }
    }
  }
  if (!reported.empty() && reported != slot.name) {
    return fail(errorf("identity mismatch: expected {}, got {}", text::quote(slot.name),
                       text::quote(reported)));
  }
  return ok();
}

Status postToSlot(const net::HttpClient& client, const SlotConfig& slot, std::string_view body) {
  auto resp =
      client.post(slot.url + "/wakeup", std::string(body), {{"Content-Type", "application/json"}});
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(errorf("slot returned HTTP {}: {}", resp->status, net::bodyExcerpt(resp->body)));
  }
  return ok();
}

Status HTTPCommenter::postComment(const std::string& repo, int64_t number,
                                  const std::string& body) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  json::Ordered doc;
  doc["body"] = body;
  auto resp =
      client_.post(fmt::format("{}/api/v1/repos/{}/issues/{}/comments", baseURL_, *path, number),
                   json::encode(doc),
                   {{"Content-Type", "application/json"}, {"Authorization", "token " + token_}});
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(errorf("Forgejo returned HTTP {}: {}", resp->status, net::bodyExcerpt(resp->body)));
  }
  return ok();
}

Result<std::string> HTTPPermissionChecker::permission(const std::string& repo,
                                                      const std::string& user) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  if (user.empty()) return fail(errorf("no user name"));
  auto base = std::string_view(baseURL_);
  while (text::hasSuffix(base, "/")) base.remove_suffix(1);
  auto resp = client_.get(fmt::format("{}/api/v1/repos/{}/collaborators/{}/permission", base, *path,
                                      net::pathEscape(user)),
                          {{"Authorization", "token " + token_}, {"Accept", "application/json"}});
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(errorf("Forgejo returned HTTP {}: {}", resp->status, net::bodyExcerpt(resp->body)));
  }
  auto doc = json::parseDocument(resp->body);
  if (!doc) return fail(wrap("decoding permission", doc.error()));
  if (auto st = json::requireObject(*doc); !st)
    return fail(wrap("decoding permission", st.error()));
  std::string permission;
  if (auto st = json::getString(*doc, "permission", permission); !st) {
    return fail(wrap("decoding permission", st.error()));
  }
  return permission;
}

}  // namespace varno::dispatcher
