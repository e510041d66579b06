// The dispatcher's HTTP endpoints and in-process serving.
#include <any>
#include <chrono>

#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_page.hpp"
#include "net/metrics.hpp"
#include "webhooks/signature.hpp"

namespace varno::dispatcher {

namespace {

// Turns HTTP requests into dispatcher decisions and the outcomes into short answers. router binds
// each path to its handler, listen opens the port with those routes in place, serve starts the
// server, and stop closes it before waiting for the drains. The handlers run their method, origin
// or signature checks before decoding a body, and the slot posts then pass a closure to decide,
// which hands it the table by value. A /wakeup post can pass through two stages: the inline look
// either answers it at once or leaves what it verified and decoded in req.carried for
// handleWakeup. The limit below bounds what /wakeup and /broadcast decode.
constexpr size_t kMaxBody = 65536;

// What a limited read of the body sees: anything past the limit is never read, so a longer
// document arrives cut off and fails to decode.
std::string_view limitedBody(const net::ServerRequest& req) {
  // substr clamps the count, so a shorter body comes back whole. The view points into req.body and
  // must not outlive the request.
  return std::string_view(req.body).substr(0, kMaxBody);
}

// What the inline look at a /wakeup post found: verified and decoded once, acted on by the
// handler.
struct WakeupLook {
  webhooks::VerifiedRequest verified;
  events::WakeupEvent evt;
};

}  // namespace

bool Dispatcher::isLocal(const net::ServerRequest& req) const {
  // A configured isLocal_ replaces the loopback test; the two are not combined.
  return isLocal_ ? isLocal_(req) : req.fromLoopback();
}

bool Dispatcher::admitControl(const net::ServerRequest& req, std::string_view path, bool claim,
                              net::ServerResponse& resp) {
  auto st = webhooks::admitControl(deliveryGate_, req, path, claim);
  if (st) return true;
  logger_.printf("dispatcher: refused {} from {}: {}", path, req.remoteAddr, st.error().message());
  resp.text(401, st.error().message());
  return false;
}

// This text restates the checks made in the handlers, so a change to who may call an endpoint has
// to be made here as well.
std::string endpointsLine(bool withSecret) {
  if (withSecret) {
    return "dispatcher: /wakeup, /slot/free, /slot/opened-pr and /broadcast take only requests "
           "signed with the delivery secret; /slots and /queue answer loopback callers and signed "
           "requests; slots must prove the secret on /healthz";
  }
  return "dispatcher: no delivery secret: /wakeup is unauthenticated, posts to slots are "
         "unsigned, /slot/free, /slot/opened-pr and /broadcast are open to every local user and "
         "/slots and /queue to everyone";
}

void Dispatcher::handleWakeup(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (req.method != "POST") return resp.text(405, "method not allowed");
  const auto* look = std::any_cast<WakeupLook>(&req.carried);
  auto verified =
      look ? Result<webhooks::VerifiedRequest>(look->verified) : deliveryGate_.verify(req);
  if (!verified) {
    logger_.printf("dispatcher: refused /wakeup from {}: {}", req.remoteAddr,
                   verified.error().message());
    return resp.text(401, verified.error().message());
  }
  // Claimed in memory: a copy that comes while this one is handled is a repeat. The id log has
  // the id once what the request did is on disk, so that a dispatcher killed before (while the
  // forge answers the permission question, say) acts on the relay's retry.
  auto admission = deliveryGate_.admitInMemory(*verified);
  if (admission.verdict == webhooks::DeliveryGate::Verdict::kRepeat) {
    // A retry while the first copy is still being dispatched, or a replay: acted on once.
    logger_.printf("dispatcher: delivery {} already received: not acted on again", admission.id);
    resp.status = 200;
    return;
  }
  auto evt =
      look ? Result<events::WakeupEvent>(look->evt) : events::decodeWakeupEvent(limitedBody(req));
  if (!evt) {
    deliveryGate_.release(admission.id);
    return resp.text(400, "invalid JSON");
  }
  const bool request =
      evt->event == events::kEventIssueComment || evt->event == events::kEventMatrixMessage;
  if (!request && !admission.id.empty()) {
    // Other events are kept on disk at once, as before.
    if (auto k = deliveryGate_.keep(admission.id); !k) {
      logger_.printf("dispatcher: delivery {}: id not kept on disk: {}", admission.id,
                     esc(k.error().message()));
    }
  }
  // The handlers run to completion before the answer: the sender waits for the whole dispatch.
  const auto arrived = std::chrono::steady_clock::now();
  if (evt->event == events::kEventIssueComment) {
    (void)handleCommand(*evt, admission.id);
    deliveryGate_.settle(admission.id);  // an ordinary comment: nothing to keep
  } else if (evt->event == events::kEventMatrixMessage) {
    handleMatrixMessage(*evt, admission.id);
  } else if (evt->event == events::kEventPullRequestClosed) {
    handlePullRequestClosed(*evt);
  } else if (evt->event == events::kEventActionRun && team_.ciFollowUps > 0) {
    Acks acks;
    decide([&](Table t, const Context& ctx) { return onCIRun(std::move(t), ctx, *evt); }, acks);
    acknowledge(acks);
  } else if (evt->event == events::kEventActionRun) {
    logger_.printf("dispatcher: action_run event repo={} branch={} status={} (no action)",
                   esc(evt->repo), esc(evt->branch), esc(evt->status));
    recordEvent(*evt, "ignored");
  } else {
    logger_.printf("dispatcher: ignoring event type {}", text::quote(evt->event));
    recordEvent(*evt, "ignored");
  }
  observeDispatchLatency(arrived);
  resp.status = 200;
}

// True means that resp holds the final answer, false that handleWakeup has to take the request. No
// dispatch happens here: the answers given are for a wrong method, for bad JSON and for an issue
// comment without a command.
bool Dispatcher::answerWakeupInline(net::ServerRequest& req, net::ServerResponse& resp) const {
  if (req.method != "POST") {
    resp.text(405, "method not allowed");
    return true;
  }
  // A refused signature is logged, which is the handler's to do.
  auto verified = deliveryGate_.verify(req);
  if (!verified) return false;
  auto evt = events::decodeWakeupEvent(limitedBody(req));
  if (!evt) {
    // Unlike in handleWakeup there is no id to release, because admit has not run yet.
    resp.text(400, "invalid JSON");
    return true;
  }
  if (evt->event != events::kEventIssueComment || parseClaudeCommand(evt->comment).found) {
    // Both values are moved out, so verified and evt must not be used after this. handleWakeup
    // finds them by this exact type.
    req.carried = WakeupLook{std::move(*verified), std::move(*evt)};
    return false;
  }
  recordEvent(*evt, "ignored");
  resp.status = 200;  // an ordinary comment: nothing to do
  return true;
}

void Dispatcher::handleSlotFree(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!isLocal(req)) return resp.text(403, "forbidden");
  if (req.method != "POST") return resp.text(405, "method not allowed");
  if (!admitControl(req, "/slot/free", true, resp)) return;
  std::string slot;
  auto doc = json::parseFirstValue(req.body);
  if (!doc || !json::requireObject(*doc) || !json::getString(*doc, "slot", slot) || slot.empty()) {
    return resp.text(400, "slot is required");
  }
  Acks acks;
  auto d = decide([&](Table t, const Context& ctx) { return onSlotFree(std::move(t), slot, ctx); },
                  acks);
  if (d.unknownSlot) return resp.text(404, "unknown slot");
  // A lifecycle comment is the forge's business: the slot's report is answered without it.
  if (!acks.empty()) drains_.post([this, acks = std::move(acks)] { acknowledge(acks); });
  // The drain it queued runs on the executor; it only needs the table, not this request.
  resp.status = 200;
}

void Dispatcher::handleSlotOpenedPR(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!isLocal(req)) return resp.text(403, "forbidden");
  if (req.method != "POST") return resp.text(405, "method not allowed");
  if (!admitControl(req, "/slot/opened-pr", true, resp)) return;
  std::string slot;
  int64_t pr = 0;
  auto doc = json::parseFirstValue(req.body);
  if (!doc || !json::requireObject(*doc) || !json::getString(*doc, "slot", slot) ||
      !json::getInt64(*doc, "pr", pr) || slot.empty() || pr <= 0) {
    return resp.text(400, "slot and pr are required");
  }
  Acks acks;
  auto d =
      decide([&](Table t, const Context&) { return onOpenedPR(std::move(t), slot, pr); }, acks);
  if (d.unknownSlot) return resp.text(404, "unknown slot");
  // Failed CI runs on the pull request's branch come back to the slot: the branch is asked of
  // the forge once, now, after the answer.
  if (team_.ciFollowUps > 0) lookUpPRBranch(slot, pr);
  resp.status = 200;
}

void Dispatcher::handleSlots(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (req.method != "GET") return resp.text(405, "method not allowed");
  if (!isLocal(req) && !admitControl(req, "/slots", false, resp)) return;
  resp.json(200, slotsAnswer(slotsSnapshot(), queueSnapshot().size()));
}

void Dispatcher::handleQueue(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (req.method != "GET") return resp.text(405, "method not allowed");
  if (!isLocal(req) && !admitControl(req, "/queue", false, resp)) return;
  resp.json(200, queueAnswer(queueSnapshot()));
}

void Dispatcher::handleBroadcast(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (!isLocal(req)) return resp.text(403, "forbidden");
  if (req.method != "POST") return resp.text(405, "method not allowed");
  if (!admitControl(req, "/broadcast", true, resp)) return;
  auto doc = json::parseDocument(limitedBody(req));
  // null decodes to no object at all and is refused like any other non-object.
  if (!doc || !doc->is_object()) return resp.text(400, "invalid JSON");
  json::Value msg = std::move(*doc);
  if (!msg.contains("event")) msg["event"] = events::kEventBroadcast;
  std::string body = json::encode(msg);

  int sent = 0;
  int failed = 0;
  for (const auto& [name, slot] : configs_) {
    // One id per slot's message, which the transport's own resend of it keeps.
    if (auto st = effects_->post(slot, body, webhooks::newDeliveryId()); !st) {
      logger_.printf("dispatcher: broadcast to slot {} failed: {}", slot.name,
                     esc(st.error().message()));
      ++failed;
    } else {
      ++sent;
    }
  }
  logger_.printf("dispatcher: broadcast sent={} failed={}", sent, failed);
  json::Ordered answer;
  answer["failed"] = failed;
  answer["sent"] = sent;
  resp.json(200, json::encode(answer));
}

void Dispatcher::handleHealthz(const net::ServerRequest&, net::ServerResponse& resp) {
  resp.status = 200;
}

void Dispatcher::router(net::HttpServer& srv) {
  auto route = [&](const std::string& path,
                   void (Dispatcher::*h)(const net::ServerRequest&, net::ServerResponse&),
                   net::RouteOptions options = {}) {
    net::serveCounted(srv, path, this, h, std::move(options));
  };
  // A body over the limit is never read: the answer is the one a document cut off at the
  // limit gets, after the method check.
  net::RouteOptions json{.maxBodyBytes = kMaxBody,
                         .overLimit = [](const net::ServerRequest& req, net::ServerResponse& resp) {
                           if (req.method != "POST") return resp.text(405, "method not allowed");
                           resp.text(400, "invalid JSON");
                         }};
  net::RouteOptions wakeup = json;
  wakeup.answerInline = [this](net::ServerRequest& req, net::ServerResponse& resp) {
    return answerWakeupInline(req, resp);
  };
  route("/wakeup", &Dispatcher::handleWakeup, std::move(wakeup));
  route("/slot/free", &Dispatcher::handleSlotFree);
  route("/slot/opened-pr", &Dispatcher::handleSlotOpenedPR);
  route("/slots", &Dispatcher::handleSlots);
  route("/queue", &Dispatcher::handleQueue);
  route("/broadcast", &Dispatcher::handleBroadcast, json);
  // Answered by whatever name the caller knows the dispatcher by: it tells nothing.
  srv.handleInline("/healthz", [this](const auto& req, auto& resp) { handleHealthz(req, resp); },
                   {.anyHost = true});
  statusRoutes(*this, srv);
}

Result<int> Dispatcher::start(const std::string& host, int port) {
  auto bound = listen(host, port);
  if (bound) serve();
  return bound;
}

Result<int> Dispatcher::listen(const std::string& host, int port) {
  if (server_) return fail(errorf("dispatcher already serving"));
  auto srv = std::make_unique<net::HttpServer>(http_);
  router(*srv);
  auto bound = srv->listen(host, port);
  if (!bound) return fail(bound.error());
  server_ = std::move(srv);
  return bound;
}

void Dispatcher::serve() {
  if (!server_) return;
  server_->start();
  // The start does not wait for the forge: until a slot's login is known, its comments are
  // taken as anyone's.
  if (team_.lookUpSlotLogins && !loginLookups_.joinable()) {
    loginLookups_ = std::jthread([this](std::stop_token stop) { lookUpSlotLogins(stop); });
  }
  if (team_.busyLimit.count() > 0 && !busyWatch_.joinable()) {
    busyWatch_ = std::jthread([this](std::stop_token stop) { watchBusySlots(stop); });
  }
}

void Dispatcher::stop() {
  if (reconcileTask_.joinable()) {
    reconcileTask_.request_stop();
    reconcileTask_.join();
  }
  retries_.stop();
  if (server_) {
    server_->close();
    server_.reset();
  }
  for (auto* task : {&loginLookups_, &busyWatch_}) {
    if (!task->joinable()) continue;
    task->request_stop();
    task->join();
  }
  waitForDrains();
}

}  // namespace varno::dispatcher
