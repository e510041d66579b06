#include "agent/pending_queue.hpp"

#include <algorithm>
#include <utility>

namespace varno::agent {

PendingQueue::PendingQueue(std::chrono::nanoseconds ttl, Clock now, size_t maxBytes)
    : ttl(ttl),
      now(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      maxBytes_(maxBytes) {}

bool PendingQueue::enqueue(std::string event) {
  std::lock_guard lock(mu);
  if (lastDrain && now() - *lastDrain <= ttl) return true;
  if (event.size() > maxBytes_ - std::min(bytes_, maxBytes_)) return false;
  bytes_ += event.size();
  events.push_back(std::move(event));
  return true;
}

std::vector<std::string> PendingQueue::drain() {
  std::lock_guard lock(mu);
  std::vector<std::string> taken;
  taken.swap(events);
  bytes_ = 0;
  lastDrain = now();
  return taken;
}

}  // namespace varno::agent
