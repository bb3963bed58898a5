// Linux replaces the executable by an atomic rename and never sets the old one aside: nothing to
// remove at start-up, and nothing is looked at.
#include "maintenance/set_aside.h"

namespace tarnix::maintenance {

void RemoveSetAsideAtStart() {}

}  // namespace tarnix::maintenance
