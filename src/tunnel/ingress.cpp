// The ingress API: "config.yml" as a record, the request checks, and the four routes.
#include "tunnel/ingress.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <charconv>
#include <mutex>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tunnel/processes.h"

namespace tarnix::tunnel {
namespace {

namespace fs = std::filesystem;
using fs::perms;

// The same bits as kTunnelConfigMode (0644), which is the mode "config.yml" is rewritten with.
constexpr perms kConfigMode =
    perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
constexpr int kMaxPort = 65535;

// A missing or null key gives an empty string; a sequence or map value throws a conversion error,
// which ParseTunnelConfig turns into "failed to parse config: ...".
std::string ScalarAt(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return "";
  if (!value.IsScalar()) {
    throw YAML::TypedBadConversion<std::string>(value.Mark());
  }
  return value.as<std::string>();
}

// The host name and path are left out when empty, so the catch-all appears as {"service": ...}.
// The ordered object keeps the order hostname, service, path.
json::OrderedJson RuleJson(const IngressRule& rule) {
  json::OrderedJson out = json::OrderedJson::object();
  if (!rule.hostname.empty()) out["hostname"] = rule.hostname;
  out["service"] = rule.service;
  if (!rule.path.empty()) out["path"] = rule.path;
  return out;
}

json::OrderedJson RulesJson(const std::vector<IngressRule>& rules) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const IngressRule& rule : rules) list.push_back(RuleJson(rule));
  return list;
}

// "success" is always true here; "ingress" is left out when no rules are passed or the list is
// empty.
http::Response IngressAnswer(std::string message, const std::vector<IngressRule>* rules) {
  json::OrderedJson body;
  body["success"] = true;
  body["message"] = std::move(message);
  if (rules != nullptr && !rules->empty()) body["ingress"] = RulesJson(*rules);
  return http::JsonResponse(body);
}

// A request body's members, as a decoder that ignores unknown keys reads them.
struct Fields {
  std::string hostname;
  std::string service;
  // Zero stands for an absent port; the add handler only uses a port greater than zero.
  int64_t port = 0;
};

// Supplies the type names used in the decoder's error messages.
const char* JsonTypeName(const json::Json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

// A blank body fails with "EOF", and a JSON null yields empty fields, which the handlers then
// report as a missing host name. Members that are null, and unknown keys, are skipped. A port must
// be a JSON integer, so 3.5 is refused but a negative number decodes.
Result<Fields> DecodeFields(std::string_view body) {
  if (Trim(body).empty()) return Fail("EOF");
  auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  Fields fields;
  if (document->is_null()) return fields;
  if (!document->is_object()) {
    return Fail("json: cannot unmarshal {} into a request object", JsonTypeName(*document));
  }
  for (const auto& [key, value] : document->items()) {
    if (value.is_null()) continue;
    if (key == "hostname" || key == "service") {
      if (!value.is_string()) {
        return Fail("json: cannot unmarshal {} into field {} of type string", JsonTypeName(value),
                    key);
      }
      (key == "hostname" ? fields.hostname : fields.service) = value.get<std::string>();
    } else if (key == "port") {
      if (!value.is_number_integer()) {
        return Fail("json: cannot unmarshal {} into field port of type int", JsonTypeName(value));
      }
      fields.port = value.get<int64_t>();
    }
  }
  return fields;
}

}  // namespace

// An empty document gives an empty record without error. Each ingress element must be a mapping.
// Any YAML exception, whether from bad syntax or from ScalarAt meeting a non-scalar, is reported
// as a parse failure instead of escaping.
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

// "tunnel" and "credentials-file" are written even when empty, and ingress is always a sequence.
// The emitter's text lacks a final line end, so one is appended.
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

// Either "http_status:" followed by exactly three digits from 100 to 599 ("http_status:404"
// passes; "http_status:099" and "http_status:4040" fail), or an absolute http or https URL.
bool IsAllowedService(std::string_view service) {
  constexpr std::string_view kStatus = "http_status:";
  if (service.starts_with(kStatus)) {
    const std::string_view code = service.substr(kStatus.size());
    int value = 0;
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
    return code.size() == 3 && error == std::errc() && end == code.data() + code.size() &&
           value >= 100 && value <= 599;
  }
  auto url = boost::urls::parse_absolute_uri(service);
  if (!url) return false;
  if (url->scheme_id() != boost::urls::scheme::http &&
      url->scheme_id() != boost::urls::scheme::https) {
    return false;
  }
  // The URL must have no user info, query or fragment, and its path must be empty or start with
  // '/'.
  if (url->has_userinfo() || url->has_query() || url->has_fragment()) return false;
  if (!url->encoded_path().empty() && !url->encoded_path().starts_with("/")) return false;
  const std::string host = AsciiLower(std::string(url->encoded_host()));
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  if (!url->has_port() || url->port().empty()) return false;
  const std::string_view port = url->port();
  int number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  return error == std::errc() && end == port.data() + port.size() && number >= 1 &&
         number <= kMaxPort;
}

// A single leading "*." is stripped before checking. After that the name must be 1 to 253
// characters long, made of labels of 1 to 63 letters, digits or hyphens that neither start nor end
// with a hyphen. A trailing dot makes an empty last label and is refused, as is an underscore.
bool IsDnsName(std::string_view hostname) {
  constexpr size_t kMaxName = 253;
  constexpr size_t kMaxLabel = 63;
  if (hostname.starts_with("*.")) hostname.remove_prefix(2);
  if (hostname.empty() || hostname.size() > kMaxName) return false;
  size_t begin = 0;
  while (begin <= hostname.size()) {
    size_t end = hostname.find('.', begin);
    if (end == std::string_view::npos) end = hostname.size();
    const std::string_view label = hostname.substr(begin, end - begin);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    // After the last label, begin becomes size + 1, which ends the loop; for "a.example.com" the
    // labels checked are a, example and com.
    begin = end + 1;
  }
  return true;
}

TunnelHandler::TunnelHandler(IngressOptions options) : options_(std::move(options)) {}

// Without a configured sink, lines go to the standard error log.
void TunnelHandler::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    http::StandardErrorLog()(line);
  }
}

Result<TunnelConfig> TunnelHandler::Load() const {
  auto text = platform::ReadFile(options_.config_path);
  if (!text) return Wrap(text.error(), "failed to read config file");
  return ParseTunnelConfig(*text);
}

Status TunnelHandler::Save(const TunnelConfig& config) const {
  // Replaced atomically: cloudflared never reads a half-written file, and a failed write leaves
  // the old one.
  if (auto written =
          platform::WriteFileAtomic(options_.config_path, EncodeTunnelConfig(config), kConfigMode);
      !written) {
    return Wrap(written.error(), "failed to write config file");
  }
  return Ok();
}

// The first process found is taken as the tunnel's cloudflared.
Result<int> TunnelHandler::FindCloudflaredPid() const {
  auto found = FindTunnelProcesses(options_.config_path, false, options_.proc_root);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return Fail("no cloudflared process found");
  return found->front();
}

// A missing PID, or a PID of zero, counts as not running.
bool TunnelHandler::IsCloudflaredRunning() const {
  auto pid = FindCloudflaredPid();
  return pid && *pid != 0 && platform::ProcessRunning(*pid);
}

Status TunnelHandler::ReloadCloudflared() {
  // cloudflared ends on the hang-up signal rather than reloading, so a tunnel this node holds is
  // restarted from the new file instead; only one it does not hold gets the signal.
  if (options_.restart_held) {
    // An empty optional means the node holds no tunnel, so control falls through to signalling the
    // process that was found.
    if (std::optional<Result<int>> restarted = options_.restart_held()) {
      if (!*restarted) return Wrap(restarted->error(), "failed to restart cloudflared");
      // The stored PID is what the status route reports.
      cloudflared_pid_.store(**restarted);
      Log(fmt::format("Successfully restarted cloudflared with the new configuration (PID: {})",
                      **restarted));
      return Ok();
    }
  }
  auto pid = FindCloudflaredPid();
  if (!pid) return Wrap(pid.error(), "failed to find cloudflared process");
  if (*pid == 0) return Fail("cloudflared process not found");
  cloudflared_pid_.store(*pid);
  if (auto sent = platform::SignalProcess(*pid, platform::ProcessSignal::kHangUp); !sent) {
    return Fail("failed to send SIGHUP to process {}: {}", *pid, sent.error());
  }
  Log(fmt::format("Successfully sent SIGHUP to cloudflared process (PID: {})", *pid));
  return Ok();
}

// A read-modify-write of the kept rules. Any earlier rule for the same host name is dropped first,
// so adding again replaces it and removing clears it. Failures are only logged, so they never
// change the HTTP answer. Callers hold mu_ for writing.
void TunnelHandler::Keep(const IngressRule& rule, bool add) {
  auto kept = LoadKeptRules(options_.kept_rules_path);
  if (!kept) {
    Log(fmt::format("Warning: Failed to keep ingress rules: {}", kept.error()));
    return;
  }
  std::erase_if(*kept, [&](const IngressRule& old) { return old.hostname == rule.hostname; });
  // Only the host name and service are kept; a path is not carried over.
  if (add) kept->push_back({.hostname = rule.hostname, .service = rule.service});
  if (auto saved = SaveKeptRules(options_.kept_rules_path, *kept); !saved) {
    Log(fmt::format("Warning: Failed to keep ingress rules: {}", saved.error()));
  }
}

http::Response TunnelHandler::HandleAddIngress(const http::ServerRequest& request) {
  auto fields = DecodeFields(request.body);
  if (!fields) return http::TextError(400, fmt::format("Invalid request: {}", fields.error()));
  if (fields->hostname.empty()) return http::TextError(400, "Missing required field: hostname");
  std::string service = fields->service;
  if (service.empty() && fields->port > 0) {
    service = fmt::format("http://localhost:{}", fields->port);
  }
  if (service.empty()) return http::TextError(400, "Either service or port must be provided");
  if (!IsDnsName(fields->hostname)) {
    return http::TextError(400, fmt::format("Invalid hostname: {}", fields->hostname));
  }
  if (!IsAllowedService(service)) {
    return http::TextError(
        400, fmt::format("Invalid service: {} (only http:// or https:// on localhost, 127.0.0.1 "
                         "or [::1] with a port, or http_status:<code>)",
                         service));
  }

  // The exclusive lock keeps the load, modify and save steps of concurrent changes from
  // interleaving.
  std::unique_lock lock(mu_);
  auto config = Load();
  if (!config) {
    return http::TextError(500, fmt::format("Failed to load tunnel config: {}", config.error()));
  }
  // A clash gives 409. The catch-all has an empty host name and an empty host name was refused
  // above, so it never clashes.
  for (const IngressRule& rule : config->ingress) {
    if (rule.hostname == fields->hostname) {
      return http::TextError(
          409, fmt::format("Hostname {} already exists in ingress rules", fields->hostname));
    }
  }
  const IngressRule added{.hostname = fields->hostname, .service = service};
  // A new rule goes before the last one so that the catch-all stays last, for example [a, 404]
  // becomes [a, new, 404]. An empty list also gets a 404 catch-all.
  if (config->ingress.empty()) {
    config->ingress = {added, IngressRule{.service = "http_status:404"}};
  } else {
    config->ingress.insert(config->ingress.end() - 1, added);
  }
  // A failed save returns before Keep runs, so the kept rules never record a rule the file does
  // not hold.
  if (auto saved = Save(*config); !saved) {
    return http::TextError(500, fmt::format("Failed to save tunnel config: {}", saved.error()));
  }
  Keep(added, /*add=*/true);
  // A failed reload is only logged: the rule has been saved and the answer still reports success.
  if (auto reloaded = ReloadCloudflared(); !reloaded) {
    Log(fmt::format("Warning: Failed to reload cloudflared: {}", reloaded.error()));
  }
  return IngressAnswer(fmt::format("Ingress rule added for {}", fields->hostname),
                       &config->ingress);
}

http::Response TunnelHandler::HandleRemoveIngress(const http::ServerRequest& request) {
  auto fields = DecodeFields(request.body);
  if (!fields) return http::TextError(400, fmt::format("Invalid request: {}", fields.error()));
  if (fields->hostname.empty()) return http::TextError(400, "Missing required field: hostname");

  std::unique_lock lock(mu_);
  auto config = Load();
  if (!config) {
    return http::TextError(500, fmt::format("Failed to load tunnel config: {}", config.error()));
  }
  // Every rule with that host name is removed. The catch-all cannot be matched because an empty
  // host name was refused.
  const size_t removed = std::erase_if(
      config->ingress, [&](const IngressRule& rule) { return rule.hostname == fields->hostname; });
  if (removed == 0) {
    return http::TextError(404,
                           fmt::format("Hostname {} not found in ingress rules", fields->hostname));
  }
  if (auto saved = Save(*config); !saved) {
    return http::TextError(500, fmt::format("Failed to save tunnel config: {}", saved.error()));
  }
  // Only the host name matters here, since Keep with add=false just drops the matching kept entry.
  Keep({.hostname = fields->hostname}, /*add=*/false);
  if (auto reloaded = ReloadCloudflared(); !reloaded) {
    Log(fmt::format("Warning: Failed to reload cloudflared: {}", reloaded.error()));
  }
  return IngressAnswer(fmt::format("Ingress rule removed for {}", fields->hostname),
                       &config->ingress);
}

// The exclusive lock is taken because a reload stores a PID and may restart cloudflared.
http::Response TunnelHandler::HandleReload(const http::ServerRequest&) {
  std::unique_lock lock(mu_);
  if (auto reloaded = ReloadCloudflared(); !reloaded) {
    return http::TextError(500, fmt::format("Failed to reload cloudflared: {}", reloaded.error()));
  }
  return IngressAnswer("Cloudflared reloaded successfully", nullptr);
}

http::Response TunnelHandler::HandleStatus(const http::ServerRequest&) {
  // The shared lock lets status reads run together while still excluding the add, remove and
  // reload routes.
  std::shared_lock lock(mu_);
  auto config = Load();
  if (!config) {
    return http::TextError(500, fmt::format("Failed to load tunnel config: {}", config.error()));
  }
  json::OrderedJson body;
  body["config"] = options_.config_path.string();
  body["ingress"] =
      config->ingress.empty() ? json::OrderedJson(nullptr) : RulesJson(config->ingress);
  // The PID is the last one stored by a reload or restart, whereas "running" comes from a fresh
  // lookup.
  body["pid"] = cloudflared_pid_.load();
  body["running"] = IsCloudflaredRunning();
  return http::JsonResponse(body);
}

void RegisterIngressRoutes(http::Router& router, std::shared_ptr<TunnelHandler> handler,
                           const HandlerGuard& guard) {
  // Each route holds the handler through a copied shared pointer, so the handler lives as long as
  // any route. When a guard is set it wraps every route.
  auto route = [&](auto method) -> http::Handler {
    http::Handler plain = [handler, method](const http::ServerRequest& request) {
      return ((*handler).*method)(request);
    };
    return guard ? guard(std::move(plain)) : plain;
  };
  router.Handle("POST", "/tunnel/add-ingress", route(&TunnelHandler::HandleAddIngress));
  router.Handle("POST", "/tunnel/remove-ingress", route(&TunnelHandler::HandleRemoveIngress));
  router.Handle("POST", "/tunnel/reload", route(&TunnelHandler::HandleReload));
  router.Handle("GET", "/tunnel/status", route(&TunnelHandler::HandleStatus));
}

}  // namespace tarnix::tunnel
