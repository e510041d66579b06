#pragma once
// The relay role: receives the forge's webhooks on `/forgejo`, turns them into wakeup events,
// commits each with its deliveries to the store and only then answers 200, and delivers each to
// the URLs registered for it; serves `/register` (POST registers or renews, DELETE removes),
// `GET /registrations`, `GET /deliveries` and `POST /redeliver` to callers in the configured
// networks, and `/healthz`. Started in-process by tests on 127.0.0.1 port 0.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "net/http_server.hpp"
#include "relay/delivery.hpp"
#include "relay/registry.hpp"
#include "relay/store.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {

inline constexpr size_t kMaxWebhookBody = 4 << 20;  // the forge's larger payloads stay well below
inline constexpr size_t kMaxRegisterBody = 16 << 10;
inline constexpr size_t kInlineWebhookBody = 64 << 10;  // larger webhooks go to a worker
// The webhook bodies being read at once share this many bytes; a webhook that does not fit is
// answered 503 with Retry-After (the forge retries), so the relay's memory stays bounded however
// many large webhooks arrive together. Decoding a body costs about as much again as the body,
// so 16 MiB keeps the relay under 64 MiB with 32 clients sending 4 MiB each (bench/relay.sh).
inline constexpr size_t kWebhookBodyBudget = size_t{16} << 20;
// How long, and for how many webhooks, an accepted body is remembered so that the same webhook
// sent again is not delivered twice.
inline constexpr std::chrono::seconds kAcceptedMemory{24 * 60 * 60};
inline constexpr size_t kMaxAcceptedBodies = 200000;

// The webhook bodies accepted lately, each by 64 bits of its MAC or digest, so that a body sent
// again is acknowledged and not delivered twice. Entries leave after `window` or, beyond `cap`,
// oldest first. The intake asks once per webhook, and the one memory access that cannot be
// predicted is the look-up, so the keys sit alone in one flat table (open addressing, twice the
// cap, 8 bytes a slot: 4 MiB at the relay's cap) and their ages in a ring in claiming order. Both
// are taken from the system zeroed and untouched, so a page costs only once a key lands on it.
// Two different bodies share a key with odds of about one in 10^14 while the table is full.
class AcceptedBodies {
 public:
  using Key = uint64_t;
  AcceptedBodies(std::chrono::seconds window, size_t cap);
  static Key keyOf(const crypto::Digest& d);

  // True for the first copy of a key (remembered from now on), false for a repeat.
  bool claim(Key key, std::chrono::system_clock::time_point now);
  // Forgets a key whose first copy could not be handled, so that a retry is acted on.
  void release(Key key);
  size_t size() const;

 private:
  struct Claimed {
    std::chrono::system_clock::time_point at;
    Key key;  // 0: released since
  };
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  size_t home(Key key) const;
  // The key's slot, or the free one where its run ends.
  uint64_t* probeLocked(Key key);
  uint64_t* findLocked(Key key);  // null when the key is not there
  Claimed& ringAt(size_t n);      // the n-th oldest entry
  void eraseLocked(uint64_t* slot);
  void popLocked();
  void pruneLocked(std::chrono::system_clock::time_point now);

  std::chrono::seconds window_;
  size_t cap_;
  uint64_t seed_;
  size_t mask_;  // slots - 1
  int shift_;    // 64 - log2(slots): a hash's top bits pick the home slot
  std::unique_ptr<uint64_t[], Free> slots_;  // 0: a free slot
  size_t used_ = 0;
  // Claims oldest first; a released key's entry stays, marked, until its turn. At most twice the
  // cap, so that releases cannot grow it without bound.
  std::unique_ptr<Claimed[], Free> ring_;
  size_t ringCap_;
  size_t first_ = 0;  // the oldest entry
  size_t count_ = 0;
  mutable std::mutex mu_;
};

struct ServerConfig {
  std::string forgeSecret;  // empty: webhook signatures are not checked
  std::vector<Network> registerFrom;
  // Registrations of an older relay (JSON), imported into the store at its first start; with
  // neither a store nor a store path, the one place registrations are kept.
  std::string stateFile;
  // The store: given, or opened at storePath (SQLite); with neither, a store in memory.
  std::shared_ptr<Store> store;
  std::string storePath;
  // How long a removed wildcard registration keeps its events waiting for its return.
  std::chrono::seconds parkFor{15 * 60};
  webhooks::Clock clock;  // null: the system clock
  DeliveryConfig delivery;
  log::Logger logger;
  bool debug = false;  // log dropped webhooks and successful deliveries
  // Two event loops: every webhook is checked and decoded on one. The forge waits for no one's
  // eyes, so they run as batch work: under load, half the context switches per webhook.
  net::ServerOptions http{.ioThreads = 2, .batchScheduling = true};
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();  // stop() without grace
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Restores the registrations, the memory of accepted bodies and the waiting deliveries from
  // the store (importing the state file the first time); fails when the store could not be
  // opened.
  Status load();
  // Binds host:port (port 0 picks one), serves on a task of its own and returns the port.
  Result<int> start(const std::string& host, int port);
  // Closes the server at once, lets queued deliveries finish within `grace`, logs the rest.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds{0});

  void handleForgejo(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleRegister(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleRegistrations(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleHealthz(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleDeliveries(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleRedeliver(const net::ServerRequest& req, net::ServerResponse& resp);
  void router(net::HttpServer& srv);

  Registry& registry() { return registry_; }
  Deliverer& deliverer() { return *deliverer_; }
  Store& store() { return *store_; }

  // A webhook checked, decoded and matched, to be committed.
  struct Intake {
    AcceptedWebhook webhook;
    AcceptedBodies::Key key = 0;
    std::string what;
  };

 private:
  // Checks, decodes and matches a webhook: answers it when nothing of it is to be kept (a
  // refusal, a dropped event, a repeat, no registration wants it), else returns it.
  std::optional<Intake> admitWebhook(const net::ServerRequest& req, net::ServerResponse& resp);
  // Commits it with its deliveries: 200 once on disk, 503 when the store cannot take it.
  void commitWebhook(Intake in, net::ServerResponse& resp);
  // The same, answered from the commit's task when the group is on disk.
  void commitWebhookLater(Intake in, net::LaterAnswer later);
  // What the answer to a commit names, kept while the store has the webhook.
  struct Receipt {
    AcceptedBodies::Key key = 0;
    std::string what;
    std::string id;
    size_t targets = 0;
  };
  static Receipt receiptOf(Intake& in);
  // The answer to a commit's outcome, and its log line.
  void committed(const Receipt& r, const Result<Committer::Accepted>& stored,
                 net::ServerResponse& resp);
  // The operator's endpoints' door: the networks and, with a delivery secret, a signature.
  bool admitOperator(const net::ServerRequest& req, net::ServerResponse& resp,
                     std::string_view path, bool claim);
  void debug(std::string_view line);
  std::chrono::system_clock::time_point now() const;

  ServerConfig cfg_;
  std::shared_ptr<Store> store_;
  Status opened_;  // how opening the store at storePath went
  Registry registry_;
  AcceptedBodies accepted_;              // the webhook bodies accepted
  webhooks::DeliveryGate registerGate_;  // signed /register requests, with the delivery secret
  std::shared_ptr<net::BodyBudget> webhookBudget_;
  std::unique_ptr<Deliverer> deliverer_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace varno::relay
