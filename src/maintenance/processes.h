// Finding every running copy of the program and ending it: the discovery of each system family
// and the escalation from the node's own stop command to killing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "console/console.h"
#include "platform/child_process.h"
#include "platform/process_table.h"

namespace tarnix::maintenance {

using std::chrono::milliseconds;

// One running copy of the program.
struct ProcessInfo {
  int pid = 0;
  std::string name;     // the image or command name ("tarnix.exe", "tarnix")
  std::string command;  // the command text; on Windows the image name again
  std::string state = "Running";
  bool is_zombie = false;

  bool operator==(const ProcessInfo&) const = default;
};

// The records of `tasklist /fo csv` output whose image name contains "tarnix" (any case), in
// output order. The header line, blank lines and lines whose identifier is no number are skipped.
std::vector<ProcessInfo> ParseTasklist(std::string_view output);

// Adds the processes of the system's process table whose image name contains "tarnix" (any case)
// and whose identifier is not already in `processes`, in the table's order.
void AddTableProcesses(const std::vector<platform::ProcessEntry>& table,
                       std::vector<ProcessInfo>& processes);

// What makes a process on Linux a copy of the program: one of this user's (real user ID) that runs
// the program's own file, which is when its executable is one of `identities` (the file itself,
// by whatever path or link it was started), or its executable's path is one of `executables`
// (also after the file there was replaced or removed, as an update or a reinstall does). Its name
// counts for nothing: a process merely named like the program is someone else's.
struct LinuxDiscoveryRules {
  std::vector<std::filesystem::path> executables;
  std::vector<platform::FileIdentity> identities;
  int64_t uid = platform::CurrentUserId();

  // The rules for these program files: their paths with links resolved where that works, and
  // the identities of those that exist.
  static LinuxDiscoveryRules ForFiles(const std::vector<std::filesystem::path>& files);
};

// The copies of the program among `table`, in its order.
std::vector<ProcessInfo> SelectProgramProcesses(const std::vector<platform::ProcessEntry>& table,
                                                const LinuxDiscoveryRules& rules);

// The operations on processes by identifier. Implementations for each family below; tests give
// their own. One thread at a time.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Every copy of the program, the calling process included.
  virtual Result<std::vector<ProcessInfo>> List() = 0;
  // The first, polite request to end: Windows an interrupt, Linux the terminate signal (which the
  // node answers with its staged shutdown).
  virtual Status Interrupt(int pid) = 0;
  // Ending at once: Windows process termination, Linux the kill signal.
  virtual Status Terminate(int pid) = 0;
  // The system's own tool: Windows `taskkill /F /PID <pid>`, Linux the kill signal again.
  virtual Status KillWithSystemCommand(int pid) = 0;
  virtual bool IsRunning(int pid) = 0;
};

// Linux: the process table under `proc_root`. Each process listed is held by a
// platform::ProcessHandle from then on, so a signal never reaches a process that took over the ID
// of one that ended; an ID it did not list is never signalled. `system_handles` false makes the
// handles check start times instead of holding the processes (tests).
std::unique_ptr<ProcessControl> MakeLinuxProcessControl(LinuxDiscoveryRules rules,
                                                        std::filesystem::path proc_root = "/proc",
                                                        bool system_handles = true);

// Windows: `tasklist /fo csv`, then the system's process table for what tasklist did not list
// (a table that cannot be read is no error); `taskkill`. The table, and opening a process by
// identifier to signal it or to see whether it runs, are the platform's, given here.
struct WindowsProcessAccess {
  std::function<Status(int pid, platform::ProcessSignal signal)> signal;
  std::function<bool(int pid)> running;
  std::function<Result<std::vector<platform::ProcessEntry>>()> table;
};
// The access through the platform layer, as the program uses it.
WindowsProcessAccess SystemWindowsProcessAccess();
std::unique_ptr<ProcessControl> MakeWindowsProcessControl(WindowsProcessAccess access);

// How often a wait for processes to end looks whether they have: they are not this process's
// children, so there is nothing to sleep on until they end.
inline constexpr milliseconds kGoneLook{50};

// Waits until none of `processes` runs any more (ProcessControl::IsRunning), or until `limit`
// has passed; true when they are all gone. Looks every `look`.
bool WaitUntilGone(ProcessControl& control, const std::vector<ProcessInfo>& processes,
                   milliseconds limit, milliseconds look = kGoneLook);

// The waits of the stop sequence; the defaults are the real ones, tests shrink them. Each wait
// after asking processes to end lasts until they are gone and at most this long.
struct StopTimings {
  milliseconds after_heartbeat_stop = std::chrono::seconds(3);
  milliseconds after_kill_all = std::chrono::seconds(2);
  milliseconds after_graceful = std::chrono::seconds(3);
  milliseconds after_force = std::chrono::seconds(2);
  // A pause before trying the system's tool again on a process it could not end.
  milliseconds between_system_kills = milliseconds(500);
  milliseconds look = kGoneLook;
};
// The node's stop command is given this long before it counts as failed.
inline constexpr milliseconds kHeartbeatStopTimeout = std::chrono::seconds(30);
// Attempts of the final phase per process.
inline constexpr int kSystemKillAttempts = 3;

// Stops every copy of the program but the calling one. Everything runs on the caller's thread,
// one child process at a time.
class ProcessStopper {
 public:
  // `executable` is the program run as `device heartbeat stop`; `before_graceful` runs first
  // (Linux: asks systemd to stop the node it supervises, so it does not restart it).
  ProcessStopper(console::Console& console, ProcessControl& control, int self_pid,
                 std::filesystem::path executable, StopTimings timings = {},
                 std::function<void()> before_graceful = {});

  // The uninstall stage: the list, the node's stop command, the kill phases, the check.
  // "failed to get running processes: %v", "failed to stop processes: %v".
  Status StopAllProcesses();
  // `<executable> device heartbeat stop`, both output streams captured: "failed to stop heartbeat
  // service: %v (output: %s)".
  Status StopHeartbeatServiceGracefully();
  // Interrupt, terminate or taskkill, and taskkill three times; the last failure met.
  Status KillAllTarnixProcesses();

 private:
  std::vector<ProcessInfo> Others(const std::vector<ProcessInfo>& processes) const;

  console::Console& console_;
  ProcessControl& control_;
  int self_pid_;
  std::filesystem::path executable_;
  StopTimings timings_;
  std::function<void()> before_graceful_;
};

}  // namespace tarnix::maintenance
