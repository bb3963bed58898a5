// The welcome server's start and update as tunnel allocation reaches them.
#include "cli/groups.h"
#include "node/background.h"

namespace tarnix::cli {

tunnel::WelcomeSeam WelcomeSeamFor(console::Console&) {
  return {
      .start = [](const config::Config& config) { return node::StartWelcomeServer(config); },
      .update = [](const config::Config& config) { node::UpdateWelcomeServer(config); },
  };
}

}  // namespace tarnix::cli
