// Where the agent keeps its files, and the port the node serves on: each written once, here.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tarnix::config {

// The port the node serves on. A process that accepts connections on it on localhost counts as
// the running node; the tunnel forwards the node's public host to it.
inline constexpr int kNodePort = 4222;

// The configuration directory's name under the home directory.
inline constexpr std::string_view kAgentDirectoryName = ".tarnix";
// cloudflared's directory under the home directory, where the node writes its tunnel files.
inline constexpr std::string_view kTunnelDirectoryName = ".cloudflared";

// Files and directories inside the configuration directory.
inline constexpr std::string_view kNodePidFile = "node.pid";
inline constexpr std::string_view kHeartbeatLogFile = "heartbeat.log";
inline constexpr std::string_view kNodeLogFile = "node.log";
inline constexpr std::string_view kKeptRulesFile = "ingress.json";
inline constexpr std::string_view kApiTokenFile = "api-token";
inline constexpr std::string_view kLogsDirectory = "logs";  // "tunnel.log"
inline constexpr std::string_view kDeploymentsDirectory = "deployments";

// The home directory; relative to the working directory when none is known (no HOME and no
// entry in the user database), so a path is always given. Nothing is created.
std::filesystem::path HomeOrHere();
// ~/.tarnix, and a name inside it; nothing is created (GetConfigDir creates the directory).
std::filesystem::path AgentDir();
std::filesystem::path AgentPath(std::string_view name);
// ~/.cloudflared.
std::filesystem::path TunnelDir();

// Creates one of the agent's directories (~/.tarnix or one inside it) for its owner alone, 0700,
// and closes those that an older version left open, from ~/.tarnix down to it
// (platform::CreatePrivateDirectories). Errors: "mkdir <path>: <cause>".
Status CreateAgentDirectory(const std::filesystem::path& directory);

}  // namespace tarnix::config
