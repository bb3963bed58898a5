// Finding the tunnel processes of this user by their command lines, for a tunnel the node does
// not hold itself (one the reconfigure command started, or one of an earlier node).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/process_table.h"

namespace tarnix::tunnel {

// Whether the command line runs a tunnel: "cloudflared" (by file name, as the program or as the
// script a shell runs) directly followed by "tunnel", with "run" later on; with `config_path`,
// also "--config" followed by exactly that path, or, with `without_config_counts`, no "--config"
// at all (such a tunnel reads the default file, which is the one in this home). An editor open on
// "cloudflared.yml" or a search for the word does not count.
bool IsTunnelCommandLine(std::string_view command_line,
                         const std::optional<std::filesystem::path>& config_path,
                         bool without_config_counts = false);

// The process IDs of this user's tunnel processes (IsTunnelCommandLine), this process excluded,
// in ascending order. `proc_root` as platform::ListProcesses takes it.
Result<std::vector<int>> FindTunnelProcesses(
    const std::optional<std::filesystem::path>& config_path, bool without_config_counts = false,
    const std::filesystem::path& proc_root = "/proc");

}  // namespace tarnix::tunnel
