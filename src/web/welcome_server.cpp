// The welcome server: its routes, the node status, the WebSocket clients, start and stop.
#include "web/welcome_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/time.h"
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

WelcomeServer::WelcomeServer(std::shared_ptr<config::SharedConfig> config, StatusFunction status,
                             WelcomeServerOptions options)
    : config_(std::move(config)), status_(std::move(status)), options_(std::move(options)) {}

uint64_t WelcomeServer::Follow() {
  if (options_.follow) options_.follow();
  return config_->Version();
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

std::string WelcomeServer::StatusBody() {
  const uint64_t generation = Follow();
  const uint64_t updates = updates_.load();
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_.generation == generation && cache_.updates == updates && cache_.second == second) {
      return cache_.body;
    }
  }
  std::string body = json::Encode(NodeInfoJson(status_())) + "\n";
  std::lock_guard lock(cache_mutex_);
  cache_ = {generation, updates, second, body};
  return body;
}

std::string WelcomeServer::CurrentTunnelHost() {
  const uint64_t generation = Follow();
  std::lock_guard lock(tunnel_host_mutex_);
  if (tunnel_host_.generation != generation) {
    tunnel_host_ = {generation, http::UrlHost(config_->Get().tunnel_public_url)};
  }
  return tunnel_host_.host;
}

std::function<bool(std::string_view)> WelcomeServer::AllowedHosts() {
  http::HostAllowList list;
  list.AllowLoopback();
  const bool beyond_loopback = options_.address.empty()
                                   ? options_.every_interface
                                   : options_.address != "127.0.0.1" && options_.address != "::1";
  if (options_.allow_own_addresses && beyond_loopback) {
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
    const std::string tunnel_host = CurrentTunnelHost();
    return !tunnel_host.empty() && host == tunnel_host;
  };
}

http::WebSocketCallbacks WelcomeServer::OpenClient(std::shared_ptr<http::WebSocket> socket) {
  auto init = std::make_shared<const std::string>(StatusMessage(status_(), "init"));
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
    auto page = RenderWelcomePage(status_());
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
                // reload after another process saved it, or a status newly pushed).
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
  if (options_.address.empty() && !options_.every_interface) {
    server_options.address = "127.0.0.1";
    server_options.more_addresses = {"::1"};
  }
  server_options.address_in_errors = options_.address;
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
  }
  return Start();
}

void WelcomeServer::Update(const NodeInfo& info) {
  updates_.fetch_add(1);
  if (!running_.load()) return;
  auto message = std::make_shared<const std::string>(StatusMessage(info, "update"));
  // One fan-out at a time, so every client sees the updates in the same order and the last one
  // is the last each client gets. Send only queues; a client whose queue is full is dropped by the
  // core and leaves the list here.
  std::lock_guard lock(clients_mutex_);
  std::erase_if(clients_, [&message](const auto& client) { return !client->Send(message); });
}

}  // namespace tarnix::web
