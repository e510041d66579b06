#pragma once
// A thread that a test starts and must see end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "support/wait.hpp"

namespace varno::testing {

// join() waits at most a bound. A thread that has not ended by then fails the test with the
// caller's words and ends the program, since the thread still uses the test's frame and the
// test cannot go on; that beats a silent hang until CTest's time-out.
class BoundedThread {
 public:
  template <class F>
  explicit BoundedThread(F f)
      : thread_([this, f = std::move(f)]() mutable {
          f();
          done_ = true;
        }) {}
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() {
    if (thread_.joinable()) join(std::chrono::seconds(60), "a test's thread did not end");
  }

  void join(std::chrono::milliseconds bound, const std::string& what) {
    if (!waitFor([this] { return done_.load(); }, bound)) {
      ADD_FAILURE() << what << " (still running after " << bound.count() << " ms)";
      std::fflush(stdout);
      std::_Exit(1);
    }
    thread_.join();
  }
  std::thread::native_handle_type nativeHandle() { return thread_.native_handle(); }

 private:
  std::atomic<bool> done_{false};  // before thread_: set by the thread it starts
  std::thread thread_;
};

}  // namespace varno::testing
