// What the termination signals offer alike on every system.
#include "platform/signals.h"

#include <condition_variable>
#include <mutex>

namespace tarnix::platform {

bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tarnix::platform
