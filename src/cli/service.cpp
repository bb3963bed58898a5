// The "service" commands: install, remove and show the auto-start task.
#include "autostart/commands.h"
#include "cli/groups.h"

namespace tarnix::cli {
namespace {

// The three handlers only forward the console, and for status the --json switch, to the autostart
// module and return its status.
Status InstallService(const Invocation& invocation) {
  return autostart::RunInstall(invocation.console());
}

Status UninstallService(const Invocation& invocation) {
  return autostart::RunUninstall(invocation.console());
}

Status ServiceStatus(const Invocation& invocation) {
  return autostart::RunStatus(invocation.console(), invocation.Bool("json"));
}

}  // namespace

// "service" is a group of three leaves. Only "status" takes a flag.
std::unique_ptr<Command> ServiceCommand() {
  auto service = Group("service", "Manage auto-start service",
                       "Install, uninstall, and manage the Tarnix node auto-start service");
  service->Add(
      Leaf("install", "Install auto-start service",
           "Install the Tarnix node as an auto-start service that runs when the system boots",
           InstallService));
  service->Add(Leaf("uninstall", "Uninstall auto-start service",
                    "Remove the Tarnix node auto-start service", UninstallService));
  // AddFlag is chained on the leaf that Add returns, so --json is accepted by "service status" and
  // by no other service command.
  service
      ->Add(Leaf("status", "Show service status",
                 "Display the current status of the auto-start service", ServiceStatus))
      .AddFlag(SwitchFlag("json", 0, "Output status as JSON"));
  return service;
}

}  // namespace tarnix::cli
