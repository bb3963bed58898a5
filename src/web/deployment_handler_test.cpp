// The deployment API's answers that come before any clone: refusals of what is asked, the API
// token, cross-site requests and the capacity check, with fake docker and system tools. The
// way through git and docker is in deployment_git_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "web/deployment_test_fixture.h"

namespace tarnix::web {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace deployment_testing;

// The repository is never reached: a clone of it fails at once through the fake git.
constexpr char kUnreachedRepository[] = "https://127.0.0.1:9/app";

class DeploymentRequests : public DeploymentApiFixture {
 protected:
  void SetUp() override {
    tools_.Script("git", R"(echo "fatal: unable to access" >&2; exit 128)");
    DeploymentApiFixture::SetUp();
  }
};

TEST_F(DeploymentRequests, RefusalsBeforeAnythingIsCreated) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::string url = kUnreachedRepository;
  const std::vector<Case> cases = {
      {"", 400, "Invalid request: "},
      {"[1]", 400, "Invalid request: expected a JSON object, got array"},
      {R"({"port":"x"})", 400, R"(Invalid request: "port": expected an integer, got string)"},
      {R"({"repositoryUrl":"https://h/r","port":1})", 400,
       "Missing required fields: deploymentId, repositoryUrl, port"},
      {R"({"deploymentId":"a","repositoryUrl":"https://h/r","port":0})", 400,
       "Missing required fields: deploymentId, repositoryUrl, port"},
      {DeployBody("..", url), 400, "Invalid deploymentId"},
      {DeployBody("a/b", url), 400, "Invalid deploymentId"},
      // Not valid in an image name, so the engine would refuse every build of them.
      {DeployBody("App", url), 400, "Invalid deploymentId"},
      {DeployBody("a..b", url), 400, "Invalid deploymentId"},
      {DeployBody("x.", url), 400, "Invalid deploymentId"},
      {DeployBody("x", "ext::sh -c touch% /tmp/pwned"), 400, "Invalid repositoryUrl"},
      {DeployBody("x", "file:///etc"), 400, "Invalid repositoryUrl"},
      {DeployBody("x", "/home/u/repo"), 400, "Invalid repositoryUrl"},
      {DeployBody("x", "ssh://h/r"), 400, "Invalid repositoryUrl"},
      {DeployBody("x", "git@h:o/r.git"), 400, "Invalid repositoryUrl"},
      {DeployBody("x", "--upload-pack=touch /tmp/x"), 400, "Invalid repositoryUrl"},
      {DeployBody("x", "http://h/r"), 400, "Invalid repositoryUrl"},
      {DeployBody("x", url, R"(,"branch":"--upload-pack=x")"), 400, "Invalid branch"},
      {DeployBody("x", url, R"(,"branch":"a..b")"), 400, "Invalid branch"},
      {DeployBody("x", url, R"(,"deployToken":"a\nb")"), 400, "Invalid deployToken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = Call("POST", "/deploy", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_THAT(response.body, HasSubstr(c.text));
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  std::string bad_env = DeployBody("x", url);
  bad_env.replace(bad_env.find(R"("MODE")"), 6, R"("A=B")");
  EXPECT_THAT(Call("POST", "/deploy", bad_env).body, HasSubstr("Invalid config.envVars"));
  EXPECT_FALSE(std::filesystem::exists(deployments()));
  EXPECT_TRUE(tools_.Calls().empty());
  // Port -1 is not missing: accepted, and docker refuses it later.
  std::string negative = DeployBody("neg", url);
  negative.replace(negative.find("8080"), 4, "-1");
  EXPECT_EQ(Call("POST", "/deploy", negative).status, 200);
}

TEST_F(DeploymentRequests, CrossSitePostsAreRefused) {
  auto response = Call("POST", "/deploy", DeployBody("xsite", kUnreachedRepository),
                       {{"Origin", "https://evil.example"}});
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(Call("POST", "/deploy/xsite/stop", "", {{"Origin", "https://evil.example"}}).status,
            403);
  EXPECT_EQ(Call("DELETE", "/deploy/xsite", "", {{"Referer", "https://evil.example/page"}}).status,
            403);
  EXPECT_FALSE(std::filesystem::exists(deployments()));
}

TEST_F(DeploymentRequests, ApiTokenGuardsTheRoutesWhileItsFileExists) {
  const auto token_file = home_.path() / ".tarnix" / "api-token";
  StopNode();
  StartNode(ApiTokenGuard(token_file, [](std::string_view) {}));
  // Without the file nothing changes.
  EXPECT_EQ(Call("GET", "/deploy/none/status").status, 404);

  // Each file is made with its mode from the start: Wine takes a Windows file's access list from
  // its Unix mode bits, so access once given to others could not be taken away.
  std::filesystem::create_directories(token_file.parent_path());
  ASSERT_TRUE(
      platform::WriteFileAtomic(token_file, "node-api-token\n", std::filesystem::perms(0600)));
  struct Case {
    http::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer node-api-token-and-more"}}, 401},
      {{{"Authorization", "Basic node-api-token"}}, 401},
      {{{"Authorization", "Bearer node-api-token"}}, 404},
      {{{"Authorization", "bearer node-api-token"}}, 404},
  };
  for (const Case& c : cases) {
    auto response = Call("GET", "/deploy/none/status", "", c.headers);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(response.body, "Unauthorized\n");
    }
  }
  EXPECT_EQ(Call("POST", "/deploy", DeployBody("guarded", kUnreachedRepository)).status, 401);
  EXPECT_EQ(Call("POST", "/capacity-check", "{}").status, 401);
  EXPECT_EQ(Call("GET", "/deploy/none/logs?stream=true").status, 401);
  EXPECT_EQ(Call("DELETE", "/deploy/none").status, 401);
  EXPECT_FALSE(std::filesystem::exists(deployments()));

  // A file other users can read guards with no token at all.
  ASSERT_TRUE(
      platform::WriteFileAtomic(token_file, "node-api-token\n", std::filesystem::perms(0644)));
  EXPECT_EQ(
      Call("GET", "/deploy/none/status", "", {{"Authorization", "Bearer node-api-token"}}).status,
      401);
  std::filesystem::remove(token_file);
  EXPECT_EQ(Call("GET", "/deploy/none/status").status, 404);
}

TEST_F(DeploymentRequests, CapacityCheckMeasuresThroughTheTools) {
  auto response = Call("POST", "/capacity-check", R"({"resources":{"minCpu":1,"minRam":1024}})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({"available":true,"availableCpu":3.2,"availableRam":6553,"availableDisk":40000,)"
            R"("currentLoad":0.0,"deployments":0,"maxDeployments":3})"
            "\n");
  EXPECT_THAT(tools_.Calls("df"), ElementsAre(ElementsAre("-m", home_.path().string())));
  EXPECT_EQ(Call("POST", "/capacity-check", "").status, 400);

  tools_.Script("nproc", "exit 1");
  tools_.Script("sysctl", R"(echo "sysctl: unknown oid" >&2; exit 1)");
  response = Call("POST", "/capacity-check", "{}");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Failed to get system resources: exit status 1\n");
}

TEST_F(DeploymentRequests, ADeployWhoseLimitsCannotBeCheckedIsRefused) {
  tools_.Script("nproc", "exit 1");
  tools_.Script("sysctl", R"(echo "sysctl: unknown oid" >&2; exit 1)");
  auto response = Call("POST", "/deploy", DeployBody("unmeasured", kUnreachedRepository));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Failed to get system resources: exit status 1\n");
  EXPECT_EQ(Call("GET", "/deploy/unmeasured/status").status, 404);
  EXPECT_FALSE(std::filesystem::exists(deployments()));
}

// The pipeline's first outside program on this system: a clone that fails fails the deployment,
// which keeps its log and record and nothing of the clone, and docker is never asked.
TEST_F(DeploymentRequests, AFailedCloneFailsTheDeploymentBeforeDockerIsAsked) {
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("refused", kUnreachedRepository)).status, 200);
  EXPECT_EQ(WaitUntilSettled("refused")["status"], "failed");
  WaitForLog("refused", "] ERROR: Clone failed: exit status 128\n");
  const auto calls = tools_.Calls("git");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], AllOf(Contains("clone"), Contains(std::string(kUnreachedRepository)),
                              Contains((deployments() / "refused" / "repo").string())));
  EXPECT_FALSE(std::filesystem::exists(deployments() / "refused" / "repo"));
  EXPECT_TRUE(std::filesystem::exists(deployments() / "refused" / "logs.txt"));
  EXPECT_TRUE(tools_.Calls("docker").empty());
}

}  // namespace
}  // namespace tarnix::web
