// The node object: its parts, how they are wired to each other, and the staged shutdown.
#include "node/node.h"

#include <fmt/format.h>

#include "config/paths.h"
#include "config/settings.h"
#include "console/format.h"
#include "node/background.h"
#include "node/pid_record.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "web/api_token.h"
#include "web/deployment_handler.h"
#include "web/ingress_handler.h"

namespace tarnix::node {
namespace {

using console::Color;
using std::chrono::system_clock;

}  // namespace

Node::Node(std::shared_ptr<config::SharedConfig> config, console::Console& console,
           NodeOptions options)
    : config_(std::move(config)),
      console_(console),
      options_(std::move(options)),
      follower_(options_.follow_file ? std::make_unique<config::ConfigFollower>(config_) : nullptr),
      report_(console_, /*quiet=*/false, HeartbeatLogSink(options_.heartbeat_log_limit),
              [this](std::string_view text) { return session_.Mask(text); }),
      tunnel_report_(console_, /*quiet=*/false, HeartbeatLogSink(options_.heartbeat_log_limit),
                     [this](std::string_view text) { return session_.Mask(text); }),
      session_(config_, console_, options_.timeouts),
      tunnel_(std::make_unique<tunnel::Tunnel>(
          tunnel::TunnelContext{.report = tunnel_report_,
                                .session = session_,
                                .request_check =
                                    [this] {
                                      if (HeartbeatService* loop = Loop()) {
                                        loop->RequestTunnelCheck();
                                      }
                                    }},
          options_.tunnel)) {}

Node::~Node() { Shutdown(); }

HeartbeatService* Node::Loop() {
  std::lock_guard lock(mutex_);
  return loop_.get();
}

web::WelcomeServer* Node::Server() {
  std::lock_guard lock(mutex_);
  return server_.get();
}

web::NodeInfo Node::Info() {
  HeartbeatState heartbeat;
  if (HeartbeatService* loop = Loop()) heartbeat = loop->State();
  return BuildNodeInfo(config_->Get(), heartbeat, start_time_, system_clock::now());
}

web::WelcomeServer& Node::MakeServer() {
  // The uptime counts from the first start ever recorded; a failed save only loses that.
  const int64_t stored = config_->Get().node_start_time;
  if (stored > 0) {
    start_time_ = system_clock::from_time_t(static_cast<std::time_t>(stored));
  } else {
    start_time_ = system_clock::now();
    const int64_t now = system_clock::to_time_t(start_time_);
    (void)config_->Update([now](config::Config& record) { record.node_start_time = now; });
  }

  web::WelcomeServerOptions server_options = options_.server;
  server_options.every_interface =
      server_options.every_interface || config::NodeListensEverywhere();
  server_options.log = options_.diagnostics;
  server_options.tunnel_domains.push_back(config::AddressOf(config::Address::kTunnelDomain));
  if (follower_) server_options.follow = [this] { follower_->Refresh(); };
  auto server = std::make_unique<web::WelcomeServer>(
      config_, [this] { return Info(); }, std::move(server_options));

  if (options_.routes) {
    const http::LogSink log =
        options_.diagnostics ? options_.diagnostics : http::StandardErrorLog();
    // Both route sets the tunnel exposes to the network sit behind the optional API token.
    const web::ApiTokenGuard guard = web::DefaultApiTokenGuard(log);
    deployments_ = std::make_shared<web::DeploymentHandler>(web::DefaultDeploymentOptions(log));
    ingress_ = std::make_shared<web::TunnelHandler>(
        web::IngressOptions{.reload = [this] { return tunnel_->Reload(); },
                            .running = [this] { return tunnel_->IsTunnelRunning(); },
                            .log = log});
    server->RegisterRoutes([deployments = deployments_, guard](http::Router& router) {
      deployments->RegisterRoutes(router, guard);
    });
    server->RegisterRoutes([ingress = ingress_, guard](http::Router& router) {
      web::RegisterIngressRoutes(router, ingress,
                                 [guard](http::Handler handler) { return guard.Guard(handler); });
    });
  }
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
  return *server_;
}

Status Node::StartServer() {
  web::WelcomeServer* server = Server();
  if (server != nullptr && server->Running()) {
    if (Status restarted = server->Restart(); !restarted) {
      console_.Line(Color::kYellow, "Failed to restart welcome server: {}", restarted.error());
    }
    return Ok();
  }
  if (server == nullptr) server = &MakeServer();
  if (Status started = server->Start(); !started) {
    return Wrap(started.error(), "failed to start welcome server");
  }
  return Ok();
}

bool Node::ServerRunning() {
  web::WelcomeServer* server = Server();
  return server != nullptr && server->Running();
}

int Node::ServerPort() {
  web::WelcomeServer* server = Server();
  return server != nullptr ? server->port() : 0;
}

void Node::PushStatus() {
  web::WelcomeServer* server = Server();
  if (server != nullptr && server->Running()) server->Update(Info());
}

Status Node::StartLoop(bool with_tunnel) {
  if (Loop() != nullptr) return Fail("heartbeat service already running");
  HeartbeatOptions loop_options;
  loop_options.timings = options_.timings;
  loop_options.collect = options_.collect;
  loop_options.handle_signals = options_.handle_signals;
  if (with_tunnel) {
    loop_options.tunnel = {
        .set_up = [this](std::stop_token stop) { tunnel_->SetUp(std::move(stop)); },
        .check = [this](std::stop_token stop) { tunnel_->Check(std::move(stop)); },
    };
  } else {
    loop_options.skip_initial_tunnel = true;
  }
  if (follower_) loop_options.follow_config = [this] { follower_->Refresh(); };
  loop_options.on_heartbeat = [this] { PushStatus(); };
  auto loop = std::make_unique<HeartbeatService>(session_, report_, std::move(loop_options));
  HeartbeatService& started = *loop;
  {
    std::lock_guard lock(mutex_);
    loop_ = std::move(loop);
  }
  started.Start();
  (void)started.AwaitStarted(kLoopStartPatience);
  return config_->Update([](config::Config& record) { record.heartbeat_enabled = true; });
}

bool Node::LoopRunning() {
  HeartbeatService* loop = Loop();
  return loop != nullptr && loop->Running();
}

void Node::SetLoopQuiet(bool quiet) { report_.SetQuiet(quiet); }

Status Node::SetUpTunnelOnce() {
  console_.Line(Color::kCyan, "Setting up network connection...");
  tunnel_report_.SetQuiet(true);
  if (Status set_up = tunnel_->SetupTunnel({}); !set_up) {
    return Fail(tunnel::RegistrationSetupMessage(set_up.error()));
  }
  return Ok();
}

Result<deviceapi::LoginTokens> Node::RenewTokens(bool announce) {
  if (Status renewed = session_.RefreshAccessToken(); !renewed) {
    return std::unexpected(renewed.error());
  }
  if (announce) console_.Write("Access token refreshed successfully\n");
  const config::Config record = config_->Get();
  return deviceapi::LoginTokens{.access_token = record.access_token,
                                .refresh_token = record.refresh_token};
}

Status Node::Run() {
  // Subscribed before anything starts, so a signal during start-up still ends the node cleanly.
  auto signals = platform::TerminationSignals::Subscribe();
  if (!signals) return std::unexpected(signals.error());
  const int port = options_.server.port;

  // The port first: a second node whose port is taken ends here, before its loop could start a
  // second tunnel beside the running node's.
  if (Status started = StartServer(); !started) {
    Shutdown();
    return Wrap(started.error(), "failed to start welcome interface");
  }
  // Recorded as soon as the port is ours: whoever finds the port answering finds the record too.
  (void)WriteNodePid(NodePidPath(), OwnNodePidRecord());
  wrote_pid_record_ = true;
  if (Status started = StartLoop(/*with_tunnel=*/true); !started) {
    Shutdown();
    return Wrap(started.error(), "failed to start heartbeat service");
  }
  if (!IsPortInUse(ServerPort())) {
    Shutdown();
    return Fail("welcome server failed to bind to port {}", port);
  }
  console_.Line(Color::kGreen, "Background services started successfully");
  console_.Line(Color::kCyan, "Welcome interface available at: http://localhost:{}", port);

  while (platform::WaitForWake(std::chrono::steady_clock::now() + std::chrono::hours(24), {},
                               signals->get()) != platform::WakeReason::kSignal) {
  }
  Shutdown();
  return Ok();
}

void Node::Shutdown() {
  // Stage 1: the loop, so nothing sets the tunnel up again behind the next stage.
  if (HeartbeatService* loop = Loop()) {
    loop->RequestStop();
    if (!loop->JoinUntil(std::chrono::steady_clock::now() + options_.loop_stop_deadline)) {
      console_.Line(Color::kYellow,
                    "⚠️  The heartbeat loop did not end within {}; stopping the rest",
                    console::FormatDuration(options_.loop_stop_deadline));
    }
  }
  // Stage 2: the tunnel that forwards to the port; from now on nothing restarts it.
  if (Status stopped = tunnel_->Stop(); !stopped) {
    console_.Line(Color::kYellow, "⚠️  {}", stopped.error());
  }
  // Stage 3: the server, within its shutdown deadline.
  if (web::WelcomeServer* server = Server()) {
    if (Status stopped = server->Stop(); !stopped) {
      console_.Line(Color::kYellow, "⚠️  {}", stopped.error());
    }
  }
  // Stage 4: the record, once nothing of this node answers any more.
  if (wrote_pid_record_) {
    RemoveOwnNodePid();
    wrote_pid_record_ = false;
  }
}

}  // namespace tarnix::node
