// The agent's directories under the home directory.
#include "config/paths.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace tarnix::config {

// An unknown home gives the empty path, so AgentDir comes out as the relative ".tarnix".
std::filesystem::path HomeOrHere() { return platform::HomeDir().value_or(std::filesystem::path()); }

std::filesystem::path AgentDir() { return HomeOrHere() / kAgentDirectoryName; }

std::filesystem::path AgentPath(std::string_view name) { return AgentDir() / name; }

std::filesystem::path TunnelDir() { return HomeOrHere() / kTunnelDirectoryName; }

Status CreateAgentDirectory(const std::filesystem::path& directory) {
  // AgentDir bounds the chain: directories are made private from there down to `directory`, and
  // none above it.
  return platform::CreatePrivateDirectories(directory, AgentDir());
}

}  // namespace tarnix::config
