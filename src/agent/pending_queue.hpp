#pragma once
// The listener's memory of events for a session that starts or recovers: it fetches them from
// `/pending`, which drains the queue. For a window after each drain new events are not kept (the
// session that just drained is watching the WAKEUP lines itself); before the first drain, and
// once the window has passed, events stay queued until the next drain.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varno::agent {

class PendingQueue {
 public:
  // A monotonic clock, so that a change of the wall-clock time neither opens nor extends the
  // window; tests replace it.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::minutes kDrainWindow{10};
  // What the queue may hold in event bytes before it refuses more.
  static constexpr size_t kDefaultMaxBytes = size_t{256} << 20;

  explicit PendingQueue(std::chrono::nanoseconds ttl = kDrainWindow, Clock now = nullptr,
                        size_t maxBytes = kDefaultMaxBytes);

  // Keeps one event (its bytes as received) unless it arrives at most `ttl` after the last drain.
  // False, keeping nothing, when the event would take the queue beyond its byte limit.
  bool enqueue(std::string event);
  // Takes every queued event in arrival order and restarts the window (also when it was empty).
  std::vector<std::string> drain();
  // Whether an event of `size` bytes would be kept now (or dropped by the window) rather than
  // refused for want of room.
  bool hasRoomFor(size_t size);
  size_t maxBytes() const { return maxBytes_; }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::optional<std::chrono::steady_clock::time_point> lastDrain_;  // none before the first drain
  std::chrono::nanoseconds ttl_;
  Clock now_;
  size_t maxBytes_;
  size_t bytes_ = 0;  // the sum of the queued events' sizes
};

}  // namespace varno::agent
