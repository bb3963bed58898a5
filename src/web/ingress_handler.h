// The tunnel ingress API of the node's local server: add and remove the host names the tunnel
// routes, restart the tunnel on the new rules, and report its state, by editing "config.yml".
// Beside the deployment API, it is the other route set the tunnel exposes to the network.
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
#include "tunnel/config_yaml.h"
#include "tunnel/files.h"

namespace tarnix::web {

// Whether a service may be published through the tunnel: an http:// or https:// address on
// localhost, 127.0.0.1 or [::1] with a port, or "http_status:" and a status code. Anything else
// would publish a local socket or reach other machines.
bool IsAllowedService(std::string_view service);
// Whether the host name is a DNS name: labels of letters, digits and hyphens (not at either end
// of a label) separated by dots, optionally after a leading "*.".
bool IsDnsName(std::string_view hostname);

struct IngressOptions {
  std::filesystem::path config_path = tunnel::TunnelConfigPath();
  std::filesystem::path kept_rules_path = tunnel::KeptRulesPath();
  // Makes a tunnel the node holds run on the current "config.yml" and returns its process ID
  // (tunnel::Tunnel::Reload); a reload answers success only when it did. Empty: there is no
  // tunnel in this process, and every reload fails.
  std::function<Result<int>()> reload;
  // Whether a tunnel runs (tunnel::Tunnel::IsTunnelRunning); empty: none does.
  std::function<bool()> running;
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

  // The process ID of the tunnel the last reload started; 0 until one did.
  int CloudflaredPid() const { return cloudflared_pid_.load(); }

 private:
  Result<tunnel::TunnelConfig> Load() const;
  Status Save(const tunnel::TunnelConfig& config) const;
  Status ReloadCloudflared();
  void Keep(const tunnel::IngressRule& rule, bool add);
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

}  // namespace tarnix::web
