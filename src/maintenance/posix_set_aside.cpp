// Linux replaces the executable by an atomic rename and never sets the old one aside: nothing to
// remove at start-up, and nothing is looked at. A running program's file is removed at once there.
#include "maintenance/set_aside.h"

namespace tarnix::maintenance {

void RemoveSetAsideAtStart() {}

Status RemoveAtRestart(const std::filesystem::path& path) {
  return Fail("remove {} at restart: only Windows removes files at its next start", path.string());
}

}  // namespace tarnix::maintenance
