// The growing and shrinking pool of threads with its bounded queue.
#include "http/worker_pool.h"

#include <system_error>

namespace tarnix::http {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t queue_limit,
                       std::chrono::milliseconds idle_linger)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      queue_limit_(queue_limit),
      idle_linger_(idle_linger) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  JoinRetired();
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  // Threads not busy, and threads that may still start, each take one task at once; only the
  // tasks beyond them wait.
  const std::size_t ready = max_threads_ - busy_;
  if (tasks_.size() >= ready && tasks_.size() - ready >= queue_limit_) return false;
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= threads_.size() - busy_) {
    // An idle or starting thread takes it.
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
    bool woken = wake_.wait_for(lock, idle_linger_, [&] { return stopping_ || !tasks_.empty(); });
    if (!woken) {
      // Idle too long: hand the own thread object over to be joined by someone else.
      retired_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
    if (tasks_.empty()) return;  // stopping, nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // captured state is released outside the lock
    lock.lock();
    --busy_;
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
  // they no longer touch once stopping_ is set. A second Stop finds no threads and waits for
  // none: the first one joins them.
  threads.clear();
  JoinRetired();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace tarnix::http
