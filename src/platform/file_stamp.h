// What tells whether a file changed since it was last read, without reading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarnix::platform {

// The file's identity and last change: a write in place changes the time or the size, an atomic
// replace (a new file renamed over the old) changes the file number.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;  // since the epoch
  uint64_t size = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, following symbolic links; nullopt when there is none.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

}  // namespace tarnix::platform
