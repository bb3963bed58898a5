// The processes running on this computer, and signals to them by process ID: for stopping every
// copy of the program, which are not children of the process that stops them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/child_process.h"

namespace tarnix::platform {

struct ProcessEntry {
  int pid = 0;
  int64_t uid = -1;  // the real user ID; -1 when it could not be read
  std::string name;  // the command name the system keeps (at most 15 bytes on Linux)
  // The executable's path, without the " (deleted)" the system adds once the file was removed or
  // replaced; nullopt when it cannot be read (another user's process, a kernel thread).
  std::optional<std::filesystem::path> executable;
  bool executable_deleted = false;
  std::string command_line;  // the arguments joined by blanks
};

// Every process that is running (zombies, which have ended and only wait to be reaped, are left
// out), in ascending process ID order. `proc_root` is the process file system ("/proc"); tests
// give a fixture tree. Processes that end while the table is read are skipped. Fails when the
// root cannot be read: "open /proc: <cause>".
Result<std::vector<ProcessEntry>> ListProcesses(const std::filesystem::path& proc_root = "/proc");

int CurrentProcessId();
int64_t CurrentUserId();

// Sends the signal to one process (not its group): "signal <pid>: <cause>".
Status SignalProcess(int pid, ProcessSignal signal);

// Whether a process with this ID is running; a zombie counts as ended.
bool ProcessRunning(int pid);

}  // namespace tarnix::platform
