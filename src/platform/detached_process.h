// Programs started to outlive the process that starts them, and what identifies a process across
// the reuse of its ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnix::platform {

struct DetachedOptions {
  // The program (an absolute path) and its arguments; no shell is involved.
  std::vector<std::string> argv;
  // NAME=value entries added to this process's environment, each replacing one of the same name.
  std::vector<std::string> extra_environment;
};

// Starts the program in a session of its own, with its three standard streams on the null
// device, default signal handling, no descriptor of this process beyond those three, and returns
// its process ID. Nothing waits for it and nothing ends it: it runs on after this process ends,
// and closing the terminal this process runs in does not reach it. Until this process ends the
// program is its child: a long-lived caller reaps it once it ended (it is a zombie until then);
// a command that launches it and exits leaves that to the system. Fails with "fork/exec
// <program>: <cause>" when it cannot be started.
Result<int> SpawnDetached(const DetachedOptions& options);

// When the process with this ID started, in the system's own units (on Linux clock ticks since
// boot): together with the ID it names one process, since a later process that gets the same ID
// has another start time. Nullopt when no such process runs (or it cannot be read).
std::optional<uint64_t> ProcessStartTime(int pid);

}  // namespace tarnix::platform
