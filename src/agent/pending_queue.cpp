#include "agent/pending_queue.hpp"

#include <utility>

namespace varno::agent {

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, Clock now)
    : ttl(ttl),
      now(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void pendingQueue::Enqueue(std::string event) {
  std::lock_guard lock(mu);
  if (lastDrain && now() - *lastDrain <= ttl) return;
  events.push_back(std::move(event));
}

std::vector<std::string> pendingQueue::Drain() {
  std::lock_guard lock(mu);
  std::vector<std::string> taken;
  taken.swap(events);
  lastDrain = now();
  return taken;
}

}  // namespace varno::agent
