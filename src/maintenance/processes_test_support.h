// What the tests of process discovery and the stop sequence share, on fakes and on real processes.
#pragma once

#include <chrono>

#include "maintenance/processes.h"

namespace tarnix::maintenance {

// A limit no run comes near: a wait given it has to end because the processes did.
inline constexpr std::chrono::milliseconds kNeverInTests = std::chrono::hours(1);

// Limits for the phases that the tests' processes outlast; never a speed measure.
inline StopTimings ShortStopTimings() {
  using namespace std::chrono_literals;
  return {.after_heartbeat_stop = 50ms,
          .after_kill_all = 50ms,
          .after_graceful = 300ms,
          .after_force = 300ms,
          .between_system_kills = 10ms,
          .look = 5ms};
}

}  // namespace tarnix::maintenance
