// The growing and shrinking pool of handler threads.
#include "http/worker_pool.h"

#include <system_error>

namespace tarnix::http {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_linger)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_linger_(idle_linger) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  JoinRetired();
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return true;
  // The new thread waits for mu_ before it looks at its own entry, so the entry is complete by
  // then.
  auto self = threads_.emplace(threads_.end());
  try {
    *self = std::jthread([this, self] { Work(self); });
  } catch (const std::system_error&) {
    // No thread to spare now: the task waits for one of the others.
    threads_.erase(self);
  }
  return true;
}

void WorkerPool::Work(Threads::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    bool woken = wake_.wait_for(lock, idle_linger_, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woken) {
      // Idle too long: hand the own thread object over to be joined by someone else.
      retired_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
    if (tasks_.empty()) return;  // stopping, nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state is released outside the lock
    lock.lock();
  }
}

void WorkerPool::JoinRetired() {
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  // The jthread destructors join here, outside the lock.
}

void WorkerPool::Stop() {
  Threads threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.splice(threads.end(), threads_);
    wake_.notify_all();
  }
  // Threads still running take the remaining tasks; their entries now live in `threads`, which
  // they no longer touch once stopping_ is set.
  threads.clear();
  JoinRetired();
}

}  // namespace tarnix::http
