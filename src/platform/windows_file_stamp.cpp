// File stamps on Windows: the volume serial number and file index stand for device and inode.
#include "platform/file_stamp.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kFileTimeToUnixEpoch = 116444736000000000LL;

}  // namespace

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links, as stat does.
  windows::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime);
  return FileStamp{
      .device = info.dwVolumeSerialNumber,
      .inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
      .modified_ns = (ticks - kFileTimeToUnixEpoch) * 100,
      .size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
  };
}

}  // namespace tarnix::platform
