// The node as a background process: launching it, running it, stopping it from another process,
// and the port probe every node command uses.
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "config/paths.h"
#include "console/console.h"
#include "node/node.h"

namespace tarnix::node {

// The environment entry that marks the launched node process; only the exact value "true" counts.
inline constexpr std::string_view kBackgroundModeVariable = "TARNIX_BACKGROUND_MODE";
// How long `device heartbeat start` waits for a launched node to answer on its port.
inline constexpr std::chrono::milliseconds kLaunchWait{2000};
// How long `device heartbeat stop` waits for a signalled node to free its port.
inline constexpr std::chrono::milliseconds kStopWait{5000};
// How often those two waits look at the port.
inline constexpr std::chrono::milliseconds kPortProbeInterval{50};
// A connection to a local port either succeeds or is refused at once; this only bounds a system
// that drops the attempt.
inline constexpr std::chrono::milliseconds kPortProbeTimeout{2000};

// Whether something accepts TCP connections on localhost at `port`.
bool IsPortInUse(int port);

// Nothing when the port is free; otherwise prints the warning and the hints for freeing it and
// fails with "port %d is in use - please free it and try again".
Status CheckPortConflict(int port, console::Console& console);

// The commands' timings and port; the defaults are the real ones, tests shrink them.
struct BackgroundOptions {
  int port = config::kNodePort;
  std::chrono::milliseconds launch_wait = kLaunchWait;
  std::chrono::milliseconds stop_wait = kStopWait;
  // The node's own, for RunBackgroundService; its server port is `port`.
  NodeOptions node;
};

// `device heartbeat start`: runs the node in this process when TARNIX_BACKGROUND_MODE is "true",
// else launches it as a background process unless one answers on the port already.
Status StartHeartbeatService(console::Console& console, const BackgroundOptions& options = {});
// `device heartbeat stop`: ends the background node recorded in "node.pid" (terminate signal,
// then a wait for its port) and records the heartbeat as disabled. When the port still answers
// after the wait, says that the stop was requested but not confirmed, leaves the record as it
// was and fails: "the node was asked to stop but port %d still answers".
Status StopHeartbeatService(console::Console& console, const BackgroundOptions& options = {});
// `device heartbeat status`.
Status CheckHeartbeatStatus(console::Console& console, const BackgroundOptions& options = {});

// The node process: its console and diagnostics also go to "~/.tarnix/node.log"; builds the node
// with all its parts and runs it (Node::Run) until an interrupt or terminate signal.
Status RunBackgroundService(const config::Config& config, console::Console& console,
                            const BackgroundOptions& options = {});

}  // namespace tarnix::node
