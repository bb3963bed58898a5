// The node's operations as the account and allocation flows use them: its loop, its one renewal
// of the tokens, and its welcome server, each on the flow's record brought in step first.
#include "cli/groups.h"
#include "cli/node_flow.h"
#include "node/node.h"

namespace tarnix::cli {

registration::NodeLoop NodeLoopFor(node::Node& node) {
  return registration::NodeLoop{
      .start_heartbeat =
          [&node](config::Config& config) {
            return OnFlowRecord(node, config,
                                [&] { return node.StartLoop(/*with_tunnel=*/false); });
          },
      .refresh_access_token =
          [&node](config::Config& config, bool announce) {
            return OnFlowRecord(node, config, [&] { return node.RenewTokens(announce); });
          },
  };
}

tunnel::WelcomeSeam WelcomeSeamFor(node::Node& node) {
  return {
      .start =
          [&node](config::Config& config) {
            return OnFlowRecord(node, config, [&] { return node.StartServer(); });
          },
      .update =
          [&node](config::Config& config) {
            (void)node.config()->Sync(config);
            node.PushStatus();
          },
  };
}

}  // namespace tarnix::cli
