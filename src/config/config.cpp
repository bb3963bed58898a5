// Loading, saving and interpreting the configuration record.
#include "config/config.h"

#include <algorithm>
#include <cctype>

#include "common/json.h"
#include "common/strings.h"
#include "config/dotenv.h"
#include "config/settings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tarnix::config {
namespace {

using json::Json;
using json::OrderedJson;

constexpr auto kDirectoryMode = std::filesystem::perms(0755);
constexpr auto kFileMode = std::filesystem::perms(0600);
constexpr const char* kFileName = "config.json";

std::string& CliVersionStorage() {
  static std::string version = "1.4.0";
  return version;
}

std::string EnvironmentName() {
  std::string value = platform::GetEnvOr("NODE_ENV");
  return value.empty() ? "production" : value;
}

std::string DefaultSelection(const std::string& environment) {
  return environment == "local" || environment == "development" ? "testnet" : "mainnet";
}

// Field readers: a missing member or null leaves the field as it is; a member of another type is
// a decode error naming the key.
Status Read(const Json& object, const char* key, std::string& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail("cannot decode \"{}\": expected a string", key);
  field = it->get<std::string>();
  return Ok();
}

Status Read(const Json& object, const char* key, int64_t& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail("cannot decode \"{}\": expected an integer", key);
  field = it->get<int64_t>();
  return Ok();
}

Status Read(const Json& object, const char* key, bool& field) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail("cannot decode \"{}\": expected true or false", key);
  field = it->get<bool>();
  return Ok();
}

// Runs the readers in order and stops at the first failure.
template <typename... Steps>
Status All(Steps&&... steps) {
  Status status = Ok();
  ((status ? status = steps() : status), ...);
  return status;
}

Status ExpectObject(const Json& value, const char* what) {
  if (!value.is_object()) return Fail("cannot decode \"{}\": expected an object", what);
  return Ok();
}

Status DecodeNetwork(const Json& object, Network& network) {
  return All([&] { return ExpectObject(object, "networks"); },
             [&] { return Read(object, "name", network.name); },
             [&] { return Read(object, "rpcUrl", network.rpc_url); },
             [&] { return Read(object, "chainId", network.chain_id); },
             [&] { return Read(object, "deviceApiUrl", network.device_api_url); },
             [&] { return Read(object, "blockExplorerUrl", network.block_explorer_url); });
}

Status DecodeUser(const Json& object, UserProfile& user) {
  return All([&] { return ExpectObject(object, "user"); },
             [&] { return Read(object, "name", user.name); },
             [&] { return Read(object, "email", user.email); },
             [&] { return Read(object, "userType", user.user_type); },
             [&] { return Read(object, "address", user.address); },
             [&] { return Read(object, "walletAddress", user.wallet_address); },
             [&] { return Read(object, "profileHash", user.profile_hash); },
             [&] { return Read(object, "transactionHash", user.transaction_hash); },
             [&] { return Read(object, "registeredAt", user.registered_at); });
}

Status DecodeNode(const Json& object, NodeProfile& node) {
  return All([&] { return ExpectObject(object, "node"); },
             [&] { return Read(object, "nodeId", node.node_id); },
             [&] { return Read(object, "tier", node.tier); },
             [&] { return Read(object, "providerType", node.provider_type); },
             [&] { return Read(object, "nodeAddress", node.node_address); },
             [&] { return Read(object, "metadataHash", node.metadata_hash); },
             [&] { return Read(object, "transactionHash", node.transaction_hash); },
             [&] { return Read(object, "stakeAmount", node.stake_amount); },
             [&] { return Read(object, "registeredAt", node.registered_at); });
}

void PutIfSet(OrderedJson& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}
void PutIfSet(OrderedJson& object, const char* key, int64_t value) {
  if (value != 0) object[key] = value;
}

OrderedJson EncodeUser(const UserProfile& user) {
  OrderedJson object = OrderedJson::object();
  object["name"] = user.name;
  object["email"] = user.email;
  object["userType"] = user.user_type;
  object["address"] = user.address;
  object["walletAddress"] = user.wallet_address;
  PutIfSet(object, "profileHash", user.profile_hash);
  PutIfSet(object, "transactionHash", user.transaction_hash);
  PutIfSet(object, "registeredAt", user.registered_at);
  return object;
}

OrderedJson EncodeNode(const NodeProfile& node) {
  OrderedJson object = OrderedJson::object();
  object["nodeId"] = node.node_id;
  object["tier"] = node.tier;
  object["providerType"] = node.provider_type;
  object["nodeAddress"] = node.node_address;
  PutIfSet(object, "metadataHash", node.metadata_hash);
  PutIfSet(object, "transactionHash", node.transaction_hash);
  PutIfSet(object, "stakeAmount", node.stake_amount);
  PutIfSet(object, "registeredAt", node.registered_at);
  return object;
}

}  // namespace

const std::string& CliVersion() { return CliVersionStorage(); }
void SetCliVersion(std::string version) { CliVersionStorage() = std::move(version); }

std::map<std::string, Network> DefaultNetworks() {
  const std::string sepolia_rpc = AddressOf(Address::kLiskSepoliaRpc);
  const std::string sepolia_explorer = AddressOf(Address::kLiskSepoliaExplorer);
  return {
      {"mainnet",
       {"Lisk Mainnet", AddressOf(Address::kLiskMainnetRpc), 1135,
        AddressOf(Address::kProductionDeviceApi), AddressOf(Address::kLiskMainnetExplorer)}},
      {"testnet",
       {"Lisk Sepolia Testnet", sepolia_rpc, 4202, AddressOf(Address::kDevelopmentDeviceApi),
        sepolia_explorer}},
      {"local",
       {"Local Development (Sepolia)", sepolia_rpc, 4202, kLocalDeviceApiUrl, sepolia_explorer}},
  };
}

Result<std::filesystem::path> GetConfigDir() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  std::filesystem::path directory = *home / ".tarnix";
  if (auto created = platform::CreateDirectories(directory, kDirectoryMode); !created) {
    return std::unexpected(created.error());
  }
  return directory;
}

Result<std::filesystem::path> GetConfigPath() {
  auto directory = GetConfigDir();
  if (!directory) return directory;
  return *directory / kFileName;
}

Result<std::string> EncodeConfig(const Config& config) {
  try {
    OrderedJson object = OrderedJson::object();
    object["selectedNetwork"] = config.selected_network;
    OrderedJson networks = OrderedJson::object();
    for (const auto& [key, network] : config.networks) {  // std::map: ascending key order
      OrderedJson entry = OrderedJson::object();
      entry["name"] = network.name;
      entry["rpcUrl"] = network.rpc_url;
      entry["chainId"] = network.chain_id;
      entry["deviceApiUrl"] = network.device_api_url;
      entry["blockExplorerUrl"] = network.block_explorer_url;
      networks[key] = std::move(entry);
    }
    object["networks"] = std::move(networks);
    PutIfSet(object, "deviceId", config.device_id);
    PutIfSet(object, "accessToken", config.access_token);
    PutIfSet(object, "refreshToken", config.refresh_token);
    PutIfSet(object, "lastRegistration", config.last_registration);
    PutIfSet(object, "registrationCount", config.registration_count);
    if (config.user) object["user"] = EncodeUser(*config.user);
    if (config.node) object["node"] = EncodeNode(*config.node);
    PutIfSet(object, "tunnelId", config.tunnel_id);
    PutIfSet(object, "tunnelSubdomain", config.tunnel_subdomain);
    PutIfSet(object, "tunnelPublicUrl", config.tunnel_public_url);
    PutIfSet(object, "tunnelPort", config.tunnel_port);
    if (config.heartbeat_enabled) object["heartbeatEnabled"] = true;
    PutIfSet(object, "nodeStartTime", config.node_start_time);
    PutIfSet(object, "referralCode", config.referral_code);
    PutIfSet(object, "walletAddress", config.wallet_address);
    object["environment"] = config.environment;
    object["version"] = config.version;
    return json::Encode(object, 2);
  } catch (const std::exception& exception) {
    return Fail(json::ExceptionText(exception));
  }
}

Result<Config> DecodeConfig(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& object = *parsed;
  if (!object.is_object()) return Fail("cannot decode configuration: expected an object");

  Config config;
  Status status = All([&] { return Read(object, "selectedNetwork", config.selected_network); },
                      [&] { return Read(object, "deviceId", config.device_id); },
                      [&] { return Read(object, "accessToken", config.access_token); },
                      [&] { return Read(object, "refreshToken", config.refresh_token); },
                      [&] { return Read(object, "lastRegistration", config.last_registration); },
                      [&] { return Read(object, "registrationCount", config.registration_count); },
                      [&] { return Read(object, "tunnelId", config.tunnel_id); },
                      [&] { return Read(object, "tunnelSubdomain", config.tunnel_subdomain); },
                      [&] { return Read(object, "tunnelPublicUrl", config.tunnel_public_url); },
                      [&] { return Read(object, "tunnelPort", config.tunnel_port); },
                      [&] { return Read(object, "heartbeatEnabled", config.heartbeat_enabled); },
                      [&] { return Read(object, "nodeStartTime", config.node_start_time); },
                      [&] { return Read(object, "referralCode", config.referral_code); },
                      [&] { return Read(object, "walletAddress", config.wallet_address); },
                      [&] { return Read(object, "environment", config.environment); },
                      [&] { return Read(object, "version", config.version); });
  if (!status) return std::unexpected(status.error());

  if (auto it = object.find("networks"); it != object.end() && !it->is_null()) {
    if (auto ok = ExpectObject(*it, "networks"); !ok) return std::unexpected(ok.error());
    for (const auto& [key, value] : it->items()) {
      Network network;
      if (value.is_null()) {
        config.networks[key] = network;
        continue;
      }
      if (auto ok = DecodeNetwork(value, network); !ok) return std::unexpected(ok.error());
      config.networks[key] = std::move(network);
    }
  }
  if (auto it = object.find("user"); it != object.end() && !it->is_null()) {
    UserProfile user;
    if (auto ok = DecodeUser(*it, user); !ok) return std::unexpected(ok.error());
    config.user = std::move(user);
  }
  if (auto it = object.find("node"); it != object.end() && !it->is_null()) {
    NodeProfile node;
    if (auto ok = DecodeNode(*it, node); !ok) return std::unexpected(ok.error());
    config.node = std::move(node);
  }
  return config;
}

Result<Config> LoadConfig(console::Console& console) {
  // The file was loaded once at start-up; every load still says where the variables came from.
  if (const auto& dot_env = LoadedDotEnv()) {
    console.Write("Loaded local environment variables from {}\n", dot_env->string());
  }

  auto path = GetConfigPath();
  if (!path) return std::unexpected(path.error());

  if (!platform::Exists(*path)) {
    Config config;
    config.version = CliVersion();
    config.networks = DefaultNetworks();
    config.environment = EnvironmentName();
    config.selected_network = DefaultSelection(config.environment);
    return config;
  }

  auto content = platform::ReadFile(*path);
  if (!content) return std::unexpected(content.error());
  auto decoded = DecodeConfig(*content);
  if (!decoded) return decoded;
  Config& config = *decoded;

  config.environment = EnvironmentName();
  for (auto& [key, network] : DefaultNetworks()) config.networks[key] = std::move(network);
  if (config.selected_network.empty()) {
    config.selected_network = DefaultSelection(config.environment);
    (void)config.Save();  // a read-only file still loads; the next save will try again
  }
  return decoded;
}

namespace {

// How a save reports the step that failed: Save as the step's own error, SaveConfig wrapped with
// the step ("failed to write config file: ...").
enum class StepErrors { kAsTheyAre, kWrapped };

// The one way the record reaches the file.
Status WriteRecord(const Config& config, StepErrors errors) {
  auto fail = [errors](const Error& error, std::string_view step) {
    return errors == StepErrors::kWrapped ? Wrap(error, step) : std::unexpected(error);
  };
  auto directory = GetConfigDir();
  if (!directory) return fail(directory.error(), "failed to get config directory");
  if (auto created = platform::CreateDirectories(*directory, kDirectoryMode); !created) {
    return fail(created.error(), "failed to create config directory");
  }
  auto content = EncodeConfig(config);
  if (!content) return fail(content.error(), "failed to marshal config");
  if (auto written = platform::WriteFileAtomic(*directory / kFileName, *content, kFileMode);
      !written) {
    return fail(written.error(), "failed to write config file");
  }
  return Ok();
}

}  // namespace

Status Config::Save() const { return WriteRecord(*this, StepErrors::kAsTheyAre); }

Status Config::SaveConfig() const { return WriteRecord(*this, StepErrors::kWrapped); }

bool Config::IsLocalEnvironment() const { return environment == "local"; }

Result<Network> Config::GetCurrentNetwork(console::Console& console) const {
  auto it = networks.find(selected_network);
  if (it == networks.end()) return Fail("selected network '{}' not found", selected_network);
  return ApplyEnvironmentOverrides(it->second, console);
}

Network Config::ApplyEnvironmentOverrides(const Network& network,
                                          console::Console& console) const {
  Network adjusted = network;
  const std::string node_env = AsciiLower(platform::GetEnvOr("NODE_ENV"));
  auto say = [&](std::string_view line) { console.Write("{}\n", line); };

  if (node_env == "local" || node_env == "localhost") {
    say("Using Device API URL for local development (NODE_ENV=local)");
    adjusted.device_api_url = kLocalDeviceApiUrl;
  } else if (node_env == "development" || node_env == "dev") {
    say("Using Device API URL for development environment");
  } else if (node_env == "production" || node_env == "prod") {
    say("Using Device API URL for production environment");
    if (selected_network == "mainnet") adjusted.device_api_url = AddressOf(Address::kProductionDeviceApi);
  } else if (node_env.empty()) {
    if (selected_network == "local") {
      say("Local network selected - requires NODE_ENV=local for localhost API");
      adjusted.device_api_url = AddressOf(Address::kProductionDeviceApi);
    } else if (selected_network == "mainnet") {
      say("Using Device API URL for mainnet environment");
    } else if (selected_network == "testnet") {
      say("Using Device API URL for testnet environment");
    }
  }
  return adjusted;
}

Status Config::SelectNetwork(const std::string& key) {
  if (!networks.contains(key)) return Fail("network '{}' not found", key);
  selected_network = key;
  return SaveConfig();
}

std::string Config::GetDeviceApiUrl(console::Console& console) const {
  if (IsLocalEnvironment()) {
    std::string from_environment = platform::GetEnvOr("DEVICE_API_URL");
    return from_environment.empty() ? kLocalDeviceApiUrl : from_environment;
  }
  auto network = GetCurrentNetwork(console);
  if (!network) return kLocalDeviceApiUrl;
  return network->device_api_url;
}

}  // namespace tarnix::config
