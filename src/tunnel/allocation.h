// Tunnel allocation: asking the Device API for the device's tunnel, recording it, and the
// `device tunnel request` and `device tunnel status` commands.
#pragma once

#include <functional>

#include "common/error.h"
#include "config/config.h"
#include "console/console.h"

namespace tarnix::tunnel {

// The welcome server as allocation uses it; it lives in another module, and the command layer
// fills this with its operations (tests pass fakes). Either may be empty: nothing is done then.
struct WelcomeSeam {
  // Starts the welcome server in this process for the configuration, or restarts it.
  std::function<Status(config::Config&)> start;
  // Tells a welcome server of this process about the new configuration.
  std::function<void(config::Config&)> update;
};

// The public address of a tunnel subdomain: "https://<subdomain>.<tunnel domain>".
std::string SubdomainAddress(const std::string& subdomain);

// Asks the Device API for a tunnel for the configuration's device, records its identifier,
// subdomain, public address and the node's port in `config` and saves it, then starts and updates
// the welcome server (a failed start is a warning). Errors: those of
// DeviceApiClient::AllocateTunnel, then the save's, unwrapped. Runs on the caller's thread.
Status PerformTunnelAllocation(config::Config& config, console::Console& console,
                               const WelcomeSeam& welcome);

// `device tunnel request`.
Status RequestTunnel(console::Console& console, const WelcomeSeam& welcome);

// `device tunnel status`: the stored record only; no process is looked at.
Status CheckTunnelStatus(console::Console& console);

}  // namespace tarnix::tunnel
