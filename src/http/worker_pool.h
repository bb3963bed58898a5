// Threads for handlers that may block: more start when all are busy, idle ones end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix::http {

// Runs each submitted task on a thread of its own as long as fewer than `max_threads` are busy,
// so one handler waiting for minutes never holds up another; beyond that tasks wait in order.
// A thread idle for `idle_linger` ends, so a burst leaves no threads behind. Thread-safe.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_linger);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and the task is destroyed unrun) once Stop began.
  bool Submit(std::function<void()> task);

  // Runs the tasks already queued, then joins every thread. Waits for running tasks to return.
  // Must not be called from a task.
  void Stop();

 private:
  using Threads = std::list<std::jthread>;
  void Work(Threads::iterator self);
  // Joins threads that ended by idling; called without mu_ held.
  void JoinRetired();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_linger_;

  std::mutex mu_;
  std::condition_variable wake_;             // a task arrived, or Stop began
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  Threads threads_;                          // guarded by mu_: the running threads
  std::vector<std::jthread> retired_;        // guarded by mu_: ended by idling, not yet joined
  std::size_t idle_ = 0;                     // guarded by mu_: threads waiting for a task
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace tarnix::http
