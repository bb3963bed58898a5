// Addresses of outside services: built-in defaults, each overridable by TARNIX_<NAME>_URL.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::config {

// Every outside address the agent uses. Add a service here and a row to the table in
// settings.cpp; nothing else in the program spells an outside address.
enum class Address {
  kProductionDeviceApi,   // TARNIX_PRODUCTION_DEVICE_API_URL
  kDevelopmentDeviceApi,  // TARNIX_DEVELOPMENT_DEVICE_API_URL
  kLiskMainnetRpc,        // TARNIX_LISK_MAINNET_RPC_URL
  kLiskSepoliaRpc,        // TARNIX_LISK_SEPOLIA_RPC_URL
  kLiskMainnetExplorer,   // TARNIX_LISK_MAINNET_EXPLORER_URL
  kLiskSepoliaExplorer,   // TARNIX_LISK_SEPOLIA_EXPLORER_URL
  kDashboard,             // TARNIX_DASHBOARD_URL
  kDocs,                  // TARNIX_DOCS_URL
  kReleases,              // TARNIX_RELEASES_URL: "/downloads/version.json" and the archives
  kGeolocationPrimary,    // TARNIX_GEOLOCATION_PRIMARY_URL: plain-HTTP geolocation,
                          // "/json/?fields=..."
  kGeolocationSecondary,  // TARNIX_GEOLOCATION_SECONDARY_URL: HTTPS geolocation, "/json/"
  kIpEcho,                // TARNIX_IP_ECHO_URL: answers the caller's public address as text
  kLatencyProbe,      // TARNIX_LATENCY_PROBE_URL: host:port probed when the Device API is unknown
  kTunnelDomain,      // TARNIX_TUNNEL_DOMAIN_URL: the DNS domain tunnel subdomains live under
  kCloudflaredGuide,  // TARNIX_CLOUDFLARED_GUIDE_URL: the host of cloudflared's install guide
};

// The address: the override variable when it is set and non-empty, else the built-in default.
std::string AddressOf(Address address);

// The override variable's name, for example "TARNIX_DASHBOARD_URL".
std::string_view OverrideVariable(Address address);

// The built-in default, used when the override is unset.
std::string_view DefaultAddress(Address address);

// The node's server listens on loopback only (127.0.0.1 and ::1): the tunnel reaches it there,
// and nobody else on the local network can. This variable set to "all" makes it listen on every
// interface, for an owner who wants the page on the local network.
inline constexpr std::string_view kNodeListenVariable = "TARNIX_NODE_LISTEN";
bool NodeListensEverywhere();

}  // namespace tarnix::config
