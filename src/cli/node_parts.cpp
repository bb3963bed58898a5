// The node process's composition: which tunnel hooks its heartbeat loop drives and which route
// sets follow the welcome routes on port 4222. Every server and loop the process starts (the
// background node, the registration's preview, a tunnel allocation's restart) takes them from here.
#include <memory>
#include <mutex>

#include "cli/root.h"
#include "config/settings.h"
#include "node/background.h"
#include "tunnel/ingress.h"
#include "tunnel/supervisor.h"
#include "web/api_token.h"
#include "web/deployment_handler.h"

namespace tarnix::cli {

void InstallNodeParts() {
  node::NodeParts parts;
  // The tunnel's hooks in the loop: set up, check on each tick, stop on the way out.
  auto tunnel = std::make_shared<tunnel::NodeTunnel>();
  parts.tunnel = tunnel;
  // Route sets after "/", "/ws", "/api/status" and "/assets/": the deployment API, then the tunnel
  // ingress API. A reload restarts the tunnel process this node holds (cloudflared ends on the
  // hang-up signal).
  auto ingress = std::make_shared<tunnel::TunnelHandler>(tunnel::IngressOptions{
      .restart_held =
          [weak = std::weak_ptr<tunnel::NodeTunnel>(tunnel)]() -> std::optional<Result<int>> {
        if (auto held = weak.lock()) return held->RestartHeldTunnel();
        return std::nullopt;
      }});
  // The deployment API and the tunnel ingress API, both behind the optional API token. The
  // deployment handler (which reads the deployment registry from disk) is made when a server first
  // starts, not by every command, and then lives across restarts of the server.
  struct Deployments {
    std::once_flag made;
    std::shared_ptr<web::DeploymentHandler> handler;
  };
  auto deployments = std::make_shared<Deployments>();
  parts.routes.push_back([deployments](http::Router& router) {
    std::call_once(deployments->made, [&] {
      deployments->handler =
          std::make_shared<web::DeploymentHandler>(web::DefaultDeploymentOptions());
    });
    deployments->handler->RegisterRoutes(router,
                                         web::DefaultApiTokenGuard(http::StandardErrorLog()));
  });
  parts.routes.push_back([ingress](http::Router& router) {
    const web::ApiTokenGuard guard = web::DefaultApiTokenGuard(http::StandardErrorLog());
    tunnel::RegisterIngressRoutes(router, ingress,
                                  [guard](http::Handler handler) { return guard.Guard(handler); });
  });
  // Hosts under the tunnel domain may reach the server (the tunnel's own public host is allowed
  // from the configuration).
  parts.tunnel_domains = {config::AddressOf(config::Address::kTunnelDomain)};
  node::SetNodeParts(std::move(parts));
}

}  // namespace tarnix::cli
