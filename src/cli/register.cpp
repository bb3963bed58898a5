// `device register`: the registration wizard with the operations of the node, tunnel, welcome
// server and auto-start modules filled in.
#include <chrono>

#include "autostart/commands.h"
#include "cli/groups.h"
#include "node/heartbeat_service.h"
#include "platform/tcp_connect.h"
#include "wizard/wizard.h"

namespace tarnix::cli {
namespace {

// A program that holds the port answers at once; a connection that is neither accepted nor
// refused within this time is not counted as one.
constexpr std::chrono::seconds kPortProbeTimeout{3};

// Whether something already listens on the welcome interface's port, with the guidance to free
// it.
Status CheckPortConflict(int port, console::Console& console) {
  const std::string number = std::to_string(port);
  if (!platform::TimeTcpConnect("localhost", number, kPortProbeTimeout)) return Ok();
  console.Line(console::Color::kYellow, "⚠️  Port {} is already in use", port);
  console.Write("   Tarnix needs port {} to run the welcome interface.\n", port);
  console.Write("   Please free up this port and try again.\n\n");
  console.Write("To find what's using port {}:\n", port);
  console.Write("   Run: netstat -ano | findstr :{}\n", port);
  console.Write("   Then: taskkill /PID <PID> /F\n");
  return Fail("port {} is in use - please free it and try again", port);
}

}  // namespace

wizard::Hooks WizardHooksFor(console::Console& console) {
  return wizard::Hooks{
      .check_port_conflict = [&console](int port) { return CheckPortConflict(port, console); },
      // The tunnel operations and the welcome server come with their modules; until then the
      // wizard reports them as not available and goes on, as it does for any failure of theirs.
      .setup_tunnel = {},
      .allocate_tunnel = {},
      .prompt_auto_start = [&console] { return autostart::PromptForAutoStartService(console); },
      .start_welcome_server = {},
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
