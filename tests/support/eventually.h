// Waiting in tests for something that happens on another thread or in another process: look
// until it holds, with a limit that tells a hang from a slow machine.
#pragma once

#include <chrono>
#include <thread>

namespace tarnix::testing {

// Long enough for a loaded machine (tests run in parallel on two cores, sanitizers slow them
// down), short enough that a fault fails the test instead of hanging it.
inline constexpr std::chrono::seconds kEventuallyLimit{20};
// The pause between two looks.
inline constexpr std::chrono::milliseconds kEventuallyPause{10};

// Looks at `done` until it returns true or `limit` has passed; true when it held. It is looked
// at once more after the limit, so a condition that became true during the last pause counts.
template <typename Condition>
bool Eventually(Condition&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(kEventuallyPause);
  }
  return true;
}

}  // namespace tarnix::testing
