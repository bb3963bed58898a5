// `device register`: the registration wizard with the node's operations filled in; the node lives
// as long as the wizard, so its preview, loop and tunnel end with it.
#include <memory>

#include "autostart/commands.h"
#include "cli/groups.h"
#include "cli/node_flow.h"
#include "node/background.h"
#include "node/node.h"
#include "tunnel/allocation.h"
#include "wizard/wizard.h"

namespace tarnix::cli {

// The wizard's record is the node's own config, the same one that OnFlowRecord syncs with each
// flow's copy.
wizard::Hooks WizardHooksFor(node::Node& node, console::Console& console) {
  return wizard::Hooks{
      .record = node.config(),
      .check_port_conflict =
          [&console](int port) { return node::CheckPortConflict(port, console); },
      .setup_tunnel =
          [&node](config::Config& config) {
            // Tunnel setup and the welcome server run through OnFlowRecord. The node then acts on
            // the wizard's copy of the record, and the wizard takes back what the node changed.
            return OnFlowRecord(node, config, [&] { return node.SetUpTunnelOnce(); });
          },
      .allocate_tunnel =
          [&node, &console](config::Config& config) {
            // Allocation gets the wizard's config and a welcome seam on this node. The seam's
            // start and update calls bring the record in step themselves.
            return tunnel::PerformTunnelAllocation(config, console, WelcomeSeamFor(node));
          },
      .prompt_auto_start = [&console] { return autostart::PromptForAutoStartService(console); },
      .start_welcome_server =
          [&node](config::Config& config) {
            return OnFlowRecord(node, config, [&] { return node.StartServer(); });
          },
      .heartbeat_running = [&node] { return node.LoopRunning(); },
      .heartbeat_normal_mode = [&node] { node.SetLoopQuiet(false); },
      .node_loop = NodeLoopFor(node),
      .default_device_name = {},
  };
}

Status RegisterDevice(const Invocation& invocation) {
  // The node starts from a default Config in a shared holder of its own. The wizard's hooks later
  // bring the real record in step with it.
  node::Node node(std::make_shared<config::SharedConfig>(config::Config{}), invocation.console());
  return wizard::RegisterDevice({.referral_code = invocation.String("referral-code"),
                                 .link_token = invocation.String("link-token")},
                                invocation.console(), WizardHooksFor(node, invocation.console()));
}

}  // namespace tarnix::cli
