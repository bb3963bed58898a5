// File-system operations the program's self-maintenance needs: temporary files, streamed writes,
// renames, removal, permissions and directory listings, with the error texts users see:
// "<operation> <path>: <cause>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarnix::platform {

// The directory for temporary files: TMPDIR when set and non-empty, else "/tmp".
std::filesystem::path TemporaryDirectory();

// A file open for writing, closed by the destructor when not closed before. The file stays on
// disk in any case: removing it is the owner's business. Used by one thread at a time.
class OutputFile {
 public:
  // Creates a new file in `directory` named `prefix` followed by random characters, the way
  // mkstemp does ("tarnix-update-*"), with exactly the permission bits `mode` from the start.
  static Result<OutputFile> CreateTemporary(
      const std::filesystem::path& directory, std::string_view prefix,
      std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                    std::filesystem::perms::owner_write);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  const std::filesystem::path& path() const { return path_; }

  // Writes all of `data`: "write <path>: <cause>".
  Status Write(std::string_view data);
  // Flushes the data to the disk: "sync <path>: <cause>".
  Status Sync();
  // Closes the file and reports a late write error: "close <path>: <cause>".
  Status Close();

 private:
  OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Copies the bytes of `source` to `destination`, which is created with mode 0666 (before the
// umask) or truncated. Fails with "open <path>: <cause>", "read ...", "write ...". Opening a
// running executable for writing fails on Linux ("text file busy").
Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Sets the permission bits: "chmod <path>: <cause>".
Status SetPermissions(const std::filesystem::path& path, std::filesystem::perms mode);

// Sets the permission bits that files and directories this process makes from now on leave out
// (the umask) and returns the ones that applied before. Windows has no such mask (a new file's
// access comes from its directory or is given whole): nothing changes and none is returned.
std::filesystem::perms SetCreationMask(std::filesystem::perms mask);

// The permission bits of what the path names, after following symbolic links: "stat <path>:
// <cause>".
Result<std::filesystem::perms> GetPermissions(const std::filesystem::path& path);

// Renames within one file system, replacing the target atomically: "rename <from> <to>: <cause>".
Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or an empty directory (a symbolic link itself, not its target): "remove <path>:
// <cause>", for example "remove /x: no such file or directory".
Status RemoveFile(const std::filesystem::path& path);

// Removes the path and everything below it, without following symbolic links; a missing path is
// fine. Fails with the first path that could not be removed.
Status RemoveAll(const std::filesystem::path& path);

// Flushes a file's data to the disk: "sync <path>: <cause>".
Status SyncFile(const std::filesystem::path& path);

// Syncs the directory so that a rename inside it survives a crash.
Status SyncDirectory(const std::filesystem::path& directory);

// The absolute path with every symbolic link resolved: "lstat <path>: <cause>" when a part of it
// is missing.
Result<std::filesystem::path> ResolveSymlinks(const std::filesystem::path& path);

// Whether the path names a regular file, after following symbolic links.
bool IsRegularFile(const std::filesystem::path& path);
// Whether the path names a directory, after following symbolic links.
bool IsDirectory(const std::filesystem::path& path);

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;  // after following a symbolic link
};

// The entries of a directory without "." and "..", sorted by name: "open <path>: <cause>".
Result<std::vector<DirectoryEntry>> ListDirectory(const std::filesystem::path& directory);

}  // namespace tarnix::platform
