#include "relay/server.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "net/metrics.hpp"
#include "relay/forgejo.hpp"
#include "relay/operator.hpp"
#include "relay/sqlite_store.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {

namespace {

// How log lines name an event: its type and, quoted, the forge's texts that identify it.
std::string describe(const events::WakeupEvent& evt) {
  std::string s = fmt::format("{} repo={}", evt.event, text::quote(evt.repo));
  if (evt.issue != 0) s += fmt::format(" issue={}", evt.issue);
  if (!evt.branch.empty()) s += fmt::format(" branch={}", text::quote(evt.branch));
  return s;
}

// The delivery id of a webhook: made from its body's digest, so that the same webhook sent again
// always has the same id (the forge's X-Forgejo-Delivery is not signed, and so not trusted).
std::string deliveryIdOf(std::string_view body) {
  auto d = crypto::sha256(body);
  std::string hex = crypto::toHex(d);
  return "msg_" + hex.substr(0, 32);
}

std::string rfc3339(TimePoint tp) {
  auto t = timeutil::fromSystem(tp);
  t.offsetSeconds = 0;
  return timeutil::formatRFC3339(t);
}

// How long a forge is asked to wait before it sends a webhook the store could not take.
constexpr std::string_view kStoreRetryAfter = "10";
// The most deliveries one listing returns.
constexpr size_t kMaxListed = 10000;

}  // namespace

AcceptedBodies::AcceptedBodies(std::chrono::seconds window, size_t cap)
    : window_(window),
      cap_(std::max<size_t>(cap, 1)),
      // A seed of its own keeps the table's slots out of reach of whoever picks the bodies.
      seed_((uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
      mask_(std::bit_ceil(2 * cap_) - 1),
      shift_(64 - std::countr_zero(mask_ + 1)),
      ringCap_(2 * cap_) {
  slots_.reset(static_cast<uint64_t*>(std::calloc(mask_ + 1, sizeof(uint64_t))));
  ring_.reset(static_cast<Claimed*>(std::calloc(ringCap_, sizeof(Claimed))));
  if (!slots_ || !ring_) throw std::bad_alloc();
}

size_t AcceptedBodies::home(Key key) const {
  // The high bits of the product: every bit of the key and of the seed counts in them.
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(((key ^ seed_) * kMul) >> shift_);
}

uint64_t* AcceptedBodies::probeLocked(Key key) {
  size_t i = home(key);
  while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask_;
  return &slots_[i];
}

uint64_t* AcceptedBodies::findLocked(Key key) {
  uint64_t* slot = probeLocked(key);
  return *slot == key ? slot : nullptr;
}

AcceptedBodies::Claimed& AcceptedBodies::ringAt(size_t n) {
  size_t at = first_ + n;
  return ring_[at >= ringCap_ ? at - ringCap_ : at];
}

// Removes a slot and moves later keys of its run back, so that no look-up meets a gap before
// reaching its key.
void AcceptedBodies::eraseLocked(uint64_t* slot) {
  size_t gap = static_cast<size_t>(slot - slots_.get());
  for (size_t j = (gap + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
    size_t h = home(slots_[j]);
    // The key at j may fill the gap when its home is not in (gap, j], cyclically.
    bool between = gap < j ? (h > gap && h <= j) : (h > gap || h <= j);
    if (!between) {
      slots_[gap] = slots_[j];
      gap = j;
    }
  }
  slots_[gap] = 0;
  --used_;
}

void AcceptedBodies::popLocked() {
  // A live entry's key is in the table: released keys were marked when they left it.
  if (Key key = ringAt(0).key; key != 0) {
    if (uint64_t* slot = findLocked(key)) eraseLocked(slot);
  }
  first_ = first_ + 1 == ringCap_ ? 0 : first_ + 1;
  --count_;
}

void AcceptedBodies::pruneLocked(std::chrono::system_clock::time_point now) {
  while (count_ > 0 && (ringAt(0).at + window_ <= now || used_ > cap_)) popLocked();
}

bool AcceptedBodies::claim(Key key, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  uint64_t* slot = probeLocked(key);
  if (*slot == key) return false;
  *slot = key;
  ++used_;
  if (count_ == ringCap_) popLocked();
  ringAt(count_) = Claimed{now, key};
  ++count_;
  if (used_ > cap_) pruneLocked(now);
  return true;
}

void AcceptedBodies::release(Key key) {
  std::lock_guard lock(mu_);
  uint64_t* slot = findLocked(key);
  if (!slot) return;
  eraseLocked(slot);
  // Its entry is among the last: the key was claimed moments ago.
  for (size_t n = count_; n-- > 0;) {
    Claimed& c = ringAt(n);
    if (c.key == key) {
      c.key = 0;
      break;
    }
  }
}

size_t AcceptedBodies::size() const {
  std::lock_guard lock(mu_);
  return used_;
}

AcceptedBodies::Key AcceptedBodies::keyOf(const crypto::Digest& d) {
  Key k = 0;
  std::memcpy(&k, d.data(), sizeof k);
  return k != 0 ? k : 1;  // 0 marks a free slot
}

Server::Server(ServerConfig cfg)
    : cfg_(std::move(cfg)),
      store_(cfg_.store),
      registry_(cfg_.stateFile, cfg_.clock),
      accepted_(kAcceptedMemory, kMaxAcceptedBodies),
      registerGate_(cfg_.delivery.secret, cfg_.clock),
      webhookBudget_(std::make_shared<net::BodyBudget>(kWebhookBodyBudget)) {
  DeliveryConfig d = cfg_.delivery;
  if (!store_ && !cfg_.storePath.empty()) {
    if (auto s = SqliteStore::open(cfg_.storePath, cfg_.delivery.limits)) {
      store_ = std::move(*s);
    } else {
      opened_ = fail(s.error());
    }
  }
  // A store of this relay's own: the leases it takes are nobody else's.
  if (!cfg_.store && d.owner.empty()) d.owner = "local";
  if (!store_) {
    // Kept for nothing across restarts; with a store path that failed, never served (load()).
    auto mem = SqliteStore::open("", cfg_.delivery.limits);
    if (!mem) throw std::runtime_error(mem.error().message());  // only when out of memory
    store_ = std::move(*mem);
  }
  if (cfg_.store || !cfg_.storePath.empty()) registry_.useStore(store_.get(), cfg_.parkFor);
  d.logger = cfg_.logger;
  d.debug = cfg_.debug;
  if (!d.clock) d.clock = cfg_.clock;
  d.parked = [this](const std::string& url) { return registry_.parkedOnly(url); };
  // Registrations taken by another relay on a shared store are matched here within a poll.
  d.onPoll = [this] { (void)registry_.refresh(); };
  deliverer_ = std::make_unique<Deliverer>(std::move(d), store_);
}

Server::~Server() { stop(); }

std::chrono::system_clock::time_point Server::now() const {
  return cfg_.clock ? cfg_.clock() : std::chrono::system_clock::now();
}

Status Server::load() {
  if (!opened_) return opened_;
  auto dropped = [this](const events::AgentRegistration& reg, const Error& why) {
    cfg_.logger.printf("relay: dropped the stored registration repo={} url={}: {}",
                       text::quote(reg.repo), text::quote(reg.url),
                       text::escapeControls(why.message()));
  };
  if (auto st = registry_.load(dropped); !st) return st;
  // Bodies accepted within the memory's window are still repeats after a restart.
  auto keys = store_->acceptedSince(now() - kAcceptedMemory);
  if (!keys) return fail(wrap("reading accepted webhooks", keys.error()));
  for (const auto& [key, at] : *keys) accepted_.claim(key, at);
  return deliverer_->load();
}

void Server::debug(std::string_view line) {
  if (cfg_.debug) cfg_.logger.print(line);
}

std::optional<Server::Intake> Server::admitWebhook(const net::ServerRequest& req,
                                                   net::ServerResponse& resp) {
  if (req.method != "POST") {
    resp.text(405, "method not allowed");
    return std::nullopt;
  }
  if (req.body.size() > kMaxWebhookBody) {
    resp.text(413, "payload too large");
    return std::nullopt;
  }
  std::optional<crypto::Digest> mac;
  if (!cfg_.forgeSecret.empty()) {
    mac = webhooks::verifiedForgeMac(cfg_.forgeSecret, req);
    if (!mac) {
      // A hook without its secret set sends no signature at all: say so, rather than call a
      // signature wrong that was never sent.
      const bool unsigned_ = text::trimSpace(req.header(webhooks::kForgeSignatureHeader)).empty() &&
                             text::trimSpace(req.header(webhooks::kGiteaSignatureHeader)).empty();
      const std::string problem =
          unsigned_ ? fmt::format("missing {} header", webhooks::kForgeSignatureHeader)
                    : "invalid signature";
      cfg_.logger.printf("relay: refused webhook from {}: {}", req.remoteAddr, problem);
      resp.text(401, problem);
      return std::nullopt;
    }
  }
  std::string type = forgeEventType(req);
  if (type.empty()) {
    resp.text(400, "missing X-Forgejo-Event header");
    return std::nullopt;
  }
  auto outcome = eventFromWebhook(type, req.body);
  if (!outcome) {
    cfg_.logger.printf("relay: refused {} webhook: {}", text::quote(type),
                       text::escapeControls(outcome.error().message()));
    resp.text(400, outcome.error().message());
    return std::nullopt;
  }
  resp.status = 200;
  if (!outcome->event) {
    if (outcome->unusual) {
      cfg_.logger.printf("relay: dropped {} webhook: {}", text::quote(type),
                         text::escapeControls(outcome->dropReason));
    } else if (cfg_.debug) {
      debug(fmt::format("relay: dropped webhook: {}", text::escapeControls(outcome->dropReason)));
    }
    return std::nullopt;
  }
  const events::WakeupEvent& evt = *outcome->event;
  // The forge sends a webhook again when it missed our answer, and an operator may redeliver
  // one: a body accepted before is acknowledged and not delivered twice.
  // Under one secret the body's MAC names it as well as a digest would, and is at hand.
  const auto bodyKey = AcceptedBodies::keyOf(mac ? *mac : crypto::sha256(req.body));
  if (!accepted_.claim(bodyKey, now())) {
    cfg_.logger.printf("relay: {} already accepted: not delivered again", describe(evt));
    return std::nullopt;
  }
  std::vector<std::string> urls = registry_.matchingURLs(evt);
  // A listener registered more than once (issue and wildcard) still hears each event once.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  // One line per accepted webhook, as the dispatcher logs each request: the first thing an
  // operator looks for is whether the forge's webhook arrived. Outside text is quoted.
  if (urls.empty()) {
    // Nothing to keep: a copy sent again after a restart finds nobody either, or finds a
    // listener registered since, which is welcome to it.
    cfg_.logger.printf("relay: accepted {}: no registration wants it", describe(evt));
    return std::nullopt;
  }
  return Intake{.webhook = AcceptedWebhook{.bodyKey = bodyKey,
                                           .id = deliveryIdOf(req.body),
                                           .event = evt.event,
                                           .repo = evt.repo,
                                           .issue = evt.issue,
                                           .body = evt.encode(),
                                           .targets = std::move(urls),
                                           .at = now()},
                .key = bodyKey,
                .what = describe(evt)};
}

Server::Receipt Server::receiptOf(Intake& in) {
  return Receipt{.key = in.key,
                 .what = std::move(in.what),
                 .id = in.webhook.id,
                 .targets = in.webhook.targets.size()};
}

void Server::committed(const Receipt& in, const Result<Committer::Accepted>& stored,
                       net::ServerResponse& resp) {
  if (!stored) {
    accepted_.release(in.key);  // the forge's retry must be taken
    cfg_.logger.printf("relay: refused {} (the forge retries): {}", in.what,
                       stored.error().message());
    resp.text(503, "relay cannot store the webhook now");
    resp.headers.emplace_back("Retry-After", std::string(kStoreRetryAfter));
    return;
  }
  if (!stored->stored) {
    cfg_.logger.printf("relay: {} already accepted: not delivered again", in.what);
  } else {
    cfg_.logger.printf("relay: accepted {} as delivery {} for {} target(s)", in.what, in.id,
                       in.targets);
  }
  resp.status = 200;
}

void Server::commitWebhook(Intake in, net::ServerResponse& resp) {
  Receipt r = receiptOf(in);
  committed(r, deliverer_->accept(std::move(in.webhook)), resp);
}

void Server::commitWebhookLater(Intake in, net::LaterAnswer later) {
  Receipt r = receiptOf(in);
  deliverer_->accept(std::move(in.webhook), [this, r = std::move(r), later = std::move(later)](
                                                Result<Committer::Accepted> stored) mutable {
    net::ServerResponse resp;
    committed(r, stored, resp);
    // The answer follows its log line, which may wait to leave with its group's.
    log::Together::afterLines([later = std::move(later), resp = std::move(resp)]() mutable {
      later.send(std::move(resp));
    });
  });
}

void Server::handleForgejo(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (auto in = admitWebhook(req, resp)) commitWebhook(std::move(*in), resp);
}

void Server::handleRegister(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!allowedCaller(cfg_.registerFrom, req.remoteAddr)) {
    cfg_.logger.printf("relay: refused registration from {}: not in --register-from",
                       req.remoteAddr);
    return resp.text(403, "forbidden");
  }
  if (req.method != "POST" && req.method != "DELETE") {
    return resp.text(405, "method not allowed");
  }
  if (req.body.size() > kMaxRegisterBody) return resp.text(413, "payload too large");
  // With a delivery secret a registration must be signed like a delivery, with an id of its
  // own: a caller inside the allowed networks cannot subscribe its URL or remove someone's
  // registration, nor replay a request it saw.
  if (registerGate_.hasSecret()) {
    auto admission = registerGate_.admit(req);
    if (admission.verdict != webhooks::DeliveryGate::Verdict::kAct) {
      std::string problem = admission.verdict == webhooks::DeliveryGate::Verdict::kRepeat
                                ? "repeated webhook-id"
                                : admission.problem;
      cfg_.logger.printf("relay: refused {} /register from {}: {}", req.method, req.remoteAddr,
                         problem);
      return resp.text(401, problem);
    }
  }
  auto reg = events::decodeAgentRegistration(req.body);
  if (!reg) return resp.text(400, "invalid registration: " + reg.error().message());
  if (auto st = validateRegistration(*reg); !st) {
    return resp.text(400, "invalid registration: " + st.error().message());
  }
  if (req.method == "POST") {
    if (auto st = registry_.add(*reg); !st) {
      cfg_.logger.printf("relay: registering {} failed: {}", text::quote(reg->url),
                         st.error().message());
      return resp.text(st.error().is(kErrTableFull) ? 503 : 500, st.error().message());
    }
    cfg_.logger.printf("relay: registered repo={} issue={} branch={} url={}",
                       text::quote(reg->repo), reg->issue, text::quote(reg->branch),
                       text::quote(reg->url));
    // A listener or dispatcher back after a restart gets what waited for it now, not when its
    // back-off ends.
    deliverer_->wake(reg->url);
    resp.status = 200;
    return;
  }
  bool parked = false;
  auto removed = registry_.remove(*reg, &parked);
  if (!removed) {
    cfg_.logger.printf("relay: deregistering {} failed: {}", text::quote(reg->url),
                       removed.error().message());
    return resp.text(500, removed.error().message());
  }
  if (!*removed) return resp.text(404, "not registered");
  cfg_.logger.printf("relay: deregistered repo={} issue={} branch={} url={}{}",
                     text::quote(reg->repo), reg->issue, text::quote(reg->branch),
                     text::quote(reg->url),
                     parked ? fmt::format("; parked for {} s: its events wait for it to register "
                                          "again",
                                          cfg_.parkFor.count())
                            : "");
  resp.status = 200;
}

bool Server::admitOperator(const net::ServerRequest& req, net::ServerResponse& resp,
                           std::string_view path, bool claim) {
  // The deliveries name every listener's address and every event: the same callers as
  // registering may read them.
  if (!allowedCaller(cfg_.registerFrom, req.remoteAddr)) {
    resp.text(403, "forbidden");
    return false;
  }
  if (auto st = webhooks::admitControl(registerGate_, req, path, claim); !st) {
    cfg_.logger.printf("relay: refused {} {} from {}: {}", req.method, path, req.remoteAddr,
                       st.error().message());
    resp.text(401, st.error().message());
    return false;
  }
  return true;
}

void Server::handleDeliveries(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (req.method != "GET") return resp.text(405, "method not allowed");
  if (!admitOperator(req, resp, "/deliveries", false)) return;
  auto filter = parseDeliveryQuery(req.query);
  if (!filter) return resp.text(400, filter.error().message());
  filter->limit = kMaxListed;
  auto list = store_->deliveries(*filter);
  if (!list) return resp.text(503, list.error().message());
  resp.json(200, encodeDeliveries(*list));
}

void Server::handleRedeliver(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (req.method != "POST") return resp.text(405, "method not allowed");
  if (req.body.size() > kMaxRegisterBody * 8) return resp.text(413, "payload too large");
  if (!admitOperator(req, resp, "/redeliver", true)) return;
  auto r = parseRedelivery(req.body);
  if (!r) return resp.text(400, r.error().message());
  for (const auto& id : r->ids) {
    if (!webhooks::validDeliveryId(id)) {
      return resp.text(400, "invalid redelivery: an id is not a delivery id");
    }
  }
  const std::string what =
      r->ids.empty() ? fmt::format("target={} since={}", text::quote(r->target), rfc3339(*r->since))
                     : fmt::format("{} id(s)", r->ids.size());
  auto n = deliverer_->redeliver(std::move(*r));
  if (!n) {
    resp.text(503, n.error().message());
    resp.headers.emplace_back("Retry-After", std::string(kStoreRetryAfter));
    return;
  }
  cfg_.logger.printf("relay: redelivery of {} from {}: {} delivery(ies) back in their queues", what,
                     req.remoteAddr, *n);
  json::Ordered out = json::Ordered::object();
  out["redelivered"] = *n;
  resp.json(200, json::encode(out));
}

void Server::handleRegistrations(const net::ServerRequest& req, net::ServerResponse& resp) {
  // The list names every listener's address: the same callers as registering may read it.
  if (!allowedCaller(cfg_.registerFrom, req.remoteAddr)) return resp.text(403, "forbidden");
  if (req.method != "GET") return resp.text(405, "method not allowed");
  resp.json(200, Registry::encode(registry_.list(), 0));
}

void Server::handleHealthz(const net::ServerRequest&, net::ServerResponse& resp) {
  resp.status = 200;
}

void Server::router(net::HttpServer& srv) {
  auto route = [&](const std::string& path,
                   void (Server::*h)(const net::ServerRequest&, net::ServerResponse&),
                   net::RouteOptions options = {}) {
    net::serveCounted(srv, path, this, h, std::move(options));
  };
  // Longer bodies are refused from their declared length, before a byte of them is read.
  // Webhooks are checked on the I/O thread: the work is a signature check, a decode and a
  // match, and nothing in it waits on the disk or the network. One that is refused, dropped, a
  // repeat or wanted by nobody is answered there; one to keep is answered by the commit's task
  // once its group is on disk. Large bodies take a worker instead, so that decoding megabytes
  // never stalls the other connections of that thread.
  route("/forgejo", &Server::handleForgejo,
        {.maxBodyBytes = kMaxWebhookBody,
         .answerLater =
             [this](net::ServerRequest& req, net::ServerResponse& resp, net::LaterAnswer& later) {
               if (req.body.size() > kInlineWebhookBody) return false;
               auto in = admitWebhook(req, resp);
               if (!in) return true;
               // Its answer waits for the store's commit, and comes from the commit's task:
               // no thread waits with it.
               commitWebhookLater(std::move(*in), std::move(later));
               return true;
             },
         .bodyBudget = webhookBudget_});
  route("/register", &Server::handleRegister, {.maxBodyBytes = kMaxRegisterBody});
  route("/registrations", &Server::handleRegistrations);
  route("/healthz", &Server::handleHealthz);
  route("/deliveries", &Server::handleDeliveries);
  route("/redeliver", &Server::handleRedeliver, {.maxBodyBytes = kMaxRegisterBody * 8});
  srv.handle("/metrics", net::metricsHandler());
}

Result<int> Server::start(const std::string& host, int port) {
  if (server_) return fail(errorf("relay already serving"));
  auto srv = net::serveInBackground(
      host, port, [this](net::HttpServer& s) { router(s); }, cfg_.http);
  if (!srv) return fail(srv.error());
  server_ = std::move(*srv);
  return server_->port();
}

void Server::stop(std::chrono::milliseconds grace) {
  if (server_) {
    server_->close();
    server_.reset();
  }
  deliverer_->stop(grace);
}

}  // namespace varno::relay
