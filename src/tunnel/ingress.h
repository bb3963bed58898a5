// The tunnel ingress API of the node's local server: add and remove the host names the tunnel
// routes, restart or reload the tunnel, and report its state, by editing "config.yml".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/handler.h"
#include "http/log.h"
#include "http/router.h"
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
// host name and path left out.
std::string EncodeTunnelConfig(const TunnelConfig& config);

// Whether a service may be published through the tunnel: an http:// or https:// address on
// localhost, 127.0.0.1 or [::1] with a port, or "http_status:" and a status code. Anything else
// would publish a local socket or reach other machines.
bool IsAllowedService(std::string_view service);
// Whether the host name is a DNS name: labels of letters, digits and hyphens (not at either end
// of a label) separated by dots, optionally after a leading "*.".
bool IsDnsName(std::string_view hostname);

struct IngressOptions {
  std::filesystem::path config_path = TunnelConfigPath();
  std::filesystem::path kept_rules_path = KeptRulesPath();
  // Restarts the tunnel process this node holds from the current files and returns its new
  // process ID; nullopt when the node holds none (NodeTunnel::RestartHeldTunnel). Empty: the
  // node never holds one, and a reload always signals the tunnel process it finds.
  std::function<std::optional<Result<int>>()> restart_held;
  // Where the process table is read, for a tunnel the node does not hold.
  std::filesystem::path proc_root = "/proc";
  // The server's diagnostic log; empty is standard error.
  http::LogSink log;
};

// The four operations behind the routes. Handlers run on the server's handler threads, several at
// once: add, remove and reload hold the lock exclusively for the whole request, status shares it,
// so two edits never interleave. The lock does not cover the tunnel set-up's own rewrites.
class TunnelHandler {
 public:
  explicit TunnelHandler(IngressOptions options = {});

  http::Response HandleAddIngress(const http::ServerRequest& request);
  http::Response HandleRemoveIngress(const http::ServerRequest& request);
  http::Response HandleReload(const http::ServerRequest& request);
  http::Response HandleStatus(const http::ServerRequest& request);

  // The process ID the last reload reached; 0 until one did.
  int CloudflaredPid() const { return cloudflared_pid_.load(); }

 private:
  Result<TunnelConfig> Load() const;
  Status Save(const TunnelConfig& config) const;
  Status ReloadCloudflared();
  Result<int> FindCloudflaredPid() const;
  bool IsCloudflaredRunning() const;
  void Keep(const IngressRule& rule, bool add);
  void Log(std::string_view line) const;

  const IngressOptions options_;
  std::shared_mutex mu_;  // see the class comment
  std::atomic<int> cloudflared_pid_{0};
};

// Optionally wraps each route's handler (an access check, say).
using HandlerGuard = std::function<http::Handler(http::Handler)>;

// Adds POST "/tunnel/add-ingress", POST "/tunnel/remove-ingress", POST "/tunnel/reload" and GET
// "/tunnel/status" to the router; the handler lives as long as the routes.
void RegisterIngressRoutes(http::Router& router, std::shared_ptr<TunnelHandler> handler,
                           const HandlerGuard& guard = {});

}  // namespace tarnix::tunnel
