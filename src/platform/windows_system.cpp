// The running system's family and processor on Windows.
#include "platform/system.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {

OsFamily HostOsFamily() { return OsFamily::kWindows; }

std::string ArchitectureWord() {
  // The machine's own processor, not the one this build emulates on it.
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  if (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64) return "arm64";
  return "amd64";
}

}  // namespace tarnix::platform
