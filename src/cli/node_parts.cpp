// The node process's composition: which tunnel hooks its heartbeat loop drives and which route
// sets follow the welcome routes on port 4222. Every server and loop the process starts (the
// background node, the registration's preview, a tunnel allocation's restart) takes them from here.
#include <memory>

#include "cli/root.h"
#include "node/background.h"

namespace tarnix::cli {

void InstallNodeParts() {
  node::NodeParts parts;
  // The tunnel's hooks in the loop: set up, check on each tick, stop on the way out. Null runs the
  // node without a tunnel.
  parts.tunnel = nullptr;
  // Route sets after "/", "/ws", "/api/status" and "/assets/", in this order: the deployment API,
  // then the tunnel ingress API.
  parts.routes = {};
  // Hosts under the tunnel domain may reach the server (the tunnel's own public host is allowed
  // from the configuration).
  parts.tunnel_domains = {};
  node::SetNodeParts(std::move(parts));
}

}  // namespace tarnix::cli
