#pragma once
// The relay role: receives the forge's webhooks on `/forgejo`, turns them into wakeup events and
// delivers each to the URLs registered for it; serves `/register` (POST registers or renews,
// DELETE removes) and `GET /registrations` to callers in the configured networks, and
// `/healthz`. Started in-process by tests on 127.0.0.1 port 0.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "net/http_server.hpp"
#include "relay/delivery.hpp"
#include "relay/registry.hpp"
#include "relay/signature.hpp"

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

// The webhook bodies accepted lately, each by a 128-bit key taken from its MAC or digest, so that
// a body sent again is acknowledged and not delivered twice. Entries leave after `window` or,
// beyond `cap`, oldest first; one costs a few dozen bytes and no allocation for its key, since
// the intake adds one per webhook.
namespace detail {
struct BodyKeyHash {
  uint64_t seed;
  size_t operator()(const std::array<uint64_t, 2>& k) const noexcept {
    return static_cast<size_t>(((k[0] ^ seed) * 0x9e3779b97f4a7c15ULL) ^ k[1]);
  }
};
}  // namespace detail

class AcceptedBodies : public ClaimedOnce<std::array<uint64_t, 2>, detail::BodyKeyHash> {
 public:
  using Key = std::array<uint64_t, 2>;
  AcceptedBodies(std::chrono::seconds window, size_t cap);
  static Key keyOf(const crypto::Digest& d);
};

struct ServerConfig {
  std::string forgeSecret;  // empty: webhook signatures are not checked
  std::vector<Network> registerFrom;
  std::string stateFile;  // empty: registrations are not kept across restarts
  Clock clock;            // null: the system clock
  DeliveryConfig delivery;
  log::Logger logger;
  bool debug = false;  // log dropped webhooks and successful deliveries
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();  // stop() without grace
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Restores the registrations of the state file.
  Status load();
  // Binds host:port (port 0 picks one), serves on a task of its own and returns the port.
  Result<int> start(const std::string& host, int port);
  // Closes the server at once, lets queued deliveries finish within `grace`, logs the rest.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds{0});

  void handleForgejo(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleRegister(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleRegistrations(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleHealthz(const net::ServerRequest& req, net::ServerResponse& resp);
  void router(net::HttpServer& srv);

  Registry& registry() { return registry_; }
  Deliverer& deliverer() { return deliverer_; }

 private:
  void debug(std::string_view line);
  std::chrono::system_clock::time_point now() const;

  ServerConfig cfg_;
  Registry registry_;
  AcceptedBodies accepted_;    // the webhook bodies accepted
  DeliveryGate registerGate_;  // signed /register requests, with the delivery secret
  std::shared_ptr<net::BodyBudget> webhookBudget_;
  Deliverer deliverer_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace varno::relay
