// The registration status report, for people and as JSON.
#include <memory>

#include "account/account.h"
#include "config/paths.h"
#include "referral/referral.h"

namespace tarnix::account {
namespace {

using console::Color;

// A device counts as registered as soon as its id is non-empty; the access token is not checked,
// so an id with no token still prints "Device: Registered".
bool DeviceRegistered(const config::Config& config) { return !config.device_id.empty(); }

// Both conditions are needed: the optional node profile must be present before its id is read, and
// a profile with an empty id still reads as not registered.
bool NodeRegistered(const config::Config& config) {
  return config.node && !config.node->node_id.empty();
}

// Either field alone is enough. For example, port 0 with subdomain "a" counts as created, and both
// reports then leave out the port and show only the subdomain.
bool TunnelCreated(const config::Config& config) {
  return config.tunnel_port > 0 || !config.tunnel_subdomain.empty();
}

// The enabled flag alone does not count. For example, heartbeat_enabled true with port 0 and no
// subdomain reads as "Not configured".
bool HeartbeatConfigured(const config::Config& config) {
  return config.heartbeat_enabled && TunnelCreated(config);
}

// Prints five sections in a fixed order: device, user, node, tunnel and heartbeat. A missing
// device or user is red, while the node, tunnel and heartbeat, which are not required, are yellow.
// Within a present section, name, email and tx hash appear only when non-empty; the other fields
// print even when empty.
void PrintSections(const config::Config& config, console::Console& console) {
  if (DeviceRegistered(config)) {
    console.Line(Color::kGreen, "Device: Registered");
    console.Write("   ID: {}\n", config.device_id);
    console.Write("   Token: {}\n", console::MaskToken(config.access_token));
  } else {
    console.Line(Color::kRed, "Device: Not registered");
  }

  if (UserRegistered(config)) {
    // UserRegistered has just confirmed that config.user holds a profile, so it can be
    // dereferenced here.
    const config::UserProfile& user = *config.user;
    console.Line(Color::kGreen, "User: Registered");
    if (!user.name.empty()) console.Write("   Name: {}\n", user.name);
    if (!user.email.empty()) console.Write("   Email: {}\n", user.email);
    console.Write("   Type: {}\n", user.user_type);
    console.Write("   Wallet: {}\n", user.wallet_address);
    if (!user.transaction_hash.empty()) console.Write("   TX Hash: {}\n", user.transaction_hash);
  } else {
    console.Line(Color::kRed, "User: Not registered");
  }

  if (NodeRegistered(config)) {
    // NodeRegistered has confirmed that the profile is present.
    const config::NodeProfile& node = *config.node;
    console.Line(Color::kGreen, "Node: Registered");
    console.Write("   ID: {}\n", node.node_id);
    console.Write("   Tier: {}\n", node.tier);
    console.Write("   Type: {}\n", node.provider_type);
    console.Write("   Address: {}\n", node.node_address);
    if (!node.transaction_hash.empty()) console.Write("   TX Hash: {}\n", node.transaction_hash);
  } else {
    console.Line(Color::kYellow, "Node: Not registered (optional)");
  }

  if (TunnelCreated(config)) {
    console.Line(Color::kGreen, "Tunnel: Created");
    if (config.tunnel_port > 0) console.Write("   Target Port: {}\n", config.tunnel_port);
    if (!config.tunnel_subdomain.empty()) {
      console.Write("   Subdomain: {}\n", config.tunnel_subdomain);
    }
  } else {
    console.Line(Color::kYellow, "Tunnel: Not configured");
  }

  if (HeartbeatConfigured(config)) {
    // The port shown is the constant kNodePort, not tunnel_port.
    console.Line(Color::kGreen, "Heartbeat: Configured (port {})", config::kNodePort);
    console.Line(Color::kYellow, "   Service runs during registration");
  } else {
    console.Line(Color::kYellow, "Heartbeat: Not configured");
  }
}

void PrintCommandList(console::Console& console) {
  console.Line(Color::kCyan, "\nDevice Management Commands:");
  console.Write(
      "   tarnix device heartbeat start  - Start heartbeat monitoring\n"
      "   tarnix device heartbeat stop   - Stop heartbeat monitoring\n"
      "   tarnix device heartbeat status - Check heartbeat service\n"
      "   tarnix device tunnel status    - Check tunnel configuration\n"
      "   tarnix device status           - Show complete device status\n"
      "   tarnix device refresh          - Refresh authentication tokens\n"
      "\n");
  console.Line(Color::kCyan, "Referral Commands:");
  console.Write(
      "   tarnix referral status         - View detailed referral statistics\n"
      "   tarnix referral generate       - Generate referral code\n"
      "   tarnix referral apply <code>   - Apply a referral code\n");
}

// The config is loaded once and drives the whole report. Referral stats are fetched only for a
// registered user, and the command list is printed only for a registered device. A failed referral
// fetch is shown as a yellow warning and the function still returns Ok; only a config load failure
// is returned as an error.
Status PrintReport(console::Console& console) {
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  // Built once and written three times: after the title, after the sections, and after the command
  // list.
  const std::string rule = console::Rule(console::kReportRuleWidth) + "\n";

  console.Line(Color::kCyan, "Tarnix Registration Status");
  console.Write(rule);
  PrintSections(*config, console);
  if (UserRegistered(*config)) {
    console.Write("\n");
    console.Line(Color::kCyan, "Referral Status:");
    if (Status shown = referral::DisplayReferralStatsSummary(*config, console); !shown) {
      console.Line(Color::kYellow, "   Could not fetch referral stats: {}",
                   shown.error().message());
    }
  }
  console.Write(rule);
  // Without a registered device, the last two rules print back to back.
  if (DeviceRegistered(*config)) PrintCommandList(console);
  console.Write(rule);
  return Ok();
}

Status PrintReportJson(console::Console& console) {
  // Standard output carries the object alone; the environment lines go to standard error.
  std::unique_ptr<console::Console> notes = console::NotesConsole(console);
  // Config loading reports through the notes console, so nothing it prints mixes into the JSON on
  // the given console.
  auto config = config::LoadConfig(*notes);
  if (!config) return Wrap(config.error(), "failed to load config");
  // Stays empty for an unregistered user, and StatusReportJson then leaves out the "referral" key
  // entirely.
  std::optional<Result<deviceapi::ReferralStats>> summary;
  if (UserRegistered(*config)) summary = referral::FetchReferralSummary(*config, *notes);
  // The object is written before the error check below, so a failed fetch still produces a full
  // document carrying "referral": {"error": ...}.
  console.Write(json::Encode(StatusReportJson(*config, summary), 2) + "\n");
  // The report for people only warns; a program reading the object needs the exit status to
  // tell an incomplete report from a complete one.
  if (summary && !summary->has_value()) {
    return Wrap(summary->error(), "could not fetch referral stats");
  }
  return Ok();
}

}  // namespace

// A user counts as registered only with a wallet address. A profile with a name and email but an
// empty wallet reads as not registered, which also suppresses the referral fetch in both reports.
bool UserRegistered(const config::Config& config) {
  return config.user && !config.user->wallet_address.empty();
}

// OrderedJson keeps insertion order, so the keys come out as device, user, node, tunnel,
// heartbeat, then referral. Each section starts with its flag and gets details only when the flag
// is true. In the tunnel section, targetPort and subdomain are added under the same tests
// TunnelCreated uses.
json::OrderedJson StatusReportJson(const config::Config& config,
                                   const std::optional<Result<deviceapi::ReferralStats>>& summary) {
  using json::OrderedJson;
  OrderedJson report = OrderedJson::object();

  OrderedJson device = {{"registered", DeviceRegistered(config)}};
  if (DeviceRegistered(config)) {
    device["id"] = config.device_id;
    device["token"] = console::MaskToken(config.access_token);
  }
  report["device"] = std::move(device);

  OrderedJson user = {{"registered", UserRegistered(config)}};
  if (UserRegistered(config)) {
    const config::UserProfile& profile = *config.user;
    if (!profile.name.empty()) user["name"] = profile.name;
    if (!profile.email.empty()) user["email"] = profile.email;
    user["type"] = profile.user_type;
    user["wallet"] = profile.wallet_address;
    if (!profile.transaction_hash.empty()) user["txHash"] = profile.transaction_hash;
  }
  report["user"] = std::move(user);

  OrderedJson node = {{"registered", NodeRegistered(config)}};
  if (NodeRegistered(config)) {
    const config::NodeProfile& profile = *config.node;
    node["id"] = profile.node_id;
    node["tier"] = profile.tier;
    node["type"] = profile.provider_type;
    node["address"] = profile.node_address;
    if (!profile.transaction_hash.empty()) node["txHash"] = profile.transaction_hash;
  }
  report["node"] = std::move(node);

  OrderedJson tunnel = {{"created", TunnelCreated(config)}};
  if (config.tunnel_port > 0) tunnel["targetPort"] = config.tunnel_port;
  if (!config.tunnel_subdomain.empty()) tunnel["subdomain"] = config.tunnel_subdomain;
  report["tunnel"] = std::move(tunnel);

  OrderedJson heartbeat = {{"configured", HeartbeatConfigured(config)}};
  if (HeartbeatConfigured(config)) heartbeat["port"] = config::kNodePort;
  report["heartbeat"] = std::move(heartbeat);

  // With no summary there is no "referral" key. A fetched summary becomes its JSON form, and a
  // failed fetch becomes an object holding only the error message.
  if (summary) {
    report["referral"] = summary->has_value() ? referral::ReferralSummaryJson(**summary)
                                              : OrderedJson{{"error", summary->error().message()}};
  }
  return report;
}

// Picks the JSON or the human form; both load the config themselves.
Status CheckDeviceStatus(console::Console& console, bool json) {
  return json ? PrintReportJson(console) : PrintReport(console);
}

}  // namespace tarnix::account
