// Scheduling priority of background work, so that it never slows the node's answers.
#pragma once

namespace tarnix::platform {

// How much lower than normal background threads run (a nice value on POSIX systems).
inline constexpr int kBackgroundNiceness = 10;

// Lowers the calling thread's scheduling priority to kBackgroundNiceness (a thread already that
// low or lower stays as it is, so calling it again changes nothing); the programs it starts
// afterwards inherit the lower priority. Best effort: where the system cannot do it, nothing
// changes. Affects the calling thread only.
void LowerThisThreadPriority();

}  // namespace tarnix::platform
