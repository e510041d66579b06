#pragma once
// Signatures of webhooks and deliveries.
//
// The forge signs each webhook with HMAC-SHA256 of the body under the hook's secret and sends the
// hex digest in X-Forgejo-Signature (older forges: X-Gitea-Signature).
//
// What the relay and the dispatcher POST to a `/wakeup` endpoint follows the Standard Webhooks
// convention, so that anyone can write a receiver with a library of their language:
//
//   webhook-id         the delivery id, the same on every retry of one delivery
//   webhook-timestamp  Unix seconds of this attempt
//   webhook-signature  "v1," and the base64 HMAC-SHA256 of "<id>.<timestamp>.<body>", keyed with
//                      the delivery secret's bytes (a receiver's library is given those bytes
//                      base64-encoded); several space-separated signatures may be sent
//
// The id and the timestamp travel with every delivery; the signature only when there is a
// delivery secret. A receiver with the secret refuses a missing or wrong signature and a
// timestamp more than five minutes from its clock; every receiver acts on an id at most once
// (ReplayGuard), so a retry or a captured copy changes nothing.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "webhooks/id_log.hpp"

namespace varno::webhooks {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kForgeSignatureHeader = "X-Forgejo-Signature";
inline constexpr std::string_view kGiteaSignatureHeader = "X-Gitea-Signature";
inline constexpr std::string_view kDeliverySecretEnv = "VARNO_DELIVERY_SECRET";

inline constexpr std::string_view kIdHeader = "webhook-id";
inline constexpr std::string_view kTimestampHeader = "webhook-timestamp";
inline constexpr std::string_view kSignatureHeader = "webhook-signature";
// How far a signed request's timestamp may be from the receiver's clock, either way.
inline constexpr std::chrono::seconds kTimestampTolerance{5 * 60};

// Lower-case hex HMAC-SHA256 of body under secret.
std::string hmacHex(std::string_view secret, std::string_view body);

// Whether the forge's hex signature (either header) matches the body; compared in constant time.
bool verifyForgeSignature(std::string_view secret, const net::ServerRequest& req);
// The same check, giving the body's MAC when the signature is right (nullopt otherwise): under
// one secret it names the body as well as a digest of it would.
std::optional<crypto::Digest> verifiedForgeMac(std::string_view secret,
                                               const net::ServerRequest& req);

// A fresh id: "msg_" and 32 hex digits from the system's secure random source.
std::string newDeliveryId();
// Whether an id from outside may name a delivery: 1 to 128 characters of letters, digits, "-"
// and "_" (never a ".", which separates the signed parts).
bool validDeliveryId(std::string_view id);

// "v1,<base64 HMAC-SHA256 of id.timestamp.body>".
std::string signature(std::string_view secret, std::string_view id, int64_t timestamp,
                      std::string_view body);
// The headers of one signed request: webhook-id, webhook-timestamp and, with a secret,
// webhook-signature.
net::Headers signRequest(std::string_view secret, std::string_view id, int64_t timestamp,
                         std::string_view body);
int64_t unixSeconds(std::chrono::system_clock::time_point t);

struct VerifiedRequest {
  std::string id;  // empty only without a secret, when the sender gave none
  int64_t timestamp = 0;
};

// Checks a received request. With a secret: the three headers must be present, the timestamp
// within kTimestampTolerance of `now` and one of the v1 signatures right; failures carry the text
// of the 401 answer ("missing webhook-signature header", "webhook-timestamp too old", ...).
// Without a secret only a malformed id is refused; whatever id came is returned.
Result<VerifiedRequest> verifyRequest(std::string_view secret, const net::ServerRequest& req,
                                      std::chrono::system_clock::time_point now);

// Keys claimed once within a time window. A copy of a key claimed earlier is a repeat, whether
// the first copy is still being handled or finished. Memory is bounded twice: a key is forgotten
// `window` after it was claimed, and beyond `cap` keys the oldest go first.
template <typename Key, typename Hash = std::hash<Key>>
class ClaimedOnce {
 public:
  ClaimedOnce(std::chrono::seconds window, size_t cap, Hash hash = {})
      : window_(window), cap_(cap == 0 ? 1 : cap), seen_(0, std::move(hash)) {}

  // True for the first copy of a key (remembered from now on), false for a repeat.
  bool claim(const Key& key, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    pruneLocked(now);
    auto [it, inserted] = seen_.try_emplace(key, now);
    if (!inserted) return false;
    order_.emplace_back(now, key);
    if (seen_.size() > cap_) pruneLocked(now);
    return true;
  }
  // Forgets a key whose first copy could not be handled, so that a retry is acted on.
  void release(const Key& key) {
    std::lock_guard lock(mu_);
    seen_.erase(key);
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // Whether a claim of `key` now would be a repeat.
  bool contains(const Key& key, std::chrono::system_clock::time_point now) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    return it != seen_.end() && it->second + window_ > now;
  }
  std::chrono::seconds window() const { return window_; }
  size_t cap() const { return cap_; }
  // The keys remembered now with the times they were claimed, oldest first.
  std::vector<std::pair<std::chrono::system_clock::time_point, Key>> entries() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::chrono::system_clock::time_point, Key>> out;
    out.reserve(seen_.size());
    for (const auto& [at, key] : order_) {
      if (auto it = seen_.find(key); it != seen_.end() && it->second == at)
        out.emplace_back(at, key);
    }
    return out;
  }

 private:
  void pruneLocked(std::chrono::system_clock::time_point now) {
    while (!order_.empty() && (order_.front().first + window_ <= now || seen_.size() > cap_ ||
                               order_.size() > 2 * cap_)) {
      auto& [at, key] = order_.front();
      // A key released and claimed again has a newer entry further back: only its own goes.
      if (auto it = seen_.find(key); it != seen_.end() && it->second == at) seen_.erase(it);
      order_.pop_front();
    }
  }

  std::chrono::seconds window_;
  size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<Key, std::chrono::system_clock::time_point, Hash> seen_;
  std::deque<std::pair<std::chrono::system_clock::time_point, Key>> order_;
};

// The delivery ids a receiver has acted on (only a sender with the secret can make new ids that
// pass verification, and it has no reason to flood the cap).
class ReplayGuard : public ClaimedOnce<std::string> {
 public:
  static constexpr std::chrono::seconds kDefaultWindow{60 * 60};
  static constexpr size_t kDefaultCap = 100000;

  explicit ReplayGuard(std::chrono::seconds window = kDefaultWindow, size_t cap = kDefaultCap)
      : ClaimedOnce(window, cap) {}
};

// A receiver's door: verification and the replay guard together.
class DeliveryGate {
 public:
  enum class Verdict { kAct, kRepeat, kRefuse };
  struct Admission {
    Verdict verdict = Verdict::kAct;
    std::string id;       // empty when the sender gave none (only without a secret)
    std::string problem;  // kRefuse: the 401 text
    std::string unsaved;  // kAct: why the id could not be written to the id log (kept in memory)
  };

  explicit DeliveryGate(std::string secret, Clock clock = {});

  // From now on the ids acted on are kept in the log at `path` (webhooks/id_log.hpp) as well,
  // and those it holds from an earlier run are taken as acted on. Called before serving.
  Status persistIn(const std::string& path);
  // Forces the id log to disk (nothing without one).
  Status sync();

  // Verifies a delivery only, claiming nothing: for answers that act on nothing. With a secret,
  // a request whose id was made for a control endpoint is refused: its signature was given for
  // that endpoint and is good for no delivery.
  Result<VerifiedRequest> verify(const net::ServerRequest& req) const;
  // Verifies a request to a control endpoint (admitControl checks that its id was made for it).
  Result<VerifiedRequest> verifyControl(const net::ServerRequest& req) const;
  // Verifies and claims the id.
  Admission admit(const net::ServerRequest& req);
  // Claims the id of a request verify() passed.
  Admission admit(const VerifiedRequest& verified);
  // Claims it in memory only: a copy that comes meanwhile is a repeat, but the id log has it
  // only once keep() writes it, when what the request did is on disk as well. A receiver killed
  // before that (while it asks the forge something, say) takes the sender's retry for new work.
  Admission admitInMemory(const VerifiedRequest& verified);
  // The first copy of `id` failed: a retry may act. No-op for an empty id.
  void release(const std::string& id);
  bool hasSecret() const { return !secret_.empty(); }
  // Claims an id already verified (see admitControl); false for a repeat.
  bool claim(const std::string& id);
  // Claims a key of the receiver's own (a forge comment's id, say) in the same memory: true for
  // the first claim. Keys hold a ":" so that they never meet a delivery id.
  bool claimKey(const std::string& key) { return claim(key); }
  // The same in memory only, waiting for keep() as admitInMemory() does.
  bool claimKeyInMemory(const std::string& key);
  // Writes a key claimed in memory only to the id log, with the time of its claim: true when
  // this call did (the first after the claim), false when it was not waiting. Fails when the
  // line could not be written; the key then waits no longer and stays claimed in memory.
  Result<bool> keep(const std::string& key);
  // A key claimed in memory only needs no line after all (the request changed nothing that
  // lasts): it stays claimed in memory and no longer waits for keep().
  void settle(const std::string& key);
  bool seen(const std::string& key) const;

 private:
  Admission claimed(const std::string& id, bool onDisk = true);

  std::string secret_;
  Clock clock_;
  ReplayGuard guard_;
  // Keys claimed in memory only, with the times of their claims, until keep() or settle().
  std::mutex unkeptMu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> unkept_;
  std::unique_ptr<IdLog> log_;  // set by persistIn(), before serving
};

// A transport that gives every request with a body a webhook-id (a fresh one unless the request
// has one), a webhook-timestamp and, with a secret, a webhook-signature, before passing it on.
std::shared_ptr<net::Transport> signingTransport(std::shared_ptr<net::Transport> inner,
                                                 std::string secret, Clock clock = {});

// ---- control requests -----------------------------------------------------------------------
//
// The requests that command a role rather than deliver an event (the dispatcher's /slot/free,
// /slot/opened-pr, /broadcast, /slots and /queue, the listener's /pending) are signed the same
// way, each with a fresh id and timestamp. Their id starts with the endpoint's tag, so that a
// signed request is good for the one endpoint it was made for: "slot-free_<32 hex digits>".

// The tag of a URL path: its segments joined by "-" ("/slot/opened-pr" -> "slot-opened-pr").
std::string controlTag(std::string_view path);
// A fresh id for a request to `path`.
std::string newControlId(std::string_view path);
// Whether a received control request's id was made for `path`.
bool controlIdFor(std::string_view id, std::string_view path);
// Whether an id has the form of a control request's, for whichever endpoint: a tag other than
// "msg" (the deliveries' own), "_" and 32 lower-case hex digits.
bool madeForControl(std::string_view id);

// A transport that signs every request (with or without a body) as a control request: a fresh
// id for the URL's path, the current timestamp and, with a secret, the signature. Without a
// secret the requests pass unchanged.
std::shared_ptr<net::Transport> controlSigningTransport(std::shared_ptr<net::Transport> inner,
                                                        std::string secret, Clock clock = {});

// The door of a control endpoint. Without a secret every request passes, as before; with one a
// request must be signed, fresh, made for this endpoint, and (when it changes something, `claim`)
// never seen before. Failures carry the 401 text.
Status admitControl(DeliveryGate& gate, const net::ServerRequest& req, std::string_view path,
                    bool claim);

// ---- the listener's proof --------------------------------------------------------------------
//
// The dispatcher's identity check sends a fresh challenge in kChallengeHeader; a listener with
// the delivery secret answers with proofFor(secret, challenge, its slot name) in "proof". The MAC
// covers "healthz:<challenge>:<slot>", which can never be the signed content of a delivery (an id
// holds no ":"), so the answer is no oracle for signatures.
inline constexpr std::string_view kChallengeHeader = "varno-challenge";
// "v1," and the base64 HMAC-SHA256.
std::string proofFor(std::string_view secret, std::string_view challenge, std::string_view slot);
// A challenge as the listener accepts it: 16 to 128 letters, digits, "-" or "_".
bool validChallenge(std::string_view challenge);
// 32 hex digits from the system's secure random source.
std::string newChallenge();
// Whether `proof` is proofFor(secret, challenge, slot), compared in constant time.
bool checkProof(std::string_view secret, std::string_view challenge, std::string_view slot,
                std::string_view proof);

// A secret from a file (surrounding white space removed; an empty or unreadable file is an
// error) when `file` is not empty, else from the environment variable (empty when unset).
Result<std::string> loadSecret(const std::string& file, std::string_view envName);

// What to tell a sender whose request was refused for want of a signature. A sender with the
// delivery secret always sends webhook-id, webhook-timestamp and webhook-signature, so a 401 that
// names one of them missing went to a receiver that has a secret from a sender that has none:
// ": this <receiver> requires signed requests; <remedy>", to follow the error. Empty for any other
// answer.
inline constexpr std::string_view kSecretRemedy =
    "give --delivery-secret-file or set VARNO_DELIVERY_SECRET";
std::string unsignedRefusalHint(int status, std::string_view body, std::string_view receiver,
                                std::string_view remedy = kSecretRemedy);

}  // namespace varno::webhooks
