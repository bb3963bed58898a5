// `device tunnel reconfigure`: the tunnel rebuilt from a fresh configuration, with a new
// cloudflared process that outlives the command.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/error.h"
#include "console/console.h"

namespace tarnix::tunnel {

// The old tunnel processes get this long to end after the terminate signal before their files
// are removed; the command goes on as soon as they are gone, and at the latest after this.
inline constexpr std::chrono::milliseconds kReconfigureStopWait = std::chrono::seconds(2);
// How often that wait looks: the old processes are not this process's children, so there is no
// handle to sleep on.
inline constexpr std::chrono::milliseconds kReconfigureStopLook{50};
// The new tunnel counts as started when it still runs this long after its start; one that ends
// earlier is reported as soon as it ended.
inline constexpr std::chrono::milliseconds kReconfigureStartCheck = std::chrono::seconds(3);

struct ReconfigureOptions {
  std::chrono::milliseconds stop_wait = kReconfigureStopWait;
  std::chrono::milliseconds start_check = kReconfigureStartCheck;
  // Where the process table is read.
  std::filesystem::path proc_root = "/proc";
};

// The Device API address the command uses, whatever the configuration says: DEVICE_API_URL when
// set and non-empty, "http://localhost:3443" when NODE_ENV is "local" or "development", else the
// production address.
std::string ReconfigureApiUrl();

// Ends this user's tunnel processes on "~/.cloudflared/config.yml" (not other programs whose
// command line names cloudflared, nor other users' tunnels, nor tunnels of other files) and waits
// until they are gone (at most stop_wait), removes "~/.cloudflared", fetches the configuration
// once (no retry, no renewal), writes the credentials file and the six-line "config.yml",
// records the tunnel in the configuration, and starts cloudflared on its own, its output
// appended to "~/.tarnix/logs/tunnel.log", watching it for start_check. Prints every step.
// Errors: "failed to load config: %v", "device not registered. Please run 'tarnix device
// register' first", "failed to get home directory: %v", "failed to fetch tunnel config: %v",
// "API returned error %d: %s", "failed to decode response: %v", "API returned success=false",
// "failed to create cloudflared directory: %v", "failed to write credentials file: %v", "failed
// to write config file: %v", "failed to save config: %v", "cloudflared not installed", "failed
// to start cloudflared: %v".
Status ReconfigureTunnel(console::Console& console, const ReconfigureOptions& options = {});

}  // namespace tarnix::tunnel
