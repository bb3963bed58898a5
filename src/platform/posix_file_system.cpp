// File-system operations for self-maintenance on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/posix_shared.h"

namespace tarnix::platform {
namespace {

using posix::FailWith;
using posix::FileDescriptor;

// write may accept fewer bytes than asked, so the view advances by each count and loops until
// empty. A call interrupted by a signal (EINTR) is retried without losing data.
Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return FailWith("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return Ok();
}

}  // namespace

std::filesystem::path TemporaryDirectory() {
  // An empty TMPDIR counts as unset and falls back to /tmp, as the test checks.
  if (auto directory = GetEnv("TMPDIR"); directory && !directory->empty()) return *directory;
  return "/tmp";
}

Result<OutputFile> OutputFile::CreateTemporary(const std::filesystem::path& directory,
                                               std::string_view prefix,
                                               std::filesystem::perms mode) {
  // mkostemp rewrites the trailing X's in place, so pattern must be a mutable string. Afterwards
  // it holds the real file name, which becomes the OutputFile's path.
  std::string pattern = (directory / (std::string(prefix) + "XXXXXXXXXX")).string();
  // mkstemp makes the file 0600; the mode asked for is set at once, before any byte is written.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return FailWith("open", pattern, errno);
  // If chmod fails, errno is saved before close and unlink can change it, and the half-made file
  // is removed so no stray temporary stays behind.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int error_number = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return FailWith("chmod", pattern, error_number);
  }
  return OutputFile(fd, pattern);
}

// The moved-from object is left with -1, so its destructor and Close do nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Self-move is skipped; otherwise the descriptor already held is closed before the other's is
  // taken.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OutputFile::Write(std::string_view data) {
  // After Close or a move, fd_ is -1, and writing reports EBADF with the path.
  if (fd_ < 0) return FailWith("write", path_, EBADF);
  return WriteAll(fd_, data, path_);
}

Status OutputFile::Sync() {
  if (fd_ < 0) return FailWith("sync", path_, EBADF);
  if (::fsync(fd_) != 0) return FailWith("sync", path_, errno);
  return Ok();
}

Status OutputFile::Close() {
  // A second Close succeeds without touching any descriptor.
  if (fd_ < 0) return Ok();
  // fd_ is cleared before the result is checked, so the descriptor is given up even when close
  // reports an error.
  int result = ::close(std::exchange(fd_, -1));
  if (result != 0 && errno != EINTR) return FailWith("close", path_, errno);
  return Ok();
}

Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return FailWith("open", source, errno);
  // O_TRUNC cuts a longer existing destination down to the new content. A new file gets 0666
  // narrowed by the umask, while an existing one keeps its mode.
  FileDescriptor out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return FailWith("open", destination, errno);
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return FailWith("read", source, errno);
    }
    // A read of zero bytes means end of file.
    if (got == 0) break;
    if (auto written = WriteAll(
            out.get(), std::string_view(buffer.data(), static_cast<size_t>(got)), destination);
        !written) {
      return written;
    }
  }
  // The close is explicit so that a late write error is reported; the destructor would drop it.
  // EINTR from close counts as success.
  if (out.Close() != 0 && errno != EINTR) return FailWith("close", destination, errno);
  return Ok();
}

Status SetPermissions(const std::filesystem::path& path, std::filesystem::perms mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return FailWith("chmod", path, errno);
  return Ok();
}

std::filesystem::perms SetCreationMask(std::filesystem::perms mask) {
  // umask returns the previous mask, which lets a caller restore it.
  return static_cast<std::filesystem::perms>(::umask(static_cast<mode_t>(mask)));
}

Result<std::filesystem::perms> GetPermissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FailWith("stat", path, errno);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return static_cast<std::filesystem::perms>(info.st_mode & 07777);
}

Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Both paths appear in the message, so it does not use FailWith.
    return Fail("rename {} {}: {}", from.string(), to.string(), ErrnoText(errno));
  }
  return Ok();
}

Status RemoveFile(const std::filesystem::path& path) {
  // remove() deletes a file or an empty directory.
  if (::remove(path.c_str()) != 0) return FailWith("remove", path, errno);
  return Ok();
}

Status RemoveAll(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a link to a directory is unlinked itself and its target is
  // never descended into. A path that is already missing counts as removed.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Ok();
    return FailWith("lstat", path, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    // Children are removed first, depth first, because rmdir needs an empty directory.
    auto entries = ListDirectory(path);
    if (!entries) return std::unexpected(entries.error());
    for (const DirectoryEntry& entry : *entries) {
      if (auto removed = RemoveAll(path / entry.name); !removed) return removed;
    }
    // ENOENT is tolerated here and below, so an entry that disappears in the meantime does not
    // fail the removal.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return FailWith("unlinkat", path, errno);
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailWith("unlinkat", path, errno);
  return Ok();
}

Status SyncFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FailWith("open", path, errno);
  // An fsync on a read-only descriptor still flushes the file's data.
  if (::fsync(fd.get()) != 0) return FailWith("sync", path, errno);
  return Ok();
}

Status SyncDirectory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return FailWith("open", directory, errno);
  // Syncing the directory makes its entries, such as a rename into it, durable.
  if (::fsync(fd.get()) != 0) return FailWith("sync", directory, errno);
  return Ok();
}

Result<std::filesystem::path> ResolveSymlinks(const std::filesystem::path& path) {
  // With a null buffer, realpath allocates the result, which is copied and then freed. A failure
  // is reported as "lstat".
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return FailWith("lstat", path, errno);
  std::filesystem::path result(resolved);
  ::free(resolved);
  return result;
}

bool IsRegularFile(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::vector<DirectoryEntry>> ListDirectory(const std::filesystem::path& directory) {
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return FailWith("open", directory, errno);
  std::vector<DirectoryEntry> entries;
  // readdir returns null both at the end and on an error, so errno is cleared first and checked
  // afterwards to tell the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = entry->d_type == DT_DIR;
    // Entries whose type the file system leaves unknown, and symlinks, are resolved through stat.
    // A link to a directory therefore lists as a directory.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      is_directory = IsDirectory(directory / name);
    }
    entries.push_back({std::move(name), is_directory});
  }
  // errno is saved before closedir can change it.
  const int error_number = errno;
  ::closedir(stream);
  if (error_number != 0) return FailWith("readdirent", directory, error_number);
  // readdir gives no fixed order, so names are sorted bytewise.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tarnix::platform
