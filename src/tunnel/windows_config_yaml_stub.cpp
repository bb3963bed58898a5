// STUB until the Windows build reads and writes YAML: Debian has no yaml-cpp for Windows, so the
// ingress API's reads and edits of "config.yml" fail with the reason. The tunnel set-up writes
// its file without this record.
#include "tunnel/config_yaml.h"

namespace tarnix::tunnel {

Result<TunnelConfig> ParseTunnelConfig(std::string_view) {
  return Fail("failed to parse config: no YAML reader in the Windows build yet");
}

std::string EncodeTunnelConfig(const TunnelConfig&) { return ""; }

}  // namespace tarnix::tunnel
