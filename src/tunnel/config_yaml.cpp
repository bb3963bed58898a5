// Reading and writing "config.yml" as a record, with yaml-cpp.
#include "tunnel/config_yaml.h"

#include <yaml-cpp/yaml.h>

namespace tarnix::tunnel {
namespace {

std::string ScalarAt(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return "";
  if (!value.IsScalar()) {
    throw YAML::TypedBadConversion<std::string>(value.Mark());
  }
  return value.as<std::string>();
}

}  // namespace

Result<TunnelConfig> ParseTunnelConfig(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    TunnelConfig config;
    if (!root || root.IsNull()) return config;
    if (!root.IsMap()) return Fail("failed to parse config: the file is not a mapping");
    config.tunnel_id = ScalarAt(root, "tunnel");
    config.credentials_file = ScalarAt(root, "credentials-file");
    const YAML::Node ingress = root["ingress"];
    if (ingress && !ingress.IsNull()) {
      if (!ingress.IsSequence()) return Fail("failed to parse config: ingress is not a list");
      for (const YAML::Node& element : ingress) {
        if (!element.IsMap()) return Fail("failed to parse config: an ingress rule is no mapping");
        config.ingress.push_back({.hostname = ScalarAt(element, "hostname"),
                                  .service = ScalarAt(element, "service"),
                                  .path = ScalarAt(element, "path")});
      }
    }
    return config;
  } catch (const YAML::Exception& error) {
    return Fail("failed to parse config: {}", error.what());
  }
}

std::string EncodeTunnelConfig(const TunnelConfig& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "tunnel" << YAML::Value << config.tunnel_id;
  out << YAML::Key << "credentials-file" << YAML::Value << config.credentials_file;
  out << YAML::Key << "ingress" << YAML::Value << YAML::BeginSeq;
  for (const IngressRule& rule : config.ingress) {
    out << YAML::BeginMap;
    if (!rule.hostname.empty()) out << YAML::Key << "hostname" << YAML::Value << rule.hostname;
    out << YAML::Key << "service" << YAML::Value << rule.service;
    if (!rule.path.empty()) out << YAML::Key << "path" << YAML::Value << rule.path;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

}  // namespace tarnix::tunnel
