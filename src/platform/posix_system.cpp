// The running system's family and processor on POSIX systems.
#include <sys/utsname.h>

#include "platform/system.h"

namespace tarnix::platform {

OsFamily HostOsFamily() { return OsFamily::kLinux; }

std::string ArchitectureWord() {
  utsname names{};
  if (::uname(&names) != 0) return "amd64";
  const std::string_view machine = names.machine;
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return "amd64";
}

}  // namespace tarnix::platform
