// The welcome server's start and update as tunnel allocation reaches them.
#include "cli/groups.h"

namespace tarnix::cli {

// The welcome server is not part of this build yet: allocation records the tunnel and starts
// nothing. Fill `start` and `update` with the welcome server's operations once it is.
tunnel::WelcomeSeam WelcomeSeamFor(console::Console&) { return {}; }

}  // namespace tarnix::cli
