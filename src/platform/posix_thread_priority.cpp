// Thread priority through the per-thread nice value that Linux keeps.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/thread_priority.h"

namespace tarnix::platform {

void LowerThisThreadPriority() {
  // On Linux the nice value belongs to the thread (the kernel's task), not the whole process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  if (current < kBackgroundNiceness) (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNiceness);
}

}  // namespace tarnix::platform
