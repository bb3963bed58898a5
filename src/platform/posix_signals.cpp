// Signal decisions on POSIX systems.
#include <signal.h>

#include "platform/signals.h"

namespace tarnix::platform {

void IgnoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tarnix::platform
