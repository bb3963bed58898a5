// The welcome server under load, for bench/run:
//   bench_welcome serve <port> <status-file>   serves a registered node's welcome server on the
//                                              port until the terminate signal, after writing the
//                                              bytes of its "/api/status" to the file (nginx's
//                                              copy)
//   bench_welcome websocket <clients> <stalled> <rounds>
//                                              connects that many WebSocket clients, and that many
//                                              that never read, and times each Update until the
//                                              last reading client has the frame
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "node/node_info.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "web/welcome_server.h"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// A registered node's configuration in a home of its own.
std::shared_ptr<config::SharedConfig> NodeConfig() {
  auto home = std::filesystem::temp_directory_path() /
              ("tarnix-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(home);
  platform::SetEnv("HOME", home.string());  // while this is the only thread
  config::Config config;
  config.selected_network = "mainnet";
  config.networks = config::DefaultNetworks();
  config.device_id = "device-bench-0123456789";
  config.heartbeat_enabled = true;
  config.user = config::UserProfile{.name = "Bench <&>"};
  config.tunnel_public_url = "https://bench.tunnel.example";
  config.node_start_time = 1'700'000'000;
  (void)config.Save();
  return std::make_shared<config::SharedConfig>(config);
}

web::WelcomeServerOptions Quiet(int port) {
  web::WelcomeServerOptions options;
  options.port = port;
  options.log = [](std::string_view) {};
  return options;
}

// The server with the node's status, as a node without a heartbeat yet shows it.
std::unique_ptr<web::WelcomeServer> NodeServer(int port) {
  auto config = NodeConfig();
  const auto start = std::chrono::system_clock::from_time_t(config->Get().node_start_time);
  return std::make_unique<web::WelcomeServer>(
      config,
      [config, start] {
        return node::BuildNodeInfo(config->Get(), {}, start, std::chrono::system_clock::now());
      },
      Quiet(port));
}

int Serve(int port, const std::string& status_file) {
  auto signals = platform::TerminationSignals::Subscribe();
  auto node_server = NodeServer(port);
  web::WelcomeServer& server = *node_server;
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  auto status = http::Send({.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status"});
  if (!status) return 1;
  std::ofstream(status_file, std::ios::binary) << status->body;
  std::printf("serving on %d\n", port);
  std::fflush(stdout);
  while (platform::WaitForWake(Clock::now() + std::chrono::hours(1), {}, signals->get()) !=
         platform::WakeReason::kSignal) {
  }
  (void)server.Stop();
  return 0;
}

// One WebSocket client that reads every frame and notes the updates it got.
struct Client {
  explicit Client(net::io_context& io) : ws(io) {}
  websocket::stream<net::ip::tcp::socket> ws;
  boost::beast::flat_buffer buffer;
};

int TimeWebSocket(int clients, int stalled, int rounds) {
  auto node_server = NodeServer(0);
  web::WelcomeServer& server = *node_server;
  if (!server.Start()) return 1;
  const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(server.port()));
  net::io_context io;
  std::atomic<int> received{0};
  // The waiting thread sleeps until a round is complete rather than taking a core from the
  // clients and the server.
  std::mutex mutex;
  std::condition_variable arrived;
  Clock::time_point completed;  // when the last client got the latest update; guarded by mutex
  std::vector<std::unique_ptr<Client>> readers, sleepers;
  auto connect = [&](std::vector<std::unique_ptr<Client>>& list, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>(io);
      client->ws.next_layer().connect(endpoint);
      client->ws.handshake("localhost", "/ws");
      list.push_back(std::move(client));
    }
  };
  connect(readers, clients);
  connect(sleepers, stalled);  // never read: not even their "init"
  std::function<void(Client*)> read = [&](Client* client) {
    client->ws.async_read(client->buffer, [&, client](boost::beast::error_code error, size_t) {
      if (error) return;
      std::string_view frame(static_cast<const char*>(client->buffer.data().data()),
                             client->buffer.size());
      if (frame.find("\"type\":\"update\"") != std::string_view::npos &&
          ++received % clients == 0) {
        std::lock_guard lock(mutex);
        completed = Clock::now();
        arrived.notify_all();
      }
      client->buffer.clear();
      read(client);
    });
  };
  for (auto& client : readers) read(client.get());
  std::jthread network([&] { io.run(); });

  web::NodeInfo info{.device_id = "device-bench-0123456789",
                     .node_name = "Bench",
                     .network = "Lisk Mainnet",
                     .status = "🟢 Online",
                     .tunnel_url = "https://bench.tunnel.example",
                     .uptime = "Running",
                     .last_heartbeat = "Active"};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every "init" delivered
  std::vector<double> times;
  std::vector<double> queued;  // how long Update itself took
  for (int round = 1; round <= rounds; ++round) {
    const int want = round * clients;
    info.start_time = std::chrono::system_clock::now();
    const auto began = Clock::now();
    server.Update(info);
    queued.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    std::unique_lock lock(mutex);
    if (!arrived.wait_until(lock, began + std::chrono::seconds(10),
                            [&] { return received.load() >= want; })) {
      std::fprintf(stderr, "round %d: only %d of %d frames arrived\n", round,
                   received.load() - (round - 1) * clients, clients);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(completed - began).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(times.begin(), times.end());
  std::sort(queued.begin(), queued.end());
  std::printf(
      "%d clients (%d not reading): update to last client median %.2f ms, max %.2f ms "
      "over %d updates (bar: 50 ms); Update itself returned after %.2f ms (median)\n",
      clients, stalled, times[times.size() / 2], times.back(), rounds, queued[queued.size() / 2]);
  (void)server.Stop();
  io.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") return Serve(std::stoi(args[1]), args[2]);
  if (args.size() == 4 && args[0] == "websocket") {
    return TimeWebSocket(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]));
  }
  std::fprintf(stderr,
               "usage: bench_welcome serve <port> <status-file>\n"
               "       bench_welcome websocket <clients> <stalled> <rounds>\n");
  return 2;
}
