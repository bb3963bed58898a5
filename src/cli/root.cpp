// The command tree: every command's texts, flags, argument rule and handler.
#include "cli/root.h"

#include <fmt/format.h>

#include "cli/completion.h"
#include "cli/network.h"
#include "config/settings.h"

namespace tarnix::cli {
namespace {

VersionInfo& MutableVersionInfo() {
  static VersionInfo info;
  return info;
}

// The handler of a command whose feature this build does not have yet.
Status Unavailable(const Invocation&) { return Fail("not available in this build"); }

std::unique_ptr<Command> Make(std::string use, std::string short_text, std::string long_text,
                              ArgsRule args = ArgsRule::kAny, Handler handler = Unavailable) {
  return std::make_unique<Command>(std::move(use), std::move(short_text), std::move(long_text),
                                   args, std::move(handler));
}

std::unique_ptr<Command> Group(std::string use, std::string short_text, std::string long_text) {
  return Make(std::move(use), std::move(short_text), std::move(long_text),
              ArgsRule::kSubcommands, nullptr);
}

FlagSpec Text(std::string name, char shorthand, std::string usage, std::string default_value = "") {
  return FlagSpec{.name = std::move(name), .shorthand = shorthand,
                  .default_value = std::move(default_value), .usage = std::move(usage)};
}

FlagSpec Switch(std::string name, char shorthand, std::string usage) {
  return FlagSpec{.name = std::move(name), .shorthand = shorthand, .is_bool = true,
                  .default_value = "false", .usage = std::move(usage)};
}

std::unique_ptr<Command> DeviceCommand() {
  auto device = Group(
      "device", "Complete device and user registration",
      "Register device, user, and optionally node with the Tarnix network.\n\nAfter registration, "
      "you can link your device to your wallet using the 'link' sub-command.\nGenerate a link "
      "token from the web dashboard at " +
          config::AddressOf(config::Address::kDashboard) +
          "/devices and use it to\nconnect your device to your wallet for rewards and advanced "
          "features.");
  device->Add(Make("register", "Complete registration flow (device + user + optional node)",
                   "Register this device, create user profile, and optionally register as node "
                   "provider"))
      .AddFlag(Text("referral-code", 'r', "Apply a referral code during registration"))
      .AddFlag(Text("link-token", 0, "One-time link token from the web dashboard"));
  device->Add(Make("status", "Check registration status",
                   "Check device, user, and node registration status"));
  device->Add(Make("refresh", "Refresh device authentication tokens",
                   "Refresh authentication tokens for this device"));
  auto token = Text("token", 't', "One-time link token from the web dashboard (required)");
  token.required = true;
  device->Add(Make("link", "Link this device to a user wallet",
                   "Link this device to your user wallet using a one-time token from the web "
                   "dashboard"))
      .AddFlag(token);

  auto heartbeat = Group("heartbeat", "Device heartbeat management",
                         "Start, stop or check heartbeat monitoring service");
  heartbeat
      ->Add(Make("start", "Start heartbeat monitoring service",
                 "Start background heartbeat monitoring service"))
      .AddFlag(Switch("daemon", 'd', "Run as background daemon"));
  heartbeat->Add(Make("stop", "Stop heartbeat monitoring service",
                      "Stop background heartbeat monitoring service"));
  heartbeat->Add(Make("status", "Check heartbeat service status",
                      "Check if heartbeat monitoring service is running"));
  device->Add(std::move(heartbeat));

  auto tunnel = Group("tunnel", "Device tunnel management",
                      "Manage Cloudflare tunnels for device connectivity");
  tunnel->Add(Make("request", "Request tunnel allocation",
                   "Request a new Cloudflare tunnel for device connectivity"));
  tunnel->Add(
      Make("status", "Check tunnel status", "Check current tunnel configuration and status"));
  tunnel->Add(Make("reconfigure", "Reconfigure tunnel credentials",
                   "Fetch fresh tunnel configuration from API and restart tunnel with new "
                   "credentials"));
  device->Add(std::move(tunnel));
  return device;
}

std::unique_ptr<Command> NetworkCommand() {
  auto network = Group("network", "Manage blockchain network configuration",
                       "Select and configure blockchain networks (mainnet, testnet, local)");
  network->Add(Make("select [network]", "Select a blockchain network",
                    "Select a blockchain network: mainnet, testnet, or local",
                    ArgsRule::kExactlyOne, SelectNetworkCommand))
      .valid_args = {"local", "mainnet", "testnet"};
  network->Add(Make("list", "List available networks", "List all available blockchain networks",
                    ArgsRule::kAny, ListNetworksCommand));
  network->Add(Make("current", "Show current selected network",
                    "Display the currently selected blockchain network", ArgsRule::kAny,
                    ShowCurrentNetworkCommand));
  return network;
}

std::unique_ptr<Command> ReferralCommand() {
  auto referral =
      Group("referral", "Referral system management",
            "Generate referral codes, view referral statistics, and apply referral codes");
  referral->Add(Make("generate", "Generate your referral code",
                     "Generate a unique referral code to share with friends and earn rewards"));
  referral->Add(
      Make("status", "View referral statistics",
           "View your referral statistics including total referrals and rewards earned"));
  referral->Add(
      Make("apply <code>", "Apply a referral code",
           "Apply a referral code to link your account with a referrer and earn benefits",
           ArgsRule::kExactlyOne));
  return referral;
}

std::unique_ptr<Command> ServiceCommand() {
  auto service = Group("service", "Manage auto-start service",
                       "Install, uninstall, and manage the Tarnix node auto-start service");
  service->Add(
      Make("install", "Install auto-start service",
           "Install the Tarnix node as an auto-start service that runs when the system boots"));
  service->Add(Make("uninstall", "Uninstall auto-start service",
                    "Remove the Tarnix node auto-start service"));
  service
      ->Add(Make("status", "Show service status",
                 "Display the current status of the auto-start service"))
      .AddFlag(Switch("json", 0, "Output status as JSON"));
  return service;
}

std::unique_ptr<Command> UninstallCommand() {
  auto uninstall = Make(
      "uninstall", "Uninstall Tarnix and clean up all resources",
      "Uninstall Tarnix CLI and clean up all associated resources including:\n- Stop all running "
      "Tarnix processes\n- Remove auto-start services  \n- Clean up configuration files\n- "
      "Remove Tarnix directory structure\n- Close network connections\n\nOptions:\n  --force    "
      "      Skip confirmation prompts\n  --keep-config    Keep configuration files (preserves "
      "registration data)\n  --keep-logs      Keep log files for troubleshooting\n  --dry-run   "
      "     Show what would be removed without actually removing it");
  uninstall->AddFlag(Switch("force", 'f', "Skip confirmation prompts"))
      .AddFlag(Switch("keep-config", 0, "Keep configuration files"))
      .AddFlag(Switch("keep-logs", 0, "Keep log files"))
      .AddFlag(Switch("dry-run", 0, "Show what would be removed without actually removing it"));
  return uninstall;
}

std::unique_ptr<Command> UpdateCommand() {
  auto update = Make(
      "update", "Update Tarnix CLI to the latest version",
      "Check for and install Tarnix CLI updates.\n\nThe update command will:\n- Check for the "
      "latest version\n- Download and verify the update\n- Replace the current binary\n- "
      "Preserve your configuration\n\nUpdate channels:\n  stable    - Stable releases only "
      "(default)\n  beta      - Beta and stable releases\n  nightly   - All releases including "
      "nightlies");
  auto channel = Text("channel", 0, "Update channel (stable, beta, nightly)", "stable");
  channel.completions = {"stable", "beta", "nightly"};
  update->AddFlag(Switch("force", 'f', "Force update even if current version is newer"))
      .AddFlag(Switch("check", 'c', "Check for updates without installing"))
      .AddFlag(Switch("prerelease", 0, "Include pre-release versions"))
      .AddFlag(channel);
  return update;
}

// "help [command]": the help of the named command, or of the root.
void AddHelpCommand(Command& root) {
  const Command* tree = &root;
  root.Add(Make(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type tarnix help [path to "
      "command] for full details.",
      ArgsRule::kAny, [tree](const Invocation& invocation) -> Status {
        Found found = FindCommand(*tree, invocation.args());
        if (found.command == tree && !StripFlags(*tree, found.rest).empty()) {
          std::string topics;
          for (const auto& word : invocation.args()) {
            topics += (topics.empty() ? "`" : " `") + word + "`";
          }
          invocation.console().WriteError("Unknown help topic [" + topics + "]\n" +
                                          tree->UsageText());
          return Ok();
        }
        invocation.console().Write(found.command->HelpText());
        return Ok();
      }));
}

}  // namespace

const VersionInfo& GetVersionInfo() { return MutableVersionInfo(); }

void SetVersionInfo(const std::string& version, const std::string& build_time,
                    const std::string& commit_hash) {
  MutableVersionInfo() = VersionInfo{version, build_time, commit_hash};
}

std::unique_ptr<Command> BuildRootCommand() {
  auto root = std::make_unique<Command>(
      "tarnix", "Tarnix Node CLI",
      "Tarnix Node CLI - Manage your Tarnix node and devices.\n\t\t\nFor more information, "
      "visit: " +
          config::AddressOf(config::Address::kDocs),
      ArgsRule::kNone);
  root->Add(NetworkCommand());
  root->Add(ReferralCommand());
  root->Add(DeviceCommand());
  root->Add(ServiceCommand());
  root->Add(UninstallCommand());
  root->Add(UpdateCommand());
  AddHelpCommand(*root);
  AddCompletionCommand(*root);

  const VersionInfo& info = GetVersionInfo();
  root->SetVersion(info.version, fmt::format("Tarnix CLI {}\nBuild Time: {}\nCommit: {}\n",
                                             info.version, info.build_time, info.commit_hash));
  return root;
}

int Execute(const std::vector<std::string>& words, console::Console& console) {
  auto root = BuildRootCommand();
  if (!words.empty() && words.front() == kCompleteRequest) {
    return RunCompletionRequest(*root, {words.begin() + 1, words.end()}, console);
  }
  return Run(*root, words, console);
}

}  // namespace tarnix::cli
