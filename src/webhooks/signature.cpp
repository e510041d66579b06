/*
 * Signs outgoing webhook requests, checks incoming ones and keeps a receiver from acting twice on
 * one id. On the way out a transport wrapper copies the request, replaces its three webhook
 * headers through signRequest and hands the copy to the inner transport. On the way in
 * DeliveryGate runs verifyRequest first and claims the id only once that passes, in the guard's
 * memory and then in the id log if persistIn set one up. An id claimed in memory only waits in
 * unkept_ until keep, settle or release takes it out. Both directions compute their MACs through
 * one per-thread keyed HMAC.
 */
#include "webhooks/signature.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <span>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace varno::webhooks {

namespace {

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

// Wraps another transport for deliveries. An id set by the caller survives, so a retry can repeat
// its id while the timestamp and signature are made anew for each attempt.
class Signing : public net::Transport {
 public:
  Signing(std::shared_ptr<net::Transport> inner, std::string secret, Clock clock)
      : inner_(std::move(inner)), secret_(std::move(secret)), clock_(std::move(clock)) {}
  Result<net::Response> roundTrip(const net::Request& req) override {
    // A request without a body goes on untouched, without even an id or timestamp.
    if (req.body.empty()) return inner_->roundTrip(req);
    net::Request signed_ = req;
    std::string id;
    for (const auto& [k, v] : req.headers) {
      if (text::equalFold(k, kIdHeader)) id = v;
    }
    if (id.empty()) id = newDeliveryId();
    // Whatever copies of the three headers the caller set are dropped before the new ones are
    // added, whatever their case; otherwise the receiver could read a stale value beside the
    // signed one. The id was already read from req, so it is not lost here.
    std::erase_if(signed_.headers, [](const auto& kv) {
      return text::equalFold(kv.first, kIdHeader) || text::equalFold(kv.first, kTimestampHeader) ||
             text::equalFold(kv.first, kSignatureHeader);
    });
    for (auto& h : signRequest(secret_, id, unixSeconds(clock_()), req.body)) {
      signed_.headers.push_back(std::move(h));
    }
    return inner_->roundTrip(signed_);
  }

 private:
  std::shared_ptr<net::Transport> inner_;
  std::string secret_;
  Clock clock_;
};

// Wraps another transport for control requests. Unlike Signing it also signs requests without a
// body, and it replaces the caller's id instead of keeping it.
class ControlSigning : public net::Transport {
 public:
  ControlSigning(std::shared_ptr<net::Transport> inner, std::string secret, Clock clock)
      : inner_(std::move(inner)), secret_(std::move(secret)), clock_(std::move(clock)) {}
  Result<net::Response> roundTrip(const net::Request& req) override;

 private:
  std::shared_ptr<net::Transport> inner_;
  std::string secret_;
  Clock clock_;
};

// HMAC-SHA256 under a key that rarely changes (the forge's secret, the delivery secret): each
// thread keeps the key's hashed pads, so a webhook costs only the hashing of its own bytes.
crypto::Digest keyedHmac(std::string_view key, std::string_view message) {
  struct Keyed {
    std::string key;
    std::unique_ptr<crypto::HmacKey> mac;
    // The copied key is wiped when its thread ends, so it does not linger in freed memory.
    ~Keyed() { OPENSSL_cleanse(key.data(), key.size()); }
  };
  // One key per thread, so no lock is needed. A thread that alternates between two secrets
  // rebuilds the pads at each switch.
  static thread_local Keyed k;
  // The null check matters for an empty key: it equals the initial empty k.key, yet no HmacKey has
  // been built.
  if (!k.mac || k.key != key) {
    // Wiped before assign, which may overwrite only part of the old key or move to another buffer.
    OPENSSL_cleanse(k.key.data(), k.key.size());
    k.key.assign(key);
    k.mac = std::make_unique<crypto::HmacKey>(key);
  }
  return k.mac->mac(message);
}

}  // namespace

std::string hmacHex(std::string_view secret, std::string_view body) {
  return crypto::toHex(keyedHmac(secret, body));
}

bool verifyForgeSignature(std::string_view secret, const net::ServerRequest& req) {
  return verifiedForgeMac(secret, req).has_value();
}

std::optional<crypto::Digest> verifiedForgeMac(std::string_view secret,
                                               const net::ServerRequest& req) {
  std::string_view got = req.header(kForgeSignatureHeader);
  // The older header is read only when the first is empty as received. One holding just white
  // space does not fall through: it is trimmed to nothing and refused below.
  if (got.empty()) got = req.header(kGiteaSignatureHeader);
  got = text::trimSpace(got);
  if (got.empty()) return std::nullopt;
  // The hex digits (either case) become bytes and the bytes are compared, in constant time:
  // every webhook passes here.
  if (got.size() != 2 * sizeof(crypto::Digest)) return std::nullopt;
  crypto::Digest claimed{};
  for (size_t i = 0; i < claimed.size(); ++i) {
    int hi = text::hexValue(got[2 * i]);
    int lo = text::hexValue(got[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a3" gives hi 10 and lo 3, so 10 << 4 | 3 = 163.
    claimed[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  auto mac = keyedHmac(secret, req.body);
  if (CRYPTO_memcmp(claimed.data(), mac.data(), mac.size()) != 0) return std::nullopt;
  return mac;
}

namespace {

// 32 hex digits from the kernel's secure random source. The bytes are fetched for several ids
// at once: one system call per webhook would cost the intake a third of its calls.
std::string randomHex() {
  constexpr size_t kIdBytes = 16;
  struct Pool {
    std::array<unsigned char, kIdBytes * 32> bytes{};
    // Starts as if all 512 bytes were spent, so a thread's first call fills the pool.
    size_t used = sizeof bytes;
  };
  static thread_local Pool pool;
  // One fill serves 32 ids: at used = 496 the sum is exactly 512 and the last id is still handed
  // out; at 512 the pool is refilled.
  if (pool.used + kIdBytes > pool.bytes.size()) {
    size_t got = 0;
    while (got < pool.bytes.size()) {
      // A call may return fewer bytes than asked for, so the loop continues from got; one
      // interrupted by a signal is tried again.
      ssize_t n = ::getrandom(pool.bytes.data() + got, pool.bytes.size() - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        // Without the kernel's source an id need only be unique, not secret.
        static thread_local std::mt19937_64 fallback{std::random_device{}()};
        // Only the bytes still lacking come from the fallback; those the kernel already gave are
        // kept.
        for (size_t i = got; i < pool.bytes.size(); ++i) {
          pool.bytes[i] = static_cast<unsigned char>(fallback());
        }
        break;
      }
    }
    pool.used = 0;
  }
  std::span<const unsigned char> bytes(pool.bytes.data() + pool.used, kIdBytes);
  // Moved on before returning, so no two ids of a thread share bytes from one fill.
  pool.used += kIdBytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string newDeliveryId() { return "msg_" + randomHex(); }

bool validDeliveryId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string signature(std::string_view secret, std::string_view id, int64_t timestamp,
                      std::string_view body) {
  std::string content;
  // The 24 covers the two dots and a timestamp of up to 20 characters, the longest an int64_t
  // prints to.
  content.reserve(id.size() + body.size() + 24);
  // For id "msg_1", timestamp 1700000000 and body "{}" the MAC covers "msg_1.1700000000.{}".
  // Sender and receiver both build it here, so a change to the layout breaks requests between old
  // and new programs.
  content.append(id);
  content += '.';
  content += std::to_string(timestamp);
  content += '.';
  content.append(body);
  auto mac = keyedHmac(secret, content);
  std::string out = "v1,";
  out += base64::encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return out;
}

net::Headers signRequest(std::string_view secret, std::string_view id, int64_t timestamp,
                         std::string_view body) {
  // Names copied from strings rather than built from the views in place, which g++ 12 takes for
  // an out-of-bounds copy.
  static const std::string kId(kIdHeader), kTimestamp(kTimestampHeader),
      kSignature(kSignatureHeader);
  net::Headers h;
  h.reserve(3);
  h.emplace_back(kId, std::string(id));
  h.emplace_back(kTimestamp, std::to_string(timestamp));
  // With no secret the header is left out rather than sent empty; the id still lets the receiver
  // spot repeats.
  if (!secret.empty()) h.emplace_back(kSignature, signature(secret, id, timestamp, body));
  return h;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<VerifiedRequest> verifyRequest(std::string_view secret, const net::ServerRequest& req,
                                      std::chrono::system_clock::time_point now) {
  VerifiedRequest out;
  out.id = std::string(text::trimSpace(req.header(kIdHeader)));
  std::string_view ts = text::trimSpace(req.header(kTimestampHeader));
  std::string_view sigs = req.header(kSignatureHeader);
  // Checked before the secret is looked at, so a malformed id never reaches the guard or the
  // line-based id log, even on a receiver without a secret.
  if (!out.id.empty() && !validDeliveryId(out.id)) return fail(errorf("invalid webhook-id header"));
  if (secret.empty()) {
    // Nothing vouches for the timestamp here, so it is only passed on: one that does not parse
    // leaves 0, and its age is not checked.
    if (auto t = text::parseDecimal(ts)) out.timestamp = *t;
    return out;
  }
  // unsignedRefusalHint compares a 401 body with exactly these "missing ... header" texts, so both
  // places must change together.
  if (out.id.empty()) return fail(errorf("missing webhook-id header"));
  if (ts.empty()) return fail(errorf("missing webhook-timestamp header"));
  if (text::trimSpace(sigs).empty()) return fail(errorf("missing webhook-signature header"));
  auto t = text::parseDecimal(ts);
  if (!t || *t < 0) return fail(errorf("invalid webhook-timestamp header"));
  out.timestamp = *t;
  const int64_t clock = unixSeconds(now);
  const int64_t tolerance = kTimestampTolerance.count();
  // Both limits are inclusive: with the clock at 1000 and a tolerance of 300, timestamps from 700
  // to 1300 pass.
  if (*t < clock - tolerance) return fail(errorf("webhook-timestamp too old"));
  if (*t > clock + tolerance) return fail(errorf("webhook-timestamp too far in the future"));
  // The expected value is built from the parsed number printed again, not from the header's text.
  const std::string want = signature(secret, out.id, *t, req.body);
  bool matched = false;
  // Splitting at doubled spaces may give empty items; they cannot match, since want starts with
  // "v1,".
  for (const auto& item : text::split(sigs, ' ')) {
    // Every candidate is compared, so the time taken tells nothing about which one matched.
    matched |= crypto::constantTimeEqual(text::trimSpace(item), want);
  }
  if (!matched) return fail(errorf("invalid signature"));
  return out;
}

// An empty clock becomes the system clock, so the other methods can call clock_ unchecked.
DeliveryGate::DeliveryGate(std::string secret, Clock clock)
    : secret_(std::move(secret)), clock_(clock ? std::move(clock) : Clock(systemNow)) {}

Result<VerifiedRequest> DeliveryGate::verify(const net::ServerRequest& req) const {
  auto v = verifyControl(req);
  // Looked at only after the signature has passed. Without a secret an id's form proves nothing,
  // so it is not held against the request.
  if (v && hasSecret() && madeForControl(v->id)) {
    return fail(errorf("webhook-id made for a control endpoint"));
  }
  return v;
}

Result<VerifiedRequest> DeliveryGate::verifyControl(const net::ServerRequest& req) const {
  return verifyRequest(secret_, req, clock_());
}

DeliveryGate::Admission DeliveryGate::admit(const net::ServerRequest& req) {
  auto v = verify(req);
  // A refused request claims nothing, so its id stays free for a properly signed one.
  if (!v) return {.verdict = Verdict::kRefuse, .problem = v.error().message()};
  return admit(*v);
}

DeliveryGate::Admission DeliveryGate::admit(const VerifiedRequest& verified) {
  // Without an id there is nothing to recognise a copy by, so each such request is acted on.
  if (verified.id.empty()) return {.verdict = Verdict::kAct};
  return claimed(verified.id);
}

DeliveryGate::Admission DeliveryGate::admitInMemory(const VerifiedRequest& verified) {
  if (verified.id.empty()) return {.verdict = Verdict::kAct};
  return claimed(verified.id, /*onDisk=*/false);
}

// Every claim of the gate ends here. The clock is read once, so memory and log hold the same claim
// time and an id replayed after a restart expires when it would have anyway.
DeliveryGate::Admission DeliveryGate::claimed(const std::string& id, bool onDisk) {
  const auto now = clock_();
  // The guard tests and inserts under its own lock, so of two copies arriving together just one
  // gets past this line.
  if (!guard_.claim(id, now)) return {.verdict = Verdict::kRepeat, .id = id};
  Admission a{.verdict = Verdict::kAct, .id = id};
  if (!onDisk) {
    // Only a gate with a log records waiting keys. keep() relies on this: finding a key in unkept_
    // means log_ is set.
    if (log_) {
      std::lock_guard lock(unkeptMu_);
      unkept_[id] = now;
    }
    return a;
  }
  if (log_) {
    // A failed write does not undo the claim: the verdict stays kAct and the reason travels in
    // unsaved.
    if (auto st = log_->claimed(id, now); !st) a.unsaved = st.error().message();
  }
  return a;
}

// Also true when the log line could not be written, as only the verdict is looked at.
bool DeliveryGate::claim(const std::string& id) { return claimed(id).verdict == Verdict::kAct; }

bool DeliveryGate::claimKeyInMemory(const std::string& key) {
  return claimed(key, /*onDisk=*/false).verdict == Verdict::kAct;
}

Result<bool> DeliveryGate::keep(const std::string& key) {
  std::chrono::system_clock::time_point at;
  {
    std::lock_guard lock(unkeptMu_);
    auto it = unkept_.find(key);
    if (it == unkept_.end()) return false;
    at = it->second;
    // Taken out under the lock and written after it is dropped: of two concurrent calls only one
    // writes the line, and other claims do not wait for the disk.
    unkept_.erase(it);
  }
  if (auto st = log_->claimed(key, at); !st) return fail(st.error());
  return true;
}

void DeliveryGate::settle(const std::string& key) {
  std::lock_guard lock(unkeptMu_);
  unkept_.erase(key);
}

bool DeliveryGate::seen(const std::string& key) const { return guard_.contains(key, clock_()); }

void DeliveryGate::release(const std::string& id) {
  if (id.empty()) return;
  guard_.release(id);
  // Stops a later keep() from writing a claim for an id that has been given back.
  settle(id);
  // Released on disk too, so that a restart does not take the retry for a repeat. A line that
  // could not be written leaves the id taken after a restart: the sender's retry then fails
  // as a repeat, which the caller's log already tells of.
  if (log_) (void)log_->released(id);
}

Status DeliveryGate::persistIn(const std::string& path) {
  // The log keeps a reference to guard_, so the gate must stay at its address from here on. guard_
  // is declared before log_ and therefore outlives it.
  auto log = IdLog::open(path, guard_, clock_());
  if (!log) return fail(wrap("delivery id log", log.error()));
  log_ = std::move(*log);
  return ok();
}

Status DeliveryGate::sync() { return log_ ? log_->sync() : ok(); }

std::shared_ptr<net::Transport> signingTransport(std::shared_ptr<net::Transport> inner,
                                                 std::string secret, Clock clock) {
  // Defaults are filled in here because Signing uses both members unchecked. An empty secret still
  // gets the wrapper, since the id and timestamp are sent regardless.
  if (!inner) inner = net::curlTransport();
  if (!clock) clock = systemNow;
  return std::make_shared<Signing>(std::move(inner), std::move(secret), std::move(clock));
}

std::string controlTag(std::string_view path) {
  std::string tag;
  for (const auto& part : text::split(path, '/')) {
    // Leading, trailing and doubled slashes give empty parts, which are skipped: "/slot//free/"
    // becomes "slot-free", and "/" an empty tag.
    if (part.empty()) continue;
    if (!tag.empty()) tag += '-';
    tag += part;
  }
  return tag;
}

std::string newControlId(std::string_view path) { return controlTag(path) + "_" + randomHex(); }

bool controlIdFor(std::string_view id, std::string_view path) {
  // The "_" ends the tag, so an id for "/slot/free" does not pass for "/slot": "slot-free_..."
  // does not start with "slot_".
  std::string prefix = controlTag(path) + "_";
  return id.size() > prefix.size() && id.starts_with(prefix);
}

Result<net::Response> ControlSigning::roundTrip(const net::Request& req) {
  net::Request signed_ = req;
  // The caller's own id goes too. Each attempt gets a new one, so a repeated command is not
  // refused as already received.
  std::erase_if(signed_.headers, [](const auto& kv) {
    return text::equalFold(kv.first, kIdHeader) || text::equalFold(kv.first, kTimestampHeader) ||
           text::equalFold(kv.first, kSignatureHeader);
  });
  // Stands in when the URL does not parse; the id then has an empty tag.
  std::string path = "/";
  if (auto u = net::parseURL(req.url)) path = u->path;
  for (auto& h : signRequest(secret_, newControlId(path), unixSeconds(clock_()), req.body)) {
    signed_.headers.push_back(std::move(h));
  }
  return inner_->roundTrip(signed_);
}

bool madeForControl(std::string_view id) {
  constexpr size_t kHexDigits = 32;
  // Asks for at least one character of tag. "slot-free_" and 32 digits make 42 characters, with
  // the "_" at index 42 - 32 - 1 = 9.
  if (id.size() <= kHexDigits + 1 || id[id.size() - kHexDigits - 1] != '_') return false;
  std::string_view tag = id.substr(0, id.size() - kHexDigits - 1);
  std::string_view digits = id.substr(id.size() - kHexDigits);
  return tag != "msg" && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::shared_ptr<net::Transport> controlSigningTransport(std::shared_ptr<net::Transport> inner,
                                                        std::string secret, Clock clock) {
  if (!inner) inner = net::curlTransport();
  if (secret.empty()) return inner;
  if (!clock) clock = systemNow;
  return std::make_shared<ControlSigning>(std::move(inner), std::move(secret), std::move(clock));
}

Status admitControl(DeliveryGate& gate, const net::ServerRequest& req, std::string_view path,
                    bool claim) {
  if (!gate.hasSecret()) return ok();
  // verifyControl rather than verify, which refuses the very ids expected here.
  auto v = gate.verifyControl(req);
  if (!v) return fail(v.error());
  // Comes before the claim, so a request sent to the wrong endpoint does not use up its id.
  if (!controlIdFor(v->id, path)) return fail(errorf("webhook-id not made for {}", path));
  if (claim && !gate.claim(v->id)) return fail(errorf("request already received"));
  return ok();
}

std::string proofFor(std::string_view secret, std::string_view challenge, std::string_view slot) {
  std::string content = "healthz:";
  content.append(challenge);
  content += ':';
  content.append(slot);
  auto mac = keyedHmac(secret, content);
  return "v1," +
         base64::encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

bool validChallenge(std::string_view challenge) {
  // validDeliveryId adds the upper limit of 128 and rules out ":", so the challenge's end within
  // the proof's content is unambiguous.
  return challenge.size() >= 16 && validDeliveryId(challenge);
}

std::string newChallenge() { return randomHex(); }

bool checkProof(std::string_view secret, std::string_view challenge, std::string_view slot,
                std::string_view proof) {
  return crypto::constantTimeEqual(proof, proofFor(secret, challenge, slot));
}

Result<std::string> loadSecret(const std::string& file, std::string_view envName) {
  if (!file.empty()) {
    auto bytes = sys::readFile(file);
    // A file that was named but cannot be used is an error, with no fallback to the environment: a
    // mistyped path must not quietly select another secret or none.
    if (!bytes) return fail(errorf("reading secret file {}: cannot open", file));
    std::string secret(text::trimSpace(*bytes));
    if (secret.empty()) return fail(errorf("reading secret file {}: empty", file));
    return secret;
  }
  // A variable that is unset or holds only white space gives an empty string, which the rest of
  // this code takes as having no secret.
  return std::string(text::trimSpace(sys::getenv(envName).value_or("")));
}

std::string unsignedRefusalHint(int status, std::string_view body, std::string_view receiver,
                                std::string_view remedy) {
  if (status != 401) return "";
  body = text::trimSpace(body);
  for (std::string_view header : {kIdHeader, kTimestampHeader, kSignatureHeader}) {
    // The whole trimmed body must match. Other refusals, such as "invalid signature", come from a
    // sender that did sign, so they get no hint.
    if (body == fmt::format("missing {} header", header)) {
      return fmt::format(": this {} requires signed requests; {}", receiver, remedy);
    }
  }
  return "";
}

}  // namespace varno::webhooks
