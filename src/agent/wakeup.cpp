#include "agent/wakeup.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "net/metrics.hpp"
#include "relay/relay.hpp"
#include "relay/subscription.hpp"
#include "slot/slot.hpp"
#include "webhooks/signature.hpp"

namespace varno::agent {

namespace {

bool isStructural(char c) {
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
    case '-':
    case '+':
    case '.':
      return true;
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
}

// Appends a document that already parsed as JSON, compacted: white space outside strings goes
// (the allow-list of token characters keeps anything else out), strings keep their bytes except
// that <, >, &, U+2028 and U+2029 are escaped as in all JSON the program writes. Numbers, key
// order and duplicate keys stay exactly as received.
void appendCompacted(std::string& out, std::string_view doc) {
  bool inString = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    char c = doc[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
        out += c;
      } else if (isStructural(c)) {
        out += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = false;
        out += c;
        break;
      case '\\':
        out += c;
        if (i + 1 < doc.size()) out += doc[++i];
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < doc.size() && doc[i + 1] == '\x80' &&
            (doc[i + 2] == '\xA8' || doc[i + 2] == '\xA9')) {
          out += doc[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// A string member of an object body; empty when the body is no JSON object or the member is
// absent or not a string.
std::string stringMember(const Result<json::Value>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return {};
  const json::Value* v = json::member(*doc, key);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace

Status writeLine(int fd, std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  return sys::writeAll(fd, line);
}

LineSink fdLineSink(int fd) {
  return [fd](std::string_view line) { (void)writeLine(fd, line); };
}

WakeupSink fdWakeupSink(int fd) {
  return [fd](std::string_view line) { return writeLine(fd, line); };
}

std::string wakeupLine(std::string_view document) {
  std::string line;
  line.reserve(document.size() + 8);
  line += "WAKEUP ";
  line += document;
  line += '\n';
  return line;
}

std::string matrixMessageDocument(std::string_view room, std::string_view sender,
                                  std::string_view body) {
  json::Ordered o = json::Ordered::object();
  o["comment"] = std::string(body);
  o["event"] = "matrix_message";
  o["matrix_room_id"] = std::string(room);
  o["matrix_source"] = true;
  o["user"] = std::string(sender);
  return json::encode(o);
}

std::string pendingArray(std::vector<std::string> documents) {
  size_t total = 2 + documents.size();
  for (const auto& d : documents) total += d.size();
  std::string out;
  out.reserve(total + 1);  // room for the final line break the answer adds
  out += '[';
  for (size_t i = 0; i < documents.size(); ++i) {
    if (i) out += ',';
    if (json::parseDocument(documents[i])) {
      appendCompacted(out, documents[i]);
    } else {
      out += json::quote(documents[i]);
    }
    std::string().swap(documents[i]);
  }
  out += ']';
  return out;
}

std::set<std::string> parseEventFilter(std::string_view value) {
  std::set<std::string> filter;
  for (const auto& item : text::split(value, ',')) {
    auto t = text::trimSpace(item);
    if (!t.empty()) filter.emplace(t);
  }
  return filter;
}

WakeupListener::WakeupListener(WakeupListenerConfig cfg)
    : cfg_(std::move(cfg)),
      queue_(PendingQueue::kDrainWindow, cfg_.clock, cfg_.pendingMaxBytes),
      gate_(cfg_.deliverySecret, cfg_.wallClock),
      server_(cfg_.http) {
  if (!cfg_.wakeupOut) cfg_.wakeupOut = fdWakeupSink(1);
  if (!cfg_.diagnostics) cfg_.diagnostics = fdLineSink(2);
  // Events up to 1 MiB; a longer body is answered 413 without being read. The bodies being read
  // at once share a budget, beyond which posts are answered 503 with Retry-After, so that many
  // clients sending large bodies together cannot inflate the listener.
  server_.handle(
      "/wakeup",
      net::counted("/wakeup", [this](const auto& req, auto& res) { handleWakeup(req, res); }),
      {.maxBodyBytes = 1 << 20,
       .bodyBudget = std::make_shared<net::BodyBudget>(cfg_.bodiesInFlightBytes)});
  server_.handle("/pending", net::counted("/pending", [this](const auto& req, auto& res) {
                   handlePending(req, res);
                 }));
  // The dispatcher probes a slot by the name its --slot gives, whatever that is.
  server_.handleInline("/healthz", [this](const auto& req, auto& res) { handleHealthz(req, res); },
                       {.anyHost = true});
  server_.handle("/metrics", net::metricsHandler());
}

WakeupListener::~WakeupListener() {
  if (serveThread_.joinable()) {
    server_.close();
    serveThread_.join();
  }
  stopBackgroundTasks();
}

void WakeupListener::diag(std::string_view line) {
  std::string s(line);
  s += '\n';
  cfg_.diagnostics(s);
}

Status WakeupListener::registerWithRelay() {
  auto reg = std::make_unique<relay::Subscription>(relay::Subscription::Config{
      .relayURL = cfg_.relayURL,
      .record = cfg_.registration,
      .refreshInterval = cfg_.refreshInterval,
      .transport = cfg_.transport,
      .deliverySecret = cfg_.deliverySecret,
      .clock = cfg_.wallClock,
      .report = [this](relay::Subscription::Step step, const Status& st) {
        std::string why = st ? "" : text::escapeControls(st.error().message());
        if (step == relay::Subscription::Step::kRefreshed) {
          diag(st ? "relay registration refreshed" : "warning: relay re-register failed: " + why);
        } else {
          diag(st ? "deregistered" : "warning: deregister failed: " + why);
        }
      }});
  if (auto st = reg->open(); !st) return st;
  registration_ = std::move(reg);
  diag(fmt::format("registered: relay={} repo={} url={}", cfg_.relayURL, cfg_.registration.repo,
                   cfg_.registration.url));
  return ok();
}

Result<int> WakeupListener::listen() {
  if (bound_) return *bound_;
  if (!cfg_.idsFile.empty() && !idsLoaded_) {
    if (auto st = gate_.persistIn(cfg_.idsFile); !st) return fail(st.error());
    idsLoaded_ = true;
  }
  auto bound = server_.listen(cfg_.host, cfg_.port);
  if (!bound) return fail(bound.error());
  bound_ = *bound;
  return *bound;
}

Status WakeupListener::start() {
  auto bound = listen();
  if (!bound) return fail(bound.error());

  if (cfg_.matrix) {
    const auto& m = *cfg_.matrix;
    std::string homeserver = m.homeserver;
    while (!homeserver.empty() && homeserver.back() == '/') homeserver.pop_back();
    matrix::SyncClient client{homeserver, m.token,
                              net::HttpClient(std::chrono::seconds(30), cfg_.transport)
                                  .limitBody(matrix::kMaxAnswerBytes)};
    syncer_ = matrix::newMatrixSyncer(
        std::move(client), m.mxid, /*watchAll=*/false, m.allowedSenders,
        [this](const std::string& room, const std::string& sender, const std::string& body) {
          onMatrixMessage(room, sender, body);
        },
        m.retryDelay);
    // Its lines carry room names, senders and server answers.
    syncer_->logf = [this](std::string_view line) { diag(text::escapeControls(line)); };
    matrixThread_ = std::jthread([this] {
      if (auto st = syncer_->run(matrixStop_.get_token()); !st) {
        diag(fmt::format("matrix sync exited: {}", text::escapeControls(st.error().message())));
      }
    });
    diag(fmt::format("matrix sync started as {}", m.mxid));
  }

  diag(fmt::format("wakeup listener ready on {}:{}", slot::shownListenAddress(cfg_.host), *bound));
  serveThread_ = std::jthread([this] {
    auto st = server_.serve();
    std::lock_guard lock(serveMu_);
    serveResult_ = std::move(st);
  });
  return ok();
}

void WakeupListener::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    shutdownRequested_ = true;
    diag("shutting down...");
    matrixStop_.request_stop();
    server_.shutdown(cfg_.shutdownBound);
  });
}

Status WakeupListener::wait() {
  if (waited_) return ok();
  waited_ = true;
  if (serveThread_.joinable()) serveThread_.join();
  Status result = ok();
  if (!shutdownRequested_) {
    std::lock_guard lock(serveMu_);
    result = serveResult_;
  }
  // Serving ended, by a shutdown or a failure: the relay must stop delivering to this URL.
  stopBackgroundTasks();
  if (registration_) registration_->close();
  return result;
}

void WakeupListener::stopBackgroundTasks() {
  matrixStop_.request_stop();
  if (matrixThread_.joinable()) matrixThread_.join();
}

int WakeupListener::port() const { return server_.port(); }

void WakeupListener::handleWakeup(const net::ServerRequest& req, net::ServerResponse& res) {
  if (req.method != "POST") {
    res.text(405, "method not allowed");
    return;
  }
  auto admission = gate_.admit(req);
  if (admission.verdict == webhooks::DeliveryGate::Verdict::kRefuse) {
    diag(fmt::format("refused /wakeup from {}: {}", req.remoteAddr, admission.problem));
    res.text(401, admission.problem);
    return;
  }
  if (admission.verdict == webhooks::DeliveryGate::Verdict::kRepeat) {
    // A retry or a replayed copy: the first copy was (or is being) acted on.
    diag(fmt::format("delivery {} already received: not acted on again", admission.id));
    return;
  }
  if (!admission.unsaved.empty()) {
    diag(fmt::format("warning: delivery {}: id not kept on disk: {}", admission.id,
                     text::escapeControls(admission.unsaved)));
  }
  // Refused as a whole (no line either) when the queue has no room, so that the sender knows to
  // deliver it again later.
  if (!queue_.hasRoomFor(req.body.size())) {
    gate_.release(admission.id);
    diag(fmt::format("error: pending queue full ({} bytes): refusing an event of {} bytes",
                     queue_.maxBytes(), req.body.size()));
    res.text(503, "pending queue full");
    return;
  }

  // The body is decoded only when something needs one of its fields; it is passed on as it came.
  std::optional<Result<json::Value>> doc;
  auto decoded = [&]() -> const Result<json::Value>& {
    if (!doc) doc = json::parseDocument(req.body);
    return *doc;
  };
  Status written = ok();
  const std::string event = stringMember(decoded(), "event");
  bool shown = cfg_.eventFilter.empty() || cfg_.eventFilter.contains(event);
  if (shown) written = cfg_.wakeupOut(wakeupLine(req.body));
  net::Metrics::process().add("varno_events_total", {event, !written ? "refused"
                                                            : shown  ? "written"
                                                                     : "filtered"});
  if (!written) {
    // Written before it is kept: an event whose line failed is neither in /pending nor taken,
    // so the sender's retry is the one copy the session gets.
    gate_.release(admission.id);
    diag(fmt::format("error: writing WAKEUP line failed: {}",
                     text::escapeControls(written.error().message())));
    res.text(500, "could not write the wakeup line");
    return;
  }
  if (!queue_.enqueue(req.body)) {
    // Another event took the room since the look above. The line is out, so the delivery stands
    // (a retry would write it twice); only the copy for /pending is missing.
    diag(
        fmt::format("error: pending queue full ({} bytes): event of {} bytes not kept for "
                    "/pending",
                    queue_.maxBytes(), req.body.size()));
  }
  // The WAKEUP line itself is the session's and keeps its format; its time is on this line.
  diag(fmt::format("event {}: {}", text::quote(event),
                   shown ? "WAKEUP line written" : "filtered out of the log"));
  // Later messages of the room a request came from must reach the session, whether or not
  // this event's line was filtered out.
  if (syncer_) {
    if (auto room = stringMember(decoded(), "matrix_room_id"); !room.empty()) {
      syncer_->addRoom(room);
    }
  }
}

void WakeupListener::handlePending(const net::ServerRequest& req, net::ServerResponse& res) {
  // Draining is reading the session's mail: only a caller on this machine may do it.
  if (!req.fromLoopback()) {
    res.text(403, "forbidden");
    return;
  }
  if (req.method != "GET") {
    res.text(405, "method not allowed");
    return;
  }
  // With a delivery secret, "on this machine" is not enough: any local user could read the
  // events and the tokens in them. The reader signs its request.
  if (auto st = webhooks::admitControl(gate_, req, "/pending", true); !st) {
    diag(fmt::format("refused /pending from {}: {}", req.remoteAddr, st.error().message()));
    res.text(401, st.error().message());
    return;
  }
  // The answer is built once and handed over without another copy.
  std::string body = pendingArray(queue_.drain());
  body += '\n';
  res.status = 200;
  res.contentType = "application/json";
  res.body = std::move(body);
}

void WakeupListener::handleHealthz(const net::ServerRequest& req, net::ServerResponse& res) {
  if (cfg_.slot.empty()) return;
  json::Ordered o = json::Ordered::object();
  o["slot"] = cfg_.slot;
  o["status"] = "ok";
  // The dispatcher's challenge, answered only with the secret: the proof tells the dispatcher
  // that this is the slot's own listener and not a process that took its port.
  std::string challenge(text::trimSpace(req.header(webhooks::kChallengeHeader)));
  if (!cfg_.deliverySecret.empty() && webhooks::validChallenge(challenge)) {
    o["proof"] = webhooks::proofFor(cfg_.deliverySecret, challenge, cfg_.slot);
  }
  res.json(200, json::encode(o));
}

void WakeupListener::onMatrixMessage(const std::string& room, const std::string& sender,
                                     const std::string& body) {
  std::string doc = matrixMessageDocument(room, sender, body);
  if (!queue_.enqueue(doc)) {
    diag(fmt::format("error: pending queue full ({} bytes): Matrix message of {} bytes not kept",
                     queue_.maxBytes(), doc.size()));
  }
  if (auto st = cfg_.wakeupOut(wakeupLine(doc)); !st) {
    diag(fmt::format("error: writing WAKEUP line failed: {}",
                     text::escapeControls(st.error().message())));
  } else {
    diag(fmt::format("Matrix message from {}: WAKEUP line written", text::quote(sender)));
  }
}

}  // namespace varno::agent
