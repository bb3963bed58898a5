// Composing and writing "config.yml", the credentials file and "ingress.json".
#include "tunnel/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/paths.h"
#include "platform/env.h"
#include "platform/files.h"
#include "tunnel/config_yaml.h"

namespace tarnix::tunnel {
namespace {

namespace fs = std::filesystem;

// A rule's member: a text, or a value of another JSON type, which the file shows as JSON.
struct Member {
  std::string text;
  bool json = false;
};

Member MemberOf(const json::Json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  return {json::Encode(value), true};
}

std::string Written(const Member& member) {
  return member.json ? member.text : YamlScalar(member.text);
}

// The rule's lines; a rule with a host name takes two.
void AppendRule(std::string& out, const Member& hostname, const Member& service) {
  if (hostname.text.empty()) {
    out += fmt::format("  - service: {}\n", Written(service));
  } else {
    out += fmt::format("  - hostname: {}\n    service: {}\n", Written(hostname), Written(service));
  }
}

}  // namespace

fs::path TunnelDirectory() { return config::TunnelDir(); }
fs::path TunnelConfigPath() { return TunnelDirectory() / "config.yml"; }
fs::path TunnelLogDirectory() { return config::AgentPath(config::kLogsDirectory); }
fs::path KeptRulesPath() { return config::AgentPath(config::kKeptRulesFile); }

Status CheckTunnelId(std::string_view tunnel_id) {
  constexpr size_t kMaxSegment = 255;
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  if (tunnel_id.empty() || tunnel_id.size() > kMaxSegment || tunnel_id.front() == '.' ||
      !std::ranges::all_of(tunnel_id, allowed)) {
    return Fail(
        "invalid tunnel ID {}: only letters, digits, '-', '_' and '.' (not first) may form "
        "the name of its credentials file",
        json::Encode(json::Json(std::string(tunnel_id))));
  }
  return Ok();
}

Status CheckConfigValue(std::string_view what, std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return Fail("invalid {} {}: control characters would change the lines of config.yml", what,
                  json::Encode(json::Json(std::string(value))));
    }
  }
  return Ok();
}

std::string ComposeCredentials(std::string_view account_tag, std::string_view tunnel_id,
                               std::string_view tunnel_secret) {
  json::OrderedJson credentials;
  credentials["AccountTag"] = account_tag;
  credentials["TunnelID"] = tunnel_id;
  credentials["TunnelSecret"] = tunnel_secret;
  return json::Encode(credentials, 2);
}

Result<std::string> ComposeConfigYaml(std::string_view tunnel_id,
                                      const std::string& credentials_path,
                                      const json::Json& cloudflared_config,
                                      const std::vector<IngressRule>& kept, bool* used_defaults) {
  if (Status valid = CheckConfigValue("tunnel ID", tunnel_id); !valid)
    return std::unexpected(valid.error());
  if (Status valid = CheckConfigValue("credentials path", credentials_path); !valid) {
    return std::unexpected(valid.error());
  }
  std::string out = fmt::format("tunnel: {}\n", YamlScalar(tunnel_id));
  if (!credentials_path.empty()) {
    out += fmt::format("credentials-file: {}\n", YamlScalar(credentials_path));
  }
  out += "\ningress:\n";

  struct Line {
    Member hostname;
    Member service;
  };
  std::vector<Line> rules;
  const auto ingress = cloudflared_config.find("ingress");
  const bool has_list = ingress != cloudflared_config.end() && ingress->is_array();
  if (used_defaults) *used_defaults = !has_list;
  if (!has_list) {
    rules.push_back({{"*"}, {fmt::format("http://localhost:{}", config::kNodePort)}});
    rules.push_back({{""}, {"http_status:404"}});
  } else {
    for (const json::Json& element : *ingress) {
      if (!element.is_object()) continue;
      const auto service = element.find("service");
      if (service == element.end()) continue;
      const auto hostname = element.find("hostname");
      rules.push_back(
          {hostname == element.end() ? Member{} : MemberOf(*hostname), MemberOf(*service)});
    }
  }

  std::set<std::string> routed;
  for (const Line& rule : rules) routed.insert(rule.hostname.text);
  std::vector<Line> extra;
  for (const IngressRule& rule : kept) {
    if (rule.hostname.empty() || !routed.insert(rule.hostname).second) continue;
    extra.push_back({{rule.hostname}, {rule.service}});
  }
  if (!extra.empty()) {
    if (rules.empty()) {
      rules = std::move(extra);
      rules.push_back({{""}, {"http_status:404"}});
    } else {
      rules.insert(rules.end() - 1, extra.begin(), extra.end());
    }
  }
  for (const Line& rule : rules) {
    if (Status valid = CheckConfigValue("ingress host name", rule.hostname.text); !valid) {
      return std::unexpected(valid.error());
    }
    if (Status valid = CheckConfigValue("ingress service", rule.service.text); !valid) {
      return std::unexpected(valid.error());
    }
    AppendRule(out, rule.hostname, rule.service);
  }
  return out;
}

Result<std::string> ComposeReconfiguredYaml(std::string_view tunnel_id,
                                            const std::string& credentials_path,
                                            std::string_view full_domain, int64_t target_port) {
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"tunnel ID", tunnel_id},
                             {"credentials path", credentials_path},
                             {"full domain", full_domain}}) {
    if (Status valid = CheckConfigValue(what, value); !valid) return std::unexpected(valid.error());
  }
  return fmt::format(
      "tunnel: {}\ncredentials-file: {}\ningress:\n  - hostname: {}\n    service: "
      "http://localhost:{}\n  - service: http_status:404\n",
      YamlScalar(tunnel_id), YamlScalar(credentials_path), YamlScalar(full_domain), target_port);
}

namespace {

// The account tag: the environment, then "accountTag", then "AccountTag", then the credentials
// endpoint; an empty result is the development account.
std::string ResolveAccountTag(const json::Json& data, const ConfigFileContext& context) {
  if (auto tag = platform::GetEnv(std::string(kAccountTagVariable)); tag && !tag->empty()) {
    return *tag;
  }
  std::string tag;
  if (auto it = data.find("accountTag"); it != data.end() && it->is_string()) {
    tag = it->get<std::string>();
  } else if (auto upper = data.find("AccountTag"); upper != data.end() && upper->is_string()) {
    tag = upper->get<std::string>();
  } else {
    context.print("📡 Fetching AccountTag from credentials endpoint...\n");
    auto fetched = context.fetch_credentials ? context.fetch_credentials()
                                             : Result<json::Json>(Fail("no credentials endpoint"));
    if (!fetched) {
      context.print(fmt::format("⚠️  Could not fetch credentials: {}\n", fetched.error()));
    } else if (auto got = fetched->find("AccountTag"); got != fetched->end() && got->is_string()) {
      tag = got->get<std::string>();
      context.print(fmt::format("✅ Got AccountTag from credentials endpoint: {}\n", tag));
    }
  }
  if (tag.empty()) {
    tag = kDefaultAccountTag;
    context.print("⚠️  No AccountTag found, using default development account\n");
  }
  return tag;
}

}  // namespace

Result<fs::path> CreateTunnelConfigFile(const json::Json& data, const ConfigFileContext& context) {
  if (auto made = platform::CreateDirectories(context.directory, kTunnelDirectoryMode); !made) {
    return Wrap(made.error(), "failed to create config directory");
  }
  const auto cloudflared = data.is_object() ? data.find("cloudflaredConfig") : data.end();
  if (!data.is_object() || cloudflared == data.end() || !cloudflared->is_object()) {
    return Fail("missing cloudflaredConfig in response");
  }
  const auto tunnel = cloudflared->find("tunnel");
  if (tunnel == cloudflared->end() || !tunnel->is_string()) {
    return Fail("missing tunnel ID in cloudflaredConfig");
  }
  const std::string tunnel_id = tunnel->get<std::string>();
  if (Status valid = CheckTunnelId(tunnel_id); !valid) return std::unexpected(valid.error());
  const fs::path credentials_path = context.directory / (tunnel_id + ".json");
  const auto secret = data.find("tunnelSecret");
  const bool has_secret = secret != data.end() && secret->is_string();
  // Composed before anything is written: a value that cannot go into the file leaves both files
  // as they were.
  bool used_defaults = false;
  auto text = ComposeConfigYaml(tunnel_id, has_secret ? credentials_path.string() : std::string(),
                                *cloudflared, context.kept, &used_defaults);
  if (!text) return std::unexpected(text.error());

  if (has_secret) {
    const std::string tag = ResolveAccountTag(data, context);
    const std::string content = ComposeCredentials(tag, tunnel_id, secret->get<std::string>());
    if (auto written = platform::WriteFileAtomic(credentials_path, content, kTunnelSecretMode);
        !written) {
      return Wrap(written.error(), "failed to write credentials");
    }
    context.print(fmt::format("📝 Created credentials file: {}\n", credentials_path.string()));
  } else {
    context.print("⚠️  No tunnel secret found, will try to use existing credentials\n");
  }

  if (used_defaults) context.print("⚠️  No ingress rules found, using default configuration\n");
  const fs::path config_path = context.directory / "config.yml";
  if (auto written = platform::WriteFileAtomic(config_path, *text, kTunnelConfigMode); !written) {
    return Wrap(written.error(), "failed to write config content");
  }
  context.print(fmt::format("📝 Created config file: {}\n", config_path.string()));
  return config_path;
}

Result<std::vector<IngressRule>> LoadKeptRules(const fs::path& path) {
  if (!platform::Exists(path)) return std::vector<IngressRule>{};
  auto text = platform::ReadFile(path);
  if (!text) return Wrap(text.error(), "failed to read ingress rules");
  auto document = json::Parse(*text);
  if (!document) return Wrap(document.error(), "failed to parse ingress rules");
  std::vector<IngressRule> rules;
  if (!document->is_array()) return Fail("failed to parse ingress rules: expected a list");
  for (const json::Json& element : *document) {
    if (!element.is_object()) continue;
    IngressRule rule;
    if (auto it = element.find("hostname"); it != element.end() && it->is_string()) {
      rule.hostname = it->get<std::string>();
    }
    if (auto it = element.find("service"); it != element.end() && it->is_string()) {
      rule.service = it->get<std::string>();
    }
    if (rule.hostname.empty() || rule.service.empty()) continue;
    rules.push_back(std::move(rule));
  }
  return rules;
}

Status SaveKeptRules(const fs::path& path, const std::vector<IngressRule>& rules) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const IngressRule& rule : rules) {
    json::OrderedJson element;
    element["hostname"] = rule.hostname;
    element["service"] = rule.service;
    list.push_back(std::move(element));
  }
  if (auto made = platform::CreateDirectories(path.parent_path(), kTunnelDirectoryMode); !made) {
    return Wrap(made.error(), "failed to save ingress rules");
  }
  if (auto written =
          platform::WriteFileAtomic(path, json::Encode(list, 2) + "\n", kTunnelSecretMode);
      !written) {
    return Wrap(written.error(), "failed to save ingress rules");
  }
  return Ok();
}

}  // namespace tarnix::tunnel
