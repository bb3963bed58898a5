// The tunnel ingress API: the request checks and the four routes.
#include "web/ingress_handler.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <charconv>
#include <mutex>

#include "common/strings.h"
#include "platform/files.h"

namespace tarnix::web {
namespace {

using tunnel::IngressRule;
using tunnel::TunnelConfig;

// Upper bound for the explicit port of a service URL; 0 is rejected separately, so the accepted
// range is 1 to 65535.
constexpr int kMaxPort = 65535;

// Hostname and path are left out when empty, and service is always written. For example, the
// catch-all rule {service "http_status:404"} becomes {"service":"http_status:404"}.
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

// The ingress list is added only for a non-null, non-empty rule list. HandleReload passes nullptr,
// so its body holds just success and message.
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
  // Stays 0 when port is absent or null, and HandleAddIngress reads any value of 0 or less as no
  // port given.
  int64_t port = 0;
};

// Names a JSON value's type for the decoder's error messages. Integers and floats both report
// "number", and anything not matched reports "null".
const char* JsonTypeName(const json::Json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

// An empty or whitespace-only body fails with "EOF". A literal null body gives empty fields, so
// callers then report the missing hostname. A non-object top level fails. Null members are skipped
// and unknown keys are ignored. Port must be an integer, so 8080.5 or "8080" is rejected.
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

// Accepts two forms. The first is "http_status:" followed by exactly three digits from 100 to 599:
// "http_status:404" passes, "http_status:4040" fails on length and "http_status:099" fails the
// range.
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
  if (url->has_userinfo() || url->has_query() || url->has_fragment()) return false;
  if (!url->encoded_path().empty() && !url->encoded_path().starts_with("/")) return false;
  // The host is compared in its encoded form after lowercasing, so "LOCALHOST" passes, but a
  // percent-encoded spelling of the same name does not.
  const std::string host = AsciiLower(std::string(url->encoded_host()));
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  if (!url->has_port() || url->port().empty()) return false;
  const std::string_view port = url->port();
  int number = 0;
  // A port too large for int fails with an error from from_chars, and a port within int but above
  // 65535 fails the range check.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  return error == std::errc() && end == port.data() + port.size() && number >= 1 &&
         number <= kMaxPort;
}

// One leading "*." is dropped so wildcard names pass, and the rest must be at most 253 characters.
// Each dot-separated label must hold 1 to 63 ASCII letters, digits or hyphens, with no hyphen at
// either end. A trailing dot, as in "example.com.", leaves an empty final label and fails, as does
// "a..b". A lone "*" fails on its character.
bool IsDnsName(std::string_view hostname) {
  constexpr size_t kMaxName = 253;
  constexpr size_t kMaxLabel = 63;
  if (hostname.starts_with("*.")) hostname.remove_prefix(2);
  if (hostname.empty() || hostname.size() > kMaxName) return false;
  size_t begin = 0;
  // The last label ends at size(), so begin becomes size()+1 and the loop exits.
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
    begin = end + 1;
  }
  return true;
}

TunnelHandler::TunnelHandler(IngressOptions options) : options_(std::move(options)) {}

// With no log callback in the options, lines go to the standard error log.
void TunnelHandler::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    http::StandardErrorLog()(line);
  }
}

// The file is read afresh on each call, so every request sees its current contents. Read errors
// are wrapped, and parse errors are returned unchanged.
Result<TunnelConfig> TunnelHandler::Load() const {
  auto text = platform::ReadFile(options_.config_path);
  if (!text) return Wrap(text.error(), "failed to read config file");
  return tunnel::ParseTunnelConfig(*text);
}

Status TunnelHandler::Save(const TunnelConfig& config) const {
  // Replaced atomically: cloudflared never reads a half-written file, and a failed write leaves
  // the old one.
  if (auto written = platform::WriteFileAtomic(options_.config_path,
                                               tunnel::EncodeTunnelConfig(config),
                                               tunnel::kTunnelConfigMode);
      !written) {
    return Wrap(written.error(), "failed to write config file");
  }
  return Ok();
}

Status TunnelHandler::ReloadCloudflared() {
  // cloudflared ends on the hang-up signal rather than reloading, so the tunnel is restarted from
  // the new file by the node, which then holds it.
  if (!options_.reload)
    return Fail("failed to find cloudflared process: no tunnel in this process");
  auto pid = options_.reload();
  if (!pid) return std::unexpected(pid.error());
  // Kept in an atomic so HandleStatus can read it under the shared lock.
  cloudflared_pid_.store(*pid);
  Log(fmt::format("Successfully restarted cloudflared with the new configuration (PID: {})", *pid));
  return Ok();
}

// Failures here are only logged, since the tunnel config is already saved. Rules with the same
// hostname are erased first, so adding a hostname again replaces its entry instead of duplicating
// it. A removal passes only the hostname, and only hostname and service are kept.
void TunnelHandler::Keep(const IngressRule& rule, bool add) {
  auto kept = tunnel::LoadKeptRules(options_.kept_rules_path);
  if (!kept) {
    Log(fmt::format("Warning: Failed to keep ingress rules: {}", kept.error()));
    return;
  }
  std::erase_if(*kept, [&](const IngressRule& old) { return old.hostname == rule.hostname; });
  if (add) kept->push_back({.hostname = rule.hostname, .service = rule.service});
  if (auto saved = tunnel::SaveKeptRules(options_.kept_rules_path, *kept); !saved) {
    Log(fmt::format("Warning: Failed to keep ingress rules: {}", saved.error()));
  }
}

// Body checks run without the lock. The load, duplicate check and save then run under the
// exclusive lock, so two adds of one hostname cannot both pass the 409 check.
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

  std::unique_lock lock(mu_);
  auto config = Load();
  if (!config) {
    return http::TextError(500, fmt::format("Failed to load tunnel config: {}", config.error()));
  }
  for (const IngressRule& rule : config->ingress) {
    if (rule.hostname == fields->hostname) {
      return http::TextError(
          409, fmt::format("Hostname {} already exists in ingress rules", fields->hostname));
    }
  }
  const IngressRule added{.hostname = fields->hostname, .service = service};
  // The new rule goes before whatever rule is last. For example, [a, catch-all] becomes [a, new,
  // catch-all]. An empty config gets the new rule followed by a 404 catch-all.
  if (config->ingress.empty()) {
    config->ingress = {added, IngressRule{.service = "http_status:404"}};
  } else {
    config->ingress.insert(config->ingress.end() - 1, added);
  }
  // A failed save returns before Keep and the reload, so neither the kept rules nor the tunnel
  // change.
  if (auto saved = Save(*config); !saved) {
    return http::TextError(500, fmt::format("Failed to save tunnel config: {}", saved.error()));
  }
  Keep(added, /*add=*/true);
  // A reload failure is only logged, because the saved file already holds the rule and the request
  // still succeeds.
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
  // Every rule with the hostname is removed. Because the hostname was checked as non-empty, rules
  // without a hostname, such as the catch-all, can never match here.
  const size_t removed = std::erase_if(
      config->ingress, [&](const IngressRule& rule) { return rule.hostname == fields->hostname; });
  if (removed == 0) {
    return http::TextError(404,
                           fmt::format("Hostname {} not found in ingress rules", fields->hostname));
  }
  if (auto saved = Save(*config); !saved) {
    return http::TextError(500, fmt::format("Failed to save tunnel config: {}", saved.error()));
  }
  Keep({.hostname = fields->hostname}, /*add=*/false);
  if (auto reloaded = ReloadCloudflared(); !reloaded) {
    Log(fmt::format("Warning: Failed to reload cloudflared: {}", reloaded.error()));
  }
  return IngressAnswer(fmt::format("Ingress rule removed for {}", fields->hostname),
                       &config->ingress);
}

// Takes the lock exclusively so this restart cannot interleave with the restart done by an add or
// a removal.
http::Response TunnelHandler::HandleReload(const http::ServerRequest&) {
  std::unique_lock lock(mu_);
  if (auto reloaded = ReloadCloudflared(); !reloaded) {
    return http::TextError(500, fmt::format("Failed to reload cloudflared: {}", reloaded.error()));
  }
  return IngressAnswer("Cloudflared reloaded successfully", nullptr);
}

http::Response TunnelHandler::HandleStatus(const http::ServerRequest&) {
  // With the shared lock, status reads run alongside each other but never during an add, removal
  // or reload.
  std::shared_lock lock(mu_);
  auto config = Load();
  if (!config) {
    return http::TextError(500, fmt::format("Failed to load tunnel config: {}", config.error()));
  }
  json::OrderedJson body;
  body["config"] = options_.config_path.string();
  // An empty ingress list is reported as null rather than as [].
  body["ingress"] =
      config->ingress.empty() ? json::OrderedJson(nullptr) : RulesJson(config->ingress);
  body["pid"] = cloudflared_pid_.load();
  body["running"] = options_.running ? options_.running() : false;
  return http::JsonResponse(body);
}

void RegisterIngressRoutes(http::Router& router, std::shared_ptr<TunnelHandler> handler,
                           const HandlerGuard& guard) {
  // Each handler holds its own copy of the shared_ptr, keeping the TunnelHandler alive as long as
  // the routes do. When a guard is given, it wraps each route.
  auto route = [&](auto method) -> http::Handler {
    http::Handler plain = [handler, method](const http::ServerRequest& request) {
      // Calls the chosen member function on the shared handler.
      return ((*handler).*method)(request);
    };
    return guard ? guard(std::move(plain)) : plain;
  };
  router.Handle("POST", "/tunnel/add-ingress", route(&TunnelHandler::HandleAddIngress));
  router.Handle("POST", "/tunnel/remove-ingress", route(&TunnelHandler::HandleRemoveIngress));
  router.Handle("POST", "/tunnel/reload", route(&TunnelHandler::HandleReload));
  router.Handle("GET", "/tunnel/status", route(&TunnelHandler::HandleStatus));
}

}  // namespace tarnix::web
