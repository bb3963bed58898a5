// Which operating system and processor this build runs on, as the outside world names them.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::platform {

// The families whose conventions differ for the program's own maintenance (installed file names,
// the auto-start mechanism, process tools). Shared code takes one as a parameter, so the forms of
// either family can be exercised on any build.
enum class OsFamily { kLinux, kWindows };

// The family of the running system.
OsFamily HostOsFamily();

// "linux" or "windows".
inline std::string_view OsName(OsFamily family) {
  return family == OsFamily::kWindows ? "windows" : "linux";
}

// The processor architecture as release archives name it: "amd64" or "arm64", and "amd64" for
// any other.
std::string ArchitectureWord();

}  // namespace tarnix::platform
