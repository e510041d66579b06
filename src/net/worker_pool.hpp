#pragma once
// The server's handler threads: made on demand up to a bound, gone after a while without work
// (an idle server keeps none), fed from a bounded queue.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace varno::net {

// A task is told whether it runs (true) or was refused (false).
class WorkerPool {
 public:
  using Task = std::move_only_function<void(bool)>;

  WorkerPool(size_t maxThreads, size_t maxQueued);
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false (and the task left with the caller) when the queue is full.
  bool submit(Task& task);
  // Drops the tasks that have not started; their requests are abandoned.
  void dropQueued();
  // Drops queued tasks and waits for the running ones.
  void stop();

 private:
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  void run();

  const size_t maxThreads_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<Task> queue_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace varno::net
