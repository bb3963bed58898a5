// STUB until the Windows build reads zip archives itself (zlib): Debian has no libzip for
// Windows, so every extraction fails with the reason and no release is installed.
#include "maintenance/zip_archive.h"

namespace tarnix::maintenance {

Status ExtractZipEntry(const std::filesystem::path&, std::string_view, uint64_t,
                       const std::function<Status(std::string_view)>&) {
  return Fail("failed to read archive: no zip reader in the Windows build yet");
}

}  // namespace tarnix::maintenance
