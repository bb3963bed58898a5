// The "network" commands: select, list and show the blockchain network.
#include <algorithm>
#include <cctype>

#include "cli/groups.h"
#include "common/strings.h"
#include "config/config.h"

namespace tarnix::cli {
namespace {

using console::Color;

Status SelectNetworkCommand(const Invocation& invocation) {
  console::Console& console = invocation.console();
  // The key is lower-cased ASCII, so "Mainnet" selects "mainnet". front() relies on the
  // exactly-one argument rule this leaf is built with in NetworkCommand.
  const std::string key = AsciiLower(invocation.args().front());

  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  // The key is checked here, before SelectNetwork, so the user sees the names that would work.
  // They are joined in the map's key order with ", ", for example "local, mainnet, testnet".
  if (!config->networks.contains(key)) {
    std::string available;
    for (const auto& [name, network] : config->networks) {
      available += (available.empty() ? "" : ", ") + name;
    }
    return Fail("network '{}' not found. Available networks: {}", key, available);
  }
  if (auto selected = config->SelectNetwork(key); !selected) {
    return Wrap(selected.error(), "failed to select network");
  }
  // at() cannot throw here, because the key was found above.
  const config::Network& network = config->networks.at(key);
  console.Line(Color::kGreen, "Network selected: {}", network.name);
  console.Write("   RPC URL: {}\n", network.rpc_url);
  console.Write("   Chain ID: {}\n", network.chain_id);
  console.Write("   Device API: {}\n", network.device_api_url);
  return Ok();
}

Status ListNetworksCommand(const Invocation& invocation) {
  console::Console& console = invocation.console();
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");

  console.Line(Color::kCyan, "Available Networks:");
  console.Write("\n");
  // Only the selected key is printed green with "(SELECTED)" and no indent. Every other key is
  // printed white and indented three blanks.
  for (const auto& [key, network] : config->networks) {  // ascending key order
    if (key == config->selected_network) {
      console.Line(Color::kGreen, "{} - {} (SELECTED)", key, network.name);
    } else {
      console.Line(Color::kWhite, "   {} - {}", key, network.name);
    }
    console.Write("      RPC: {}\n", network.rpc_url);
    console.Write("      Chain ID: {}\n", network.chain_id);
    console.Write("      API: {}\n", network.device_api_url);
    console.Write("\n");
  }
  return Ok();
}

Status ShowCurrentNetworkCommand(const Invocation& invocation) {
  console::Console& console = invocation.console();
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  // Loading can succeed while resolving the selected network fails. Each failure is wrapped with
  // its own action, so the message says which step broke.
  auto network = config->GetCurrentNetwork(console);
  if (!network) return Wrap(network.error(), "failed to get current network");

  console.Line(Color::kGreen, "Current Network: {}", network->name);
  // The heading shows the network's display name, while this line shows the configuration key it
  // is selected by.
  console.Write("   Network ID: {}\n", config->selected_network);
  console.Write("   RPC URL: {}\n", network->rpc_url);
  console.Write("   Chain ID: {}\n", network->chain_id);
  console.Write("   Device API: {}\n", network->device_api_url);
  return Ok();
}

}  // namespace

std::unique_ptr<Command> NetworkCommand() {
  auto network = Group("network", "Manage blockchain network configuration",
                       "Select and configure blockchain networks (mainnet, testnet, local)");
  // Add returns the added leaf, so valid_args lands on "select" and not on the group. The
  // completion test expects these three words after "network select".
  network
      ->Add(Leaf("select [network]", "Select a blockchain network",
                 "Select a blockchain network: mainnet, testnet, or local", SelectNetworkCommand,
                 ArgsRule::kExactlyOne))
      .valid_args = {"local", "mainnet", "testnet"};
  network->Add(Leaf("list", "List available networks", "List all available blockchain networks",
                    ListNetworksCommand));
  network->Add(Leaf("current", "Show current selected network",
                    "Display the currently selected blockchain network",
                    ShowCurrentNetworkCommand));
  return network;
}

}  // namespace tarnix::cli
