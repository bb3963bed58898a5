// `device register`: the registration wizard with the operations of the node, tunnel, welcome
// server and auto-start modules filled in.
#include <memory>

#include "autostart/commands.h"
#include "cli/groups.h"
#include "node/background.h"
#include "node/heartbeat_service.h"
#include "tunnel/allocation.h"
#include "tunnel/supervisor.h"
#include "wizard/wizard.h"

namespace tarnix::cli {

wizard::Hooks WizardHooksFor(console::Console& console) {
  // The tunnel the wizard brings up runs for as long as the hooks (the wizard's run) last.
  auto registration_tunnel = std::make_shared<std::unique_ptr<tunnel::RegistrationTunnel>>();
  return wizard::Hooks{
      .check_port_conflict =
          [&console](int port) { return node::CheckPortConflict(port, console); },
      .setup_tunnel = [&console, registration_tunnel](config::Config& config) -> Status {
        auto tunnel = tunnel::SetupTunnelDuringRegistration(config, console);
        if (!tunnel) return std::unexpected(tunnel.error());
        *registration_tunnel = std::move(*tunnel);
        return Ok();
      },
      .allocate_tunnel =
          [&console](config::Config& config) {
            return tunnel::PerformTunnelAllocation(config, console, WelcomeSeamFor(console));
          },
      .prompt_auto_start = [&console] { return autostart::PromptForAutoStartService(console); },
      .start_welcome_server =
          [](const config::Config& config) { return node::StartWelcomeServer(config); },
      .heartbeat_running =
          [] {
            auto service = node::CurrentHeartbeatService();
            return service && service->Running();
          },
      .heartbeat_normal_mode =
          [] {
            if (auto service = node::CurrentHeartbeatService()) service->SetQuietMode(false);
          },
      .node_loop = NodeLoopFor(console),
      .default_device_name = {},
  };
}

Status RegisterDevice(const Invocation& invocation) {
  Status done = wizard::RegisterDevice({.referral_code = invocation.String("referral-code"),
                                        .link_token = invocation.String("link-token")},
                                       invocation.console(), WizardHooksFor(invocation.console()));
  // The heartbeat a registration started lives only as long as the wizard: stopped and joined
  // here, before the program's static objects go.
  node::SetCurrentHeartbeatService(nullptr);
  return done;
}

}  // namespace tarnix::cli
