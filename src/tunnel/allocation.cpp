// Tunnel allocation and the request and status commands.
#include "tunnel/allocation.h"

#include <fmt/format.h>

#include "config/paths.h"
#include "config/settings.h"
#include "deviceapi/client.h"
#include "deviceapi/records.h"

namespace tarnix::tunnel {

using console::Color;

std::string SubdomainAddress(const std::string& subdomain) {
  return fmt::format("https://{}.{}", subdomain, config::AddressOf(config::Address::kTunnelDomain));
}

Status PerformTunnelAllocation(config::Config& config, console::Console& console,
                               const WelcomeSeam& welcome) {
  deviceapi::TunnelAllocationRequest request;
  request.device_id = config.device_id;
  auto allocated = deviceapi::DeviceApiClient::ForConfig(config, console).AllocateTunnel(request);
  // Allocation errors are returned unwrapped; RequestTunnel adds "tunnel allocation failed" in
  // front.
  if (!allocated) return std::unexpected(allocated.error());

  // Kept in a copy until the save, so a failed save leaves the caller's record as it was.
  config::Config updated = config;
  updated.tunnel_id = allocated->data.tunnel_id;
  updated.tunnel_subdomain = allocated->data.subdomain;
  // The public address changes only when the answer's data was an object; otherwise the earlier
  // address stays. An empty fullDomain falls back to the subdomain's address.
  if (allocated->data_is_object) {
    updated.tunnel_public_url = allocated->full_domain.empty()
                                    ? SubdomainAddress(updated.tunnel_subdomain)
                                    : "https://" + allocated->full_domain;
  }
  // The node port is stored whatever targetPort the answer names.
  updated.tunnel_port = config::kNodePort;
  if (auto saved = updated.Save(); !saved) return saved;
  // The caller's record is replaced only after the save succeeded.
  config = std::move(updated);

  // Start runs before update; a failed start is only printed, and update still runs afterwards.
  if (welcome.start) {
    if (auto started = welcome.start(config); !started) {
      console.Line(Color::kYellow, "Failed to start/restart welcome interface: {}",
                   started.error().message());
    } else {
      console.Line(Color::kGreen, "Welcome interface updated at: http://localhost:{}",
                   config::kNodePort);
    }
  }
  if (welcome.update) welcome.update(config);
  return Ok();
}

Status RequestTunnel(console::Console& console, const WelcomeSeam& welcome) {
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  // An unregistered device is reported with a hint and counts as success, and no request is sent.
  if (config->device_id.empty()) {
    console.Line(Color::kYellow, "⚠️  No device registered");
    console.Write("Use 'tarnix device register' first\n");
    return Ok();
  }
  console.Line(Color::kCyan, "🌐 Requesting tunnel allocation...");
  if (auto allocated = PerformTunnelAllocation(*config, console, welcome); !allocated) {
    return Wrap(allocated.error(), "tunnel allocation failed");
  }
  console.Line(Color::kGreen, "✅ Tunnel allocated successfully");
  return Ok();
}

Status CheckTunnelStatus(console::Console& console) {
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  console.Line(Color::kCyan, "🌐 Tunnel Status");
  console.Write("{}\n", console::Rule(console::kStatusRuleWidth));
  // The tunnel counts as active when either its identifier or its subdomain is stored; a public
  // address alone is not enough.
  if (!config->tunnel_id.empty() || !config->tunnel_subdomain.empty()) {
    console.Line(Color::kGreen, "Status: ✅ Active");
    if (!config->tunnel_id.empty()) console.Write("Tunnel ID: {}\n", config->tunnel_id);
    if (!config->tunnel_subdomain.empty()) {
      console.Write("Subdomain: {}\n", config->tunnel_subdomain);
    }
    if (!config->tunnel_public_url.empty()) {
      console.Write("Public URL: {}\n", config->tunnel_public_url);
    }
    if (config->tunnel_port > 0) console.Write("Target Port: {}\n", config->tunnel_port);
  } else {
    console.Line(Color::kYellow, "Status: ❌ No tunnel allocated");
    console.Write("Use 'tarnix device tunnel request' to allocate a tunnel\n");
  }
  return Ok();
}

}  // namespace tarnix::tunnel
