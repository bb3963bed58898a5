// The user-facing side of the auto-start entry: the `service` commands and the question the
// registration wizard asks. Each runs on its caller's thread and prints through the console it
// is given; `os` chooses the mechanism (the running system's by default; tests pick either).
#pragma once

#include "common/error.h"
#include "console/console.h"
#include "platform/system.h"

namespace tarnix::autostart {

// `service install`: installs the entry unless it is already there. Errors: "failed to create
// service manager: %v", "failed to install auto-start service: %v".
Status RunInstall(console::Console& console, platform::OsFamily os = platform::HostOsFamily());

// `service uninstall`: removes the entry when it is there. Errors: "failed to create service
// manager: %v", "failed to uninstall auto-start service: %v".
Status RunUninstall(console::Console& console, platform::OsFamily os = platform::HostOsFamily());

// `service status`: the human block, then with `json` the status map as an indented JSON object.
Status RunStatus(console::Console& console, bool json,
                 platform::OsFamily os = platform::HostOsFamily());

// Offers to install the entry when it is not there yet ("(Y/n)", one line of input; end of input
// is yes). Errors: "failed to create service manager: %v", "failed to install auto-start
// service: %v"; the caller decides whether they stop it.
Status PromptForAutoStartService(console::Console& console,
                                 platform::OsFamily os = platform::HostOsFamily());

}  // namespace tarnix::autostart
