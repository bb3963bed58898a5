// POST /deploy answer times while five pipelines run: the deployment API on a server of its own,
// fake git and docker scripts with delays, one kept-alive client connection.
//
// Usage: bench_deploy [requests] [running pipelines]   (defaults 2000 and 5)
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "web/deployment_handler.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

std::string DeployBody(const std::string& id, const std::string& url) {
  return R"({"deploymentId":")" + id + R"(","repositoryUrl":")" + url +
         R"(","port":8080,"config":{"appType":"nodejs","port":3000,"buildCommand":"npm ci",)"
         R"("startCommand":"node server.js","envVars":{"A":"1"},)"
         R"("resources":{"minCpu":0.5,"minRam":512}}})";
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int running = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path root =
      fs::temp_directory_path() / ("tarnix-bench-deploy-" + std::to_string(::getpid()));
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  // The running pipelines clone for a moment, then build for minutes, logging a line every 50 ms;
  // the measured deployments name another repository, whose clone fails at once, so the number
  // of running pipelines stays as asked.
  WriteScript(bin / "git", R"(for a; do last2=$last; last=$a; done
case "$last2" in *slow*) sleep 0.5; mkdir -p "$last"; echo "Cloning into '$last'...";; *) echo "fatal: repository not found" >&2; exit 128;; esac
)");
  WriteScript(bin / "docker", R"(case "$1" in
  build) i=0; while [ $i -lt 12000 ]; do echo "step $i"; i=$((i+1)); sleep 0.05; done;;
  run) echo c0ffee;;
esac
)");

  tarnix::web::DeploymentOptions options;
  options.deployments_dir = root / "home" / ".tarnix" / "deployments";
  options.disk_path = root;
  options.tool_environment = {"PATH=" + bin.string() + ":/usr/bin:/bin"};
  options.child_stop_grace = std::chrono::milliseconds(200);
  options.log = [](std::string_view) {};
  auto handler = std::make_unique<tarnix::web::DeploymentHandler>(options);
  tarnix::http::Router router;
  handler->RegisterRoutes(router);
  tarnix::http::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  server_options.log = [](std::string_view) {};
  auto server = std::make_unique<tarnix::http::Server>(std::move(router), server_options);
  if (!server->Start()) return 1;

  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->port())});
  net::streambuf received;
  // One request and its whole answer (headers, then Content-Length bytes of body).
  auto exchange = [&](const std::string& request) {
    net::write(socket, net::buffer(request));
    const size_t header_end = net::read_until(socket, received, "\r\n\r\n");
    std::string text(net::buffers_begin(received.data()), net::buffers_end(received.data()));
    const size_t length_at = text.find("Content-Length: ");
    const size_t length =
        length_at == std::string::npos ? 0 : std::stoul(text.substr(length_at + 16));
    if (received.size() < header_end + length) {
      net::read(socket, received, net::transfer_exactly(header_end + length - received.size()));
    }
    text.assign(net::buffers_begin(received.data()),
                net::buffers_begin(received.data()) + header_end + length);
    received.consume(header_end + length);
    return text;
  };
  auto post = [&](const std::string& body) {
    return exchange(
        "POST /deploy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  for (int i = 0; i < running; ++i) {
    const std::string answer =
        post(DeployBody("running-" + std::to_string(i), "https://h/slow.git"));
    if (answer.find("200 OK") == std::string::npos) {
      std::fprintf(stderr, "setup deploy failed: %s\n", answer.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // all are building by now

  // Each POST /deploy is paired with a GET of an unknown deployment's status (404 at once) on the
  // same connection: the server's own round trip under the same load, for comparison.
  std::vector<double> deploys, baseline;
  deploys.reserve(requests);
  baseline.reserve(requests);
  auto since = [](Clock::time_point begin) {
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
  };
  for (int i = 0; i < requests; ++i) {
    const std::string body = DeployBody("measured-" + std::to_string(i), "https://h/fast.git");
    auto begin = Clock::now();
    const std::string answer = post(body);
    deploys.push_back(since(begin));
    if (answer.find("200 OK") == std::string::npos) {
      std::fprintf(stderr, "deploy %d failed: %s\n", i, answer.c_str());
      return 1;
    }
    begin = Clock::now();
    exchange("GET /deploy/unknown/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    baseline.push_back(since(begin));
  }
  auto report = [&](const char* what, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
      return micros[std::min(micros.size() - 1, size_t(q * micros.size()))];
    };
    std::printf("%s: p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n", what, at(0.5), at(0.9),
                at(0.99), micros.back());
  };
  std::printf("%d pipelines running, %d requests each (bar: POST /deploy p99 2000 us)\n", running,
              requests);
  report("POST /deploy               ", deploys);
  report("GET unknown status (404)   ", baseline);

  socket.close();
  server.reset();
  handler.reset();  // ends the five builds
  fs::remove_all(root);
  return 0;
}
