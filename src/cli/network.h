// The "network" commands: select, list and show the blockchain network.
#pragma once

#include "cli/command.h"

namespace tarnix::cli {

Status SelectNetworkCommand(const Invocation& invocation);
Status ListNetworksCommand(const Invocation& invocation);
Status ShowCurrentNetworkCommand(const Invocation& invocation);

}  // namespace tarnix::cli
