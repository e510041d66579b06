// Construction, and the executor that applies the decisions of dispatcher/table.hpp: it commits
// each new table, publishes it for the reads and performs the effects through the effects port.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <type_traits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_page.hpp"
#include "webhooks/signature.hpp"

namespace varno::dispatcher {

namespace {

// Bounds each probe and post to a slot. A request's own probe and post run on the decision
// executor, so a silent slot can hold up all other decisions for this long per call.
constexpr auto kSlotTimeout = std::chrono::seconds(5);
constexpr auto kCommenterTimeout = std::chrono::seconds(10);

// Merges the call operators of several lambdas into one visitor, so std::visit picks the lambda by
// effect type. An effect type that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Success becomes the empty string, which is the form in which onProbed and onPosted take a call's
// outcome.
std::string errorText(const Status& st) { return st ? std::string() : st.error().message(); }

std::string formatDelay(std::chrono::milliseconds d) {
  if (d % std::chrono::seconds(1) == std::chrono::milliseconds(0)) {
    return fmt::format("{}s", d.count() / 1000);
  }
  return fmt::format("{}ms", d.count());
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
  // One connection to the forge and one per slot, each kept open between calls.
  net::HttpClient forge(kCommenterTimeout, net::keptAliveTransport());
  if (!deps.slotTransport) deps.slotTransport = net::keptAliveTransport();
  // The commenter and the default permission checker each take their own copy of the forge client.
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
      stateFile_(std::move(stateFile)),
      logger_(std::move(deps.logger)),
      isLocal_(std::move(deps.isLocal)),
      deliverySecret_(deps.deliverySecret),
      deliveryGate_(deps.deliverySecret),
      team_(std::move(deps.team)),
      http_(std::move(deps.http)) {
  for (const auto& login : team_.ignoreUsers) {
    ignored_.add(login, IgnoredAuthors::Reason::kIgnoreUser);
  }
  for (const auto& login : team_.slotAccounts) {
    ignored_.add(login, IgnoredAuthors::Reason::kSlotAccount);
  }
  // A later entry with the same name configures the slot alone.
  for (const auto& cfg : slots) configs_[cfg.name] = cfg;
  std::vector<SlotConfig> unique;
  for (const auto& [name, cfg] : configs_) {
    unique.push_back(cfg);
    table_.slots[name] = Slot{};
  }
  // Every post to a slot carries a delivery id and a timestamp, signed when there is a secret.
  net::HttpClient slotClient(
      kSlotTimeout, webhooks::signingTransport(std::move(deps.slotTransport), deps.deliverySecret));
  effects_ = newNetworkEffects(std::move(slotClient), deps.deliverySecret, std::move(commenter),
                               unique, std::move(deps.permissions));
  committed_ = std::make_shared<const Table>(table_);
}

Dispatcher::~Dispatcher() { stop(); }

// Runs on the decision executor and, for drains, on the drain executor. It needs no lock because
// it reads only members that stay fixed once serving starts.
std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const events::WakeupEvent& evt) const {
  // Keys in ascending byte order.
  std::string token;
  // An unknown slot simply gets no token here, whereas config() throws for one.
  if (auto it = configs_.find(slotName); it != configs_.end()) token = it->second.token;
  json::Ordered m;
  m["dispatcher_url"] = selfURL_;
  m["event"] = events::kEventDispatch;
  if (!token.empty()) m["forgejo_token"] = token;
  m["intent"] = intent;
  m["issue"] = evt.issue;
  // The bot token goes out only with a request that came from a Matrix room. A room without a
  // configured token still sets the room id and matrix_source below.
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

// ---- the executor -----------------------------------------------------------------------------

Context Dispatcher::context() const {
  return Context{.now = timeutil::now(),
                 .probeFollowUps = !deliverySecret_.empty(),
                 .newId = [] { return webhooks::newDeliveryId(); },
                 .lifecycleComments = team_.lifecycleComments,
                 .ciFollowUps = team_.ciFollowUps};
}

// The slot must be configured: at() throws std::out_of_range for any other name.
const SlotConfig& Dispatcher::config(const std::string& slot) const { return configs_.at(slot); }

// Must not be called from a task on executor_: it blocks until its own task has run, and a serial
// executor would then wait for itself. Because the caller waits, the task and `fn` can capture by
// reference.
Decision Dispatcher::decide(std::move_only_function<Decision(Table, const Context&)> fn,
                            Acks& acks) {
  std::promise<std::pair<Decision, Acks>> done;
  auto answer = done.get_future();
  executor_.post([&] {
    Acks mine;
    Decision d = fn(std::move(table_), context());
    // Copied out before apply() consumes the decision. The caller therefore gets only these two
    // fields, with an empty table and no effects.
    Decision summary{.dequeued = d.dequeued, .unknownSlot = d.unknownSlot};
    apply(std::move(d), mine);
    done.set_value({std::move(summary), std::move(mine)});
  });
  auto [summary, left] = answer.get();
  acks = std::move(left);
  // A structured binding is not moved implicitly on return, so without std::move this would copy.
  return std::move(summary);
}

// The table is committed before any effect runs, so a save writes the new state and an inline
// outcome is decided on it. The copy for readers is made outside the lock, which then covers only
// the pointer swap.
void Dispatcher::apply(Decision d, Acks& acks) {
  table_ = std::move(d.table);
  auto published = std::make_shared<const Table>(table_);
  {
    std::lock_guard lock(committedMu_);
    committed_ = std::move(published);
  }
  // An inline probe or post calls apply() again from here, so its follow-up decision is committed
  // and performed in full before the next effect of this one.
  for (const auto& e : d.effects) perform(e, acks);
}

void Dispatcher::perform(const Effect& e, Acks& acks) {
  std::visit(Overloaded{
                 [&](const effect::Probe& p) {
                   if (!p.attempt.inline_()) return performLater(e);
                   auto st = effects_->probe(config(p.attempt.slot));
                   apply(onProbed(std::move(table_), context(), p.attempt, errorText(st)), acks);
                 },
                 [&](const effect::PostDispatch& p) {
                   if (!p.attempt.inline_()) return performLater(e);
                   const auto& a = p.attempt;
                   // A follow-up is journaled nowhere: its ids reach the disk before the slot
                   // has it.
                   keepClaims(a.work);
                   auto st = effects_->post(config(a.slot),
                                            dispatchMsg(a.work.intent, a.slot, a.work.evt), a.id);
                   apply(onPosted(std::move(table_), context(), a, errorText(st)), acks);
                 },
                 [&](const effect::PostStop& p) {
                   if (p.later) return performLater(e);
                   auto st = sendStop(p);
                   apply(onStopPosted(std::move(table_), context(), p, errorText(st)), acks);
                 },
                 [&](const effect::Comment&) { acks.push_back(e); },
                 [&](const effect::Record&) { acks.push_back(e); },
                 [&](const effect::Save&) { saveNow(); },
                 [&](const effect::Log& l) { logger_.print(l.line); },
                 [&](const effect::Drain&) { executor_.post([this] { drain(); }); },
                 [&](const effect::Journal& j) { journalHandOver(j.slot); },
                 [&](const effect::Retry& r) {
                   logger_.printf("dispatcher: waiting work did not reach its slot: retrying in {}",
                                  formatDelay(r.after));
                   retries_.schedule(r.after);
                 },
             },
             e);
}

Status Dispatcher::sendStop(const effect::PostStop& p) {
  auto st = effects_->post(config(p.slot), stopMsg(p.repo, p.issue), p.id);
  if (!st) {
    logger_.printf("dispatcher: stop signal to slot {} failed: {}", p.slot,
                   esc(st.error().message()));
  }
  return st;
}

void Dispatcher::performLater(const Effect& e) {
  if (const auto* stop = std::get_if<effect::PostStop>(&e)) {
    drains_.post([this, p = *stop] {
      auto st = sendStop(p);
      executor_.post([this, p, error = errorText(st)] {
        Acks acks;
        apply(onStopPosted(std::move(table_), context(), p, error), acks);
        if (!acks.empty()) drains_.post([this, acks = std::move(acks)] { acknowledge(acks); });
      });
    });
    return;
  }
  drains_.post([this, e] {
    bool probe = std::holds_alternative<effect::Probe>(e);
    const Attempt& a =
        probe ? std::get<effect::Probe>(e).attempt : std::get<effect::PostDispatch>(e).attempt;
    if (!probe) keepClaims(a.work);
    auto st = probe ? effects_->probe(config(a.slot))
                    : effects_->post(config(a.slot), dispatchMsg(a.work.intent, a.slot, a.work.evt),
                                     a.id);
    executor_.post([this, probe, a, error = errorText(st)] {
      Acks acks;
      apply(probe ? onProbed(std::move(table_), context(), a, error)
                  : onPosted(std::move(table_), context(), a, error),
            acks);
      if (!acks.empty()) drains_.post([this, acks = std::move(acks)] { acknowledge(acks); });
    });
  });
}

void Dispatcher::decideLater(std::move_only_function<Decision(Table, const Context&)> fn) {
  executor_.post([this, fn = std::move(fn)]() mutable {
    Acks acks;
    apply(fn(std::move(table_), context()), acks);
    if (!acks.empty()) drains_.post([this, acks = std::move(acks)] { acknowledge(acks); });
  });
}

void Dispatcher::watchBusySlots(std::stop_token stop) {
  const auto limit = team_.busyLimit;
  const auto every = std::max(std::min(team_.busyCheck, limit / 4), std::chrono::milliseconds(10));
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, every, [] { return false; });
    }
    if (stop.stop_requested()) return;
    decideLater(
        [limit](Table t, const Context& ctx) { return onBusyCheck(std::move(t), ctx, limit); });
  }
}

void Dispatcher::lookUpPRBranch(const std::string& slot, int64_t pr) {
  // The slot's work names the repository; a pull request reported by a free slot is the
  // dispatcher's own repository's.
  std::string repo = committed()->slots.at(slot).assignedRepo;
  if (repo.empty()) repo = repo_;
  drains_.post([this, slot, pr, repo] {
    auto branch = effects_->pullBranch(repo, pr);
    if (!branch) {
      logger_.printf(
          "dispatcher: cannot learn the branch of PR #{} of slot {}, so its failed CI runs are "
          "not handed back: {}",
          pr, slot, esc(branch.error().message()));
      return;
    }
    decideLater([slot, pr, b = *branch](Table t, const Context&) {
      return onPRBranch(std::move(t), slot, pr, b);
    });
  });
}

void Dispatcher::drain() {
  Acks acks;
  apply(onDrain(std::move(table_), context()), acks);
  if (!acks.empty()) drains_.post([this, acks = std::move(acks)] { acknowledge(acks); });
}

// Failures are logged and the loop goes on, so one failed comment does not hold back the rest, and
// nothing here changes the table.
void Dispatcher::acknowledge(const Acks& acks) {
  for (const auto& e : acks) {
    if (const auto* r = std::get_if<effect::Record>(&e)) {
      recordEvent(r->evt, r->outcome, r->slot);
      continue;
    }
    const auto* c = std::get_if<effect::Comment>(&e);
    if (!c || c->evt.repo.empty()) continue;  // requests from the embedded Matrix loop
    if (auto path = repoPath(c->evt.repo); !path) {
      logger_.printf("dispatcher: not commenting on issue={}: {}", c->evt.issue,
                     path.error().message());
      continue;
    }
    if (auto st = effects_->comment(c->slot, c->evt.repo, c->evt.issue, c->text); !st) {
      logger_.printf("{}: {}", c->failLine, esc(st.error().message()));
    }
  }
}

std::shared_ptr<const Table> Dispatcher::committed() const {
  // The lock covers only copying the pointer. The table behind it is const, so callers read it
  // unlocked and keep it alive even after a newer one is published.
  std::lock_guard lock(committedMu_);
  return committed_;
}

// ---- dispatch, queue and stop -----------------------------------------------------------------

void Dispatcher::dispatchIssue(const std::string& intent, const events::WakeupEvent& evt,
                               const std::string& deliveryId) {
  Acks acks;
  decide(
      [&](Table t, const Context& ctx) {
        return onRequest(std::move(t), ctx,
                         QueuedWork{.evt = evt, .intent = intent, .deliveryId = deliveryId});
      },
      acks);
  acknowledge(acks);
}

size_t Dispatcher::stopSlotForIssue(const std::string& repo, int64_t number) {
  Acks acks;
  auto d = decide(
      [&](Table t, const Context& ctx) { return onStop(std::move(t), repo, number, ctx); }, acks);
  acknowledge(acks);
  return d.dequeued;
}

void Dispatcher::startDrain() {
  executor_.post([this] { drain(); });
}

// Both executors share one count because work passes back and forth between them; waiting for each
// in turn could miss a task that one had just posted to the other.
void Dispatcher::waitForDrains() { outstanding_->waitIdle(); }

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const {
  auto table = committed();
  std::map<std::string, SlotState> out;
  for (const auto& [name, s] : table->slots) {
    out[name] = SlotState{.config = config(name),
                          .status = std::string(statusText(s.status)),
                          .assignedIssue = s.assignedIssue,
                          .assignedRepo = s.assignedRepo,
                          .assignedAt = s.assignedAt,
                          .openedPR = s.openedPR,
                          .checkedAt = s.checkedAt,
                          .checkPassed = s.checkPassed};
  }
  return out;
}

// A request on its way from the queue to a slot still waits: it is shown first in line.
std::vector<QueuedWork> Dispatcher::queueSnapshot() const { return savedQueue(*committed()); }

}  // namespace varno::dispatcher
