// File operations with the error texts the rest of the program shows: "<operation> <path>:
// <cause>".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnix::platform {

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Up to `max_bytes` of a file from `offset` on; empty at or past its end. For readers that follow
// a file another thread appends to.
Result<std::string> ReadFileAt(const std::filesystem::path& path, uint64_t offset,
                               size_t max_bytes);

// Creates the directory and its missing parents with the given permission bits (before umask);
// an existing directory is fine.
Status CreateDirectories(const std::filesystem::path& path, std::filesystem::perms mode);

// The agent's own directories and files are its owner's alone: they hold logs that name
// repositories, hosts and errors, and the deployments' sources.
inline constexpr std::filesystem::perms kPrivateDirectoryMode = std::filesystem::perms::owner_all;
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates the directory and its missing parents with mode 0700, and closes to 0700 the existing
// directories that others may enter (as older versions left them): `path` itself and, when
// `within` is one of its ancestors, each directory from `within` down to it. Nothing above
// `within` (the home directory, say) is changed. A directory that cannot be narrowed (another
// user's) is used as it is. Errors as CreateDirectories, "mkdir <path>: <cause>".
Status CreatePrivateDirectories(const std::filesystem::path& path,
                                const std::filesystem::path& within = {});

// Takes away others' access to the directory where they have any (mode 0700 on POSIX systems,
// an owner-only access list on Windows). Best effort: a directory that cannot be changed (another
// user's) or examined is left as it is.
void NarrowToOwner(const std::filesystem::path& directory);

// Points inside WriteFileAtomic where a test may look at the directory or make the write fail, as
// a fault at that step would.
enum class AtomicWriteStep {
  kUnnamedWritten,  // the data is written and synced to disk in a file that has no name yet
  kNamed,           // the temporary file has its name and all the data; the rename comes next
};

struct AtomicWriteOptions {
  // Write through an unnamed temporary file where the file system offers one, so a process killed
  // before the last step leaves nothing behind. Tests turn it off to reach the named fallback.
  bool unnamed_temporary = true;
  // Called at each step; an error it returns ends the write there. Tests only.
  std::function<Status(AtomicWriteStep)> probe;
};

// A temporary file older than this whose writer no longer runs is a leftover; see WriteFileAtomic.
inline constexpr std::chrono::seconds kTemporaryLeftoverAge{30};

// Replaces the file's content atomically. The bytes go to a file in the same directory, created
// with `mode` from its first byte and synced to disk; where the file system offers it, that file
// has no name until it is complete (Linux O_TMPFILE). It then gets the temporary name
// ".<name>.tmp-<pid>-<n>-<random>" and is renamed over the old file, and the directory is synced.
// A reader sees the old content or the new, never a mixture; after a failure the old file is
// unchanged and the temporary file is gone. Two writers racing each leave a whole file; the last
// rename wins.
// A writer killed between naming and renaming leaves its temporary file, secrets and all. Every
// write first removes such leftovers of the same target: files whose pid names no running process
// and that are older than kTemporaryLeftoverAge. The age guards a live writer whose pid is not
// visible here (another pid namespace, another host on a shared home) and a pid already reused is
// taken as running, so a live writer's file is never removed; a leftover whose pid was reused
// waits for that process to end. Safe to call from several threads and processes at once.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode, const AtomicWriteOptions& options = {});

// Appends `text` to a log file with one write, so that entries written by several threads or
// processes never interleave; a missing file is created with `mode` (before umask), and an
// existing one with permission bits beyond `mode` (made by an older version) loses them first. With
// `rotate_at`, an entry that would take a non-empty file past that many bytes first renames the
// file to "<name>.1", replacing an older copy, and starts a new file: the log then never holds
// much more than twice `rotate_at` in both files. Rotations of this process are serialised, so two
// threads never rotate the same file twice over. Errors: "open <path>: <cause>", "write <path>:
// <cause>" (also for a write the system cut short), "rename <path>: <cause>". Safe to call from
// several threads at once.
Status AppendToLog(const std::filesystem::path& path, std::string_view text,
                   std::filesystem::perms mode, std::optional<uint64_t> rotate_at = std::nullopt);

// Whether anything exists at the path (a broken symbolic link counts as absent).
bool Exists(const std::filesystem::path& path);

// Whether the path names an entry of its own, without following a last symbolic link: false only
// when it names nothing ("no such file or directory"); a symbolic link, dangling or not, is true.
// Any other failure to look (a directory on the way that cannot be searched, a file where a
// directory should be, a loop of links) is an error, "lstat <path>: <cause>", for a caller that
// must not take "cannot tell" for "absent".
Result<bool> EntryExists(const std::filesystem::path& path);

// "permission denied" for EACCES: the system's text for an errno value, starting in lower case.
std::string ErrnoText(int error_number);

// The text for an error code the system's own calls and sockets report (errno on POSIX systems,
// a Win32 or Winsock code on Windows), in the same words on both where they mean the same:
// "address already in use", "connection refused".
std::string SystemErrorText(int code);

}  // namespace tarnix::platform
