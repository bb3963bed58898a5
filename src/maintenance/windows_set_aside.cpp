// At start-up on Windows, the old program an earlier update moved aside while it ran.
#include "maintenance/set_aside.h"
#include "platform/paths.h"

namespace tarnix::maintenance {

void RemoveSetAsideAtStart() {
  if (auto executable = platform::ExecutablePath()) RemoveSetAside(*executable);
}

}  // namespace tarnix::maintenance
