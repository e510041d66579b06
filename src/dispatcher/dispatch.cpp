// Construction, dispatching, the queue drain and stopping.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_page.hpp"
#include "relay/signature.hpp"

namespace varno::dispatcher {

namespace {

constexpr auto kSlotTimeout = std::chrono::seconds(5);
constexpr auto kCommenterTimeout = std::chrono::seconds(10);

std::string pickedUpText(const std::string& slot, const std::string& intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

void assign(SlotState& s, const events::WakeupEvent& evt) {
  s.status = kStatusBusy;
  s.assignedIssue = evt.issue;
  s.assignedRepo = evt.repo;
  s.assignedAt = timeutil::now();
}

}  // namespace

std::unique_ptr<Dispatcher> newDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          std::string stateFile, Deps deps) {
  return std::make_unique<Dispatcher>(std::move(repo), std::move(selfURL), std::move(relayURL),
                                      std::move(matrixBotToken), slots, std::move(commenter),
                                      std::move(stateFile), std::move(deps));
}

std::unique_ptr<Dispatcher> newDispatcherFromConfig(const Config& config, Deps deps) {
  net::HttpClient forge(kCommenterTimeout);
  auto commenter = std::make_shared<HTTPCommenter>(config.forgejoURL, config.forgejoToken, forge);
  if (!deps.permissions) {
    deps.permissions =
        std::make_shared<HTTPPermissionChecker>(config.forgejoURL, config.forgejoToken, forge);
  }
  return newDispatcher(config.repo, config.selfURL, config.relayURL, config.matrixBotToken,
                       config.slots, std::move(commenter), config.stateFile, std::move(deps));
}

Dispatcher::Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
                       std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                       Deps deps)
    : repo_(std::move(repo)),
      selfURL_(std::move(selfURL)),
      relayURL_(std::move(relayURL)),
      matrixBotToken_(std::move(matrixBotToken)),
      commenter_(std::move(commenter)),
      // Every post to a slot carries a delivery id and a timestamp, signed when there is a secret.
      client_(kSlotTimeout,
              relay::signingTransport(std::move(deps.slotTransport), deps.deliverySecret)),
      stateFile_(std::move(stateFile)),
      logger_(std::move(deps.logger)),
      permissions_(std::move(deps.permissions)),
      isLocal_(std::move(deps.isLocal)),
      deliverySecret_(deps.deliverySecret),
      deliveryGate_(std::move(deps.deliverySecret)) {
  client_.limitBody(kMaxPeerAnswer);
  auto http = std::dynamic_pointer_cast<HTTPCommenter>(commenter_);
  for (const auto& cfg : slots) {
    // A later entry with the same name configures the slot alone.
    slots_[cfg.name] = SlotState{.config = cfg};
    slotCommenters_.erase(cfg.name);
    if (!cfg.token.empty() && http) {
      slotCommenters_[cfg.name] =
          std::make_shared<HTTPCommenter>(http->baseURL(), cfg.token, http->client());
    }
  }
  if (!permissions_ && http) {
    permissions_ =
        std::make_shared<HTTPPermissionChecker>(http->baseURL(), http->token(), http->client());
  }
  TableLock lock(*this);
}

Dispatcher::~Dispatcher() {
  stop();
  waitForDrains();
}

ForgejoCommenter& Dispatcher::slotCommenter(const std::string& name) {
  auto it = slotCommenters_.find(name);
  return it != slotCommenters_.end() ? *it->second : *commenter_;
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const events::WakeupEvent& evt) const {
  // Keys in ascending byte order. Config never changes, so the token is read without `mu`.
  std::string token;
  if (auto it = slots_.find(slotName); it != slots_.end()) token = it->second.config.token;
  json::Ordered m;
  m["dispatcher_url"] = selfURL_;
  m["event"] = events::kEventDispatch;
  if (!token.empty()) m["forgejo_token"] = token;
  m["intent"] = intent;
  m["issue"] = evt.issue;
  if (!evt.matrixRoomID.empty() && !matrixBotToken_.empty()) {
    m["matrix_bot_token"] = matrixBotToken_;
  }
  if (!evt.matrixRoomID.empty()) {
    m["matrix_room_id"] = evt.matrixRoomID;
    m["matrix_source"] = true;
  }
  m["repo"] = evt.repo;
  m["title"] = evt.title;
  m["user"] = evt.user;
  return json::encode(m);
}

std::string stopMsg(const std::string& repo, int64_t number) {
  json::Ordered m;
  m["event"] = events::kEventStop;
  m["issue"] = number;
  m["repo"] = repo;
  return json::encode(m);
}

void Dispatcher::acknowledge(ForgejoCommenter& c, const events::WakeupEvent& evt,
                             const std::string& body, std::string_view failLine) {
  if (evt.repo.empty()) return;  // requests from the embedded Matrix loop have no issue
  if (auto path = repoPath(evt.repo); !path) {
    logger_.printf("dispatcher: not commenting on issue={}: {}", evt.issue, path.error().message());
    return;
  }
  if (auto st = c.postComment(evt.repo, evt.issue, body); !st) {
    logger_.printf("{}: {}", failLine, esc(st.error().message()));
  }
}

Status Dispatcher::verifySlot(const SlotConfig& slot) const {
  return verifySlotIdentity(client_, slot, deliverySecret_);
}

Status Dispatcher::probeAndPost(const SlotState& s, const std::string& msg,
                                std::string_view idFailLine, std::string_view postFailLine) {
  if (auto st = verifySlot(s.config); !st) {
    logger_.printf("{} {} identity check failed: {}", idFailLine, s.config.name,
                   esc(st.error().message()));
    return st;
  }
  if (auto st = postToSlot(client_, s.config, msg); !st) {
    logger_.printf("{} {} unreachable: {}", postFailLine, s.config.name, esc(st.error().message()));
    return st;
  }
  return ok();
}

SlotChoice chooseSlot(const std::map<std::string, SlotState>& slots,
                      const std::list<IssueHandOver>& handOvers, const events::WakeupEvent& evt) {
  using Route = SlotChoice::Route;
  for (const auto& [name, s] : slots) {
    if (s.status == kStatusBusy && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue) {
      return {.route = Route::kFollowUp, .slot = name};
    }
  }
  for (const auto& h : handOvers) {
    if (!h.stopped && h.repo == evt.repo && h.issue == evt.issue) {
      return {.route = Route::kHeld, .slot = h.slot};
    }
  }
  SlotChoice choice;
  for (const auto& [name, s] : slots) {
    if (s.status != kStatusFree || s.reserved) continue;
    if (evt.issue != 0 && s.openedPR == evt.issue) return {.route = Route::kPrOwner, .slot = name};
    choice.candidates.push_back(name);
  }
  return choice;
}

void Dispatcher::dispatchIssue(const std::string& intent, const events::WakeupEvent& evt) {
  Delivery d;
  {
    // Held through every probe and POST, so dispatch decisions are serialised.
    TableLock lock(*this);
    d = deliver(chooseSlot(slots_, handOvers_, evt), intent, evt);
  }
  if (d.outcome == Outcome::kNone) return;
  // Every other outcome changed the table or queue.
  if (d.outcome != Outcome::kFollowUp && d.outcome != Outcome::kHeld) save();
  acknowledgeDelivery(d, intent, evt);
}

Dispatcher::Delivery Dispatcher::deliver(const SlotChoice& choice, const std::string& intent,
                                         const events::WakeupEvent& evt) {
  using Route = SlotChoice::Route;
  switch (choice.route) {
    case Route::kFollowUp: {
      const SlotConfig& cfg = slots_.at(choice.slot).config;
      // With a secret the slot proves itself before every message that may carry its token.
      if (auto st = deliverySecret_.empty() ? ok() : verifySlot(cfg); !st) {
        logger_.printf("dispatcher: sticky slot {} identity check failed: {}", cfg.name,
                       esc(st.error().message()));
        return {};
      }
      if (auto st = postToSlot(client_, cfg, dispatchMsg(intent, cfg.name, evt)); !st) {
        logger_.printf("dispatcher: sticky slot {} unreachable: {}", cfg.name,
                       esc(st.error().message()));
        return {};
      }
      return {.outcome = Outcome::kFollowUp, .slot = cfg.name};
    }
    case Route::kHeld:
      // A drain is handing this issue's queued request to a slot right now: the follow-up goes
      // to the same slot once it has the work (or back into the queue with it).
      for (auto& h : handOvers_) {
        if (!h.stopped && h.repo == evt.repo && h.issue == evt.issue) {
          h.followUps.push_back(QueuedWork{evt, intent});
          break;
        }
      }
      return {.outcome = Outcome::kHeld, .slot = choice.slot};
    case Route::kPrOwner: {
      SlotState& s = slots_.at(choice.slot);
      if (!probeAndPost(s, dispatchMsg(intent, s.config.name, evt), "dispatcher: PR-owner slot",
                        "dispatcher: PR-owner slot")) {
        return {};
      }
      assign(s, evt);
      s.openedPR = 0;
      return {.outcome = Outcome::kPrOwner, .slot = s.config.name};
    }
    case Route::kFreeSlot:
      for (const auto& name : choice.candidates) {
        SlotState& s = slots_.at(name);
        if (!probeAndPost(s, dispatchMsg(intent, name, evt), "dispatcher: slot",
                          "dispatcher: slot")) {
          continue;
        }
        assign(s, evt);
        return {.outcome = Outcome::kAssigned, .slot = s.config.name};
      }
      return queueRequest(intent, evt);
  }
  return {};
}

Dispatcher::Delivery Dispatcher::queueRequest(const std::string& intent,
                                              const events::WakeupEvent& evt) {
  Delivery d{.outcome = Outcome::kQueued};
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedWork& w) {
    return w.evt.repo == evt.repo && w.evt.issue == evt.issue;
  });
  if (it != queue_.end()) {
    *it = QueuedWork{evt, intent};
    d.outcome = Outcome::kReplaced;
  } else {
    queue_.push_back(QueuedWork{evt, intent});
  }
  d.queueLen = queue_.size();
  return d;
}

void Dispatcher::acknowledgeDelivery(const Delivery& d, const std::string& intent,
                                     const events::WakeupEvent& evt) {
  const std::string& slotName = d.slot;
  if (d.outcome != Outcome::kNone) {
    recordEvent(evt,
                d.outcome == Outcome::kAssigned                                    ? "dispatched"
                : d.outcome == Outcome::kQueued || d.outcome == Outcome::kReplaced ? "queued"
                                                                                   : "follow-up",
                slotName);
  }
  switch (d.outcome) {
    case Outcome::kFollowUp:
      logger_.printf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                     evt.issue, esc(evt.repo), slotName);
      acknowledge(slotCommenter(slotName), evt,
                  fmt::format("**{}** received your follow-up: {}", slotName, intent),
                  "dispatcher: post follow-up ack comment failed");
      break;
    case Outcome::kHeld:
      logger_.printf(
          "dispatcher: holding follow-up for issue={} repo={} until slot={} has taken "
          "the queued request",
          evt.issue, esc(evt.repo), slotName);
      break;
    case Outcome::kPrOwner:
      logger_.printf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                     evt.issue, esc(evt.repo), slotName);
      acknowledge(slotCommenter(slotName), evt, pickedUpText(slotName, intent),
                  "dispatcher: post PR-owner ack comment failed");
      break;
    case Outcome::kAssigned:
      logger_.printf("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, esc(evt.repo),
                     slotName);
      acknowledge(slotCommenter(slotName), evt, pickedUpText(slotName, intent),
                  "dispatcher: post ack comment failed");
      break;
    case Outcome::kQueued:
      logger_.printf("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, esc(evt.repo),
                     d.queueLen);
      acknowledge(*commenter_, evt,
                  "All slots are currently busy — your request has been queued and will be "
                  "picked up when one becomes available.",
                  "dispatcher: post queued-ack comment failed");
      break;
    case Outcome::kReplaced:
      logger_.printf("dispatcher: updated queued intent for issue={} repo={}", evt.issue,
                     esc(evt.repo));
      acknowledge(*commenter_, evt,
                  fmt::format("Your request is already queued — updated the intent to: {}", intent),
                  "dispatcher: post queue-update-ack comment failed");
      break;
    case Outcome::kNone:
      break;
  }
}

void Dispatcher::sendFollowUp(const SlotConfig& slot, const QueuedWork& w) {
  if (auto st = deliverySecret_.empty() ? ok() : verifySlot(slot); !st) {
    logger_.printf("dispatcher: sticky slot {} identity check failed: {}", slot.name,
                   esc(st.error().message()));
    return;
  }
  if (auto st = postToSlot(client_, slot, dispatchMsg(w.intent, slot.name, w.evt)); !st) {
    logger_.printf("dispatcher: sticky slot {} unreachable: {}", slot.name,
                   esc(st.error().message()));
    return;
  }
  logger_.printf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                 w.evt.issue, esc(w.evt.repo), slot.name);
  acknowledge(slotCommenter(slot.name), w.evt,
              fmt::format("**{}** received your follow-up: {}", slot.name, w.intent),
              "dispatcher: post follow-up ack comment failed");
}

void Dispatcher::deliverQueuedFollowUps() {
  // Queued requests for an issue a slot is already busy with (a state file written before a
  // restart, or a request that found a free slot while an older one waited) belong to that
  // slot, never to a second one.
  std::vector<std::pair<SlotConfig, QueuedWork>> found;
  {
    TableLock lock(*this);
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto owner = std::find_if(slots_.begin(), slots_.end(), [&](const auto& kv) {
        return kv.second.status == kStatusBusy && kv.second.assignedRepo == it->evt.repo &&
               kv.second.assignedIssue == it->evt.issue;
      });
      if (owner == slots_.end()) {
        ++it;
        continue;
      }
      found.emplace_back(owner->second.config, std::move(*it));
      it = queue_.erase(it);
    }
  }
  if (found.empty()) return;
  save();
  for (const auto& [cfg, w] : found) sendFollowUp(cfg, w);
}

void Dispatcher::tryDrainQueue() {
  deliverQueuedFollowUps();
  while (drainOne()) {
  }
}

bool Dispatcher::drainOne() {
  QueuedWork item;
  SlotConfig cfg;
  std::list<IssueHandOver>::iterator ho;
  {
    TableLock lock(*this);
    if (queue_.empty()) return false;
    auto it = std::find_if(slots_.begin(), slots_.end(), [](const auto& kv) {
      return kv.second.status == kStatusFree && !kv.second.reserved;
    });
    if (it == slots_.end()) return false;
    item = std::move(queue_.front());
    queue_.erase(queue_.begin());
    // Nobody else is offered this slot until the drain records its outcome, and the item stays
    // its issue's owner meanwhile.
    it->second.reserved = true;
    cfg = it->second.config;
    ho = handOvers_.insert(
        handOvers_.end(),
        IssueHandOver{
            .slot = cfg.name, .repo = item.evt.repo, .issue = item.evt.issue, .item = item});
  }

  // The slot did not take the item: it goes back to the head of the queue with the newest
  // intent of any follow-up, unless a stop cancelled it.
  auto putBack = [&] {
    bool stopped = false;
    std::optional<QueuedWork> newest;
    {
      TableLock lock(*this);
      stopped = ho->stopped;
      if (!ho->followUps.empty()) newest = std::move(ho->followUps.back());
      handOvers_.erase(ho);
      slots_.at(cfg.name).reserved = false;
      if (!stopped) queue_.insert(queue_.begin(), newest ? *newest : item);
    }
    if (stopped) {
      save();
      logger_.printf("dispatcher: queue drain: issue={} repo={} stopped before slot={} took it",
                     item.evt.issue, esc(item.evt.repo), cfg.name);
    } else if (newest) {
      save();
      logger_.printf("dispatcher: updated queued intent for issue={} repo={}", newest->evt.issue,
                     esc(newest->evt.repo));
      acknowledge(
          *commenter_, newest->evt,
          fmt::format("Your request is already queued — updated the intent to: {}", newest->intent),
          "dispatcher: post queue-update-ack comment failed");
    }
  };
  // A stop before the slot was told anything: the item is dropped and the slot stays free.
  auto cancelledBeforePost = [&] {
    TableLock lock(*this);
    if (!ho->stopped) return false;
    handOvers_.erase(ho);
    slots_.at(cfg.name).reserved = false;
    return true;
  };

  if (auto st = verifySlot(cfg); !st) {
    logger_.printf("dispatcher: queue drain: slot {} identity check failed: {}", cfg.name,
                   esc(st.error().message()));
    putBack();
    return false;
  }
  if (cancelledBeforePost()) {
    save();
    logger_.printf("dispatcher: queue drain: issue={} repo={} stopped before slot={} took it",
                   item.evt.issue, esc(item.evt.repo), cfg.name);
    return true;
  }
  if (auto st = postToSlot(client_, cfg, dispatchMsg(item.intent, cfg.name, item.evt)); !st) {
    logger_.printf("dispatcher: queue drain: slot {} unreachable: {}", cfg.name,
                   esc(st.error().message()));
    putBack();
    return false;
  }
  bool stoppedMeanwhile = false;
  std::vector<QueuedWork> followUps;
  {
    TableLock lock(*this);
    SlotState& s = slots_.at(cfg.name);
    s.reserved = false;
    stoppedMeanwhile = ho->stopped;
    followUps = std::move(ho->followUps);
    handOvers_.erase(ho);
    if (!stoppedMeanwhile) {
      s.status = kStatusBusy;
      s.assignedIssue = item.evt.issue;
      s.assignedRepo = item.evt.repo;
      s.assignedAt = timeutil::now();
    }
  }
  if (stoppedMeanwhile) {
    // The stop came while the slot was being given the work: it must hear the stop too.
    if (auto st = postToSlot(client_, cfg, stopMsg(item.evt.repo, item.evt.issue)); !st) {
      logger_.printf("dispatcher: stop signal to slot {} failed: {}", cfg.name,
                     esc(st.error().message()));
    }
    logger_.printf("dispatcher: slot {} marked free after stop", cfg.name);
    save();
    return true;
  }
  save();
  recordEvent(item.evt, "dispatched", cfg.name);
  logger_.printf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", item.evt.issue,
                 esc(item.evt.repo), cfg.name);
  acknowledge(slotCommenter(cfg.name), item.evt, pickedUpText(cfg.name, item.intent),
              "dispatcher: post queue-drain ack failed");
  for (const auto& w : followUps) sendFollowUp(cfg, w);
  return false;
}

size_t Dispatcher::stopSlotForIssue(const std::string& repo, int64_t number) {
  auto msg = stopMsg(repo, number);
  bool freed = false;
  // A request still waiting in line was cancelled too: the agent must not start it later.
  size_t dequeued = 0;
  {
    TableLock lock(*this);
    dequeued = std::erase_if(
        queue_, [&](const QueuedWork& w) { return w.evt.repo == repo && w.evt.issue == number; });
  }
  if (dequeued > 0) {
    logger_.printf("dispatcher: stop for repo={} issue={} removed {} queued request(s)", esc(repo),
                   number, dequeued);
  }
  {
    TableLock lock(*this);
    for (auto& [name, s] : slots_) {
      if (s.status != kStatusBusy || s.assignedRepo != repo || s.assignedIssue != number) {
        continue;
      }
      if (auto st = postToSlot(client_, s.config, msg); !st) {
        logger_.printf("dispatcher: stop signal to slot {} failed: {}", name,
                       esc(st.error().message()));
      }
      // The slot is freed whether or not it heard the stop.
      s.status = kStatusFree;
      s.assignedIssue = 0;
      s.assignedRepo.clear();
      s.openedPR = 0;
      logger_.printf("dispatcher: slot {} marked free after stop", name);
      freed = true;
      break;
    }
  }
  if (!freed) {
    std::string handingTo;
    {
      TableLock lock(*this);
      for (auto& h : handOvers_) {
        if (h.stopped || h.repo != repo || h.issue != number) continue;
        // A drain is giving this issue to a slot right now; it sees the stop and either drops
        // the item or stops the slot it has just given it to.
        h.stopped = true;
        h.followUps.clear();
        handingTo = h.slot;
        break;
      }
    }
    if (!handingTo.empty()) {
      logger_.printf("dispatcher: stop for repo={} issue={} cancels its hand-over to slot={}",
                     esc(repo), number, handingTo);
      if (dequeued > 0) save();
      return dequeued;
    }
    if (dequeued == 0) {
      logger_.printf("dispatcher: no busy slot found for stop: repo={} issue={}", esc(repo),
                     number);
    } else {
      save();
    }
    return dequeued;
  }
  save();
  startDrain();
  return dequeued;
}

void Dispatcher::startDrain() {
  std::lock_guard lock(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = tasks_.emplace(tasks_.end());
  it->thread = std::thread([this, it] {
    tryDrainQueue();
    std::lock_guard done(tasksMu_);
    it->done = true;
    tasksCv_.notify_all();
  });
}

void Dispatcher::waitForDrains() {
  std::list<Task> finished;
  {
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait(lock, [&] {
      return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.done; });
    });
    finished.splice(finished.end(), tasks_);
  }
  for (auto& t : finished) t.thread.join();
}

void Dispatcher::publish() {
  auto c = std::make_shared<Committed>(Committed{slots_, queue_, handOvers_});
  std::lock_guard lock(committedMu_);
  committed_ = std::move(c);
}

std::shared_ptr<const Dispatcher::Committed> Dispatcher::committed() const {
  std::lock_guard lock(committedMu_);
  return committed_;
}

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const { return committed()->slots; }

std::vector<QueuedWork> Dispatcher::queueSnapshot() const { return committed()->queue; }

}  // namespace varno::dispatcher
