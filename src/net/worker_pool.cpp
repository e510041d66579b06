#include "net/worker_pool.hpp"

#include <algorithm>
#include <thread>

namespace varno::net {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(std::max<size_t>(maxThreads, 1)), maxQueued_(maxQueued) {}

bool WorkerPool::submit(Task& task) {
  std::lock_guard lk(mu_);
  if (stopping_ || queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(task));
  // Every idle thread takes one task; the tasks beyond them need threads of their own.
  if (queue_.size() > idle_ && live_ < maxThreads_) {
    try {
      std::thread([this] { run(); }).detach();
      ++live_;
    } catch (...) {
      // One thread fewer: the queue still drains through the others.
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::dropQueued() {
  std::deque<Task> dropped;
  std::lock_guard lk(mu_);
  dropped.swap(queue_);
}

void WorkerPool::stop() {
  std::deque<Task> dropped;
  std::unique_lock lk(mu_);
  stopping_ = true;
  dropped.swap(queue_);
  cv_.notify_all();
  lk.unlock();
  dropped.clear();
  lk.lock();
  // A thread's last touch of the pool is its decrement, under the lock.
  done_.wait(lk, [&] { return live_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool work = cv_.wait_for(lk, kIdleExit, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || !work) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task(true);
    task = nullptr;  // whatever it holds goes before the lock is taken again
    lk.lock();
  }
  if (--live_ == 0) done_.notify_all();
}

}  // namespace varno::net
