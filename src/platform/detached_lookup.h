// Look-ups that block without a time-out of their own and cannot be interrupted (the system
// resolver), run on threads of their own and waited for until a deadline or a stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "common/error.h"

namespace tarnix::platform {

// One look-up, shared between its callers and the thread doing it; the last of them to let go
// frees it, so a caller that stopped waiting leaves nothing behind once the thread returns.
template <typename Answer>
struct DetachedLookup {
  std::mutex mutex;
  std::condition_variable_any finished;
  bool done = false;  // guarded by mutex
  // Written by the look-up's thread before `done` is set; read only after a caller saw `done`.
  Answer answer;
};

// Runs `work` on a thread of its own and waits for it until `deadline` or a stop, after which the
// caller goes on without it. The thread cannot be joined in time nor cancelled, so it is detached,
// holding nothing but the look-up it shares with its callers; a later call with the same `key`
// while it still runs waits for that look-up instead of starting another, so a look-up that hangs
// costs one thread per key, not one per call. Fails with "resolve <what>: timed out", "resolve
// <what>: cancelled" (ErrorKind::kCancelled), or "resolve <what>: <cause>" when no thread can be
// started. Safe to call from several threads at once.
template <typename Answer>
Result<std::shared_ptr<DetachedLookup<Answer>>> RunDetachedLookup(
    const std::string& key, const std::string& what, std::function<void(Answer&)> work,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  using Lookup = DetachedLookup<Answer>;
  // The look-ups whose thread has not returned yet. Never destroyed: a thread may still finish
  // while the program ends.
  struct Pending {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Lookup>> by_key;  // guarded by mutex
  };
  static auto* pending = new Pending;

  auto lookup = std::make_shared<Lookup>();
  bool start = true;
  {
    std::lock_guard pending_lock(pending->mutex);
    std::erase_if(pending->by_key, [](const auto& entry) { return entry.second.expired(); });
    if (auto running = pending->by_key[key].lock()) {
      std::lock_guard running_lock(running->mutex);
      if (!running->done) {
        lookup = running;
        start = false;
      }
    }
    if (start) pending->by_key[key] = lookup;
  }
  if (start) try {
      std::thread([lookup, work = std::move(work)] {
        work(lookup->answer);
        std::lock_guard lock(lookup->mutex);
        lookup->done = true;
        lookup->finished.notify_all();
      }).detach();
    } catch (const std::system_error& error) {
      return Fail("resolve {}: {}", what, error.what());
    }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_until(lock, stop, deadline, [&] { return lookup->done; })) {
    if (stop.stop_requested()) return Fail(ErrorKind::kCancelled, "resolve {}: cancelled", what);
    return Fail("resolve {}: timed out", what);
  }
  return lookup;
}

}  // namespace tarnix::platform
