// File operations on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/strings.h"
#include "platform/files.h"

namespace tarnix::platform {
namespace {

std::unexpected<Error> FailWith(std::string_view operation, const std::filesystem::path& path,
                                int error_number) {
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

std::string TemporaryName(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random() % 1000000);
}

}  // namespace

std::string ErrnoText(int error_number) {
  return LowerFirst(std::strerror(error_number));
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return FailWith("open", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return FailWith("read", path, errno);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<size_t>(count));
  }
  return content;
}

Status CreateDirectories(const std::filesystem::path& path, std::filesystem::perms mode) {
  if (path.empty()) return Ok();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Ok();
    return FailWith("mkdir", path, ENOTDIR);
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = CreateDirectories(path.parent_path(), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return FailWith("mkdir", path, errno);
  }
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::filesystem::path temporary = directory / TemporaryName(path);
  const auto permissions = static_cast<mode_t>(mode);

  FileDescriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions));
  if (file.get() < 0) return FailWith("open", path, errno);
  auto abandon = [&](std::string_view operation, int error_number) {
    ::unlink(temporary.c_str());
    return FailWith(operation, path, error_number);
  };
  // The umask may have narrowed the bits; set exactly what was asked.
  if (::fchmod(file.get(), permissions) != 0) return abandon("chmod", errno);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t count = ::write(file.get(), content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    written += static_cast<size_t>(count);
  }
  if (::fsync(file.get()) != 0) return abandon("sync", errno);
  if (file.Close() != 0) return abandon("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  // Make the rename itself durable; a failure here leaves a correct file, so it is not reported.
  FileDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) ::fsync(parent.get());
  return Ok();
}

bool Exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace tarnix::platform
