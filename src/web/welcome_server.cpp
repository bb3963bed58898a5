// The welcome server: its routes, the node status, the WebSocket clients, start and stop.
#include "web/welcome_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

#include "common/utf8.h"
#include "http/host_allow_list.h"
#include "platform/host_name.h"
#include "platform/network_interfaces.h"
#include "web/welcome_page.h"

namespace tarnix::web {
namespace {

using std::chrono::system_clock;

// The text form of an address as the allowed-host list reads it.
std::string AddressText(const platform::IpAddress& address) {
  if (address.family == platform::AddressFamily::kIPv4 && address.bytes.size() == 4) {
    return fmt::format("{}.{}.{}.{}", address.bytes[0], address.bytes[1], address.bytes[2],
                       address.bytes[3]);
  }
  if (address.bytes.size() != 16) return "";
  std::string text;
  for (size_t i = 0; i < 16; i += 2) {
    if (i > 0) text += ':';
    text += fmt::format("{:x}", (address.bytes[i] << 8) | address.bytes[i + 1]);
  }
  return text;
}

}  // namespace

json::OrderedJson NodeInfoJson(const NodeInfo& info) {
  json::OrderedJson value = json::OrderedJson::object();
  value["deviceId"] = info.device_id;
  value["nodeName"] = info.node_name;
  value["network"] = info.network;
  value["status"] = info.status;
  value["tunnelUrl"] = info.tunnel_url;
  value["tunnelId"] = info.tunnel_id;
  value["uptime"] = info.uptime;
  value["lastHeartbeat"] = info.last_heartbeat;
  value["startTime"] = Rfc3339(info.start_time);
  return value;
}

std::string StatusMessage(const NodeInfo& info, std::string_view type) {
  json::OrderedJson message = json::OrderedJson::object();
  message["data"] = NodeInfoJson(info);
  message["type"] = std::string(type);
  return json::Encode(message);
}

std::string Rfc3339(system_clock::time_point time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
  std::tm local = fmt::localtime(system_clock::to_time_t(seconds));
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
  if (nanoseconds > 0) {
    std::string fraction = fmt::format("{:09d}", nanoseconds);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return text + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string FormatUptime(std::chrono::duration<double> elapsed) {
  double seconds = elapsed.count();
  if (seconds < 60) return fmt::format("{:.0f}s", seconds);
  double hours = seconds / 3600;
  double minutes = seconds / 60;
  auto days = static_cast<int64_t>(hours / 24);
  auto hour = static_cast<int64_t>(hours) % 24;
  auto minute = static_cast<int64_t>(minutes) % 60;
  if (days > 0) return fmt::format("{}d {}h {}m", days, hour, minute);
  if (hour > 0) return fmt::format("{}h {}m", hour, minute);
  return fmt::format("{}m", minute);
}

std::string NodeFriendlyName(const config::Config& config) {
  if (config.user && !config.user->name.empty()) return config.user->name + "'s Node";
  if (config.device_id.empty()) return "Tarnix Node";
  return "Node-" + std::string(LastCharacters(config.device_id, 8));
}

WelcomeServer::WelcomeServer(std::shared_ptr<config::SharedConfig> config,
                             WelcomeServerOptions options)
    : config_(std::move(config)), options_(std::move(options)), follower_(config_) {
  const int64_t stored = config_->Get().node_start_time;
  if (stored > 0) {
    node_start_time_ = system_clock::from_time_t(static_cast<std::time_t>(stored));
  } else {
    node_start_time_ = system_clock::now();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(node_start_time_.time_since_epoch())
            .count();
    // The uptime counts from the first start ever recorded; a failed save only loses that.
    (void)config_->Update([now](config::Config& record) { record.node_start_time = now; });
    // The next look at the file must not take this save for another process's change.
    (void)follower_.Current();
  }
}

WelcomeServer::~WelcomeServer() {
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard lock(lifecycle_mutex_);
    server = std::move(server_);
  }
  // The core's destructor ends the connections and runs their last callbacks, which take
  // clients_mutex_; nothing here holds it.
  server.reset();
}

void WelcomeServer::RegisterRoutes(RouteRegistrar registrar) {
  std::lock_guard lock(lifecycle_mutex_);
  registrars_.push_back(std::move(registrar));
}

void WelcomeServer::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    static const http::LogSink standard = http::StandardErrorLog();
    standard(line);
  }
}

NodeInfo WelcomeServer::GetNodeInfo() {
  const config::Config config = follower_.Current();
  NodeInfo info;
  info.device_id = config.device_id;
  info.node_name = NodeFriendlyName(config);
  auto network = config.GetCurrentNetwork(SilentConsole());
  info.network = network ? network->name : "Unknown";
  info.status = config.heartbeat_enabled ? "🟢 Online" : "🟡 Starting";
  info.tunnel_url = config.tunnel_public_url.empty() ? std::string(kTunnelNotConfigured)
                                                     : config.tunnel_public_url;
  info.tunnel_id = config.tunnel_id;
  info.uptime = FormatUptime(system_clock::now() - node_start_time_);
  info.last_heartbeat = "Never";
  info.start_time = node_start_time_;
  return info;
}

std::string WelcomeServer::StatusBody() {
  const uint64_t generation = follower_.Refresh();
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now() - node_start_time_)
          .count();
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_.generation == generation && cache_.second == second) return cache_.body;
  }
  std::string body = json::Encode(NodeInfoJson(GetNodeInfo())) + "\n";
  std::lock_guard lock(cache_mutex_);
  cache_ = {generation, second, body};
  return body;
}

std::function<bool(std::string_view)> WelcomeServer::AllowedHosts() {
  http::HostAllowList list;
  list.AllowLoopback();
  if (options_.allow_own_addresses) {
    if (auto name = platform::HostName(); name && !name->empty()) list.AllowHostName(*name);
    if (auto interfaces = platform::ListNetworkInterfaces()) {
      for (const auto& interface : *interfaces) {
        for (const auto& address : interface.addresses) list.AllowAddress(AddressText(address));
      }
    }
  }
  for (const std::string& domain : options_.tunnel_domains) list.AllowSubdomainsOf(domain);
  // The tunnel's public host changes when another command allocates a tunnel, so it is looked up
  // as the configuration is now; only hosts the fixed list refuses pay for that look.
  return [list = std::move(list), this](std::string_view host) {
    if (list.Allows(host)) return true;
    (void)follower_.Refresh();
    const std::string tunnel_host = follower_.TunnelHost();
    return !tunnel_host.empty() && host == tunnel_host;
  };
}

http::WebSocketCallbacks WelcomeServer::OpenClient(std::shared_ptr<http::WebSocket> socket) {
  auto init = std::make_shared<const std::string>(StatusMessage(GetNodeInfo(), "init"));
  {
    // Under the same lock as Update's fan-out: the "init" message is queued before any update.
    std::lock_guard lock(clients_mutex_);
    clients_.push_back(socket);
    socket->Send(init);
  }
  http::WebSocketCallbacks callbacks;
  // Frames from the page are read and discarded (on_message empty) until the connection ends.
  callbacks.on_close = [this, raw = socket.get()] {
    std::lock_guard lock(clients_mutex_);
    std::erase_if(clients_, [raw](const auto& client) { return client.get() == raw; });
  };
  return callbacks;
}

http::Router WelcomeServer::BuildRouter() {
  http::Router router;
  router.Handle("GET", "/", [this](const http::ServerRequest&) {
    auto page = RenderWelcomePage(GetNodeInfo());
    if (!page) {
      Log(fmt::format("Template execution error: {}", page.error()));
      return http::TextError(500, "Internal Server Error");
    }
    http::Response response;
    response.status = 200;
    response.headers = {{"Content-Type", "text/html"}};
    response.body = std::move(*page);
    return response;
  });
  router.HandleWebSocket(
      "/ws", [this](const http::ServerRequest&, std::shared_ptr<http::WebSocket> socket) {
        return OpenClient(std::move(socket));
      });
  router.Handle("GET", "/api/status",
                [this](const http::ServerRequest&) {
                  http::Response response;
                  response.status = 200;
                  response.headers = {{"Content-Type", "application/json"}};
                  response.body = StatusBody();
                  return response;
                },
                // Answered from memory but for one stat of the configuration file (and, rarely, its
                // reload after another process saved it).
                {.runs_inline = true});
  router.Handle("GET", "/assets/", [](const http::ServerRequest&) { return http::NotFound(); },
                {.prefix = true, .runs_inline = true});
  for (const RouteRegistrar& registrar : registrars_) registrar(router);
  return router;
}

Status WelcomeServer::Start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (running_.load()) return Fail("server is already running");
  http::ServerOptions server_options = options_.server;
  server_options.address = options_.address;
  server_options.port = options_.port;
  server_options.allowed_host = AllowedHosts();
  server_options.log = [this](std::string_view line) { Log(line); };
  auto server = std::make_unique<http::Server>(BuildRouter(), std::move(server_options));
  Status started = server->Start();
  const int port = started ? server->port() : options_.port;
  Log(fmt::format("Welcome interface starting on port {}", port));
  Log(fmt::format("Access your node at: http://localhost:{}", port));
  if (!started) {
    Log(fmt::format("Failed to start welcome server: {}", started.error()));
    return started;
  }
  server_ = std::move(server);
  port_.store(port);
  running_.store(true);
  return Ok();
}

Status WelcomeServer::Stop() {
  std::lock_guard lock(lifecycle_mutex_);
  if (!running_.load() || !server_) return Ok();
  if (Status shut = server_->Shutdown(options_.shutdown_deadline); !shut) {
    return Wrap(shut.error(), "failed to shutdown server");
  }
  // The core ends the WebSocket connections itself; its destructor runs their on_close, which
  // takes clients_mutex_, so that lock is not held here.
  server_.reset();
  std::vector<std::shared_ptr<http::WebSocket>> left;
  {
    std::lock_guard clients_lock(clients_mutex_);
    left.swap(clients_);
  }
  for (const auto& client : left) client->Close();
  running_.store(false);
  port_.store(0);
  Log("Welcome interface stopped");
  return Ok();
}

Status WelcomeServer::Restart() {
  if (running_.load()) {
    Log("Restarting welcome interface...");
    if (Status stopped = Stop(); !stopped) return stopped;
    std::this_thread::sleep_for(kRestartPause);
  }
  return Start();
}

void WelcomeServer::Update(const NodeInfo& info) {
  if (!running_.load()) return;
  auto message = std::make_shared<const std::string>(StatusMessage(info, "update"));
  // One fan-out at a time, so every client sees the updates in the same order and the last one
  // is the last each client gets. Send only queues; a client whose queue is full is dropped by the
  // core and leaves the list here.
  std::lock_guard lock(clients_mutex_);
  std::erase_if(clients_, [&message](const auto& client) { return !client->Send(message); });
}

}  // namespace tarnix::web
