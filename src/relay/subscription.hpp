#pragma once
// A role's registration with the relay (its subscription to the repository's events), from its
// bound port to its stop: registered once, renewed on a task of its own every interval, and
// withdrawn once when the role stops. The renewals end before the withdrawal, so that none can
// put the registration back behind it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "events/events.hpp"
#include "net/http_client.hpp"
#include "webhooks/signature.hpp"

namespace varno::relay {

class Subscription {
 public:
  enum class Step { kRefreshed, kDeregistered };
  struct Config {
    std::string relayURL;
    events::AgentRegistration record;
    std::chrono::milliseconds refreshInterval{std::chrono::hours(12)};
    // Relay requests; null: libcurl. With a delivery secret every call is signed (the relay
    // takes only signed registrations then).
    std::shared_ptr<net::Transport> transport;
    std::string deliverySecret;
    webhooks::Clock clock;  // the signatures' timestamps; null: the system clock
    // Told how each renewal and the withdrawal went (ok or the error), for the role's log.
    std::function<void(Step, const Status&)> report;
  };

  explicit Subscription(Config cfg);
  // Stops the renewals and leaves the registration as it is (close() withdraws it).
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Registers and starts the renewals; an error leaves nothing registered and nothing running.
  Status open();
  // Once, after a successful open(): ends the renewals (a renewal in flight is abandoned), then
  // withdraws the registration and reports how that went.
  void close();

  const events::AgentRegistration& record() const { return cfg_.record; }

 private:
  net::HttpClient client(std::stop_token stop = {}) const;
  void renew(std::stop_token stop);

  Config cfg_;
  std::jthread renewals_;
  std::once_flag closeOnce_;
  bool open_ = false;
};

}  // namespace varno::relay
