#pragma once
// Bounded polling: waits for a condition instead of sleeping a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace varno::testing {

// Polls `cond` every 5 ms until it holds or `bound` passes; returns its last value.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace varno::testing
