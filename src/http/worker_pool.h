// Threads for work that may block: more start when all are busy, idle ones end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix::http {

// Runs each submitted task on a thread of its own as long as fewer than `max_threads` are busy,
// so one task waiting for minutes never holds up another; beyond that up to `queue_limit` tasks
// wait in order and further ones are refused. A thread idle for `idle_linger` ends, so a burst
// leaves no threads behind.
//
// Thread-safe: Submit and threads() from any thread, tasks included. Stop (and so the destructor)
// from any thread but a task of this pool. A task that throws ends the process, like any thread
// whose function throws; callers catch inside their tasks.
class WorkerPool {
 public:
  // A queue limit that never refuses a task; for work whose amount is bounded elsewhere.
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A max_threads of 0 counts as 1.
  WorkerPool(std::size_t max_threads, std::size_t queue_limit,
             std::chrono::milliseconds idle_linger);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, with the task destroyed unrun, once Stop began or when every thread is busy and
  // `queue_limit` tasks already wait.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, runs the tasks already queued, then joins every thread: returns once every
  // running task returned. Later calls return at once.
  void Stop();

  // The threads alive now, busy or idle (those that ended by idling not counted).
  std::size_t threads() const;

 private:
  using Threads = std::list<std::jthread>;
  void Work(Threads::iterator self);
  // Joins threads that ended by idling; called without mu_ held.
  void JoinRetired();

  const std::size_t max_threads_;
  const std::size_t queue_limit_;
  const std::chrono::milliseconds idle_linger_;

  mutable std::mutex mu_;
  std::condition_variable wake_;             // a task arrived, or Stop began
  std::deque<std::function<void()>> tasks_;  // guarded by mu_: not yet taken by a thread
  Threads threads_;                          // guarded by mu_: the running threads
  std::vector<std::jthread> retired_;        // guarded by mu_: ended by idling, not yet joined
  // guarded by mu_: threads running a task. The others are idle or just starting, and each of
  // those takes a queued task before it sleeps.
  std::size_t busy_ = 0;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace tarnix::http
