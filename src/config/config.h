// The configuration record kept in ~/.tarnix/config.json, its built-in networks, and the choice of
// Device API address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"
#include "console/console.h"

namespace tarnix::config {

struct Network {
  std::string name;
  std::string rpc_url;
  int64_t chain_id = 0;
  std::string device_api_url;  // no trailing slash
  std::string block_explorer_url;

  bool operator==(const Network&) const = default;
};

struct UserProfile {
  std::string name;
  std::string email;
  std::string user_type;
  std::string address;
  std::string wallet_address;
  std::string profile_hash;
  std::string transaction_hash;
  std::string registered_at;

  bool operator==(const UserProfile&) const = default;
};

struct NodeProfile {
  std::string node_id;
  std::string tier;
  std::string provider_type;
  std::string node_address;
  std::string metadata_hash;
  std::string transaction_hash;
  std::string stake_amount;
  std::string registered_at;

  bool operator==(const NodeProfile&) const = default;
};

// The persisted record. The file has no lock: each process loads, changes and saves the whole
// record, and the last writer wins. A new field also goes into SharedConfig's field list
// (shared_config.cpp), which merges a flow's copy field by field.
struct Config {
  std::string selected_network;
  std::map<std::string, Network> networks;
  std::string device_id;
  std::string access_token;
  std::string refresh_token;
  int64_t last_registration = 0;
  int64_t registration_count = 0;
  std::optional<UserProfile> user;
  std::optional<NodeProfile> node;
  std::string tunnel_id;
  std::string tunnel_subdomain;
  std::string tunnel_public_url;
  int64_t tunnel_port = 0;
  bool heartbeat_enabled = false;
  int64_t node_start_time = 0;
  std::string referral_code;
  std::string wallet_address;
  std::string link_token;  // in memory only, never written to or read from the file
  std::string environment;
  std::string version;

  bool operator==(const Config&) const = default;

  // The selected network adjusted by ApplyEnvironmentOverrides, or "selected network '%s' not
  // found".
  Result<Network> GetCurrentNetwork(console::Console& console) const;

  // A copy of the network with the Device API address that NODE_ENV calls for; prints the line
  // naming the environment it chose (see the table in config.cpp).
  Network ApplyEnvironmentOverrides(const Network& network, console::Console& console) const;

  // Selects a known network and saves with SaveConfig, or fails with "network '%s' not found".
  Status SelectNetwork(const std::string& key);

  // Environment is exactly "local".
  bool IsLocalEnvironment() const;

  // The Device API base URL: with Environment exactly "local", DEVICE_API_URL or
  // "http://localhost:3443"; otherwise the current network's adjusted address, and
  // "http://localhost:3443" when the selected network is unknown.
  std::string GetDeviceApiUrl(console::Console& console) const;

  // Writes the file atomically with mode 0600, creating the directory. Save and SaveConfig do the
  // same and differ only in their errors. Save's is that of the step that failed, unwrapped;
  // every writer uses it except SelectNetwork and the referral code generation.
  Status Save() const;

  // Like Save, but the error names the step: "failed to get config directory: ...", "failed to
  // create config directory: ...", "failed to marshal config: ...", "failed to write config
  // file: ...".
  Status SaveConfig() const;
};

// The CLI version recorded in a newly created configuration ("1.4.0" until start-up sets it).
const std::string& CliVersion();
void SetCliVersion(std::string version);

// The Device API address used when nothing better is known, and for NODE_ENV=local.
inline constexpr const char* kLocalDeviceApiUrl = "http://localhost:3443";

// "mainnet", "testnet" and "local" with their addresses from the settings.
std::map<std::string, Network> DefaultNetworks();

// ~/.tarnix, created (0700, with parents; an older one made 0700) on every call.
Result<std::filesystem::path> GetConfigDir();
// ~/.tarnix/config.json; creates the directory like GetConfigDir.
Result<std::filesystem::path> GetConfigPath();

// Loads the configuration file or, when there is none, a new record with the built-in networks
// and the default selection (nothing is written). A stored network under a built-in key is
// replaced by the built-in one; an empty selection is set to the default and saved. Announces the
// ".env" file that start-up loaded ("Loaded local environment variables from <path>"), on every
// load. Reads the environment and never writes it, so any thread may call it: the environment is
// written only at start-up, before any thread exists (main's LoadDotEnv, in config/dotenv.h).
// Callers wrap the error as "failed to load config: %v".
Result<Config> LoadConfig(console::Console& console);

// The file's bytes for a record: two-space indentation, members in record order, networks in
// key order, no final line break.
Result<std::string> EncodeConfig(const Config& config);
// The record held by the file's bytes; unknown members are ignored, missing ones stay empty.
Result<Config> DecodeConfig(std::string_view text);

}  // namespace tarnix::config
