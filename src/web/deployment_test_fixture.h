// The fixture of the deployment API tests: the API on a server of its own, with fake docker and
// system tools, the registry in a temporary home and the diagnostic log kept.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "tests/support/http_clients.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"
#include "web/deployment_handler.h"

namespace tarnix::web::deployment_testing {

using tarnix::http::testing::Eventually;

constexpr char kToken[] = "ghp_S3cretDeployToken0123456789";

// The fake docker: builds print two steps, the first in colour with a carriage return as a
// terminal would get it (and wait for "build-go" while "build-waits" exists, or fail while
// "build-fails" exists); runs note the variable MODE they were given and print a container ID (or
// fail while "run-fails" exists); the network exists once it was created.
constexpr char kDockerScript[] = R"sh(
state="$FAKE_TOOLS_DIR"
case "$1" in
  network)
    case "$2" in
      inspect) [ -f "$state/network" ] || { echo "Error: No such network: $5" >&2; exit 1; } ;;
      create) touch "$state/network" ;;
    esac
    ;;
  build)
    printf '\033[1;34mStep 1/2 : FROM base\033[0m\r\n\033]0;title\a'
    if [ -f "$state/build-fails" ]; then echo "build broke" >&2; exit 1; fi
    if [ -f "$state/build-waits" ]; then
      touch "$state/build-started"
      while [ ! -f "$state/build-go" ]; do sleep 0.05; done
    fi
    cp "$4/Dockerfile" "$state/Dockerfile.seen"
    echo "Step 2/2 : CMD"
    ;;
  run)
    echo "MODE=$MODE" >"$state/run.env"
    if [ -f "$state/run-fails" ]; then echo "port is already allocated" >&2; exit 125; fi
    echo "c0ffee123"
    ;;
esac
)sh";

inline json::Json ParseJson(const std::string& text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Json();
}

class DeploymentApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Script("docker", kDockerScript);
    tools_.Script("nproc", "echo 4");
    tools_.Script("free", R"(printf '        total  used\nMem:     8192   100\nSwap: 0 0\n')");
    tools_.Script(
        "df",
        R"(printf 'Filesystem 1M-blocks Used Available Use%% Mounted\n/dev/x 90000 40000 50000 45%% /\n')");
    StartNode();
  }

  void TearDown() override { StopNode(); }

  // The variables the outside programs get besides FAKE_TOOLS_DIR and HOME: PATH holds the fakes
  // alone unless a fixture with the real git adds more.
  virtual std::vector<std::string> ToolVariables() const {
    return {"PATH=" + tools_.bin().string()};
  }

  std::filesystem::path deployments() const { return home_.path() / ".tarnix" / "deployments"; }

  void StartNode(ApiTokenGuard guard = {}, size_t max_streams = http::kMaxStreams,
                 std::chrono::milliseconds clone_timeout = kCloneTimeout) {
    DeploymentOptions options;
    options.deployments_dir = deployments();
    options.disk_path = home_.path();
    options.tool_environment = ToolVariables();
    options.tool_environment.push_back("FAKE_TOOLS_DIR=" + tools_.dir().string());
    options.tool_environment.push_back("HOME=" + home_.path().string());
    options.child_stop_grace = std::chrono::milliseconds(500);
    options.clone_timeout = clone_timeout;
    options.clone_size_limit = clone_size_limit_;
    options.log_follow_interval = std::chrono::milliseconds(100);
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    if (adjust_options_) adjust_options_(options);
    handler_ = std::make_unique<DeploymentHandler>(std::move(options));
    http::Router router;
    handler_->RegisterRoutes(router, guard);
    http::ServerOptions server_options;
    server_options.address = "127.0.0.1";
    server_options.max_streams = max_streams;
    server_options.log = [](std::string_view) {};
    server_ = std::make_unique<http::Server>(std::move(router), server_options);
    ASSERT_TRUE(server_->Start());
  }

  void StopNode() {
    server_.reset();
    handler_.reset();
  }

  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "", http::Headers headers = {}) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    request.body = body;
    request.headers = std::move(headers);
    request.timeout = std::chrono::seconds(30);
    auto response = http::Send(request);
    EXPECT_TRUE(response) << response.error().message();
    return response ? *response : http::Response{};
  }

  static std::string DeployBody(const std::string& id, const std::string& url,
                                const std::string& extra = "") {
    return R"({"deploymentId":")" + id + R"(","repositoryUrl":")" + url +
           R"(","port":8080,"config":{"appType":"nodejs","port":3000,)"
           R"("buildCommand":"npm run build","startCommand":"node \"server.js\"",)"
           R"("envVars":{"MODE":"prod"},"resources":{"minCpu":0.5,"minRam":512}})" +
           extra + "}";
  }

  // The status once it is no longer pending or building.
  json::Json WaitUntilSettled(const std::string& id) {
    json::Json record;
    EXPECT_TRUE(Eventually([&] {
      record = ParseJson(Call("GET", "/deploy/" + id + "/status").body);
      return record["status"] != "pending" && record["status"] != "building";
    })) << record.dump();
    return record;
  }

  // The log once the pipeline wrote `text` into it.
  std::string WaitForLog(const std::string& id, const std::string& text) {
    std::string log;
    EXPECT_TRUE(Eventually([&] {
      log = LogOf(id);
      return log.find(text) != std::string::npos;
    })) << text
        << " in\n"
        << log;
    return log;
  }

  std::string LogOf(const std::string& id) {
    return testing::ReadText(deployments() / id / "logs.txt");
  }

  std::vector<std::string> DiagnosticLog() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  void Touch(const std::string& name) { testing::WriteText(tools_.dir() / name, ""); }

  uint64_t clone_size_limit_ = kCloneSizeLimit;
  // Changes the options of the next StartNode.
  std::function<void(DeploymentOptions&)> adjust_options_;
  testing::TempDir home_;
  testing::ToolFakes tools_;
  std::unique_ptr<DeploymentHandler> handler_;
  std::unique_ptr<http::Server> server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
};

}  // namespace tarnix::web::deployment_testing
