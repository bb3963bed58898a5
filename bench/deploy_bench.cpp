// The deployment API on a server of its own, with fake git and docker scripts that take their
// time, driven over one kept-alive client connection:
//   bench_deploy [requests] [running pipelines]   POST /deploy answer times while pipelines run
//                                                 (defaults 2000 and 5)
//   bench_deploy flood [requests] [rounds]         bursts of POST /deploy with new identifiers:
//                                                 pipelines at once, answers, resident memory
//                                                 (defaults 200 and 2)
#include <algorithm>
#include <atomic>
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
#include <map>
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

// This process's resident memory in KiB (the node runs in it).
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One request and its whole answer (headers, then Content-Length bytes of body) on a kept-alive
// connection.
class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    socket_.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  std::string Exchange(const std::string& request) {
    namespace net = boost::asio;
    net::write(socket_, net::buffer(request));
    const size_t header_end = net::read_until(socket_, received_, "\r\n\r\n");
    std::string text(net::buffers_begin(received_.data()), net::buffers_end(received_.data()));
    const size_t length_at = text.find("Content-Length: ");
    const size_t length =
        length_at == std::string::npos ? 0 : std::stoul(text.substr(length_at + 16));
    if (received_.size() < header_end + length) {
      net::read(socket_, received_, net::transfer_exactly(header_end + length - received_.size()));
    }
    text.assign(net::buffers_begin(received_.data()),
                net::buffers_begin(received_.data()) + header_end + length);
    received_.consume(header_end + length);
    return text;
  }
  std::string Post(const std::string& path, const std::string& body) {
    return Exchange("POST " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf received_;
};

struct Node {
  std::unique_ptr<tarnix::web::DeploymentHandler> handler;
  std::unique_ptr<tarnix::http::Server> server;
};

Node StartNode(const fs::path& root, const fs::path& bin) {
  tarnix::web::DeploymentOptions options;
  options.deployments_dir = root / "home" / ".tarnix" / "deployments";
  options.disk_path = root;
  options.tool_environment = {"PATH=" + bin.string() + ":/usr/bin:/bin",
                              "FAKE_STATE=" + root.string()};
  options.child_stop_grace = std::chrono::milliseconds(200);
  options.log = [](std::string_view) {};
  Node node;
  node.handler = std::make_unique<tarnix::web::DeploymentHandler>(options);
  tarnix::http::Router router;
  node.handler->RegisterRoutes(router);
  tarnix::http::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  server_options.log = [](std::string_view) {};
  node.server = std::make_unique<tarnix::http::Server>(std::move(router), server_options);
  if (!node.server->Start()) node.server.reset();
  return node;
}

// Rounds of `requests` POST /deploy with new identifiers, each round sent as fast as one
// connection goes, then left until every pipeline it started has ended. The fake git takes a
// second and the fake build three; each marks itself running in a directory a sampler counts.
int Flood(int requests, int rounds) {
  const fs::path root =
      fs::temp_directory_path() / ("tarnix-bench-flood-" + std::to_string(::getpid()));
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::create_directories(root / "running");
  WriteScript(bin / "git", R"(for a; do last=$a; done
touch "$FAKE_STATE/running/git-$$"; sleep 1; mkdir -p "$last"; echo "Cloning into '$last'..."
rm -f "$FAKE_STATE/running/git-$$"
)");
  WriteScript(bin / "docker", R"(case "$1" in
  build) touch "$FAKE_STATE/running/build-$$"; sleep 3; echo "built"; rm -f "$FAKE_STATE/running/build-$$";;
  run) echo c0ffee;;
esac
)");
  Node node = StartNode(root, bin);
  if (!node.server) return 1;
  Client client(node.server->port());

  std::atomic<bool> sampling{true};
  std::atomic<int> most_at_once{0};
  std::jthread sampler([&] {
    while (sampling) {
      int now = 0;
      std::error_code error;
      for (auto it = fs::directory_iterator(root / "running", error);
           !error && it != fs::directory_iterator(); it.increment(error)) {
        ++now;
      }
      most_at_once = std::max(most_at_once.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  std::printf("flood: %d POST /deploy with new identifiers per round, fake clone 1 s, build 3 s\n",
              requests);
  std::printf("resident memory before: %ld KiB\n", ResidentKib());
  int next_id = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::map<int, int> answers;
    std::vector<std::string> accepted;
    const auto begin = Clock::now();
    for (int i = 0; i < requests; ++i) {
      const std::string id = "flood-" + std::to_string(next_id++);
      const std::string answer = client.Post("/deploy", DeployBody(id, "https://h/app.git"));
      const int status = std::atoi(answer.c_str() + 9);
      ++answers[status];
      if (status == 200) accepted.push_back(id);
    }
    const double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    // Half a second later every running pipeline has left "pending".
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto count_status = [&](const char* wanted) {
      int count = 0;
      for (const std::string& id : accepted) {
        const std::string answer =
            client.Exchange("GET /deploy/" + id + "/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        count += answer.find(std::string("\"status\":\"") + wanted + "\"") != std::string::npos;
      }
      return count;
    };
    const int building = count_status("building");
    const int pending = count_status("pending");
    const long after_burst = ResidentKib();
    // Until every accepted deployment is live.
    while (count_status("live") < static_cast<int>(accepted.size())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    std::printf(
        "round %d: burst of %d in %.0f ms: %d accepted (200), %d refused (503), %d other; "
        "0.5 s later %d building, %d pending; all accepted live after %.1f s\n",
        round, requests, burst_ms, answers[200], answers[503],
        requests - answers[200] - answers[503], building, pending, all_ms / 1000);
    const long when_live = ResidentKib();
    // Stopped and removed, so the registry is as small as before the round.
    for (const std::string& id : accepted) {
      client.Post("/deploy/" + id + "/stop", "");
      client.Exchange("DELETE /deploy/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::printf(
        "round %d: resident memory after the burst %ld KiB, when all were live %ld KiB, after "
        "their removal %ld KiB\n",
        round, after_burst, when_live, ResidentKib());
  }
  sampling = false;
  sampler.join();
  std::printf("clones and builds running at once, at most: %d (bar: 5)\n", most_at_once.load());
  node.server.reset();
  node.handler.reset();
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "flood") {
    return Flood(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? std::atoi(argv[3]) : 2);
  }
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int running = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path root =
      fs::temp_directory_path() / ("tarnix-bench-deploy-" + std::to_string(::getpid()));
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  // The running pipelines clone for a moment, then build for minutes, logging a line every 50 ms.
  // With the pipelines all taken, every measured deployment waits as pending; it is stopped at
  // once (which takes it out of the queue), so the queue never fills.
  WriteScript(bin / "git", R"(for a; do last2=$last; last=$a; done
case "$last2" in *slow*) sleep 0.5; mkdir -p "$last"; echo "Cloning into '$last'...";; *) echo "fatal: repository not found" >&2; exit 128;; esac
)");
  WriteScript(bin / "docker", R"(case "$1" in
  build) i=0; while [ $i -lt 12000 ]; do echo "step $i"; i=$((i+1)); sleep 0.05; done;;
  run) echo c0ffee;;
esac
)");
  Node node = StartNode(root, bin);
  if (!node.server) return 1;
  Client client(node.server->port());

  for (int i = 0; i < running; ++i) {
    const std::string answer =
        client.Post("/deploy", DeployBody("running-" + std::to_string(i), "https://h/slow.git"));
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
    const std::string id = "measured-" + std::to_string(i);
    const std::string body = DeployBody(id, "https://h/fast.git");
    auto begin = Clock::now();
    const std::string answer = client.Post("/deploy", body);
    deploys.push_back(since(begin));
    if (answer.find("200 OK") == std::string::npos) {
      std::fprintf(stderr, "deploy %d failed: %s\n", i, answer.c_str());
      return 1;
    }
    client.Post("/deploy/" + id + "/stop", "");
    begin = Clock::now();
    client.Exchange("GET /deploy/unknown/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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

  node.server.reset();
  node.handler.reset();  // ends the five builds
  fs::remove_all(root);
  return 0;
}
