// The registration requests: what each sends, what it stores and what it prints.
#include "registration/registration.h"

#include <array>
#include <utility>

#include "console/format.h"
#include "host/host_facts.h"

namespace tarnix::registration {
namespace {

using console::Color;

// One row of a name-to-number table. The name is a string_view over a literal, so the tables below
// can be constexpr and need no setup at run time.
struct NamedNumber {
  std::string_view name;
  int64_t number;
};

// The element type and size are deduced from the initializers, which is why each entry spells out
// NamedNumber. NumberOf takes N as a template parameter so it accepts all three tables.
constexpr std::array kUserTypes = {NamedNumber{"CONSUMER", 0}, NamedNumber{"PROVIDER", 1},
                                   NamedNumber{"MARKETPLACE_ADMIN", 2},
                                   NamedNumber{"PLATFORM_ADMIN", 3}};
constexpr std::array kNodeTiers = {NamedNumber{"BASIC", 0}, NamedNumber{"PREMIUM", 1},
                                   NamedNumber{"ENTERPRISE", 2}};
constexpr std::array kProviderTypes = {NamedNumber{"STORAGE", 0}, NamedNumber{"COMPUTE", 1},
                                       NamedNumber{"HYBRID", 2}};

// A linear scan with an exact, case-sensitive match, where the first hit wins. For example,
// NumberOf(kNodeTiers, "PREMIUM") returns 1, while "premium" matches nothing.
template <size_t N>
int64_t NumberOf(const std::array<NamedNumber, N>& table, std::string_view name) {
  for (const NamedNumber& entry : table) {
    if (entry.name == name) return entry.number;
  }
  // An unknown name gives 0, which is also the number of each table's first entry. So "CONSUMER"
  // and an unmatched name both come out as 0.
  return 0;
}

// The service created a tunnel together with the device: keep it and start the node loop, which
// keeps the tunnel up from now on.
void KeepRegisteredTunnel(const deviceapi::RegisteredTunnel& tunnel, const std::string& api_url,
                          config::Config& config, console::Console& console,
                          const NodeLoop& node_loop) {
  console.Line(Color::kGreen, "Tunnel created successfully!");
  console.Line(Color::kCyan, "   Status: {}", tunnel.status);
  console.Line(Color::kCyan, "   Tunnel ID: {}", tunnel.tunnel_id);
  console.Line(Color::kCyan, "   Subdomain: {}", tunnel.subdomain);
  console.Line(Color::kCyan, "   Public URL: {}", tunnel.public_url);
  console.Line(Color::kCyan, "   Target Port: {}", tunnel.target_port);
  console.Line(Color::kCyan, "   Protocols: {}", console::FormatList(tunnel.protocols));

  // The tunnel fields and heartbeat_enabled are set before start_heartbeat runs, so the heartbeat
  // receives a config that already holds them. Nothing is saved here; the caller's Save writes
  // them.
  config.tunnel_id = tunnel.tunnel_id;
  config.tunnel_subdomain = tunnel.subdomain;
  config.tunnel_public_url = tunnel.public_url;
  config.tunnel_port = tunnel.target_port;
  config.heartbeat_enabled = true;

  console.Line(Color::kCyan, "\nStarting heartbeat monitoring service...");
  // An empty std::function is treated as a failed start instead of being called. A NodeLoop
  // without start_heartbeat therefore takes the warning path.
  Status started = node_loop.start_heartbeat ? node_loop.start_heartbeat(config)
                                             : Fail("the heartbeat service is not available");
  // A failed start only warns and returns. The config changes above stay, so heartbeat_enabled
  // remains true in the record the caller saves.
  if (!started) {
    console.Line(Color::kYellow, "Warning: Failed to start heartbeat service: {}",
                 started.error().message());
    console.Line(Color::kYellow,
                 "   You can start it manually later with: tarnix device heartbeat start");
    return;
  }
  console.Line(Color::kGreen, "Heartbeat service started successfully");
  // This interval is fixed text; it is not read from config or from the node loop.
  console.Line(Color::kCyan, "   Monitoring interval: 2 minutes");
  console.Line(Color::kCyan, "   Data sent to: {}", api_url);
}

}  // namespace

int64_t UserTypeNumber(std::string_view name) { return NumberOf(kUserTypes, name); }
int64_t NodeTierNumber(std::string_view name) { return NumberOf(kNodeTiers, name); }
int64_t ProviderTypeNumber(std::string_view name) { return NumberOf(kProviderTypes, name); }

Status PerformDeviceRegistration(config::Config& config, const std::string& name,
                                 const std::string& link_token, console::Console& console,
                                 const NodeLoop& node_loop) {
  // The generated identifier is only sent in the request. After success, config.device_id takes
  // the service's identifier instead.
  const std::string generated_id = host::GenerateDeviceID();

  console.Line(Color::kCyan, "Detecting device location...");
  // The location lookup has no failure path here. Its fields are sent as they are, and the
  // location is joined as "city, region".
  const host::LocationInfo location = host::GetDeviceLocation();
  console.Line(Color::kGreen, "Location detected: {}", location.country);

  const deviceapi::DeviceRegistrationRequest request{
      .device_id = generated_id,
      .name = name,
      .country = location.country,
      .location = location.city + ", " + location.region,
      .link_token = link_token,
  };
  // The client is built from the current config, so it uses the API address stored there. Its
  // base_url is reused below as the heartbeat target that gets printed.
  const deviceapi::DeviceApiClient client = deviceapi::DeviceApiClient::ForConfig(config, console);
  // A refusal that quotes the link token comes back with the token hidden.
  auto registered = client.RegisterDevice(request);
  // A refused registration returns before config is touched, so nothing is changed or saved.
  if (!registered) return std::unexpected(registered.error());

  // The service's identifier replaces the generated one for good.
  config.device_id = registered->device.device_id;
  config.access_token = registered->tokens.access_token;
  config.refresh_token = registered->tokens.refresh_token;

  // The tunnel step runs before Save, so the tunnel fields go into the same write as the
  // identifier and tokens.
  if (registered->TunnelCreated()) {
    KeepRegisteredTunnel(*registered->tunnel, client.base_url(), config, console, node_loop);
  }

  // If the save fails, its error is returned and the token renewal is skipped. The save must come
  // first because the node loop's login works on a freshly loaded configuration, which needs the
  // new identity.
  if (Status saved = config.Save(); !saved) return saved;

  // Renewal happens only after a link. An empty link_token means the device was not linked, so
  // there is no wallet for the tokens to carry.
  if (!link_token.empty()) {
    console.Line(Color::kCyan, "\n🔄 Refreshing device tokens after linking...");
    // A failed renewal only prints warnings; the function still returns Ok.
    if (Status refreshed = RefreshTokensAfterLinking(config, node_loop); !refreshed) {
      console.Line(Color::kYellow, "⚠️  Warning: Failed to refresh tokens: {}",
                   refreshed.error().message());
      console.Write("   Device is linked, but tokens may not include wallet information\n");
      console.Write("   You can refresh manually with: tarnix device refresh\n");
    } else {
      console.Line(Color::kGreen, "✅ Device tokens updated with wallet information");
    }
  }
  return Ok();
}

Status RefreshTokensAfterLinking(config::Config& config, const NodeLoop& node_loop) {
  if (!node_loop.refresh_access_token) return Fail("token refresh is not available");
  // announce is false so the caller prints its own success or warning line.
  auto tokens = node_loop.refresh_access_token(config, /*announce=*/false);
  if (!tokens) return std::unexpected(tokens.error());
  // Nothing is saved here. The two assignments only keep this in-memory record in step with what
  // the login wrote.
  config.access_token = tokens->access_token;
  config.refresh_token = tokens->refresh_token;
  return Ok();
}

Status StoreWalletRegistration(config::Config& config,
                               const deviceapi::WalletRegistrationResponse& response) {
  // Only the access token is replaced; the refresh token and all other fields stay as they were
  // before the whole record is saved.
  config.access_token = response.access_token;
  return config.Save();
}

Status RegisterWalletWithApi(const std::string& wallet_address, config::Config& config,
                             console::Console& console) {
  auto registered =
      deviceapi::DeviceApiClient::ForConfig(config, console).RegisterWallet(wallet_address);
  // A failed registration returns before anything is stored, so config stays unchanged.
  if (!registered) return std::unexpected(registered.error());
  return StoreWalletRegistration(config, *registered);
}

Result<deviceapi::BlockchainRegistration> RegisterUserOnBlockchain(const config::Network& network,
                                                                   const std::string& user_address,
                                                                   const std::string& profile_hash,
                                                                   int64_t user_type,
                                                                   const config::Config& config,
                                                                   console::Console& console) {
  // device_id is read from config, so the request carries the service-assigned identifier once
  // PerformDeviceRegistration has stored it. user_type goes out unchanged.
  const deviceapi::UserRegistrationRequest request{
      .device_id = config.device_id,
      .user_address = user_address,
      .profile_hash = profile_hash,
      .user_type = user_type,
      .network = network.name,
  };
  return deviceapi::DeviceApiClient::ForConfig(config, console)
      .RegisterUserOnBlockchain(request, console);
}

Result<deviceapi::BlockchainRegistration> RegisterNodeOnBlockchain(
    const config::Network& network, const std::string& node_address,
    const std::string& metadata_hash, int64_t tier, int64_t provider_type,
    const config::Config& config, console::Console& console) {
  // tier and provider_type are sent unchanged. For example, NodeTierNumber("ENTERPRISE") and
  // ProviderTypeNumber("HYBRID") both give 2.
  const deviceapi::NodeRegistrationRequest request{
      .device_id = config.device_id,
      .node_address = node_address,
      .metadata_hash = metadata_hash,
      .tier = tier,
      .provider_type = provider_type,
      .network = network.name,
  };
  // Nothing is stored: config is const here, and the registration result goes straight back to the
  // caller.
  return deviceapi::DeviceApiClient::ForConfig(config, console)
      .RegisterNodeOnBlockchain(request, console);
}

}  // namespace tarnix::registration
