// The requests that tell the Device API about this computer and its owner: device registration,
// the login after linking, wallet registration and the two on-chain registrations. The
// registration wizard strings them together; the link and referral commands reuse some.
//
// Each operation runs on its caller's thread and changes only the record it is given (and the
// file, where it saves); each takes the Device API address from that record when it sends, which
// may print the environment line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "console/console.h"
#include "deviceapi/client.h"
#include "deviceapi/records.h"

namespace tarnix::registration {

// The numbers the on-chain requests carry for the names stored in the profiles; a name not in
// its table is 0. UserType: CONSUMER 0, PROVIDER 1, MARKETPLACE_ADMIN 2, PLATFORM_ADMIN 3.
// NodeTier: BASIC 0, PREMIUM 1, ENTERPRISE 2. ProviderType: STORAGE 0, COMPUTE 1, HYBRID 2.
int64_t UserTypeNumber(std::string_view name);
int64_t NodeTierNumber(std::string_view name);
int64_t ProviderTypeNumber(std::string_view name);

// What the account flows need from the node loop, which lives in another module. The program
// passes the heartbeat service's own operations; tests pass fakes.
struct NodeLoop {
  // Starts the heartbeat loop in this process, not quiet; it runs until the process ends. Sets
  // HeartbeatEnabled in the record and saves it.
  std::function<Status(config::Config& config)> start_heartbeat;

  // The heartbeat service's login-and-save for the record's device: logs in by device identity,
  // stores the new access and refresh tokens in a freshly loaded configuration and saves it, and
  // returns them. `announce` prints its own success line. Errors are the service's ("login failed
  // with status %d: %s", "failed to save updated tokens: %v", ...).
  std::function<Result<deviceapi::LoginTokens>(config::Config& config, bool announce)>
      refresh_access_token;
};

// Registers the device under `name` (and links it when `link_token` is not empty): detects the
// location, sends the registration, stores the identifier and tokens the service returned, sets
// up the tunnel and starts the heartbeat when the service created a tunnel with the device,
// saves, and after a link renews the tokens so they carry the wallet. A failed token renewal or
// heartbeat start is a warning; the registration still succeeds. Prints its progress. The link
// token never appears in what it prints or returns.
Status PerformDeviceRegistration(config::Config& config, const std::string& name,
                                 const std::string& link_token, console::Console& console,
                                 const NodeLoop& node_loop);

// Renews the tokens after the device was linked to a wallet, with the node loop's login, and
// keeps the new tokens in `config` as well, so a later save of the record does not bring the
// old ones back. Prints nothing of its own.
Status RefreshTokensAfterLinking(config::Config& config, const NodeLoop& node_loop);

// Registers the wallet with the Device API and stores the access token it returns (saved with
// Config::Save). Errors: those of DeviceApiClient::RegisterWallet, then the save's.
Status RegisterWalletWithApi(const std::string& wallet_address, config::Config& config,
                             console::Console& console);

// Keeps what a successful wallet registration returned: its access token, saved.
Status StoreWalletRegistration(config::Config& config,
                               const deviceapi::WalletRegistrationResponse& response);

// Registers the user profile or the node on chain through the Device API, for the network given
// (its display name is sent). A service without the on-chain endpoints gives the placeholder
// transaction identifier and two warning lines; see DeviceApiClient.
Result<deviceapi::BlockchainRegistration> RegisterUserOnBlockchain(const config::Network& network,
                                                                   const std::string& user_address,
                                                                   const std::string& profile_hash,
                                                                   int64_t user_type,
                                                                   const config::Config& config,
                                                                   console::Console& console);
Result<deviceapi::BlockchainRegistration> RegisterNodeOnBlockchain(
    const config::Network& network, const std::string& node_address,
    const std::string& metadata_hash, int64_t tier, int64_t provider_type,
    const config::Config& config, console::Console& console);

}  // namespace tarnix::registration
