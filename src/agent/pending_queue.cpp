/*
 * Holds events in memory up to a byte limit until a drain takes them, with one mutex guarding the
 * queue, its byte count and the drain time.
 */
#include "agent/pending_queue.hpp"

#include <algorithm>
#include <utility>

namespace varno::agent {

PendingQueue::PendingQueue(std::chrono::nanoseconds ttl, Clock now, size_t maxBytes)
    : ttl_(ttl),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      maxBytes_(maxBytes) {}

bool PendingQueue::enqueue(std::string event) {
  std::lock_guard lock(mu_);
  if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return true;
  // Subtracting from the limit avoids overflow in a sum: with a limit of 100 and 90 held, 10 bytes
  // fit, 11 do not.
  if (event.size() > maxBytes_ - std::min(bytes_, maxBytes_)) return false;
  bytes_ += event.size();
  events_.push_back(std::move(event));
  return true;
}

bool PendingQueue::hasRoomFor(size_t size) {
  std::lock_guard lock(mu_);
  if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return true;
  return size <= maxBytes_ - std::min(bytes_, maxBytes_);
}

std::vector<std::string> PendingQueue::drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> taken;
  taken.swap(events_);
  bytes_ = 0;
  lastDrain_ = now_();
  return taken;
}

}  // namespace varno::agent
