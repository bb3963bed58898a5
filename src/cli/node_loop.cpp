// The node loop's operations that the account commands use: the heartbeat service's own.
#include <memory>

#include "cli/groups.h"
#include "config/shared_config.h"
#include "node/heartbeat_service.h"

namespace tarnix::cli {

registration::NodeLoop NodeLoopFor(console::Console& console) {
  return registration::NodeLoop{
      .start_heartbeat = [&console](config::Config& config) -> Status {
        auto shared = std::make_shared<config::SharedConfig>(config);
        Status started = node::StartHeartbeatServiceWithOptions(shared, /*quiet=*/false, console);
        config = shared->Get();
        return started;
      },
      // A service made only for this renewal, never started: its login-and-save is the one the
      // node loop uses when the Device API rejects its token.
      .refresh_access_token = [&console](const config::Config& config,
                                         bool announce) -> Result<deviceapi::LoginTokens> {
        auto shared = std::make_shared<config::SharedConfig>(config);
        node::HeartbeatService service(shared, console,
                                       {.quiet = !announce, .handle_signals = false});
        if (Status refreshed = service.RefreshAccessToken(); !refreshed) {
          return std::unexpected(refreshed.error());
        }
        const config::Config renewed = shared->Get();
        return deviceapi::LoginTokens{.access_token = renewed.access_token,
                                      .refresh_token = renewed.refresh_token};
      },
  };
}

}  // namespace tarnix::cli
