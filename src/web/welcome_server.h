// The node's local web server: the welcome page, the status WebSocket and "/api/status", and the
// routes other modules add to it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/paths.h"
#include "config/shared_config.h"
#include "http/log.h"
#include "http/router.h"
#include "http/server.h"
#include "http/websocket.h"

namespace tarnix::web {

// How long Stop lets running requests finish before it gives up.
inline constexpr std::chrono::seconds kShutdownDeadline{5};

// The node status the page shows, the WebSocket pushes and "/api/status" answers.
struct NodeInfo {
  std::string device_id;
  std::string node_name;
  std::string network;
  std::string status;
  std::string tunnel_url;
  std::string tunnel_id;
  std::string uptime;
  std::string last_heartbeat;
  std::chrono::system_clock::time_point start_time;

  bool operator==(const NodeInfo&) const = default;
};

// The record with its keys in the fixed order "deviceId", "nodeName", "network", "status",
// "tunnelUrl", "tunnelId", "uptime", "lastHeartbeat", "startTime" (RFC 3339 in the local zone).
json::OrderedJson NodeInfoJson(const NodeInfo& info);
// One WebSocket message: {"data": the record, "type": `type`}, HTML-significant characters
// escaped as everywhere in the server's JSON.
std::string StatusMessage(const NodeInfo& info, std::string_view type);

// Adds routes to the server's router. Called on the thread that starts the server, once per
// Start, after the welcome routes and the registrars added before it; the handlers it installs
// run on the server's threads.
using RouteRegistrar = std::function<void(http::Router& router)>;

struct WelcomeServerOptions {
  int port = config::kNodePort;
  // Empty listens on loopback (127.0.0.1 and ::1), or, with every_interface, on every interface;
  // bind errors then name no address ("listen tcp :4222: ...").
  std::string address;
  bool every_interface = false;
  // Hosts strictly under these domains are allowed as well as the machine's own names and the
  // tunnel's public host (which is read from the configuration as it changes).
  std::vector<std::string> tunnel_domains;
  // Shrinks the server core's limits and time-outs in tests; address, port, allowed_host and log
  // are set by the welcome server.
  http::ServerOptions server;
  std::chrono::milliseconds shutdown_deadline = kShutdownDeadline;
  // The diagnostic log; empty means standard error with the date and time in front.
  http::LogSink log;
  // Adds this machine's host name and addresses to the allowed hosts when the server listens
  // beyond loopback. Tests of the host check turn it off so that only the names they mean are
  // allowed.
  bool allow_own_addresses = true;
  // Brings the shared record in step with "config.json" before it is read (a node follows what
  // other commands save; a command's own preview does not). Called on the server's threads.
  std::function<void()> follow;
};

// The welcome server of one node. Start builds a router with the welcome routes ("/", "/ws",
// "/api/status", "/assets/") and then those of the registrars, binds the port and serves until
// Stop. What the page, the WebSocket and "/api/status" show comes from the node (the status
// function), which also pushes it after each heartbeat (Update). Every request first passes the
// allowed-host check: a Host header that is none of this node's names (loopback names and
// addresses, the machine's addresses and host name, the tunnel's public host, hosts under the
// tunnel domains) is answered 403.
//
// Status goes to WebSocket clients through each client's bounded queue in the server core: Update
// queues the message on every open connection and returns at once, a client that stopped reading
// is dropped without delaying the others, and every client gets every update in order, after its
// "init" message.
//
// Threads: every member may be called from any thread. Start, Stop, Restart and RegisterRoutes
// are serialised by lifecycle_mutex_; Update and the WebSocket handlers by clients_mutex_.
// Lock order: lifecycle_mutex_ before clients_mutex_; the shared configuration's lock is taken
// under neither.
class WelcomeServer {
 public:
  // The node's status as the page, the WebSocket's "init" message and "/api/status" show it;
  // called on the server's threads.
  using StatusFunction = std::function<NodeInfo()>;

  // A server, not yet running, over the node's shared record (for the tunnel's public host and
  // to tell when the status changed) and its status.
  WelcomeServer(std::shared_ptr<config::SharedConfig> config, StatusFunction status,
                WelcomeServerOptions options = {});
  ~WelcomeServer();
  WelcomeServer(const WelcomeServer&) = delete;
  WelcomeServer& operator=(const WelcomeServer&) = delete;

  // Adds a registrar whose routes follow the welcome routes and those of earlier registrars, from
  // the next Start on (a running server keeps its routes until it is restarted).
  void RegisterRoutes(RouteRegistrar registrar);

  // Binds the port and serves. Logs "Welcome interface starting on port %d" and "Access your node
  // at: http://localhost:%d". Errors: "server is already running"; a port that cannot be bound
  // is logged as "Failed to start welcome server: %v" and returned ("listen tcp :4222: address
  // already in use"), and the server stays stopped.
  Status Start();
  // Stops accepting, closes every WebSocket, lets running requests finish within the shutdown
  // deadline, and logs "Welcome interface stopped". Fine on a server that is not running. When
  // requests outlast the deadline: "failed to shutdown server: %v", and the server stays running.
  Status Stop();
  // Stop when running (logging "Restarting welcome interface..."), then Start. Stop has closed
  // the listening socket by the time it returns, so the port can be bound again at once.
  Status Restart();
  bool Running() const { return running_.load(); }
  // The bound port (useful with port 0); 0 while not running.
  int port() const { return port_.load(); }

  // Offers an "update" message with this record to every WebSocket client, and answers
  // "/api/status" afresh from now on; nothing reaches clients when the server is not running.
  // Never waits on a client.
  void Update(const NodeInfo& info);

 private:
  http::Router BuildRouter();
  std::function<bool(std::string_view)> AllowedHosts();
  http::WebSocketCallbacks OpenClient(std::shared_ptr<http::WebSocket> socket);
  void Log(std::string_view line) const;

  // The record after following the file, and its version.
  uint64_t Follow();

  const std::shared_ptr<config::SharedConfig> config_;
  const StatusFunction status_;
  const WelcomeServerOptions options_;

  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};

  std::mutex lifecycle_mutex_;
  std::unique_ptr<http::Server> server_;    // guarded by lifecycle_mutex_
  std::vector<RouteRegistrar> registrars_;  // guarded by lifecycle_mutex_

  // "/api/status" answers the same bytes until the record changes, an update is pushed or the
  // clock moves on by a second, so a burst of requests encodes the status once.
  struct StatusCache {
    uint64_t generation = 0;
    uint64_t updates = 0;
    int64_t second = -1;
    std::string body;
  };
  std::atomic<uint64_t> updates_{0};

  // The tunnel's public host as of a version of the record.
  struct TunnelHost {
    uint64_t generation = UINT64_MAX;
    std::string host;
  };
  std::string CurrentTunnelHost();
  std::mutex tunnel_host_mutex_;
  TunnelHost tunnel_host_;  // guarded by tunnel_host_mutex_
  std::string StatusBody();
  std::mutex cache_mutex_;
  StatusCache cache_;  // guarded by cache_mutex_

  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<http::WebSocket>> clients_;  // guarded by clients_mutex_
};

}  // namespace tarnix::web
