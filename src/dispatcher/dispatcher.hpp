#pragma once
// The dispatcher: routes "/claude" requests from Forgejo (through the relay) and Matrix to agent
// slots, keeps the slot table and the queue of work that found no free slot, persists both in a
// JSON state file, and serves its HTTP endpoints.
//
// Locks: `mu` guards the mutable slot fields and the queue, and a decision holds it through its
// probes and posts, so decisions happen one at a time. Whenever `mu` is let go, the table is
// published as it stands (`committed`): the reads (/slots, /queue, the status page) and the
// saves take that copy and never wait on a slot in flight. `saveMu` serialises state-file
// writes; nobody takes `mu` while holding it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "dispatcher/command_grammar.hpp"
#include "events/events.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "relay/signature.hpp"

namespace varno::dispatcher {

// Outside text (repositories, users, rooms, answers of peers) as log lines carry it: control
// characters escaped, so that it can neither break a line nor forge one.
inline std::string esc(std::string_view s) { return text::escapeControls(s); }

// ---- records --------------------------------------------------------------------------------

// A slot as the command line defines it; never changes after construction.
struct SlotConfig {
  std::string name;   // the worktree directory name the slot's listener reports
  std::string url;    // base URL of the slot's wakeup listener, without "/wakeup"
  std::string token;  // the slot's own Forgejo token; empty when none
};

inline constexpr std::string_view kStatusFree = "free";
inline constexpr std::string_view kStatusBusy = "busy";

// The live record of one slot.
struct SlotState {
  SlotConfig config;
  std::string status{kStatusFree};
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  timeutil::Time assignedAt;  // the zero time when never assigned
  int64_t openedPR = 0;
  // Held by a queue drain between choosing this (free) slot and recording the outcome, so no
  // other request is handed the same slot meanwhile. Never shown or saved.
  bool reserved = false;

  // {"Config":{"Name","URL"},"status",...}; the token is never written.
  json::Ordered toJSON() const;
};

// One request waiting for a free slot.
struct QueuedWork {
  events::WakeupEvent evt;
  std::string intent;

  json::Ordered toJSON() const;  // {"evt": ..., "intent": ...}
  bool operator==(const QueuedWork&) const = default;
};

// A queue item a drain has taken out of the queue and is handing to a slot. Until the drain
// records its outcome the item owns its issue: follow-ups wait in it and a stop cancels it.
struct IssueHandOver {
  std::string slot;
  std::string repo;
  int64_t issue = 0;
  bool stopped = false;
  std::vector<QueuedWork> followUps;
  // The item itself: the state file keeps it at the queue's head until the outcome is recorded,
  // so a dispatcher that dies during the hand-over still has the request after its restart.
  QueuedWork item;
};

// Where a "/claude" request goes, decided from the slot table alone.
struct SlotChoice {
  enum class Route {
    kFollowUp,  // `slot` is busy with the request's issue and gets it
    kHeld,      // a drain is handing the issue to `slot`; the request waits in that hand-over
    kPrOwner,   // `slot` is free and opened the pull request the request is about
    kFreeSlot,  // new work: the free slots in `candidates`, tried in order, else the queue
  };
  Route route = Route::kFreeSlot;
  std::string slot;
  std::vector<std::string> candidates;

  bool operator==(const SlotChoice&) const = default;
};
// Reserved slots (being handed queued work) are never chosen; the table order decides ties.
SlotChoice chooseSlot(const std::map<std::string, SlotState>& slots,
                      const std::list<IssueHandOver>& handOvers, const events::WakeupEvent& evt);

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
// POST body to <slot URL>/wakeup; a status below 300 is success.
Status postToSlot(const net::HttpClient& client, const SlotConfig& slot, std::string_view body);

// ---- command grammar ------------------------------------------------------------------------

// ClaudeCommand and parseClaudeCommand: dispatcher/command_grammar.hpp.

// The stop message: {"event":"stop","issue":n,"repo":r}.
std::string stopMsg(const std::string& repo, int64_t number);

// ---- the dispatcher -------------------------------------------------------------------------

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
// client and the permission check on the same forge with the same token.
std::unique_ptr<Dispatcher> newDispatcherFromConfig(const Config& config, Deps deps = {});

class Dispatcher {
 public:
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
             std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile, Deps deps);
  ~Dispatcher();  // stops the server it started and waits for background drains
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // State file. save() must not be called with `mu` held. load() fails only when the state file
  // is not a regular file of this user's own (a link, a folder, another user's file); any other
  // problem with it is logged and the dispatcher starts empty.
  void save();
  Status load();

  // Routing (the `/wakeup` handlers) and the embedded Matrix loop's message callback.
  void handleIssueComment(const events::WakeupEvent& evt);
  void handleMatrixMessage(const events::WakeupEvent& evt);
  void handlePullRequestClosed(const events::WakeupEvent& evt);
  void matrixCallback(const std::string& roomID, const std::string& sender,
                      const std::string& body);

  // Dispatch, queue and stop.
  void dispatchIssue(const std::string& intent, const events::WakeupEvent& evt);
  void tryDrainQueue();
  // Stops the issue's work wherever it is: the busy slot is told and freed, a hand-over in
  // progress is cancelled, and queued requests for the issue are dropped. Returns how many
  // queued requests were dropped.
  size_t stopSlotForIssue(const std::string& repo, int64_t number);
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const events::WakeupEvent& evt) const;
  // Runs tryDrainQueue on its own task (tracked, so stop() and the destructor wait for it).
  void startDrain();

  // HTTP endpoints.
  void handleWakeup(const net::ServerRequest& req, net::ServerResponse& resp);
  // The answers to /wakeup that need no lock, log line or forge call (most events are plain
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
  // returns the port. stop() closes the server at once and waits for background drains.
  Result<int> start(const std::string& host, int port);
  // start() in two steps, for a start-up that must know its port before it serves: listen()
  // binds and returns the port (connections wait in the backlog), serve() starts answering.
  Result<int> listen(const std::string& host, int port);
  void serve();
  // The URL sent to slots; only before serve() and before any drain starts.
  void setSelfURL(std::string url) { selfURL_ = std::move(url); }
  void stop();
  // Waits for the drains started so far to finish.
  void waitForDrains();

  // Read-only views for callers and tests: the table as the last change left it.
  std::map<std::string, SlotState> slotsSnapshot() const;
  std::vector<QueuedWork> queueSnapshot() const;

  log::Logger& logger() { return logger_; }

 private:
  // The table as published when `mu_` was last let go.
  struct Committed {
    std::map<std::string, SlotState> slots;
    std::vector<QueuedWork> queue;
    std::list<IssueHandOver> handOvers;
  };
  // Holds `mu_` and publishes the table each time it lets go of it.
  class TableLock {
   public:
    explicit TableLock(Dispatcher& d) : d_(d), lock_(d.mu_) {}
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    ~TableLock() {
      if (lock_.owns_lock()) d_.publish();
    }
    void unlock() {
      d_.publish();
      lock_.unlock();
    }
    void lock() { lock_.lock(); }

   private:
    Dispatcher& d_;
    std::unique_lock<std::mutex> lock_;
  };
  // With `mu_` held: copies the table for the readers.
  void publish();
  std::shared_ptr<const Committed> committed() const;

  ForgejoCommenter& slotCommenter(const std::string& name);
  bool isLocal(const net::ServerRequest& req) const;
  // The signature check of a control endpoint: false after answering 401 (and logging it).
  bool admitControl(const net::ServerRequest& req, std::string_view path, bool claim,
                    net::ServerResponse& resp);
  // The identity check of a slot, with the proof when there is a secret.
  Status verifySlot(const SlotConfig& slot) const;
  // Whether the commenter of a "/claude" command may command the agents; logs a refusal.
  bool permitted(const events::WakeupEvent& evt);
  // Posts through `c` when the event names a valid repository; logs `failLine` on failure.
  void acknowledge(ForgejoCommenter& c, const events::WakeupEvent& evt, const std::string& body,
                   std::string_view failLine);
  // What became of one request, for its log line and acknowledgement.
  enum class Outcome { kNone, kFollowUp, kHeld, kPrOwner, kAssigned, kQueued, kReplaced };
  struct Delivery {
    Outcome outcome = Outcome::kNone;
    std::string slot;
    size_t queueLen = 0;
  };
  // Carries out a choice: probes and posts to the slot, updates the table or the queue. Called
  // with `mu_` held.
  Delivery deliver(const SlotChoice& choice, const std::string& intent,
                   const events::WakeupEvent& evt);
  Delivery queueRequest(const std::string& intent, const events::WakeupEvent& evt);
  void acknowledgeDelivery(const Delivery& d, const std::string& intent,
                           const events::WakeupEvent& evt);
  Status probeAndPost(const SlotState& s, const std::string& msg, std::string_view idFailLine,
                      std::string_view postFailLine);
  // Sends a request to the slot busy with its issue, as a follow-up (log line and comment).
  void sendFollowUp(const SlotConfig& slot, const QueuedWork& w);
  // Hands queued requests whose issue a slot is already busy with to that slot.
  void deliverQueuedFollowUps();
  // One queue item to one free slot; true when a stop cancelled the item and the slot is free
  // again, so the next item may be tried.
  bool drainOne();

  // Fields in the documented order; the scalars never change after construction.
  std::string repo_;
  std::string selfURL_;
  std::string relayURL_;
  std::string matrixBotToken_;
  std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  net::HttpClient client_;
  std::string stateFile_;
  mutable std::mutex mu_;
  std::mutex saveMu_;
  std::map<std::string, SlotState> slots_;  // searched in no preferred order
  std::vector<QueuedWork> queue_;
  // Queue items a drain has taken out of the queue and is handing to a slot.
  std::list<IssueHandOver> handOvers_;
  mutable std::mutex committedMu_;
  std::shared_ptr<const Committed> committed_;

  log::Logger logger_;
  std::shared_ptr<PermissionChecker> permissions_;
  std::function<bool(const net::ServerRequest&)> isLocal_;
  // The listener's identity check asks for a proof of it; empty: no proof asked.
  std::string deliverySecret_;
  // Verifies `/wakeup` posts and control requests and remembers the ids acted on; one memory for
  // all of them, so that an id acted on at one endpoint is taken at no other.
  relay::DeliveryGate deliveryGate_;

  // Background drain tasks.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::list<Task> tasks_;

  std::unique_ptr<net::HttpServer> server_;
};

// The start-up line that says which endpoints take whose requests.
std::string endpointsLine(bool withSecret);

// The JSON answers, for callers that print them.
std::string slotsAnswer(const std::map<std::string, SlotState>& slots, size_t queueLength);
std::string queueAnswer(const std::vector<QueuedWork>& queue);

}  // namespace varno::dispatcher
