// The uninstall flow.
#include "maintenance/uninstaller.h"

#include <thread>

#include "config/settings.h"
#include "maintenance/cleanup.h"
#include "maintenance/set_aside.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tarnix::maintenance {
namespace {

using console::Color;
namespace fs = std::filesystem;

}  // namespace

// Fills in the real facts of this process and makes each tool a factory, so every call to
// service_manager or process_control builds a fresh object for the captured system family.
UninstallSystem UninstallSystem::ForThisProcess() {
  UninstallSystem system;
  system.os = platform::HostOsFamily();
  system.self_pid = platform::CurrentProcessId();
  if (auto executable = platform::ExecutablePath()) system.executable = *executable;
  system.search_path = platform::GetEnvOr("PATH");
  system.get_env = [](const std::string& name) { return platform::GetEnv(name); };
  system.development_trees = BuildTrees();
  system.remove_at_restart = RemoveAtRestart;
  // The family is copied into a local, so the lambdas capture a plain value and not a member of
  // the object that is returned.
  const platform::OsFamily os = system.os;
  system.service_manager = [os] { return autostart::ServiceManager::Create(os); };
  // The program's own files: the running one, the one the search path finds and the usual place,
  // each as it is on the disk.
  std::vector<fs::path> places = {system.executable};
  if (auto hit = platform::FindExecutable("tarnix", system.search_path)) places.push_back(*hit);
  if (auto home = platform::HomeDir()) places.push_back(*home / ".local" / "bin" / "tarnix");
  // The rules are built once here and copied into the factory, so the places are fixed now and not
  // when processes are later listed.
  LinuxDiscoveryRules rules = LinuxDiscoveryRules::ForFiles(places);
  system.process_control = [os, rules]() -> std::unique_ptr<ProcessControl> {
    // Windows gets its own process access; every other family uses the discovery rules built
    // above.
    if (os == platform::OsFamily::kWindows) {
      return MakeWindowsProcessControl(SystemWindowsProcessAccess());
    }
    return MakeLinuxProcessControl(rules);
  };
  return system;
}

Uninstaller::Uninstaller(console::Console& console, UninstallOptions options,
                         UninstallSystem system)
    : console_(console), options_(options), system_(std::move(system)) {}

// The plan is shown first, then a dry run returns or confirmation is asked, then the removal steps
// run and Verify reports; each step only warns on failure, so later steps still run and Run
// returns Ok.
Status Uninstaller::Run() {
  if (options_.dry_run) {
    console_.Line(Color::kCyan, "🔍 DRY RUN - Showing what would be removed:");
  } else {
    console_.Line(Color::kRed, "⚠️  Tarnix Uninstall");
  }
  console_.Write("{}\n", console::Rule(console::kReportRuleWidth));
  ShowPlan();
  if (options_.dry_run) {
    console_.Line(Color::kGreen, "✅ Dry run completed - no changes made");
    return Ok();
  }
  // With force the question is skipped; otherwise anything but the exact answer returns Ok with
  // nothing changed.
  if (!options_.force && !Confirm()) {
    console_.Line(Color::kYellow, "Uninstall cancelled");
    return Ok();
  }

  console_.Line(Color::kCyan, "\n🚀 Starting Tarnix uninstall...");
  // Deregistering and the container and remote cleanups run before processes are stopped and
  // before the service and files are removed.
  if (auto done = DeregisterDevice(console_); !done) {
    console_.Line(Color::kYellow, "⚠️  Warning: Failed to deregister device: {}", done.error());
  }
  if (auto done = CleanupCloudflareResources(console_); !done) {
    console_.Line(Color::kYellow, "⚠️  Warning: Failed to clean up Cloudflare resources: {}",
                  done.error());
  }
  if (auto done = CleanupDockerContainers(console_); !done) {
    console_.Line(Color::kYellow, "⚠️  Warning: Failed to clean up Docker containers: {}",
                  done.error());
  }
  {
    // The block limits the process control and the stopper to this step, so both are destroyed
    // before the service and files are removed.
    std::unique_ptr<ProcessControl> control = system_.process_control();
    // It stays empty when the service manager cannot be created, and the stopper is then given an
    // empty function.
    std::function<void()> before_graceful;
    if (auto manager = system_.service_manager()) {
      // The manager is copied into the lambda, so it lives as long as the stopper may call it.
      before_graceful = [manager = *manager] { manager.StopSupervisedNode(); };
    }
    ProcessStopper stopper(console_, *control, system_.self_pid, system_.executable,
                           system_.stop_timings, before_graceful);
    if (auto done = stopper.StopAllProcesses(); !done) {
      console_.Line(Color::kYellow, "⚠️  Warning: {}", done.error());
    }
  }
  if (auto done = RemoveAutoStartService(console_, system_); !done) {
    console_.Line(Color::kYellow, "⚠️  Warning: {}", done.error());
  }
  // keep_config is passed on so the configuration directory can be kept while other files are
  // removed.
  if (auto done = CleanupFileSystem(console_, system_, options_.keep_config); !done) {
    console_.Line(Color::kYellow, "⚠️  Warning: {}", done.error());
  }

  // Verify only reports; its outcome changes neither the success message below nor the Ok that Run
  // returns.
  Verify();
  console_.Line(Color::kGreen, "\n🎉 Tarnix has been successfully uninstalled!");
  console_.Write("\nThank you for using Tarnix. You can reinstall anytime from:\n");
  console_.Line(Color::kCyan, "   {}/docs/getting-started/cli-installation",
                config::AddressOf(config::Address::kDocs));
  return Ok();
}

void Uninstaller::ShowPlan() {
  console_.Line(Color::kWhite, "\nThe following will be removed:");

  // A fresh process control lists the processes; an error is shown in the plan instead of stopping
  // it.
  auto processes = system_.process_control()->List();
  if (!processes) {
    console_.Line(Color::kYellow, "📈 Running Processes: Error checking ({})", processes.error());
  } else if (!processes->empty()) {
    console_.Line(Color::kRed, "📈 Running Processes:");
    for (const ProcessInfo& process : *processes) {
      console_.Line(Color::kRed, "   • PID {}: {}", process.pid, process.name);
    }
  } else {
    console_.Line(Color::kGreen, "📈 Running Processes: None found");
  }

  ShowDockerContainers();

  if (auto manager = system_.service_manager(); !manager) {
    console_.Line(Color::kYellow, "📋 Auto-start Service: Error checking ({})", manager.error());
  } else if (manager->IsInstalled()) {
    console_.Line(Color::kRed, "📋 Auto-start Service: Installed (will be removed)");
  } else {
    console_.Line(Color::kGreen, "📋 Auto-start Service: Not installed");
  }

  // A path that cannot be found is reported as an error; a path without a directory counts as not
  // found, and its contents are listed only when it is there.
  auto directory = ConfigDirectoryPath();
  if (!directory) {
    console_.Line(Color::kYellow, "📁 Configuration: Error checking ({})", directory.error());
  } else if (!platform::IsDirectory(*directory)) {
    console_.Line(Color::kGreen, "📁 Configuration: Not found");
  } else {
    if (options_.keep_config) {
      console_.Line(Color::kYellow, "📁 Configuration: Found at {} (will be preserved)",
                    directory->string());
    } else {
      console_.Line(Color::kRed, "📁 Configuration: Found at {} (will be removed)",
                    directory->string());
    }
    ShowConfigContents(*directory);
  }

  // The tunnel secret lives outside the configuration directory; the plan names it too.
  if (std::vector<fs::path> tunnel = TunnelFiles(); !tunnel.empty()) {
    // The folder shown is that of the first file; every file is then listed by its name alone.
    console_.Line(Color::kRed, "☁️  Tunnel files: Found at {} (will be removed)",
                  tunnel.front().parent_path().string());
    for (const fs::path& file : tunnel) {
      console_.Write("     - {}\n", file.filename().string());
    }
  }

  ShowPlatformItems();
}

// config.json is named first with its description, then every other entry that is no directory;
// when listing fails the output ends after config.json.
void Uninstaller::ShowConfigContents(const fs::path& directory) {
  if (platform::Exists(directory / "config.json")) {
    console_.Write("     - config.json (registration data)\n");
  }
  auto entries = platform::ListDirectory(directory);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.is_directory || entry.name == "config.json") continue;
    console_.Write("     - {}\n", entry.name);
  }
}

// No docker counts as nothing to remove, not as an error.
void Uninstaller::ShowDockerContainers() {
  if (!DockerAvailable()) {
    console_.Line(Color::kGreen, "🐳 Docker Containers: Docker not available");
    return;
  }
  auto containers = ListDeploymentContainers();
  if (!containers) {
    console_.Line(Color::kYellow, "🐳 Docker Containers: Error checking ({})", containers.error());
    return;
  }
  if (containers->empty()) {
    console_.Line(Color::kGreen, "🐳 Docker Containers: None found");
    return;
  }
  console_.Line(Color::kRed, "🐳 Docker Containers: {} container(s) found (will be removed)",
                containers->size());
  for (const std::string& name : *containers) console_.Line(Color::kRed, "   • {}", name);
}

// Only names are shown: on Windows the scheduled task, on every other family the systemd user
// unit.
void Uninstaller::ShowPlatformItems() {
  console_.Line(Color::kWhite, "\n💻 Platform-specific items ({}):", platform::OsName(system_.os));
  if (system_.os == platform::OsFamily::kWindows) {
    console_.Write("   • Task Scheduler: tarnix-node task\n");
  } else {
    console_.Write("   • systemd user unit: tarnix-node.service\n");
  }
}

// The warning about registration data appears only when the configuration is to be removed;
// AskExactlyYes decides whether the answer confirms.
bool Uninstaller::Confirm() {
  console_.Write("\n{}\n", console::Rule(console::kReportRuleWidth));
  console_.Line(Color::kYellow, "⚠️  This will permanently remove Tarnix from your system!");
  if (!options_.keep_config) {
    console_.Line(Color::kRed, "   Your registration data will be lost!");
    console_.Line(Color::kWhite, "   Use --keep-config to preserve registration data");
  }
  return console_.AskExactlyYes("\nAre you sure you want to continue? (type 'yes' to confirm): ");
}

void Uninstaller::Verify() {
  console_.Line(Color::kCyan, "\n🔍 Verifying uninstall...");
  bool clean = true;

  // One process control serves both listings, so the second look uses the same rules as the first.
  std::unique_ptr<ProcessControl> control = system_.process_control();
  auto list_others = [&]() -> Result<std::vector<ProcessInfo>> {
    // It starts as a failure so the last error is returned when every attempt fails; with 3
    // attempts 500 ms apart, listing waits at most about 1 s in all.
    Result<std::vector<ProcessInfo>> processes = Fail("no attempt");
    for (int attempt = 0; attempt < kVerifyAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(system_.verify_retry);
      processes = control->List();
      if (processes) break;
    }
    if (!processes) return processes;
    // This process is still running the uninstall, so it is dropped from the list, or it would
    // always count as left over.
    std::erase_if(*processes,
                  [&](const ProcessInfo& process) { return process.pid == system_.self_pid; });
    return processes;
  };
  Result<std::vector<ProcessInfo>> others = list_others();
  // Copies still on their way out get a moment to go before they count as left over.
  if (others && !others->empty()) {
    // WaitUntilGone is given verify_settle as its limit and stop_timings.look as its interval, and
    // a second listing then decides what is left.
    WaitUntilGone(*control, *others, system_.verify_settle, system_.stop_timings.look);
    others = list_others();
  }
  if (!others) {
    console_.Line(Color::kYellow, "   ⚠️  Could not verify processes: {}", others.error());
    clean = false;
  } else if (!others->empty()) {
    console_.Line(Color::kRed, "   ❌ Still running: {} active processes", others->size());
    for (const ProcessInfo& process : *others) {
      console_.Line(Color::kRed, "     • PID {}: {}", process.pid, process.name);
    }
    clean = false;
  } else {
    console_.Line(Color::kGreen, "   ✅ No active processes running");
  }

  // A service manager that cannot be created counts as removed here, while the plan showed it as
  // an error.
  auto manager = system_.service_manager();
  if (manager && manager->IsInstalled()) {
    console_.Line(Color::kRed, "   ❌ Auto-start service still installed");
    clean = false;
  } else {
    console_.Line(Color::kGreen, "   ✅ Auto-start service removed");
  }

  if (options_.keep_config) {
    console_.Line(Color::kYellow, "   📁 Configuration directory preserved");
  } else if (auto directory = ConfigDirectoryPath()) {
    bool present = true;
    // It stops at the first look that finds nothing; with the defaults it waits at most twice, 500
    // ms each.
    for (int look = 0; look < kVerifyAttempts && present; ++look) {
      present = platform::Exists(*directory);
      if (present && look + 1 < kVerifyAttempts) std::this_thread::sleep_for(system_.verify_retry);
    }
    if (present) {
      console_.Line(Color::kRed, "   ❌ Configuration directory still exists: {}",
                    directory->string());
      clean = false;
    } else {
      console_.Line(Color::kGreen, "   ✅ Configuration directory removed");
    }
  }

  // passed needs both that no "tarnix" is on the search path and that every earlier check left
  // clean true; any other outcome ends with the manual-removal hint.
  bool passed = false;
  if (auto found = platform::FindExecutable("tarnix", system_.search_path)) {
    console_.Line(Color::kRed, "   ❌ Binary still accessible: {}", found->string());
  } else {
    console_.Line(Color::kGreen, "   ✅ Binary removed from PATH");
    if (clean) {
      console_.Line(Color::kGreen, "   🎯 Uninstall verification passed");
      passed = true;
    }
  }
  if (!passed) console_.Line(Color::kYellow, "   ⚠️  Some items may require manual removal");
}

}  // namespace tarnix::maintenance
