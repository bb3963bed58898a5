// What the tunnel needs of the node that runs it, and nothing more.
#pragma once

#include <functional>

#include "console/reporter.h"
#include "deviceapi/session.h"

namespace tarnix::tunnel {

// Lent by the node for the tunnel's life; the referenced objects outlive the tunnel.
struct TunnelContext {
  // Progress lines (quiet when the node is), the verbose credentials fetch on its console, and the
  // lines that need the owner's attention, which also go to the node's log.
  console::Reporter& report;
  // The device, its access token and the one renewal of the tokens.
  deviceapi::Session& session;
  // Asks the node loop for one tunnel check as soon as it is free; called from a watcher thread.
  // Empty: nobody checks the tunnel (a tunnel set up once, as the registration does).
  std::function<void()> request_check;
};

}  // namespace tarnix::tunnel
