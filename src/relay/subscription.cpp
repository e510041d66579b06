/*
 * Keeps one registration alive at the relay. open() sends the register call and, only when it
 * succeeds, starts a thread that repeats the call after each refreshInterval; close() joins that
 * thread before it sends the deregister call. Both threads read cfg_ without a lock, which holds
 * because nothing changes it after the constructor. The report callback runs on the renewal thread
 * for renewals and on close()'s caller for the withdrawal.
 */
#include "relay/subscription.hpp"

#include <condition_variable>

#include "relay/relay.hpp"

namespace varno::relay {

namespace {

// Hands every request the stop token, so that a renewal waiting on a hung relay ends with the
// role instead of holding its stop for the whole time-out.
class StoppableTransport : public net::Transport {
 public:
  StoppableTransport(std::shared_ptr<net::Transport> inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  Result<net::Response> roundTrip(const net::Request& req) override {
    net::Request r = req;
    r.stop = stop_;
    return inner_->roundTrip(r);
  }

 private:
  std::shared_ptr<net::Transport> inner_;
  std::stop_token stop_;
};

}  // namespace

Subscription::Subscription(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.transport) cfg_.transport = net::curlTransport();
}

Subscription::~Subscription() {
  renewals_.request_stop();
  if (renewals_.joinable()) renewals_.join();
}

net::HttpClient Subscription::client(std::stop_token stop) const {
  std::shared_ptr<net::Transport> t = cfg_.transport;
  // A default token can never be stopped, so the calls of open() and close() go out on the plain
  // transport; only renewals can be cut short.
  if (stop.stop_possible()) t = std::make_shared<StoppableTransport>(std::move(t), stop);
  if (!cfg_.deliverySecret.empty())
    t = webhooks::signingTransport(std::move(t), cfg_.deliverySecret, cfg_.clock);
  return net::HttpClient(kTimeout, std::move(t));
}

Status Subscription::open() {
  if (auto st = relayCall(client(), kMethodRegister, cfg_.relayURL, cfg_.record); !st) return st;
  open_ = true;
  renewals_ = std::jthread([this](std::stop_token stop) { renew(std::move(stop)); });
  return ok();
}

void Subscription::close() {
  std::call_once(closeOnce_, [this] {
    renewals_.request_stop();
    if (renewals_.joinable()) renewals_.join();
    if (!open_) return;
    auto st = relayCall(client(), kMethodDeregister, cfg_.relayURL, cfg_.record);
    if (cfg_.report) cfg_.report(Step::kDeregistered, st);
  });
}

void Subscription::renew(std::stop_token stop) {
  const net::HttpClient c = client(stop);
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      // The predicate is always false, so a spurious wake-up goes back to waiting; only the
      // interval's end or a stop request ends it.
      cv.wait_for(lock, stop, cfg_.refreshInterval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto st = relayCall(c, kMethodRegister, cfg_.relayURL, cfg_.record);
    // A call cut short by the stop is not reported as a failed renewal.
    if (stop.stop_requested()) return;
    if (cfg_.report) cfg_.report(Step::kRefreshed, st);
  }
}

}  // namespace varno::relay
