// File operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/posix_shared.h"

namespace tarnix::platform {
namespace {

using posix::FailWith;
using posix::FileDescriptor;

std::string TemporaryPrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

// TemporaryPrefix, then the writer's pid, then what keeps names of one process apart.
std::string TemporaryName(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return TemporaryPrefix(path) + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
         "-" + std::to_string(random() % 1000000);
}

// Whether the pid names a running process. One of another user (EPERM) runs too.
bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the temporary files that writers of `path` which no longer run left in `directory`
// (see WriteFileAtomic). Best effort: whatever cannot be read or removed stays.
void RemoveLeftovers(const std::filesystem::path& directory, const std::filesystem::path& path) {
  const std::string prefix = TemporaryPrefix(path);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  const int directory_fd = ::dirfd(listing);
  const time_t now = ::time(nullptr);
  const pid_t own_pid = ::getpid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // kill() reads pids 0 and below as process groups: such a name is not ours to judge.
    if (error != std::errc() || end == rest.data() || pid <= 0 || *end != '-') continue;
    if (pid == own_pid || ProcessRuns(pid)) continue;
    struct stat info {};
    if (::fstatat(directory_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || now - info.st_mtime < kTemporaryLeftoverAge.count()) continue;
    ::unlinkat(directory_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Sets the exact mode (the umask may have narrowed it), writes everything and syncs it to disk.
// On failure returns the failed operation's name and sets errno.
const char* FillAndSync(int fd, std::string_view content, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return "chmod";
  while (!content.empty()) {
    const ssize_t count = ::write(fd, content.data(), content.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return "write";
    }
    content.remove_prefix(static_cast<size_t>(count));
  }
  if (::fsync(fd) != 0) return "sync";
  return nullptr;
}

// The errors of an O_TMPFILE open that mean the file system or kernel does not offer it.
bool UnnamedFilesUnsupported(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

}  // namespace

std::string ErrnoText(int error_number) { return LowerFirst(std::strerror(error_number)); }

std::string SystemErrorText(int code) { return ErrnoText(code); }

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

Result<std::string> ReadFileAt(const std::filesystem::path& path, uint64_t offset,
                               size_t max_bytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return FailWith("open", path, errno);
  std::string content(max_bytes, '\0');
  size_t filled = 0;
  while (filled < max_bytes) {
    ssize_t count = ::pread(file.get(), content.data() + filled, max_bytes - filled,
                            static_cast<off_t>(offset + filled));
    if (count < 0) {
      if (errno == EINTR) continue;
      return FailWith("read", path, errno);
    }
    if (count == 0) break;
    filled += static_cast<size_t>(count);
  }
  content.resize(filled);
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

void NarrowToOwner(const std::filesystem::path& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      (info.st_mode & 077) != 0) {
    (void)::chmod(directory.c_str(), info.st_mode & static_cast<mode_t>(kPrivateDirectoryMode));
  }
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode, const AtomicWriteOptions& options) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  const auto permissions = static_cast<mode_t>(mode);
  auto probe = [&](AtomicWriteStep step) { return options.probe ? options.probe(step) : Ok(); };
  RemoveLeftovers(directory, path);

  // Until `temporary` is set, the data has no name and vanishes with the descriptor.
  std::filesystem::path temporary;
  auto abandon = [&](std::string_view operation, int error_number) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    return FailWith(operation, path, error_number);
  };
  auto abandon_with = [&](const Error& error) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    return std::unexpected(error);
  };

  if (options.unnamed_temporary) {
    FileDescriptor file(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions));
    if (file.get() < 0 && !UnnamedFilesUnsupported(errno)) return FailWith("open", path, errno);
    if (file.get() >= 0) {
      if (const char* failed = FillAndSync(file.get(), content, permissions)) {
        return FailWith(failed, path, errno);
      }
      if (auto probed = probe(AtomicWriteStep::kUnnamedWritten); !probed) return probed;
      // Naming the file through /proc needs no privilege; without /proc (or on any other refusal)
      // the named way below still works.
      const std::string self = "/proc/self/fd/" + std::to_string(file.get());
      const std::filesystem::path name = directory / TemporaryName(path);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary = name;
        if (file.Close() != 0) return abandon("close", errno);
      }
    }
  }

  if (temporary.empty()) {
    temporary = directory / TemporaryName(path);
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions));
    if (file.get() < 0) {
      const int error_number = errno;
      temporary.clear();  // not created, so not ours to remove
      return FailWith("open", path, error_number);
    }
    if (const char* failed = FillAndSync(file.get(), content, permissions)) {
      return abandon(failed, errno);
    }
    if (file.Close() != 0) return abandon("close", errno);
  }

  if (auto probed = probe(AtomicWriteStep::kNamed); !probed) return abandon_with(probed.error());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  // Make the rename itself durable; a failure here leaves a correct file, so it is not reported.
  FileDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) ::fsync(parent.get());
  return Ok();
}

Status AppendToLog(const std::filesystem::path& path, std::string_view text,
                   std::filesystem::perms mode, std::optional<uint64_t> rotate_at) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  const auto permissions = static_cast<mode_t>(mode);
  // Held from the size check to the write, so the loop and a watcher thread that both find the
  // file full rotate it once between them, and neither writes into the copy the other just made.
  static std::mutex rotation_mutex;
  std::unique_lock<std::mutex> lock(rotation_mutex, std::defer_lock);
  if (rotate_at) lock.lock();

  std::optional<FileDescriptor> file;
  file.emplace(::open(path.c_str(), kFlags, permissions));
  if (file->get() < 0) return FailWith("open", path, errno);
  struct stat info {};
  const bool examined = ::fstat(file->get(), &info) == 0;
  // A file an older version left readable to others is narrowed; another user's stays as it is.
  if (examined && (info.st_mode & 0777 & ~permissions) != 0) {
    (void)::fchmod(file->get(), info.st_mode & 0777 & permissions);
  }
  if (rotate_at) {
    if (examined && info.st_size > 0 &&
        static_cast<uint64_t>(info.st_size) + text.size() > *rotate_at) {
      std::filesystem::path older = path;
      older += ".1";
      if (::rename(path.c_str(), older.c_str()) != 0) return FailWith("rename", path, errno);
      file.emplace(::open(path.c_str(), kFlags, permissions));
      if (file->get() < 0) return FailWith("open", path, errno);
    }
  }
  ssize_t count;
  do {
    count = ::write(file->get(), text.data(), text.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) return FailWith("write", path, errno);
  // A second write would let another writer's entry in between the two halves.
  if (static_cast<size_t>(count) != text.size()) return FailWith("write", path, EIO);
  return Ok();
}

bool Exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<bool> EntryExists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return FailWith("lstat", path, errno);
}

}  // namespace tarnix::platform
