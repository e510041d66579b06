#pragma once
// The dispatcher: routes "/claude" requests from Forgejo (through the relay) and Matrix to agent
// slots, keeps the slot table and the queue of work that found no free slot, persists both in a
// JSON state file, and serves its HTTP endpoints.
//
// The core: the slot table is a value (dispatcher/table.hpp) and every decision a pure function
// over it. One serial executor applies the decisions in arrival order, commits each new table and
// performs the effects through the effects port; a request's own probe and post keep the
// executor until they answer (dispatch decisions are serialised), a drain's run on a second
// executor and come back as events. Reads (/slots, /queue, the status page, /metrics) answer
// from the last committed table at once and never wait on a slot in flight.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "dispatcher/command_grammar.hpp"
#include "dispatcher/executor.hpp"
#include "dispatcher/table.hpp"
#include "events/events.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "webhooks/signature.hpp"

namespace varno::dispatcher {

// Outside text (repositories, users, rooms, answers of peers) as log lines carry it: control
// characters escaped, so that it can neither break a line nor forge one.
inline std::string esc(std::string_view s) { return text::escapeControls(s); }

// ---- records --------------------------------------------------------------------------------

// The slot table as the reads show it: one slot's configuration and state.
struct SlotState {
  SlotConfig config;
  std::string status{kStatusFree};  // a slot being handed a request shows as free
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  timeutil::Time assignedAt;  // the zero time when never assigned
  int64_t openedPR = 0;
  timeutil::Time checkedAt;  // the last identity check or post; zero: none since the start
  bool checkPassed = false;

  // {"Config":{"Name","URL"},"status",...}; the token is never written.
  json::Ordered toJSON() const;
};

// ---- outbound calls -------------------------------------------------------------------------

// The most of a peer's answer (forge, slot listener) the dispatcher reads: they answer small JSON
// documents or a line of text, and a larger answer must not grow the process.
inline constexpr size_t kMaxPeerAnswer = size_t{1} << 20;

// Posts acknowledgement comments on issues and pull requests.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Status postComment(const std::string& repo, int64_t number, const std::string& body) = 0;
};

// The commenter the program uses: POST <BaseURL>/api/v1/repos/<repo>/issues/<n>/comments.
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, net::HttpClient client)
      : baseURL_(std::move(baseURL)), token_(std::move(token)), client_(std::move(client)) {
    client_.limitBody(kMaxPeerAnswer);
  }
  Status postComment(const std::string& repo, int64_t number, const std::string& body) override;
  // The login of the account the token belongs to: GET <BaseURL>/api/v1/user.
  Result<std::string> login();
  // The head branch of a pull request: GET <BaseURL>/api/v1/repos/<repo>/pulls/<n>, head.ref.
  Result<std::string> pullBranch(const std::string& repo, int64_t number);
  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }
  const net::HttpClient& client() const { return client_; }

 private:
  std::string baseURL_;
  std::string token_;
  net::HttpClient client_;
};

// Tells what a Forgejo user may do in a repository ("none", "read", "write", "admin", "owner").
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual Result<std::string> permission(const std::string& repo, const std::string& user) = 0;
};

// GET <BaseURL>/api/v1/repos/<owner>/<name>/collaborators/<user>/permission, asked with the
// dispatcher's own token.
class HTTPPermissionChecker : public PermissionChecker {
 public:
  HTTPPermissionChecker(std::string baseURL, std::string token, net::HttpClient client)
      : baseURL_(std::move(baseURL)), token_(std::move(token)), client_(std::move(client)) {
    client_.limitBody(kMaxPeerAnswer);
  }
  Result<std::string> permission(const std::string& repo, const std::string& user) override;

 private:
  std::string baseURL_;
  std::string token_;
  net::HttpClient client_;
};

// Outside input must not change which forge endpoint is called: the repository must be exactly
// owner/name (two non-empty parts, neither "." nor ".."); returns both parts escaped as path
// segments, joined by "/".
Result<std::string> repoPath(std::string_view repo);

// GET <slot URL>/healthz with a fresh challenge. Without a secret it passes unless the listener
// is unreachable, answers other than 200, or reports a different non-empty slot name. With one
// the listener must prove that it holds the secret too: it must report the slot's name and the
// proof of the challenge and that name (relay/signature.hpp), or the check fails.
Status verifySlotIdentity(const net::HttpClient& client, const SlotConfig& slot,
                          std::string_view secret = {});
// POST body to <slot URL>/wakeup; a status below 300 is success. A non-empty `id` is the
// message's webhook-id (the signing transport makes a fresh one otherwise).
Status postToSlot(const net::HttpClient& client, const SlotConfig& slot, std::string_view body,
                  std::string_view id = {});

// Everything the dispatcher does outside its table goes through one port: the slot probe and
// post, the acknowledgement comment, the permission question. It is used from the decision
// executor, the drain executor and request tasks at once.
class EffectsPort {
 public:
  virtual ~EffectsPort() = default;
  // verifySlotIdentity, with the proof when there is a delivery secret.
  virtual Status probe(const SlotConfig& slot) = 0;
  // `id`: the message's webhook-id, the same on every resend of it; empty: a fresh one.
  virtual Status post(const SlotConfig& slot, std::string_view body, std::string_view id = {}) = 0;
  // Posts as the slot named (its own token, when it has one), or as the dispatcher when empty.
  virtual Status comment(const std::string& slot, const std::string& repo, int64_t number,
                         const std::string& body) = 0;
  // Fails when no permission checker is configured.
  virtual Result<std::string> permission(const std::string& repo, const std::string& user) = 0;
  // The head branch of a pull request, asked with the dispatcher's own token.
  virtual Result<std::string> pullBranch(const std::string& repo, int64_t number) = 0;
  // The forge login of the slot's own token (GET /api/v1/user); fails for a slot without one.
  virtual Result<std::string> login(const std::string& slot) = 0;
  // One page of the repository's comments updated since `since` (GET
  // /api/v1/repos/<repo>/issues/comments?since=&limit=&page=), as the dispatcher's own account.
  virtual Result<std::vector<ListedComment>> comments(const std::string& repo,
                                                      const timeutil::Time& since, int page,
                                                      int limit) = 0;
  // Whether a pull request is still open (GET /api/v1/repos/<repo>/pulls/<n>): "open", "closed"
  // or "merged". A number that is no pull request fails with kind "not_found".
  virtual Result<std::string> pullState(const std::string& repo, int64_t number) = 0;
};

// The port the program uses: slots through `slotClient` (its transport signs when there is a
// secret; the probe then asks for the proof), comments through `commenter` (and, when it is an
// HTTPCommenter, one like it per slot with a token of its own), permissions through
// `permissions`, by default asked of the HTTPCommenter's forge with its token.
std::unique_ptr<EffectsPort> newNetworkEffects(net::HttpClient slotClient,
                                               std::string deliverySecret,
                                               std::shared_ptr<ForgejoCommenter> commenter,
                                               const std::vector<SlotConfig>& slots,
                                               std::shared_ptr<PermissionChecker> permissions);

// ---- command grammar ------------------------------------------------------------------------

// ClaudeCommand and parseClaudeCommand: dispatcher/command_grammar.hpp.

// The stop message: {"event":"stop","issue":n,"repo":r}.
std::string stopMsg(const std::string& repo, int64_t number);

// ---- the dispatcher -------------------------------------------------------------------------

// Commands from these logins are ignored, so that an agent that quotes a "/claude" command in
// its own comment, or a bot that echoes one, never dispatches work again. Logins compare without
// regard to letter case, as the forge's do.
class IgnoredAuthors {
 public:
  enum class Reason { kSlotAccount, kIgnoreUser };
  void add(std::string_view login, Reason reason);
  std::optional<Reason> reason(std::string_view login) const;

 private:
  mutable std::mutex mu_;  // slot logins arrive from the look-up task while requests read
  std::map<std::string, Reason> logins_;
};

// What teams running several agents turn on; everything is off when left at its defaults.
struct TeamOptions {
  // --ignore-user logins, and the slots' accounts named in the credentials file.
  std::vector<std::string> ignoreUsers;
  std::vector<std::string> slotAccounts;
  // Asks the forge for the login of each slot's token once serving starts; a failed look-up is
  // logged and tried again after `loginRetry`, then after twice as long, up to an hour.
  bool lookUpSlotLogins = false;
  std::chrono::milliseconds loginRetry{std::chrono::minutes(1)};
  // Comments on the issue when a slot finishes or is released (--lifecycle-comments).
  bool lifecycleComments = false;
  // Slots busy longer than this are marked on the status page (--busy-warn).
  std::chrono::milliseconds busyWarn{std::chrono::hours(4)};
  // Slots busy longer than this are stopped; zero: never (--busy-limit). Looked at every
  // `busyCheck`, or a quarter of the limit when that is shorter.
  std::chrono::milliseconds busyLimit{0};
  std::chrono::milliseconds busyCheck{std::chrono::seconds(30)};
  // Failed CI runs handed back to a busy slot per piece of work; zero: none (--ci-followups).
  int ciFollowUps = 0;
};

// What tests and `dispatcher run` may replace.
struct Deps {
  log::Logger logger;                             // default: standard error
  std::shared_ptr<net::Transport> slotTransport;  // default: libcurl
  // Who may command the agents. Default: asked of the forge behind an HTTPCommenter commenter
  // (its base URL, token and client); with any other commenter every command is refused.
  std::shared_ptr<PermissionChecker> permissions;
  // Which callers may use the state-changing endpoints (and read /slots and /queue without a
  // signature). Default: loopback addresses only.
  std::function<bool(const net::ServerRequest&)> isLocal;
  // Not empty: posts to slots are signed with it, `/wakeup` and the control endpoints accept only
  // requests signed with it (relay/signature.hpp), and a slot's listener must prove it holds it
  // before it is sent anything. Either way `/wakeup` acts on a delivery id once.
  std::string deliverySecret;
  TeamOptions team;
  // The HTTP server's limits and the names it answers to (`dispatcher run`: net::hostRules).
  net::ServerOptions http;
};

// Everything `dispatcher run` hands over, already resolved from flags, environment and files.
struct Config {
  std::string repo;     // owner/name the dispatcher registered for
  std::string selfURL;  // "http://<LAN address>:<port>", sent to slots
  std::string relayURL;
  std::string matrixBotToken;     // forwarded to slots with Matrix requests; may be empty
  std::vector<SlotConfig> slots;  // tokens already applied
  std::string forgejoURL;         // complete base URL, e.g. https://forge.example
  std::string forgejoToken;       // the dispatcher's own token
  std::string stateFile;          // empty disables persistence
};

class Dispatcher;

std::unique_ptr<Dispatcher> newDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          std::string stateFile, Deps deps = {});
// As `dispatcher run` builds it: the default HTTPCommenter on config.forgejoURL with a 10-second
// client and the permission check on the same forge with the same token; the forge and (unless
// deps has a transport) the slots are reached over kept-alive connections.
std::unique_ptr<Dispatcher> newDispatcherFromConfig(const Config& config, Deps deps = {});

class Dispatcher {
 public:
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
             std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile, Deps deps);
  ~Dispatcher();  // stops the server it started and waits for the work in progress
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // State file. save() writes the table as the executor has it (a step of the executor). load()
  // fails only when the state file is not a regular file of this user's own (a link, a folder,
  // another user's file); any other problem with it is logged and the dispatcher starts empty.
  void save();
  Status load();

  // Routing (the `/wakeup` handlers) and the embedded Matrix loop's message callback.
  void handleIssueComment(const events::WakeupEvent& evt);
  // The same, telling whether the comment was acted on (a "/claude" comment not handled before,
  // by its forge id when it has one).
  // `deliveryId`: the webhook-id it came in, claimed in memory only; it reaches the id log with
  // the request once what the request did is on disk (saved, journaled, or about to be sent).
  bool handleCommand(const events::WakeupEvent& evt, const std::string& deliveryId = {});
  void handleMatrixMessage(const events::WakeupEvent& evt, const std::string& deliveryId = {});
  void handlePullRequestClosed(const events::WakeupEvent& evt);
  void matrixCallback(const std::string& roomID, const std::string& sender,
                      const std::string& body);

  // Dispatch, queue and stop: each a decision on the executor, waited for (a drain is not).
  void dispatchIssue(const std::string& intent, const events::WakeupEvent& evt,
                     const std::string& deliveryId = {});
  // Stops the issue's work wherever it is: the busy slot is told and freed, a hand-over in
  // progress is cancelled, and queued requests for the issue are dropped. Returns how many
  // queued requests were dropped.
  size_t stopSlotForIssue(const std::string& repo, int64_t number);
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const events::WakeupEvent& evt) const;
  // Queues a drain on the executor and returns.
  void startDrain();

  // HTTP endpoints.
  void handleWakeup(const net::ServerRequest& req, net::ServerResponse& resp);
  // The answers to /wakeup that need no decision, log line or forge call (most events are plain
  // comments), given on the server's I/O thread; false leaves the request to handleWakeup.
  bool answerWakeupInline(net::ServerRequest& req, net::ServerResponse& resp) const;
  void handleSlotFree(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleSlotOpenedPR(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleSlots(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleQueue(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleBroadcast(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleHealthz(const net::ServerRequest& req, net::ServerResponse& resp);
  // Registers every route on srv.
  void router(net::HttpServer& srv);

  // In-process serving: binds host:port (port 0 picks one), serves on a background task and
  // returns the port. stop() closes the server at once and waits for the work in progress.
  Result<int> start(const std::string& host, int port);
  // start() in two steps, for a start-up that must know its port before it serves: listen()
  // binds and returns the port (connections wait in the backlog), serve() starts answering.
  Result<int> listen(const std::string& host, int port);
  void serve();
  // The URL sent to slots; only before serve() and before any drain starts.
  void setSelfURL(std::string url) { selfURL_ = std::move(url); }
  void stop();

  // Reconciling with the forge: a pass at once and then one every `every` (0: none), on a task
  // of its own until stop(). A pass lists the repository's comments since the mark and handles
  // every "/claude" comment not seen, as a delivered one would be, and stops the slots whose
  // pull request was closed or merged meanwhile.
  void startReconcile(std::chrono::milliseconds every);
  struct ReconcileCounts {
    size_t read = 0, acted = 0, skipped = 0, closed = 0;
    bool failed = false;
  };
  // One pass, on the calling task.
  ReconcileCounts reconcileOnce();
  // Waits until the executors have nothing left to do: the drains started so far, their
  // hand-overs and acknowledgements are done.
  void waitForDrains();

  // Read-only views for callers and tests: the table as the last decision left it.
  std::map<std::string, SlotState> slotsSnapshot() const;
  std::vector<QueuedWork> queueSnapshot() const;

  log::Logger& logger() { return logger_; }
  // Whether "/claude" commands from this login are ignored (a slot's account once its look-up
  // has answered, or an --ignore-user login).
  bool ignores(std::string_view login) const { return ignored_.reason(login).has_value(); }
  // Slots busy longer than this are marked on the status page.
  std::chrono::milliseconds busyWarn() const { return team_.busyWarn; }

 private:
  // The effects a decision leaves to the task that asked for it: the acknowledgements (comments
  // and the event's record), performed after the executor has gone on to the next decision.
  using Acks = std::vector<Effect>;

  // Runs `decide` on the executor with the current table, applies its decision and waits for
  // it; returns the decision with the acknowledgements it left behind.
  Decision decide(std::move_only_function<Decision(Table, const Context&)> fn, Acks& acks);
  // On the executor: commits the decision's table and performs its effects in order.
  void apply(Decision d, Acks& acks);
  void perform(const Effect& e, Acks& acks);
  // A probe or post of a drain's attempt: on the drain executor, its outcome back on this one.
  void performLater(const Effect& e);
  // The stop message of `p` to its slot; a failure is logged.
  Status sendStop(const effect::PostStop& p);
  // The acknowledgements, on whichever task asked (the drain executor for drains).
  void acknowledge(const Acks& acks);
  void drain();
  Context context() const;
  const SlotConfig& config(const std::string& slot) const;
  // On the executor: the table to the state file, which empties the journal.
  void saveNow();
  // On the executor: the hand-over to `slot` just begun, appended to the journal.
  void journalHandOver(const std::string& slot);
  Status openJournal();
  // The delivery and comment ids of a request now on disk to the id log (those claimed in
  // memory only; the rest are there already), and of every request the table holds.
  void keepClaims(const QueuedWork& w);
  void keepClaimsOf(const Table& t);
  // A request the state file or its journal holds: its ids are taken as acted on.
  void claimRestored(const QueuedWork& w);
  // The table as published by the last decision.
  std::shared_ptr<const Table> committed() const;

  bool isLocal(const net::ServerRequest& req) const;
  // The signature check of a control endpoint: false after answering 401 (and logging it).
  bool admitControl(const net::ServerRequest& req, std::string_view path, bool claim,
                    net::ServerResponse& resp);
  // Whether the commenter of a "/claude" command may command the agents; logs a refusal.
  bool permitted(const events::WakeupEvent& evt);
  // "Stopping work on this issue." on the event's issue.
  void acknowledgeStop(const events::WakeupEvent& evt);
  // Whether the command's author is one whose commands are ignored; logs and counts it.
  bool fromIgnoredAuthor(const events::WakeupEvent& evt);
  // Learns the logins of the slots' tokens, until each has answered or the dispatcher stops.
  void lookUpSlotLogins(std::stop_token stop);
  // Stops slots busy longer than the limit, until the dispatcher stops.
  void watchBusySlots(std::stop_token stop);
  // Asks the forge for the branch of the pull request a slot reported, off the executor.
  void lookUpPRBranch(const std::string& slot, int64_t pr);
  // A decision made on the executor that nobody waits for; its acknowledgements go to the drain
  // executor.
  void decideLater(std::move_only_function<Decision(Table, const Context&)> fn);

  // The scalars never change after construction (selfURL_ only before serving).
  std::string repo_;
  std::string selfURL_;
  std::string relayURL_;
  std::string matrixBotToken_;
  std::map<std::string, SlotConfig> configs_;
  std::string stateFile_;
  log::Logger logger_;
  std::unique_ptr<EffectsPort> effects_;
  std::function<bool(const net::ServerRequest&)> isLocal_;
  // The listener's identity check asks for a proof of it; empty: no proof asked.
  std::string deliverySecret_;
  // Verifies `/wakeup` posts and control requests and remembers the ids acted on; one memory for
  // all of them, so that an id acted on at one endpoint is taken at no other.
  webhooks::DeliveryGate deliveryGate_;
  TeamOptions team_;
  IgnoredAuthors ignored_;
  std::jthread loginLookups_;
  std::jthread busyWatch_;

  // Touched by the executor only.
  Table table_;
  // Hand-overs begun since the last save (`<state file>.journal`); not open without a state file.
  sys::Fd journal_;

  // The forge's comments seen (by relay deliveries and passes) and the mark of the next pass;
  // saved with the state.
  mutable std::mutex reconcileMu_;
  ReconcileMemory reconcile_;
  std::jthread reconcileTask_;
  std::mutex reconcileWaitMu_;
  std::condition_variable_any reconcileWake_;
  // The table the last decision left, for the reads.
  mutable std::mutex committedMu_;
  std::shared_ptr<const Table> committed_;

  net::ServerOptions http_;
  std::unique_ptr<net::HttpServer> server_;

  // Drains again after the back-off when waiting work did not reach its slot; stopped by stop(),
  // before the executors it posts to end.
  Alarm retries_{[this] { executor_.post([this] { drain(); }); }};

  // Last, so that they end (after running what was posted) before the rest goes away.
  std::shared_ptr<Outstanding> outstanding_ = std::make_shared<Outstanding>();
  SerialExecutor drains_{outstanding_};    // a drain's probes and posts, its acknowledgements
  SerialExecutor executor_{outstanding_};  // every decision, in arrival order
};

// The log of delivery ids acted on, beside the state file (webhooks/id_log.hpp).
std::string idLogPath(const std::string& stateFile);
// The hand-overs begun since the state file was last saved, one JSON line each.
std::string journalPath(const std::string& stateFile);
// The key a forge comment is claimed under in the id memory.
std::string commentKey(int64_t commentID);

// The start-up line that says which endpoints take whose requests.
std::string endpointsLine(bool withSecret);

// The JSON answers, for callers that print them.
std::string slotsAnswer(const std::map<std::string, SlotState>& slots, size_t queueLength);
std::string queueAnswer(const std::vector<QueuedWork>& queue);

}  // namespace varno::dispatcher
