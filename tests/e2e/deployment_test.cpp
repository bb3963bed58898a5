// A deployment through the running background node on port 4222: from an https repository (real
// git over local HTTPS) to a fake docker container, across a restart of the node, and back. Takes
// the port like the other node tests (resource lock "port4222"); by hand:
//   flock /tmp/tarnix-port-4222.lock ./build/tests/e2e/tarnix_e2e_node_tests
//   --gtest_filter='Deploy*'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "http/client.h"
#include "platform/process_table.h"
#include "platform/tcp_connect.h"
#include "tests/e2e/harness.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/fake_git_host.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kPort = 4222;

bool PortAnswers() {
  return platform::TimeTcpConnect("127.0.0.1", std::to_string(kPort), 1s).has_value();
}

using testing::Eventually;
// A clone, a build and a node restart on a loaded machine take longer than most waits.
constexpr std::chrono::seconds kNodePatience{60};

class DeployThroughTheNode : public ::testing::Test {
 protected:
  DeployThroughTheNode() {
    machine_.Set("TARNIX_PRODUCTION_DEVICE_API_URL", api_.url());
    for (const char* name : {"TARNIX_GEOLOCATION_PRIMARY_URL", "TARNIX_GEOLOCATION_SECONDARY_URL",
                             "TARNIX_IP_ECHO_URL"}) {
      machine_.Set(name, "http://127.0.0.1:9");
    }
    machine_.Set("TARNIX_LATENCY_PROBE_URL", "127.0.0.1:9");
    api_.Respond("POST", "/api/heartbeat/submit",
                 testing::FakeResponse{.body = R"({"success":true})"});
    // The node passes its environment on to git and docker.
    tools_.Script("docker", R"(case "$1" in run) echo "c0ffee123";; esac)");
    machine_.Set("PATH", tools_.bin().string() + ":/usr/bin:/bin");
    machine_.Set("FAKE_TOOLS_DIR", tools_.dir().string());
    machine_.Set("GIT_SSL_CAINFO", git_.certificate_file().string());
    git_.AddRepository("app", {{"package.json", "{}\n"}});
    testing::WriteText(machine_.ConfigPath(),
                       R"({"selectedNetwork": "mainnet", "deviceId": "device-box-12345678",)"
                       R"( "accessToken": "abcdefghijklmnop"})");
  }

  void SetUp() override {
    if (PortAnswers()) GTEST_SKIP() << "port 4222 is taken by something outside this test";
  }

  void TearDown() override {
    (void)machine_.Run({"device", "heartbeat", "stop"});
    EXPECT_TRUE(Eventually([] { return !PortAnswers(); }, kNodePatience))
        << "port 4222 stayed taken";
  }

  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "", http::Headers headers = {}) {
    auto response = http::Send({.method = method,
                                .url = "http://127.0.0.1:" + std::to_string(kPort) + path,
                                .headers = std::move(headers),
                                .body = body,
                                .timeout = 10s});
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(http::Response{});
  }

  std::string StatusOf(const std::string& id) {
    auto parsed = json::Parse(Call("GET", "/deploy/" + id + "/status").body);
    return parsed && parsed->contains("status") ? std::string((*parsed)["status"]) : "";
  }

  testing::FakeDeviceApi api_;
  testing::ToolFakes tools_;
  testing::GitHost git_;
  Machine machine_;
};

TEST_F(DeployThroughTheNode, FromRepositoryToContainerAcrossARestartAndBack) {
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "start"}).status, 0);
  ASSERT_TRUE(Eventually(PortAnswers, kNodePatience));
  const std::string body = R"({"deploymentId":"web-1","repositoryUrl":")" + git_.url("app") +
                           R"(","port":8080,"config":{"appType":"nodejs","port":3000,)"
                           R"("buildCommand":"true","startCommand":"node index.js",)"
                           R"("resources":{"minCpu":0.5,"minRam":256}}})";
  auto accepted = Call("POST", "/deploy", body);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_THAT(accepted.body, HasSubstr(R"("status":"pending")"));
  ASSERT_TRUE(Eventually([&] { return StatusOf("web-1") == "live"; }, kNodePatience))
      << Call("GET", "/deploy/web-1/logs").body;
  // The pipeline writes its last lines after the status.
  EXPECT_TRUE(Eventually(
      [&] {
        return Call("GET", "/deploy/web-1/logs").body.find("] INFO: Credentials cleaned up\n") !=
               std::string::npos;
      },
      kNodePatience));
  EXPECT_THAT(tools_.Calls("docker"),
              Contains(::testing::IsSupersetOf({std::string("127.0.0.1:8080:3000")})));

  // A restarted node still knows it.
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "stop"}).status, 0);
  ASSERT_TRUE(Eventually([] { return !PortAnswers(); }, kNodePatience));
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "start"}).status, 0);
  ASSERT_TRUE(Eventually(PortAnswers, kNodePatience));
  EXPECT_EQ(StatusOf("web-1"), "live");
  EXPECT_EQ(Call("POST", "/deploy", body).status, 409);

  EXPECT_EQ(Call("POST", "/deploy/web-1/stop").status, 200);
  EXPECT_EQ(StatusOf("web-1"), "stopped");
  EXPECT_THAT(tools_.Calls("docker"), Contains(ElementsAre("stop", "tarnix-deploy-web-1")));

  // With the API token file, the deployment and tunnel routes want the token; the rest stays open.
  const auto token_file = machine_.home() / ".tarnix" / "api-token";
  testing::WriteText(token_file, "e2e-api-token\n");
  std::filesystem::permissions(token_file, std::filesystem::perms(0600));
  EXPECT_EQ(Call("GET", "/deploy/web-1/status").status, 401);
  EXPECT_EQ(Call("GET", "/tunnel/status").status, 401);
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
  const http::Headers bearer = {{"Authorization", "Bearer e2e-api-token"}};
  EXPECT_EQ(Call("GET", "/deploy/web-1/status", "", bearer).status, 200);
  EXPECT_NE(Call("GET", "/tunnel/status", "", bearer).status, 401);
}

}  // namespace
}  // namespace tarnix::e2e
