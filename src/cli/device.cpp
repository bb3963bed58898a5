// The "device" commands: registration, status, tokens and wallet link, and the "heartbeat" and
// "tunnel" groups beneath it.
#include "account/account.h"
#include "cli/groups.h"
#include "config/settings.h"
#include "node/background.h"
#include "node/node.h"
#include "tunnel/allocation.h"
#include "tunnel/reconfigure.h"

namespace tarnix::cli {
namespace {

// Reads --json, so this handler must be attached to a command that declares that flag, as "status"
// does below.
Status CheckDeviceStatus(const Invocation& invocation) {
  return account::CheckDeviceStatus(invocation.console(), invocation.Bool("json"));
}

// A node for what one command needs of it (the token renewal, the welcome server); it ends with
// the command.
std::unique_ptr<node::Node> CommandNode(const Invocation& invocation) {
  // Each call builds a node on a default Config, shared through the pointer. The node is destroyed
  // when the calling handler returns, so whatever NodeLoopFor or WelcomeSeamFor derive from it is
  // used only during that call.
  return std::make_unique<node::Node>(std::make_shared<config::SharedConfig>(config::Config{}),
                                      invocation.console());
}

Status RefreshDevice(const Invocation& invocation) {
  auto node = CommandNode(invocation);
  // `node` lives in this scope, which keeps it alive for the whole RefreshDevice call.
  return account::RefreshDevice(invocation.console(), NodeLoopFor(*node));
}

Status LinkDevice(const Invocation& invocation) {
  auto node = CommandNode(invocation);
  // "token" is declared required on "link", but an empty value still gets here, so the handler
  // receives it as it was given.
  return account::LinkDevice(invocation.String("token"), invocation.console(), NodeLoopFor(*node));
}

Status RequestTunnel(const Invocation& invocation) {
  auto node = CommandNode(invocation);
  // The node built here serves the welcome seam that the tunnel request uses, and it ends when
  // this call returns.
  return tunnel::RequestTunnel(invocation.console(), WelcomeSeamFor(*node));
}

// The status and reconfigure handlers need only the console and build no node.
Status CheckTunnelStatus(const Invocation& invocation) {
  return tunnel::CheckTunnelStatus(invocation.console());
}

Status ReconfigureTunnel(const Invocation& invocation) {
  return tunnel::ReconfigureTunnel(invocation.console());
}

Status StartHeartbeat(const Invocation& invocation) {
  return node::StartHeartbeatService(invocation.console());
}

Status StopHeartbeat(const Invocation& invocation) {
  return node::StopHeartbeatService(invocation.console());
}

Status CheckHeartbeat(const Invocation& invocation) {
  return node::CheckHeartbeatStatus(invocation.console());
}

// A group without a handler, so "device heartbeat" alone prints its help.
std::unique_ptr<Command> HeartbeatCommand() {
  auto heartbeat = Group("heartbeat", "Device heartbeat management",
                         "Start, stop or check heartbeat monitoring service");
  // --daemon is declared and accepted, but nothing reads it: start always puts the node in the
  // background.
  heartbeat
      ->Add(Leaf("start", "Start heartbeat monitoring service",
                 "Start background heartbeat monitoring service", StartHeartbeat))
      .AddFlag(SwitchFlag("daemon", 'd', "Run as background daemon"));
  heartbeat->Add(Leaf("stop", "Stop heartbeat monitoring service",
                      "Stop background heartbeat monitoring service", StopHeartbeat));
  heartbeat->Add(Leaf("status", "Check heartbeat service status",
                      "Check if heartbeat monitoring service is running", CheckHeartbeat));
  return heartbeat;
}

std::unique_ptr<Command> TunnelCommand() {
  auto tunnel = Group("tunnel", "Device tunnel management",
                      "Manage Cloudflare tunnels for device connectivity");
  tunnel->Add(Leaf("request", "Request tunnel allocation",
                   "Request a new Cloudflare tunnel for device connectivity", RequestTunnel));
  tunnel->Add(Leaf("status", "Check tunnel status", "Check current tunnel configuration and status",
                   CheckTunnelStatus));
  tunnel->Add(Leaf("reconfigure", "Reconfigure tunnel credentials",
                   "Fetch fresh tunnel configuration from API and restart tunnel with new "
                   "credentials",
                   ReconfigureTunnel));
  return tunnel;
}

}  // namespace

// The dashboard address is read once, when the tree is built, and placed in the long help text.
std::unique_ptr<Command> DeviceCommand() {
  auto device = Group(
      "device", "Complete device and user registration",
      "Register device, user, and optionally node with the Tarnix network.\n\nAfter registration, "
      "you can link your device to your wallet using the 'link' sub-command.\nGenerate a link "
      "token from the web dashboard at " +
          config::AddressOf(config::Address::kDashboard) +
          "/devices and use it to\nconnect your device to your wallet for rewards and advanced "
          "features.");
  // Both registration flags are optional text flags with empty defaults; --link-token has no
  // shorthand.
  device
      ->Add(Leaf("register", "Complete registration flow (device + user + optional node)",
                 "Register this device, create user profile, and optionally register as node "
                 "provider",
                 RegisterDevice))
      .AddFlag(TextFlag("referral-code", 'r', "Apply a referral code during registration"))
      .AddFlag(TextFlag("link-token", 0, "One-time link token from the web dashboard"));
  device
      ->Add(Leaf("status", "Check registration status",
                 "Check device, user, and node registration status", CheckDeviceStatus))
      .AddFlag(SwitchFlag("json", 0, "Output status as JSON"));
  device->Add(Leaf("refresh", "Refresh device authentication tokens",
                   "Refresh authentication tokens for this device", RefreshDevice));
  // Required, but an empty value counts as given: the handler answers "--token=" itself.
  FlagSpec token = TextFlag("token", 't', "One-time link token from the web dashboard (required)");
  token.required = true;
  device
      ->Add(Leaf("link", "Link this device to a user wallet",
                 "Link this device to your user wallet using a one-time token from the web "
                 "dashboard",
                 LinkDevice))
      .AddFlag(std::move(token));
  // The heartbeat and tunnel groups sit under device, so their leaves run as "device heartbeat
  // start", "device tunnel request" and so on.
  device->Add(HeartbeatCommand());
  device->Add(TunnelCommand());
  return device;
}

}  // namespace tarnix::cli
