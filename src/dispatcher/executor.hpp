#pragma once
// A serial executor: one thread that runs the jobs posted to it one at a time, in the order they
// were posted. The dispatcher's decisions run on one, so they need no lock; a second one carries
// the slow work of queue drains (probes and posts of a hand-over, their acknowledgements), so
// that a hanging slot holds up no decision. A job that throws ends the process: the table it was
// deciding on may be half made, and a restart from the state file and its journal is sound where
// deciding on would not be.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace varno::dispatcher {

// Work posted to a group of executors and not yet finished; waited on until none is left.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  // Returns when nothing is outstanding. Jobs post their follow-up jobs before they finish, so
  // work that goes on in a chain of jobs never looks finished half-way.
  void waitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t count_ = 0;
};

class SerialExecutor {
 public:
  using Job = std::move_only_function<void()>;

  explicit SerialExecutor(std::shared_ptr<Outstanding> outstanding)
      : outstanding_(std::move(outstanding)), thread_([this] { run(); }) {}
  // Runs the jobs already posted, then ends the thread.
  ~SerialExecutor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(Job job) {
    outstanding_->add();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      outstanding_->done();
    }
  }

  std::shared_ptr<Outstanding> outstanding_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// Calls `fire` on a thread of its own once the earliest time asked for by schedule() has come;
// a later schedule() while one is due stands behind it. The retries of queue drains run on one.
class Alarm {
 public:
  explicit Alarm(std::function<void()> fire)
      : fire_(std::move(fire)), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~Alarm() { stop(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void schedule(std::chrono::milliseconds after) {
    std::lock_guard lock(mu_);
    auto at = std::chrono::steady_clock::now() + after;
    if (!due_ || at < *due_) due_ = at;
    wake_.notify_all();
  }
  // Ends the thread; nothing fires after it returns.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!due_) {
        wake_.wait(lock, stop, [&] { return due_.has_value(); });
        continue;
      }
      const auto due = *due_;
      // Woken early by an earlier schedule(): wait for that one instead.
      if (wake_.wait_until(lock, stop, due, [&] { return !due_ || *due_ < due; })) continue;
      if (stop.stop_requested()) return;
      due_.reset();
      lock.unlock();
      fire_();
      lock.lock();
    }
  }

  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::jthread thread_;  // last: starts once the rest is ready
};

}  // namespace varno::dispatcher
