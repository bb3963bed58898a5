// Helpers the POSIX files share: a descriptor closed on every way out, the error form
// "<operation> <path>: <system text>", and the signal number of a ProcessSignal.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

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

}  // namespace tarnix::platform::posix
