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

// "config.yml" text to the record; keys other than these are skipped whatever they hold. Reads
// block and flow collections, plain, quoted and block scalars, comments, document markers, CRLF
// line ends and a byte order mark; refuses anchors, aliases and tags, duplicate keys, files over
// 1 MiB and nesting deeper than 64 levels. Error: "failed to parse config: line <n>: <cause>".
Result<TunnelConfig> ParseTunnelConfig(std::string_view text);
// The record as YAML, keys "tunnel", "credentials-file", "ingress" in this order, a rule's empty
// host name and path left out, each value through YamlScalar.
std::string EncodeTunnelConfig(const TunnelConfig& config);

// A text as a YAML value that reads back as exactly that text: plain where it can be, in double
// quotes with escapes where a reader would take it for something else (empty, an indicator
// first, ": " or " #" inside, white space at either end, null, a boolean or a number) or where it
// holds control characters. Both writers of "config.yml" use it.
std::string YamlScalar(std::string_view value);

}  // namespace tarnix::tunnel
