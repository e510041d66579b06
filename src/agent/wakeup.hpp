#pragma once
// The wakeup listener: the small HTTP server beside an agent session. It receives the relay's
// events and the dispatcher's messages on `/wakeup`, writes one WAKEUP line per event for the
// session's Monitor, keeps events in a pending queue that a starting or recovering session reads
// from `/pending`, answers the dispatcher's identity check on `/healthz`, and, when the slot has
// a Matrix account, turns messages of the rooms it was told about into WAKEUP lines as well.
//
// Lifecycle: registerWithRelay(), start() (binds, serves on a thread of its own), then
// shutdown() from any thread (the signal task) and wait() on the main task, which deregisters
// once serving has ended after a shutdown. Tests run it on 127.0.0.1 port 0 with their own sinks.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/pending_queue.hpp"
#include "base/error.hpp"
#include "events/events.hpp"
#include "matrix/sync.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "relay/subscription.hpp"
#include "webhooks/signature.hpp"

namespace varno::agent {

// Receives one whole line (line break included); called from several tasks.
using LineSink = std::function<void(std::string_view line)>;
// The same for WAKEUP lines, which must report a line that could not be written.
using WakeupSink = std::function<Status(std::string_view line)>;

// Writes a whole line to a file descriptor. Writers in this process take turns, each writing its
// line to the end before the next starts, so lines never interleave whatever the descriptor is
// (a pipe takes larger writes in pieces); a short line leaves in one write(2), so that lines of
// several processes appending to one file stay whole as well.
Status writeLine(int fd, std::string_view line);
// Sinks over writeLine; the diagnostic one has nowhere to report a failure.
LineSink fdLineSink(int fd);
WakeupSink fdWakeupSink(int fd);

// "WAKEUP %s\n": the document exactly as given.
std::string wakeupLine(std::string_view document);

// The document of a Matrix message: {"comment","event":"matrix_message","matrix_room_id",
// "matrix_source":true,"user"}, compact, with the program's escaping.
std::string matrixMessageDocument(std::string_view room, std::string_view sender,
                                  std::string_view body);

// The `/pending` answer for drained documents (without the final line break): a JSON array in
// which each document that is JSON is embedded compacted, and any other body as a JSON string of
// its text, so that the answer stays valid JSON and nothing queued is lost.
// Each document is released as soon as it is in the answer, so a large queue is never held
// twice over.
std::string pendingArray(std::vector<std::string> documents);

// `--events`: split at ",", items trimmed, empty items dropped.
std::set<std::string> parseEventFilter(std::string_view value);

struct MatrixLoopConfig {
  std::string homeserver;  // base URL; a trailing "/" is removed
  std::string token;
  std::string mxid;  // empty: the loop asks the server
  // Without values only users of the own account's homeserver may wake the slot.
  std::vector<std::string> allowedSenders;
  std::chrono::milliseconds retryDelay{std::chrono::seconds(5)};
};

struct WakeupListenerConfig {
  std::string slot;  // reported on /healthz; empty: /healthz answers an empty body
  std::string host = "0.0.0.0";
  int port = 0;

  std::string relayURL;
  events::AgentRegistration registration;
  std::chrono::milliseconds refreshInterval{std::chrono::hours(12)};

  std::set<std::string> eventFilter;  // empty: every posted event writes its line
  // Not empty: `/wakeup` and `/pending` accept only requests signed with it (relay/signature.hpp)
  // and `/healthz` proves to a challenge that this listener holds it. With or without it, a
  // delivery id already received is answered 200 and not acted on again.
  std::string deliverySecret;
  webhooks::Clock wallClock;  // judges delivery timestamps; null: the system clock
  // Not empty: the delivery ids acted on are kept in this file too (webhooks/id_log.hpp), so
  // that a restarted listener does not act on them again. `agent wakeup` puts it beside the
  // WAKEUP log.
  std::string idsFile;
  std::optional<MatrixLoopConfig> matrix;

  std::chrono::milliseconds shutdownBound{std::chrono::seconds(5)};
  PendingQueue::Clock clock;  // null: the monotonic system clock
  // The queued event bytes the listener keeps for /pending; beyond them /wakeup answers 503.
  size_t pendingMaxBytes = PendingQueue::kDefaultMaxBytes;
  // The bytes of `/wakeup` bodies being read at once; beyond them posts are answered 503.
  size_t bodiesInFlightBytes = size_t{16} << 20;
  // The HTTP server's limits and the names it answers to (`agent wakeup`: net::hostRules).
  net::ServerOptions http;

  WakeupSink wakeupOut;                       // null: standard output (fd 1)
  LineSink diagnostics;                       // null: standard error (fd 2)
  std::shared_ptr<net::Transport> transport;  // relay and Matrix requests; null: libcurl
};

class WakeupListener {
 public:
  explicit WakeupListener(WakeupListenerConfig cfg);
  // Without a shutdown()/wait() first, stops everything at once and leaves the registration.
  ~WakeupListener();
  WakeupListener(const WakeupListener&) = delete;
  WakeupListener& operator=(const WakeupListener&) = delete;

  // Binds the port (0 picks one) and returns it; connections wait in the backlog until start().
  // A start binds before it registers, so that a port in use leaves nothing at the relay.
  Result<int> listen();
  // The URL the relay is to deliver to, for a registration that must name the bound port.
  void setCallbackURL(std::string url) { cfg_.registration.url = std::move(url); }
  // POSTs the registration to the relay ("registered: ..." on success).
  Status registerWithRelay();
  // Binds the server unless listen() did, starts the refresh task and the Matrix loop and serves
  // on a task of its own. A failed bind stops what was started and returns the server's error.
  Status start();
  // Graceful stop, safe from any task and idempotent: "shutting down...", cancels the Matrix
  // loop and lets requests in progress finish within the shutdown bound.
  void shutdown();
  // Blocks until serving has ended and deregisters what registerWithRelay() registered
  // ("deregistered" or a warning). After shutdown() it succeeds; otherwise it fails with the
  // server's error.
  Status wait();

  int port() const;
  PendingQueue& queue() { return queue_; }
  // The Matrix loop, or nullptr when the slot has none (set up by start()).
  matrix::Syncer* matrixLoop() { return syncer_.get(); }

  // The routes' handlers (every method reaches them; they check it themselves).
  void handleWakeup(const net::ServerRequest& req, net::ServerResponse& res);
  void handlePending(const net::ServerRequest& req, net::ServerResponse& res);
  void handleHealthz(const net::ServerRequest& req, net::ServerResponse& res);

 private:
  void onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body);
  void stopBackgroundTasks();
  void diag(std::string_view line);

  WakeupListenerConfig cfg_;
  PendingQueue queue_;
  webhooks::DeliveryGate gate_;
  net::HttpServer server_;
  std::unique_ptr<matrix::Syncer> syncer_;

  std::jthread serveThread_;
  std::jthread matrixThread_;
  std::stop_source matrixStop_;  // the Matrix loop's cancellation, safe to signal from any task
  std::mutex serveMu_;
  Status serveResult_;

  std::once_flag shutdownOnce_;
  std::atomic<bool> shutdownRequested_{false};
  bool waited_ = false;
  std::optional<int> bound_;
  bool idsLoaded_ = false;
  std::unique_ptr<relay::Subscription> registration_;  // set by registerWithRelay()
};

}  // namespace varno::agent
