// Loading, saving and interpreting the configuration record.
#include "config/config.h"

#include <algorithm>
#include <cctype>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "config/dotenv.h"
#include "config/paths.h"
#include "config/settings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tarnix::config {
namespace {

using json::OrderedJson;

// Owner read and write only; handed to WriteFileAtomic on every save.
constexpr auto kFileMode = std::filesystem::perms(0600);
constexpr const char* kFileName = "config.json";

// A function-local static holds one string shared by CliVersion and SetCliVersion. A reference
// returned by CliVersion sees any later SetCliVersion.
std::string& CliVersionStorage() {
  static std::string version = "1.4.0";
  return version;
}

// NODE_ENV unset or empty counts as "production". The value is taken as it is, without the
// lowercasing that ApplyEnvironmentOverrides applies.
std::string EnvironmentName() {
  std::string value = platform::GetEnvOr("NODE_ENV");
  return value.empty() ? "production" : value;
}

// Only "local" and "development" pick the test network; every other environment, "production"
// included, picks "mainnet".
std::string DefaultSelection(const std::string& environment) {
  return environment == "local" || environment == "development" ? "testnet" : "mainnet";
}

// Empty strings and zero integers are left out of the file. DecodeConfig leaves absent members at
// their defaults, so such fields come back unchanged on the next load.
void PutIfSet(OrderedJson& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}
void PutIfSet(OrderedJson& object, const char* key, int64_t value) {
  if (value != 0) object[key] = value;
}

// The five identity fields are written even when empty; the hashes and time appear only when set.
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

// The stake amount is a string, so it takes the string overload and is omitted when empty.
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

// The testnet and local entries share the RPC address, chain ID and explorer; they differ in name
// and Device API address.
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

// Creates the directory on every call. Errors from HomeDir or CreateAgentDirectory are passed on
// unchanged.
Result<std::filesystem::path> GetConfigDir() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  std::filesystem::path directory = *home / kAgentDirectoryName;
  if (auto created = CreateAgentDirectory(directory); !created) {
    return std::unexpected(created.error());
  }
  return directory;
}

Result<std::filesystem::path> GetConfigPath() {
  auto directory = GetConfigDir();
  // Passes the error result on unchanged; this works because both functions return a Result of a
  // path.
  if (!directory) return directory;
  return *directory / kFileName;
}

// Any exception the JSON library throws while building or encoding becomes a failed Result.
// Members go in the order they are assigned, which the header describes as record order.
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
    // The link token has no entry here, so it never reaches the file.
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
    // Only a true value is written; a missing member decodes as false.
    if (config.heartbeat_enabled) object["heartbeatEnabled"] = true;
    PutIfSet(object, "nodeStartTime", config.node_start_time);
    PutIfSet(object, "referralCode", config.referral_code);
    PutIfSet(object, "walletAddress", config.wallet_address);
    // The environment and version are always written, even when empty.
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
  // Any valid JSON value other than an object, such as an array, is rejected before the field
  // readers run.
  if (!parsed->is_object()) return Fail("cannot decode configuration: expected an object");

  // One reader per nested object. read_config hands each one to ObjectMap or NullableObject for
  // the matching member.
  auto read_network = [](json::Reader& r, Network& out) {
    r.String("name", out.name);
    r.String("rpcUrl", out.rpc_url);
    r.Integer("chainId", out.chain_id);
    r.String("deviceApiUrl", out.device_api_url);
    r.String("blockExplorerUrl", out.block_explorer_url);
  };
  auto read_user = [](json::Reader& r, UserProfile& out) {
    r.String("name", out.name);
    r.String("email", out.email);
    r.String("userType", out.user_type);
    r.String("address", out.address);
    r.String("walletAddress", out.wallet_address);
    r.String("profileHash", out.profile_hash);
    r.String("transactionHash", out.transaction_hash);
    r.String("registeredAt", out.registered_at);
  };
  auto read_node = [](json::Reader& r, NodeProfile& out) {
    r.String("nodeId", out.node_id);
    r.String("tier", out.tier);
    r.String("providerType", out.provider_type);
    r.String("nodeAddress", out.node_address);
    r.String("metadataHash", out.metadata_hash);
    r.String("transactionHash", out.transaction_hash);
    r.String("stakeAmount", out.stake_amount);
    r.String("registeredAt", out.registered_at);
  };
  // "linkToken" is never read: the link token lives in memory only.
  auto read_config = [&](json::Reader& r, Config& out) {
    r.String("selectedNetwork", out.selected_network);
    r.ObjectMap("networks", out.networks, read_network);
    r.String("deviceId", out.device_id);
    r.String("accessToken", out.access_token);
    r.String("refreshToken", out.refresh_token);
    r.Integer("lastRegistration", out.last_registration);
    r.Integer("registrationCount", out.registration_count);
    r.NullableObject("user", out.user, read_user);
    r.NullableObject("node", out.node, read_node);
    r.String("tunnelId", out.tunnel_id);
    r.String("tunnelSubdomain", out.tunnel_subdomain);
    r.String("tunnelPublicUrl", out.tunnel_public_url);
    r.Integer("tunnelPort", out.tunnel_port);
    r.Bool("heartbeatEnabled", out.heartbeat_enabled);
    r.Integer("nodeStartTime", out.node_start_time);
    r.String("referralCode", out.referral_code);
    r.String("walletAddress", out.wallet_address);
    r.String("environment", out.environment);
    r.String("version", out.version);
  };
  Config config;
  // Reader errors are prefixed with "cannot decode"; parse errors above pass through as they are.
  if (auto status = json::ReadInto(*parsed, config, read_config); !status) {
    return Fail("cannot decode {}", status.error().message());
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

  // A missing file yields a fresh record that is not written. It is saved only when some caller
  // saves it.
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

  // The environment always comes from NODE_ENV, so a value stored in the file never survives a
  // load.
  config.environment = EnvironmentName();
  // Built-in keys are overwritten with the current built-in networks. Stored networks under any
  // other key are kept.
  for (auto& [key, network] : DefaultNetworks()) config.networks[key] = std::move(network);
  if (config.selected_network.empty()) {
    config.selected_network = DefaultSelection(config.environment);
    (void)config.Save();  // a read-only file still loads; the next save will try again
  }
  // Returns `decoded` because `config` is a reference into it, and the changes above went there.
  return decoded;
}

namespace {

// How a save reports the step that failed: Save as the step's own error, SaveConfig wrapped with
// the step ("failed to write config file: ...").
enum class StepErrors { kAsTheyAre, kWrapped };

// The one way the record reaches the file.
Status WriteRecord(const Config& config, StepErrors errors) {
  // Both branches yield the same Status error type. kWrapped prefixes the step's text, and
  // kAsTheyAre passes the original error on.
  auto fail = [errors](const Error& error, std::string_view step) {
    return errors == StepErrors::kWrapped ? Wrap(error, step) : std::unexpected(error);
  };
  auto directory = GetConfigDir();
  if (!directory) return fail(directory.error(), "failed to get config directory");
  if (auto created = CreateAgentDirectory(*directory); !created) {
    return fail(created.error(), "failed to create config directory");
  }
  auto content = EncodeConfig(config);
  if (!content) return fail(content.error(), "failed to marshal config");
  // The mode is applied to the file written for this save.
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

// An unknown selection fails before any override runs, so nothing is printed.
Result<Network> Config::GetCurrentNetwork(console::Console& console) const {
  auto it = networks.find(selected_network);
  if (it == networks.end()) return Fail("selected network '{}' not found", selected_network);
  return ApplyEnvironmentOverrides(it->second, console);
}

// Each branch prints its message, if any, before changing the address. "local" and "localhost"
// switch to the local API. "development" and "dev" only print. "production" and "prod" reset
// mainnet to the production address. Unset NODE_ENV decides by the selected network. Any other
// value prints nothing and changes nothing. Because NODE_ENV is lowercased first, "PROD" counts as
// "prod".
Network Config::ApplyEnvironmentOverrides(const Network& network, console::Console& console) const {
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
    if (selected_network == "mainnet")
      adjusted.device_api_url = AddressOf(Address::kProductionDeviceApi);
  } else if (node_env.empty()) {
    // With no NODE_ENV, the local network gets the production address, not the local one.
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

// An unknown key leaves the record untouched. A known key changes the selection in memory before
// saving, so a failed save still leaves it selected here.
Status Config::SelectNetwork(const std::string& key) {
  if (!networks.contains(key)) return Fail("network '{}' not found", key);
  selected_network = key;
  return SaveConfig();
}

std::string Config::GetDeviceApiUrl(console::Console& console) const {
  // In the local environment, DEVICE_API_URL overrides the address, and neither the network nor
  // the override messages are consulted.
  if (IsLocalEnvironment()) {
    std::string from_environment = platform::GetEnvOr("DEVICE_API_URL");
    return from_environment.empty() ? kLocalDeviceApiUrl : from_environment;
  }
  auto network = GetCurrentNetwork(console);
  // An unknown selected network falls back to the local address instead of failing.
  if (!network) return kLocalDeviceApiUrl;
  return network->device_api_url;
}

}  // namespace tarnix::config
