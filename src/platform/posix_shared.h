// Helpers the POSIX files share: a descriptor closed on every way out, the error form
// "<operation> <path>: <system text>", the signal number of a ProcessSignal, and the start of a
// child program (posix_shared_spawn.cpp).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/child_process.h"
#include "platform/files.h"

namespace tarnix::platform::posix {

inline std::unexpected<Error> FailWith(std::string_view operation,
                                       const std::filesystem::path& path, int error_number) {
  return Fail("{} {}: {}", operation, path.string(), ErrnoText(error_number));
}

// Closes the descriptor when it goes out of scope, whichever way the function leaves.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file may carry a late write error.
  int Close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

inline int SignalNumber(ProcessSignal signal) {
  switch (signal) {
    case ProcessSignal::kHangUp:
      return SIGHUP;
    case ProcessSignal::kInterrupt:
      return SIGINT;
    case ProcessSignal::kTerminate:
      return SIGTERM;
    case ProcessSignal::kKill:
      return SIGKILL;
  }
  return SIGTERM;
}

// A child program to start: what it runs, its standard streams, and whether it leads a process
// group or a whole session of its own.
struct SpawnRequest {
  std::string program;                   // the program's path; no search path is consulted
  std::vector<std::string> argv;         // its arguments, the program's name first
  std::vector<std::string> environment;  // its whole environment as NAME=value entries
  // The descriptors the child gets as its standard streams; -1 leaves it this process's stream.
  int input = -1;
  int output = -1;
  int error = -1;
  // Standard error goes wherever standard output went (`error` is not used).
  bool error_to_output = false;
  std::filesystem::path working_directory;  // empty: this process's
  // A session of its own (no controlling terminal), else a process group of its own.
  bool new_session = false;
};

// The start time in a process's "/proc/<pid>/stat" (field 22, clock ticks since boot); nullopt
// for a zombie, which has ended, or a text that does not parse.
std::optional<uint64_t> StartTimeInStat(std::string_view stat);

// Starts the child with default handling of every signal, an empty signal mask and none of this
// process's other descriptors, whatever this process set. Returns its process ID; fails with
// "fork/exec <program>: <cause>", and then nothing was started.
Result<int> Spawn(SpawnRequest request);

}  // namespace tarnix::platform::posix
