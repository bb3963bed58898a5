// File operations with the error texts the rest of the program shows: "<operation> <path>: <cause>".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnix::platform {

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates the directory and its missing parents with the given permission bits (before umask);
// an existing directory is fine.
Status CreateDirectories(const std::filesystem::path& path, std::filesystem::perms mode);

// Replaces the file's content atomically: the bytes go to a new file in the same directory, created
// with `mode` from its first byte, which is flushed to disk and renamed over the old file. A reader
// sees the old content or the new, never a mixture; after a failure the old file is unchanged and
// the temporary file is gone. Two writers racing each leave a whole file; the last rename wins.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode);

// Whether anything exists at the path (a broken symbolic link counts as absent).
bool Exists(const std::filesystem::path& path);

// "permission denied" for EACCES: the system's text for an errno value, starting in lower case.
std::string ErrnoText(int error_number);

}  // namespace tarnix::platform
