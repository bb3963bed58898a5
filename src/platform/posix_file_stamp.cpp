// File stamps from stat on POSIX systems.
#include <sys/stat.h>

#include "platform/file_stamp.h"

namespace tarnix::platform {

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The modified time is folded into one count of nanoseconds: for example, 5 s and 250 ns give
  // 5'000'000'250.
  return FileStamp{
      .device = static_cast<uint64_t>(info.st_dev),
      .inode = static_cast<uint64_t>(info.st_ino),
      .modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<int64_t>(info.st_mtim.tv_nsec),
      .size = static_cast<uint64_t>(info.st_size),
  };
}

}  // namespace tarnix::platform
