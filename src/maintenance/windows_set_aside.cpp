// At start-up on Windows, the old program an earlier update moved aside while it ran; and the
// removal at the next restart of what uninstall moved aside.
#include "maintenance/set_aside.h"
#include "platform/paths.h"
#include "platform/windows_shared.h"

namespace tarnix::maintenance {

void RemoveSetAsideAtStart() {
  if (auto executable = platform::ExecutablePath()) RemoveSetAside(*executable);
}

Status RemoveAtRestart(const std::filesystem::path& path) {
  // No target: removal. Windows reads the list of pending removals early at boot, before any
  // program can hold the file.
  if (!::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return Fail("remove {} at restart: {}", platform::windows::Narrow(path.native()),
                platform::windows::ErrorText(::GetLastError()));
  }
  return Ok();
}

}  // namespace tarnix::maintenance
