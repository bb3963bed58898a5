// "config.yml" as a record, for those that edit the file after the set-up wrote it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tunnel/files.h"

namespace tarnix::tunnel {

// The record of "config.yml" as the ingress API reads and writes it; other keys, comments and
// quoting are not kept.
struct TunnelConfig {
  std::string tunnel_id;         // "tunnel"
  std::string credentials_file;  // "credentials-file"
  std::vector<IngressRule> ingress;

  bool operator==(const TunnelConfig&) const = default;
};

// "config.yml" text to the record: "failed to parse config: %v".
Result<TunnelConfig> ParseTunnelConfig(std::string_view text);
// The record as YAML, keys "tunnel", "credentials-file", "ingress" in this order, a rule's empty
// host name and path left out; values are quoted where YAML needs it.
std::string EncodeTunnelConfig(const TunnelConfig& config);

}  // namespace tarnix::tunnel
