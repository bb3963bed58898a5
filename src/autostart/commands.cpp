// The `service` commands and the auto-start question: their texts and what they run.
#include "autostart/commands.h"

#include "autostart/service_manager.h"
#include "common/json.h"

namespace tarnix::autostart {
namespace {

using console::Color;

// A creation failure gains the prefix "failed to create service manager: "; a manager that was
// created is passed through unchanged.
Result<ServiceManager> NewManager(platform::OsFamily os) {
  auto manager = ServiceManager::Create(os);
  if (!manager) return Wrap(manager.error(), "failed to create service manager");
  return manager;
}

// Shared by RunInstall and the prompt, so both report the same wrapped message.
Status Install(const ServiceManager& manager) {
  if (Status installed = manager.InstallAutoStart(); !installed) {
    return Wrap(installed.error(), "failed to install auto-start service");
  }
  return Ok();
}

// %v of a status map value: strings as they are, anything else in its JSON form.
std::string Plain(const json::Json& value) {
  // For example, the string "windows" prints as windows without quotes, while the boolean false
  // prints as false.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

Status RunInstall(console::Console& console, platform::OsFamily os) {
  auto manager = NewManager(os);
  // The error already carries its prefix from NewManager, so it is passed on unwrapped.
  if (!manager) return std::unexpected(manager.error());
  // Makes a repeated install succeed without running the create command again.
  if (manager->IsAutoStartEnabled()) {
    console.Line(Color::kYellow, "⚠️  Auto-start service is already installed");
    return Ok();
  }
  console.Line(Color::kCyan, "Installing auto-start service...");
  if (Status installed = Install(*manager); !installed) return installed;
  console.Line(Color::kGreen, "✅ Auto-start service installed successfully");
  console.Line(Color::kCyan, "The Tarnix node will now start automatically when you log in");
  return Ok();
}

Status RunUninstall(console::Console& console, platform::OsFamily os) {
  auto manager = NewManager(os);
  if (!manager) return std::unexpected(manager.error());
  // On Linux a unit file that is not enabled (or whose manager is not running) still counts as
  // there, so that the command can remove it.
  if (!manager->IsInstalled()) {
    console.Line(Color::kYellow, "⚠️  Auto-start service is not installed");
    return Ok();
  }
  console.Line(Color::kCyan, "Uninstalling auto-start service...");
  // Reached only when IsInstalled found something, so an absent entry never gets here.
  if (Status removed = manager->UninstallAutoStart(); !removed) {
    return Wrap(removed.error(), "failed to uninstall auto-start service");
  }
  console.Line(Color::kGreen, "✅ Auto-start service uninstalled successfully");
  return Ok();
}

Status RunStatus(console::Console& console, bool json, platform::OsFamily os) {
  auto manager = NewManager(os);
  if (!manager) return std::unexpected(manager.error());
  // Queried once; the enabled flag is read from this map, so the enabled query runs a single time
  // per call.
  const json::Json status = manager->GetServiceStatus();
  console.Line(Color::kCyan, "Auto-Start Service Status");
  console.Line(Color::kCyan, "========================");
  // get<bool> relies on GetServiceStatus setting "enabled" to a boolean, which it does on every
  // path.
  if (status["enabled"].get<bool>()) {
    console.Line(Color::kGreen, "Status: ✅ Enabled");
  } else {
    console.Line(Color::kRed, "Status: ❌ Disabled");
  }
  console.Write("Platform: {}\n", Plain(status["platform"]));
  console.Write("Service Name: {}\n", Plain(status["serviceName"]));
  console.Write("Executable: {}\n", Plain(status["executablePath"]));
  console.Write("Task Name: {}\n", Plain(status["taskName"]));
  // The JSON follows the human block on the same stream rather than replacing it.
  if (json) console.Write(json::Encode(status, 2) + "\n");
  return Ok();
}

Status PromptForAutoStartService(console::Console& console, platform::OsFamily os) {
  auto manager = NewManager(os);
  if (!manager) return std::unexpected(manager.error());
  // When the entry is already enabled, the question is not asked and no input is read.
  if (manager->IsAutoStartEnabled()) {
    console.Line(Color::kGreen, "✅ Auto-start service is already enabled");
    return Ok();
  }
  console.Line(Color::kCyan, "\n🚀 Auto-Start Service Setup");
  console.Line(Color::kWhite,
               "Would you like to automatically start the Tarnix node when you log in?");
  console.Line(Color::kYellow,
               "This ensures your node stays online and earns rewards even after system restarts.");
  // As the tests show, an empty line, end of input and "y" or "yes" in any case, with surrounding
  // spaces, mean yes; any other answer declines. Declining is not an error.
  if (!console.AskDefaultYes("\nInstall auto-start service? (Y/n): ")) {
    console.Line(Color::kYellow, "⏭️  Skipping auto-start service installation");
    console.Line(Color::kCyan, "You can install it later with: tarnix service install");
    return Ok();
  }
  console.Line(Color::kCyan, "Installing auto-start service...");
  if (Status installed = Install(*manager); !installed) return installed;
  console.Line(Color::kGreen, "✅ Auto-start service installed successfully");
  console.Line(Color::kCyan, "Your Tarnix node will now start automatically when you log in");
  return Ok();
}

}  // namespace tarnix::autostart
