// Thread priority on Windows: the thread's priority level, below normal for background work.
#include "platform/thread_priority.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {

// Windows has no nice values; a level below normal is what kBackgroundNiceness stands for. Unlike
// a Linux nice value, it is not passed to the programs the thread starts: those take the
// process's priority class unless they are started with a lower one.
void LowerThisThreadPriority() {
  HANDLE thread = ::GetCurrentThread();
  const int current = ::GetThreadPriority(thread);
  if (current == THREAD_PRIORITY_ERROR_RETURN) return;
  if (current > THREAD_PRIORITY_BELOW_NORMAL) {
    (void)::SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
  }
}

}  // namespace tarnix::platform
