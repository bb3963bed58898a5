// The name this computer gives itself.
#pragma once

#include <string>

#include "common/error.h"

namespace tarnix::platform {

// The host name as the system reports it, in the system's own bytes (not cleaned up). Fails with
// the system's reason when it cannot be read.
Result<std::string> HostName();

}  // namespace tarnix::platform
