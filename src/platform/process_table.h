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

// What names one file whatever path leads to it: its device and its number there. A running
// program keeps the identity of the file it was started from, also after that file was removed or
// replaced.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file the path names, after following symbolic links; nullopt when there is
// none or it cannot be examined.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

struct ProcessEntry {
  int pid = 0;
  int64_t uid = -1;  // the real user ID; -1 when it could not be read
  std::string name;  // the command name the system keeps (at most 15 bytes on Linux)
  // The executable's path, without the " (deleted)" the system adds once the file was removed or
  // replaced; nullopt when it cannot be read (another user's process, a kernel thread).
  std::optional<std::filesystem::path> executable;
  bool executable_deleted = false;
  // The identity of the file the process runs, read through the process itself, so it is the
  // file's even when the path above no longer leads to it; nullopt when it cannot be read.
  std::optional<FileIdentity> executable_identity;
  std::string command_line;  // the arguments joined by blanks
  // When the process started (ProcessStartTime): with the ID it names this process alone.
  uint64_t start_time = 0;
};

// Every process that is running (zombies, which have ended and only wait to be reaped, are left
// out), in ascending process ID order. `proc_root` is the process file system ("/proc"); tests
// give a fixture tree. Processes that end while the table is read are skipped. Fails when the
// root cannot be read: "open /proc: <cause>".
Result<std::vector<ProcessEntry>> ListProcesses(const std::filesystem::path& proc_root = "/proc");

int CurrentProcessId();
int64_t CurrentUserId();

// Sends the signal to one process (not its group): "signal <pid>: <cause>". The ID may have
// passed to another process since it was read: to signal a process that is not this one's child,
// hold a ProcessHandle instead.
Status SignalProcess(int pid, ProcessSignal signal);

// A process that is not this process's child, held so that signals reach it alone: once it has
// ended, its ID may name a new process, which the handle never signals. Linux holds the process
// itself (pidfd) where the kernel offers it, and otherwise checks the start time before each
// signal; Windows would hold the process's handle. Move-only; one thread at a time.
class ProcessHandle {
 public:
  // Takes hold of the process with this ID if it is the one that started at `start_time`
  // (ProcessEntry::start_time). Fails with "process <pid> is gone" when it has ended or the ID
  // names another process by now, "open process <pid>: <cause>" otherwise. `system_handle` false
  // takes the start-time checks even where the kernel offers a handle (tests).
  static Result<ProcessHandle> Open(int pid, uint64_t start_time, bool system_handle = true);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  int pid() const { return pid_; }
  uint64_t start_time() const { return start_time_; }
  // Whether it holds the process itself rather than checking the start time.
  bool holds_process() const { return handle_ >= 0; }

  // Sends the signal to the process if it still runs: "signal <pid>: no such process" once it
  // has ended, whatever now has its ID.
  Status Signal(ProcessSignal signal) const;
  // Whether the process still runs; a zombie counts as ended.
  bool Running() const;

 private:
  ProcessHandle(int pid, uint64_t start_time, intptr_t handle)
      : pid_(pid), start_time_(start_time), handle_(handle) {}
  int pid_ = 0;
  uint64_t start_time_ = 0;
  // The system's hold on the process (a pidfd on Linux, a process handle on Windows), or -1
  // where there is none.
  intptr_t handle_ = -1;
};

// Whether a process with this ID is running; a zombie counts as ended.
bool ProcessRunning(int pid);

}  // namespace tarnix::platform
