// The two files cloudflared runs the tunnel from, "config.yml" and the credentials file, and the
// ingress rules the node keeps for itself in "~/.tarnix/ingress.json".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tarnix::tunnel {

// The account tag written when neither the environment, the configuration nor the credentials
// endpoint names one.
inline constexpr std::string_view kDefaultAccountTag = "default-dev-account";
// Supplies the account tag ahead of anything the Device API says.
inline constexpr std::string_view kAccountTagVariable = "CLOUDFLARE_ACCOUNT_TAG";

// One ingress rule as "config.yml" and the ingress API hold it. An empty host name is the
// catch-all rule; the path is kept when a file has one but never set by this program.
struct IngressRule {
  std::string hostname;
  std::string service;
  std::string path;

  bool operator==(const IngressRule&) const = default;
};

// The modes of cloudflared's files: its folder and "config.yml" readable by all (cloudflared's
// own layout; they hold no secret), the credentials and the kept rules by the owner alone.
inline constexpr std::filesystem::perms kTunnelDirectoryMode =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;
inline constexpr std::filesystem::perms kTunnelConfigMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;
inline constexpr std::filesystem::perms kTunnelSecretMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// ~/.cloudflared: where cloudflared's files live for the node (config::TunnelDir).
std::filesystem::path TunnelDirectory();
// ~/.cloudflared/config.yml.
std::filesystem::path TunnelConfigPath();
// ~/.tarnix/logs: where "tunnel.log" goes.
std::filesystem::path TunnelLogDirectory();
// ~/.tarnix/ingress.json.
std::filesystem::path KeptRulesPath();

// A tunnel identifier names the credentials file "<identifier>.json": only one plain path segment
// of letters, digits, '-', '_' and '.' (not first) is accepted, so an identifier from the Device
// API cannot name a file elsewhere. Error: "invalid tunnel ID \"...\": ...".
Status CheckTunnelId(std::string_view tunnel_id);
// A value the set-up writes into "config.yml" must not carry control characters: YamlScalar would
// escape them, but no tunnel identifier, path, host name or service holds one, so one is refused
// as a sign of a bad value. Error: "invalid <what> \"...\": control characters ...".
Status CheckConfigValue(std::string_view what, std::string_view value);

// The credentials file's bytes: the three members AccountTag, TunnelID and TunnelSecret in this
// order, two-space indentation, no line end after the closing brace.
std::string ComposeCredentials(std::string_view account_tag, std::string_view tunnel_id,
                               std::string_view tunnel_secret);

// The text of "config.yml" for the "cloudflaredConfig" object of a fetched configuration: the
// tunnel line, the credentials-file line when `credentials_path` is not empty, an empty line,
// "ingress:" and the received rules in order (elements that are not objects, and rules without a
// service, give nothing). `kept` rules (added through the ingress API) go before the last
// received rule, those whose host name the list already routes left out; with no received rules
// they are followed by a 404 catch-all. Without a received list the default rules stand in and
// `*used_defaults` is set. Texts are written through YamlScalar (quoted where YAML needs it, as the
// default rule's "*"); host names and services that are not texts are written as JSON. A value
// with control characters is refused (CheckConfigValue).
Result<std::string> ComposeConfigYaml(std::string_view tunnel_id,
                                      const std::string& credentials_path,
                                      const json::Json& cloudflared_config,
                                      const std::vector<IngressRule>& kept, bool* used_defaults);

// The six lines the reconfigure command writes: the tunnel, its credentials file, the full
// domain routed to the local port and the 404 catch-all; a value with control characters is
// refused.
Result<std::string> ComposeReconfiguredYaml(std::string_view tunnel_id,
                                            const std::string& credentials_path,
                                            std::string_view full_domain, int64_t target_port);

// What CreateTunnelConfigFile needs from the node loop.
struct ConfigFileContext {
  // Prints a line unless the loop is quiet.
  std::function<void(std::string_view)> print;
  // The verbose credentials fetch, asked only when the configuration names no account tag.
  std::function<Result<json::Json>()> fetch_credentials;
  // Where both files go; TunnelDirectory() for the node.
  std::filesystem::path directory;
  // Rules added through the ingress API, applied again on every rewrite.
  std::vector<IngressRule> kept;
};

// Writes the credentials file (when the configuration carries a "tunnelSecret", mode 0600) and
// "config.yml" (mode 0644), each replaced atomically, and returns the path of "config.yml".
// Errors: "failed to create config directory: %v", "missing cloudflaredConfig in response",
// "missing tunnel ID in cloudflaredConfig", CheckTunnelId's and CheckConfigValue's (before
// anything is written), "failed to write credentials: %v", "failed to write config content: %v".
// Runs on the caller's thread.
Result<std::filesystem::path> CreateTunnelConfigFile(const json::Json& data,
                                                     const ConfigFileContext& context);

// The rules kept in "ingress.json"; a missing file is no rules. Errors: "failed to read ingress
// rules: %v", "failed to parse ingress rules: %v".
Result<std::vector<IngressRule>> LoadKeptRules(const std::filesystem::path& path);
// Replaces "ingress.json" atomically with mode 0600. Error: "failed to save ingress rules: %v".
Status SaveKeptRules(const std::filesystem::path& path, const std::vector<IngressRule>& rules);

}  // namespace tarnix::tunnel
