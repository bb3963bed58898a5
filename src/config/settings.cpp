// The table of outside addresses and their overrides.
#include "config/settings.h"

#include "platform/env.h"

namespace tarnix::config {
namespace {

// One row of the table: the environment variable that overrides an address, and the address used
// when that variable is unset or empty.
struct Row {
  std::string_view variable;
  std::string_view default_value;
};

// A switch, so the compiler reports an address added without its row.
Row RowOf(Address address) {
  switch (address) {
    case Address::kProductionDeviceApi:
      return {"TARNIX_PRODUCTION_DEVICE_API_URL", "https://api.tarnix.network"};
    case Address::kDevelopmentDeviceApi:
      return {"TARNIX_DEVELOPMENT_DEVICE_API_URL", "https://dev-api.tarnix.network"};
    case Address::kLiskMainnetRpc:
      return {"TARNIX_LISK_MAINNET_RPC_URL", "https://rpc.api.lisk.com"};
    case Address::kLiskSepoliaRpc:
      return {"TARNIX_LISK_SEPOLIA_RPC_URL", "https://rpc.sepolia-api.lisk.com"};
    case Address::kLiskMainnetExplorer:
      return {"TARNIX_LISK_MAINNET_EXPLORER_URL", "https://blockscout.lisk.com"};
    case Address::kLiskSepoliaExplorer:
      return {"TARNIX_LISK_SEPOLIA_EXPLORER_URL", "https://sepolia-blockscout.lisk.com"};
    case Address::kDashboard:
      return {"TARNIX_DASHBOARD_URL", "https://app.tarnix.network"};
    case Address::kDocs:
      return {"TARNIX_DOCS_URL", "https://docs.tarnix.network"};
    // The documentation host also serves the downloads.
    case Address::kReleases:
      return {"TARNIX_RELEASES_URL", "https://docs.tarnix.network"};
    case Address::kGeolocationPrimary:
      return {"TARNIX_GEOLOCATION_PRIMARY_URL", "http://ip-api.com"};
    case Address::kGeolocationSecondary:
      return {"TARNIX_GEOLOCATION_SECONDARY_URL", "https://ipapi.co"};
    case Address::kIpEcho:
      return {"TARNIX_IP_ECHO_URL", "https://api.ipify.org"};
    case Address::kLatencyProbe:
      return {"TARNIX_LATENCY_PROBE_URL", "one.one.one.one:443"};
    // A bare domain: the public address is "https://<subdomain>.<domain>".
    case Address::kTunnelDomain:
      return {"TARNIX_TUNNEL_DOMAIN_URL", "tunnel.tarnix.network"};
    case Address::kCloudflaredGuide:
      return {"TARNIX_CLOUDFLARED_GUIDE_URL", "https://developers.cloudflare.com"};
  }
  // Reached only for a value that matches no enumerator, such as one cast from an integer; the row
  // is then empty.
  return {"", ""};
}

}  // namespace

std::string AddressOf(Address address) {
  const Row row = RowOf(address);
  // An override set to the empty string counts as unset: with TARNIX_DOCS_URL set to "", the
  // built-in docs address is returned.
  if (auto value = platform::GetEnv(std::string(row.variable)); value && !value->empty()) {
    return *value;
  }
  // The default is copied out of the row's literal, so callers own the returned string.
  return std::string(row.default_value);
}

// OverrideVariable and DefaultAddress read the same row as AddressOf, so the name and default they
// report always match what AddressOf uses.
std::string_view OverrideVariable(Address address) { return RowOf(address).variable; }

std::string_view DefaultAddress(Address address) { return RowOf(address).default_value; }

// Only the exact, case-sensitive value "all" counts; "ALL" or "1" keep the loopback default.
bool NodeListensEverywhere() {
  return platform::GetEnvOr(std::string(kNodeListenVariable)) == "all";
}

}  // namespace tarnix::config
