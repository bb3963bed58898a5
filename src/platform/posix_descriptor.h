// Helpers the POSIX files share: a descriptor closed on every way out, and the error form
// "<operation> <path>: <system text>".
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "common/error.h"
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

}  // namespace tarnix::platform::posix
