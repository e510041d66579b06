// The dispatcher's outbound calls: the slot identity check, the POST to a slot, the
// acknowledgement comment and the permission question to the forge (through forgejo/client's
// kPeer family), and the effects port made of them. None retries or logs.
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "forgejo/client.hpp"
#include "forgejo/issues.hpp"
#include "net/url.hpp"
#include "webhooks/signature.hpp"

namespace varno::dispatcher {

// Turns "owner/name" into the path piece the forge calls below put after "repos/", and refuses
// anything but exactly two usable parts: "team/app" passes, while "team", "team/app/x" and
// "team/.." fail. Dispatcher::permitted also calls it, to refuse a command before the forge is
// asked.
Result<std::string> repoPath(std::string_view repo) {
  auto parts = text::split(repo, '/');
  auto bad = [](const std::string& p) { return p.empty() || p == "." || p == ".."; };
  if (parts.size() != 2 || bad(parts[0]) || bad(parts[1])) {
    return fail(errorf("invalid repository {}: expected owner/name", text::quote(repo)));
  }
  // Each part is escaped by itself, so the slash between them stays a separator. Escaping leaves
  // dots as they are, which is why "." and ".." have to be refused above: they would point the URL
  // at another path.
  return net::pathEscape(parts[0]) + "/" + net::pathEscape(parts[1]);
}

// How strict this is depends on the secret. Without one, a listener that gives no name passes and
// only a different name fails; with one, the listener must give the slot's name and a proof that
// fits the challenge.
Status verifySlotIdentity(const net::HttpClient& client, const SlotConfig& slot,
                          std::string_view secret) {
  // A fresh challenge every time, so that no answer seen earlier can be played back.
  const std::string challenge = webhooks::newChallenge();
  auto resp =
      client.get(slot.url + "/healthz", {{std::string(webhooks::kChallengeHeader), challenge}});
  if (!resp) return fail(wrap("healthz unreachable", resp.error()));
  if (resp->status != 200) return fail(errorf("healthz returned {}", resp->status));
  auto doc = json::parseDocument(resp->body);
  std::string reported;
  // The chain stops at the first failure, so *doc is read only after a successful parse. A body
  // such as {"slot": ""} can still count as named, hence the separate test for an empty name
  // below.
  bool named = doc && json::requireObject(*doc) && json::getString(*doc, "slot", reported);
  if (secret.empty()) {
    // A listener that reports no name (or no JSON) is taken at its word.
    if (!named) return ok();
  } else {
    // Whoever answers on the slot's port must show that it holds the secret: a listener that
    // cannot is never handed the slot's token.
    std::string proof;
    if (!named || reported.empty()) return fail(errorf("no slot name in the answer"));
    // The proof is looked at only when the name matches. Another name skips it but still fails at
    // the comparison after this block, with an error that shows both names.
    if (reported == slot.name) {
      if (!json::getString(*doc, "proof", proof) || proof.empty()) {
        return fail(errorf("no proof of the delivery secret in the answer"));
      }
      if (!webhooks::checkProof(secret, challenge, slot.name, proof)) {
        return fail(errorf("wrong proof of the delivery secret"));
      }
    }
  }
  // Reached with and without a secret. An empty name gets this far only without one, and then
  // passes.
  if (!reported.empty() && reported != slot.name) {
    return fail(errorf("identity mismatch: expected {}, got {}", text::quote(slot.name),
                       text::quote(reported)));
  }
  return ok();
}

// Delivers one wake-up body. A transport error is handed back unchanged, and a status of 300 or
// above becomes an error with an excerpt of the answer: 202 is a success, 302 or 503 a failure.
Status postToSlot(const net::HttpClient& client, const SlotConfig& slot, std::string_view body,
                  std::string_view id) {
  net::Headers headers{{"Content-Type", "application/json"}};
  // Without an id the header is left out rather than sent blank.
  if (!id.empty()) headers.emplace_back(std::string(webhooks::kIdHeader), std::string(id));
  auto resp = client.post(slot.url + "/wakeup", std::string(body), headers);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(errorf("slot returned HTTP {}: {}", resp->status, net::bodyExcerpt(resp->body)));
  }
  return ok();
}

namespace {

// The forge's answers, capped and excerpted for the log; the deadline is the client's.
forgejo::CallFamily peerFamily(const net::HttpClient& client) {
  // Works on a copy, so that setting the timeout leaves the shared kPeer as it is.
  forgejo::CallFamily family = forgejo::kPeer;
  family.timeout = client.timeout();
  return family;
}

}  // namespace

// Pull requests are served by this endpoint too, since the forge numbers them together with
// issues; the acknowledgement for a closed pull request relies on that. The answer's content is
// dropped, so no Accept header is asked for.
Status HTTPCommenter::postComment(const std::string& repo, int64_t number,
                                  const std::string& body) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  json::Ordered doc;
  doc["body"] = body;
  net::Request req{
      .method = "POST",
      .url = forgejo::apiURL(baseURL_, fmt::format("repos/{}/issues/{}/comments", *path, number)),
      .headers = forgejo::headers(token_, /*accept=*/false, /*contentType=*/true),
      .body = json::encode(doc)};
  auto answer = forgejo::call(client_.transport(), peerFamily(client_), std::move(req));
  if (!answer) return fail(answer.error());
  return ok();
}

// Asks the forge which account the token belongs to. Dispatcher::lookUpSlotLogins uses the answer
// to ignore comments the slots write themselves.
Result<std::string> HTTPCommenter::login() {
  net::Request req{.method = "GET",
                   .url = forgejo::apiURL(baseURL_, "user"),
                   .headers = forgejo::headers(token_, /*accept=*/true, /*contentType=*/false)};
  auto answer = forgejo::call(client_.transport(), peerFamily(client_), std::move(req));
  if (!answer) return fail(answer.error());
  auto doc = json::parseDocument(*answer);
  if (!doc) return fail(wrap("decoding user", doc.error()));
  if (auto st = json::requireObject(*doc); !st) return fail(wrap("decoding user", st.error()));
  std::string login;
  if (auto st = json::getString(*doc, "login", login); !st) {
    return fail(wrap("decoding user", st.error()));
  }
  // An empty login has to be an error: the caller asks again after a failure, whereas
  // IgnoredAuthors::add would silently drop an empty name and the slot's comments would not be
  // ignored.
  if (login.empty()) return fail(errorf("the forge's answer names no login"));
  return login;
}

// Reads head.ref from the pull request. A missing head, a head that is no object and an empty ref
// all end in the same error, so a returned branch name is not empty.
Result<std::string> HTTPCommenter::pullBranch(const std::string& repo, int64_t number) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  net::Request req{
      .method = "GET",
      .url = forgejo::apiURL(baseURL_, fmt::format("repos/{}/pulls/{}", *path, number)),
      .headers = forgejo::headers(token_, /*accept=*/true, /*contentType=*/false)};
  auto answer = forgejo::call(client_.transport(), peerFamily(client_), std::move(req));
  if (!answer) return fail(answer.error());
  auto doc = json::parseDocument(*answer);
  if (!doc) return fail(wrap("decoding pull request", doc.error()));
  const json::Value* head = doc->is_object() ? json::member(*doc, "head") : nullptr;
  std::string ref;
  if (!head || !head->is_object() || !json::getString(*head, "ref", ref) || ref.empty()) {
    return fail(errorf("the forge's answer names no head branch"));
  }
  return ref;
}

// Returns the forge's word without judging it. Dispatcher::permitted accepts only "write", "admin"
// and "owner", so "read" is a success here and a refusal there.
Result<std::string> HTTPPermissionChecker::permission(const std::string& repo,
                                                      const std::string& user) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  // An empty name would leave an empty segment in the path and ask the forge a different question.
  if (user.empty()) return fail(errorf("no user name"));
  net::Request req{
      .method = "GET",
      .url = forgejo::apiURL(baseURL_, fmt::format("repos/{}/collaborators/{}/permission", *path,
                                                   net::pathEscape(user))),
      .headers = forgejo::headers(token_, /*accept=*/true, /*contentType=*/false)};
  auto answer = forgejo::call(client_.transport(), peerFamily(client_), std::move(req));
  if (!answer) return fail(answer.error());
  auto doc = json::parseDocument(*answer);
  if (!doc) return fail(wrap("decoding permission", doc.error()));
  if (auto st = json::requireObject(*doc); !st) {
    return fail(wrap("decoding permission", st.error()));
  }
  std::string permission;
  if (auto st = json::getString(*doc, "permission", permission); !st) {
    return fail(wrap("decoding permission", st.error()));
  }
  return permission;
}

}  // namespace varno::dispatcher

namespace varno::dispatcher {

namespace {

// GET <forge>/api/v1/<path> as the commenter's account: the answer's status and body.
Result<net::Response> forgeGet(const HTTPCommenter& forge, const std::string& path) {
  net::Request req{.method = "GET",
                   .url = forgejo::apiURL(forge.baseURL(), path),
                   .headers = forgejo::headers(forge.token(), /*accept=*/true,
                                               /*contentType=*/false)};
  // send gives back the status with the body, where call in the methods above gives only the body.
  // The callers need the status, to tell a 404 from other failures, and must check it themselves.
  return forgejo::send(forge.client().transport(), peerFamily(forge.client()), std::move(req));
}

// Fetches one page of comments across all issues of the repository. reconcileOnce takes a page
// shorter than its limit as the last one, so each decoded comment must be passed on: dropping one
// of 50 would end the listing early.
Result<std::vector<ListedComment>> listComments(const HTTPCommenter& forge, const std::string& repo,
                                                const timeutil::Time& since, int page, int limit) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  timeutil::Time utc = since;
  // Cleared on a copy, so the query carries a UTC time and the caller's mark is left alone.
  utc.offsetSeconds = 0;
  auto resp =
      forgeGet(forge, fmt::format("repos/{}/issues/comments?since={}&limit={}&page={}", *path,
                                  net::queryEscape(timeutil::formatRFC3339(utc)), limit, page));
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) return fail(forgejo::statusError(peerFamily(forge.client()), *resp));
  auto decoded = forgejo::decodeComments(resp->body);
  if (!decoded) return fail(wrap("decoding comments", decoded.error()));
  std::vector<ListedComment> out;
  for (const auto& c : *decoded) {
    // The listing mixes issues, so the number has to come from each comment.
    out.push_back(ListedComment{.id = c.id,
                                .issue = forgejo::issueNumberOf(c),
                                .user = c.user.login,
                                .body = c.body,
                                .createdAt = c.createdAt,
                                .updatedAt = c.updatedAt});
  }
  return out;
}

// Reduces the forge's answer to "merged", "closed" or "open". reconcileOnce stops a slot on the
// first two and leaves it working on "open".
Result<std::string> pullRequestState(const HTTPCommenter& forge, const std::string& repo,
                                     int64_t number) {
  auto path = repoPath(repo);
  if (!path) return fail(path.error());
  auto resp = forgeGet(forge, fmt::format("repos/{}/pulls/{}", *path, number));
  if (!resp) return fail(resp.error());
  // The kind lets reconcileOnce pass over a missing pull request without logging it; other errors
  // are logged.
  if (resp->status == 404) return fail(Error("no such pull request").setKind("not_found"));
  if (resp->status >= 300) return fail(forgejo::statusError(peerFamily(forge.client()), *resp));
  auto doc = json::parseDocument(resp->body);
  if (!doc || !doc->is_object()) return fail(errorf("decoding pull request: not a JSON object"));
  std::string state;
  bool merged = false;
  if (auto st = json::getString(*doc, "state", state); !st) return fail(st.error());
  // A missing or non-boolean "merged" leaves the flag false, and the state alone then decides.
  if (const auto* m = json::member(*doc, "merged"); m && m->is_boolean()) merged = m->get<bool>();
  // Must come before the state: a merged pull request is reported with state "closed" as well, and
  // would otherwise lose the difference.
  if (merged) return std::string("merged");
  // Any state other than "closed" counts as open, so an unfamiliar word does not stop a working
  // slot.
  return state == "closed" ? std::string("closed") : std::string("open");
}

// Joins two sides: slotClient_ talks to the slots, the HTTPCommenter objects to the forge with
// their own client. The constructor settles who speaks for which slot; the methods afterwards only
// look that up and forward the call.
class NetworkEffects : public EffectsPort {
 public:
  NetworkEffects(net::HttpClient slotClient, std::string secret,
                 std::shared_ptr<ForgejoCommenter> commenter, const std::vector<SlotConfig>& slots,
                 std::shared_ptr<PermissionChecker> permissions)
      : slotClient_(std::move(slotClient)),
        secret_(std::move(secret)),
        commenter_(std::move(commenter)),
        permissions_(std::move(permissions)) {
    // probe and post share this client, so the cap holds for both kinds of slot answer.
    slotClient_.limitBody(kMaxPeerAnswer);
    auto http = std::dynamic_pointer_cast<HTTPCommenter>(commenter_);
    // With a null commenter, or one of another kind, the slots' tokens go unused and no checker is
    // made. comment() can then still use the commenter given, while login, pullBranch, comments
    // and pullState fail.
    if (!http) return;
    forge_ = http;
    for (const auto& cfg : slots) {
      // A slot without a token gets no entry: its comments go out through the shared commenter,
      // and login fails for it.
      if (cfg.token.empty()) continue;
      slotCommenters_[cfg.name] =
          std::make_shared<HTTPCommenter>(http->baseURL(), cfg.token, http->client());
    }
    // A checker passed in wins; otherwise one is made that asks with the shared commenter's token,
    // not a slot's.
    if (!permissions_) {
      permissions_ =
          std::make_shared<HTTPPermissionChecker>(http->baseURL(), http->token(), http->client());
    }
  }

  Status probe(const SlotConfig& slot) override {
    return verifySlotIdentity(slotClient_, slot, secret_);
  }
  Status post(const SlotConfig& slot, std::string_view body, std::string_view id) override {
    return postToSlot(slotClient_, slot, body, id);
  }
  Status comment(const std::string& slot, const std::string& repo, int64_t number,
                 const std::string& body) override {
    // acknowledgeStop passes an empty slot name to speak through the shared commenter.
    auto it = slotCommenters_.find(slot);
    ForgejoCommenter* c = it != slotCommenters_.end()
                              ? static_cast<ForgejoCommenter*>(it->second.get())
                              : commenter_.get();
    if (!c) return fail(errorf("no commenter configured"));
    return c->postComment(repo, number, body);
  }
  Result<std::string> permission(const std::string& repo, const std::string& user) override {
    if (!permissions_) {
      // permitted() recognises this kind and logs the message as it stands, without calling it a
      // failed check. The command is refused either way.
      return fail(Error("no permission checker configured").setKind("no_checker"));
    }
    return permissions_->permission(repo, user);
  }
  Result<std::string> pullBranch(const std::string& repo, int64_t number) override {
    if (!forge_) return fail(errorf("no forge configured"));
    return forge_->pullBranch(repo, number);
  }
  Result<std::string> login(const std::string& slot) override {
    auto it = slotCommenters_.find(slot);
    if (it == slotCommenters_.end()) return fail(errorf("slot {} has no token", slot));
    return it->second->login();
  }
  // An error here ends the reconcile pass before its mark moves, so the next pass lists from the
  // same time again.
  Result<std::vector<ListedComment>> comments(const std::string& repo, const timeutil::Time& since,
                                              int page, int limit) override {
    auto forge = std::dynamic_pointer_cast<HTTPCommenter>(commenter_);
    if (!forge) return fail(errorf("no forge configured"));
    return listComments(*forge, repo, since, page, limit);
  }
  // The error for a missing forge carries no "not_found" kind, so reconcileOnce logs it and leaves
  // the slot busy.
  Result<std::string> pullState(const std::string& repo, int64_t number) override {
    auto forge = std::dynamic_pointer_cast<HTTPCommenter>(commenter_);
    if (!forge) return fail(errorf("no forge configured"));
    return pullRequestState(*forge, repo, number);
  }

 private:
  net::HttpClient slotClient_;
  // Empty when no delivery secret is set, which relaxes probe().
  std::string secret_;
  std::shared_ptr<ForgejoCommenter> commenter_;
  std::shared_ptr<HTTPCommenter> forge_;  // the commenter, when it talks to a forge
  // By slot name; filled in the constructor only.
  std::map<std::string, std::shared_ptr<HTTPCommenter>> slotCommenters_;
  // Null only when none was passed and the commenter is not an HTTPCommenter.
  std::shared_ptr<PermissionChecker> permissions_;
};

}  // namespace

// The way in for other files, as the class is local to this one. The slots are read only during
// construction, so the vector need not outlive the call; commenter and permissions may be null.
std::unique_ptr<EffectsPort> newNetworkEffects(net::HttpClient slotClient,
                                               std::string deliverySecret,
                                               std::shared_ptr<ForgejoCommenter> commenter,
                                               const std::vector<SlotConfig>& slots,
                                               std::shared_ptr<PermissionChecker> permissions) {
  return std::make_unique<NetworkEffects>(std::move(slotClient), std::move(deliverySecret),
                                          std::move(commenter), slots, std::move(permissions));
}

}  // namespace varno::dispatcher
