// The node's operations as the account and allocation flows use them: its loop, its one renewal
// of the tokens, and its welcome server, each on the flow's record brought in step first.
#include "cli/groups.h"
#include "node/node.h"

namespace tarnix::cli {

registration::NodeLoop NodeLoopFor(node::Node& node) {
  return registration::NodeLoop{
      .start_heartbeat = [&node](config::Config& config) -> Status {
        (void)node.config()->Sync(config);
        Status started = node.StartLoop(/*with_tunnel=*/false);
        (void)node.config()->Sync(config);
        return started;
      },
      .refresh_access_token = [&node](config::Config& config,
                                      bool announce) -> Result<deviceapi::LoginTokens> {
        (void)node.config()->Sync(config);
        auto tokens = node.RenewTokens(announce);
        (void)node.config()->Sync(config);
        return tokens;
      },
  };
}

tunnel::WelcomeSeam WelcomeSeamFor(node::Node& node) {
  return {
      .start = [&node](config::Config& config) {
        (void)node.config()->Sync(config);
        return node.StartServer();
      },
      .update = [&node](config::Config& config) {
        (void)node.config()->Sync(config);
        node.PushStatus();
      },
  };
}

}  // namespace tarnix::cli
