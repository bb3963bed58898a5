// The deployment API with real git cloning over local HTTPS: the whole way from a repository to a
// running container, stops, limits, logs and refusals of what git would be asked to do.
// Not built for Windows: the Git host serves through git http-backend and an OpenSSL front, and
// there is no git for Windows on the machines that run those tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/file_system.h"
#include "platform/process_table.h"
#include "tests/support/fake_git_host.h"
#include "tests/support/patterns.h"
#include "web/deployment_test_fixture.h"

namespace tarnix::web {
namespace {

using tarnix::http::testing::Eventually;
using tarnix::http::testing::RawConnection;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace deployment_testing;

// Adds the repositories before the fixture's own SetUp. "private" is served only with kToken, and
// "own" brings its own Dockerfile instead of package.json.
class DeploymentApi : public DeploymentApiFixture {
 protected:
  void SetUp() override {
    git_.AddRepository("app", {{"package.json", "{}\n"}, {"server.js", "listen()\n"}});
    git_.AddRepository("private", {{"package.json", "{}\n"}}, kToken);
    git_.AddRepository("own", {{"Dockerfile", "FROM scratch\n# the repository's own\n"}});
    DeploymentApiFixture::SetUp();
  }

  void TearDown() override {
    // Releases any request a test left held before the fixture's teardown runs.
    git_.Release();
    DeploymentApiFixture::TearDown();
  }

  // The real git from the system's directories, trusting the Git host's certificate.
  std::vector<std::string> ToolVariables() const override {
    // The fake tools directory comes first on PATH, and the system directories supply the real
    // git. GIT_SSL_CAINFO points at the combined bundle when a test sets certificates_, and
    // otherwise at the Git host's own certificate.
    return {"PATH=" + tools_.bin().string() + ":/usr/bin:/bin",
            "GIT_SSL_CAINFO=" +
                (certificates_.empty() ? git_.certificate_file() : certificates_).string()};
  }

  std::filesystem::path certificates_;  // what git trusts; empty: the Git host's certificate
  testing::GitHost git_;
};

TEST_F(DeploymentApi, FromHttpsRepositoryToRunningContainerAndBack) {
  // DeployBody sets port 8080, minCpu 0.5 and minRam 512, which the later docker run arguments
  // echo back.
  auto accepted = Call("POST", "/deploy", DeployBody("app", git_.url("app")));
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.Header("Content-Type"), "application/json");
  EXPECT_EQ(accepted.body,
            R"({"deploymentId":"app","status":"pending","message":"Deployment started",)"
            R"("port":8080})"
            "\n");

  const json::Json record = WaitUntilSettled("app");
  EXPECT_EQ(record["status"], "live") << LogOf("app");
  // Waits for the last log line, since the status turns live before the credentials are cleaned
  // up.
  const std::string log = WaitForLog("app", "] INFO: Credentials cleaned up\n");
  EXPECT_EQ(record["containerId"], "c0ffee123");
  EXPECT_EQ(record["repositoryUrl"], git_.url("app"));
  EXPECT_EQ(record["config"]["envVars"]["MODE"], "prod");

  // The generated Dockerfile, with the start command as a JSON string.
  EXPECT_EQ(testing::ReadText(tools_.dir() / "Dockerfile.seen"),
            "FROM node:18-alpine\nWORKDIR /app\nCOPY package*.json ./\n"
            "RUN npm ci --only=production\nCOPY . .\nRUN npm run build\nEXPOSE 3000\n"
            "CMD [\"sh\", \"-c\", \"node \\\"server.js\\\"\"]\n");
  const auto repo = deployments() / "app" / "repo";
  EXPECT_EQ(testing::ReadText(repo / "server.js"), "listen()\n");
  // The clone's .git directory is gone, so only the working files go into the build.
  EXPECT_FALSE(std::filesystem::exists(repo / ".git"));

  const auto docker = tools_.Calls("docker");
  ASSERT_EQ(docker.size(), 4u);
  // The image name is tarnix-deployment-<id> and the container name is tarnix-deploy-<id>, which
  // later stop and remove calls match.
  EXPECT_THAT(docker[0], ElementsAre("build", "-t", "tarnix-deployment-app", repo.string()));
  // The deployments' own network, made on first use.
  EXPECT_THAT(docker[1],
              ElementsAre("network", "inspect", "--format", "{{.Name}}", "tarnix-deployments"));
  // The network is created only after inspect finds nothing, and with inter-container
  // communication disabled.
  EXPECT_THAT(docker[2],
              ElementsAre("network", "create", "--driver", "bridge", "-o",
                          "com.docker.network.bridge.enable_icc=false", "tarnix-deployments"));
  // The variable is named; its value reaches docker through the environment only.
  EXPECT_THAT(docker[3],
              ElementsAre("run", "-d", "--name", "tarnix-deploy-app", "--network",
                          "tarnix-deployments", "-p", "127.0.0.1:8080:3000", "--restart",
                          "unless-stopped", "--memory", "512m", "--cpus", "0.50", "--security-opt",
                          "no-new-privileges", "--cap-drop", "ALL", "--cap-add", "NET_BIND_SERVICE",
                          "--pids-limit", "512", "-e", "MODE", "tarnix-deployment-app"));
  // The fake docker recorded the variable's value from its environment, while the argument log
  // shows only the name MODE.
  EXPECT_EQ(testing::ReadText(tools_.dir() / "run.env"), "MODE=prod\n");
  EXPECT_THAT(testing::ReadText(tools_.dir() / "calls.log"), Not(HasSubstr("prod")));
  // The engine's warning goes to the log, not into the container's identifier; the colours and
  // carriage returns do not reach the log.
  EXPECT_THAT(log, HasSubstr("WARNING: Your kernel does not support swap limit capabilities"));
  EXPECT_THAT(log, Not(HasSubstr("\x1b")));
  EXPECT_THAT(log, Not(HasSubstr("\r")));
  EXPECT_THAT(log, Not(HasSubstr("\a")));

  // The pieces are searched in order, each from where the previous one ended, so a line written
  // out of order fails the test even when it is present.
  const std::vector<std::string> in_order = {
      "] INFO: Starting deployment process\n",
      "] INFO: Cloning repository: " + git_.url("app") + "\n",
      "Cloning into",
      "] INFO: Building container\n",
      "Step 1/2 : FROM base\n",
      "Step 2/2 : CMD\n",
      "] INFO: Starting container on port 8080\n",
      "] INFO: Deployment live\n",
      "] INFO: Credentials cleaned up\n"};
  size_t at = 0;
  for (const std::string& piece : in_order) {
    const size_t found = log.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " in\n" << log;
    // Moving past the piece's end means two equal pieces must appear twice.
    at = found + piece.size();
  }

  // The record is on disk, for the owner alone.
  const auto stored = deployments() / "app" / "deployment.json";
  // The record is only readable and writable by its owner: 0600.
  EXPECT_EQ(platform::GetPermissions(stored), std::filesystem::perms(0600));
  // So are the deployment's directory, the deployments' directory and the log.
  for (const auto& [path, mode] : {std::pair{deployments(), 0700},
                                   {deployments() / "app", 0700},
                                   {deployments() / "app" / "logs.txt", 0600}}) {
    EXPECT_EQ(platform::GetPermissions(path), std::filesystem::perms(mode)) << path;
  }
  EXPECT_EQ(ParseJson(testing::ReadText(stored))["status"], "live");

  // Stop answers with the new status and removes the container and image by name.
  auto stopped = Call("POST", "/deploy/app/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"deploymentId":"app","message":"Deployment stopped successfully",)"
                          R"("status":"stopped"})"
                          "\n");
  // By name, which is certain.
  EXPECT_THAT(tools_.Calls("docker"), AllOf(Contains(ElementsAre("stop", "tarnix-deploy-app")),
                                            Contains(ElementsAre("rm", "tarnix-deploy-app")),
                                            Contains(ElementsAre("rmi", "tarnix-deployment-app"))));
  const json::Json after = ParseJson(Call("GET", "/deploy/app/status").body);
  EXPECT_EQ(after["status"], "stopped");
  EXPECT_EQ(after["containerId"], "c0ffee123");
  // The working tree goes; the log and the record stay.
  EXPECT_FALSE(std::filesystem::exists(repo));
  EXPECT_TRUE(std::filesystem::exists(deployments() / "app" / "logs.txt"));
  EXPECT_TRUE(std::filesystem::exists(stored));
}

TEST_F(DeploymentApi, PrivateRepositoryIsClonedWithTheTokenThatIsFoundNowhere) {
  // Holding the host keeps git mid-request, so the process list is taken while git is still
  // running.
  git_.Hold();
  ASSERT_EQ(Call("POST", "/deploy",
                 DeployBody("priv", git_.url("private"),
                            R"(,"deployToken":")" + std::string(kToken) + "\""))
                .status,
            200);
  // While git talks to the host, no process shows the token in its arguments.
  ASSERT_TRUE(git_.WaitForHeldRequest());
  auto processes = platform::ListProcesses();
  ASSERT_TRUE(processes);
  bool git_seen = false;
  for (const auto& process : *processes) {
    EXPECT_THAT(process.command_line, Not(HasSubstr(kToken))) << process.pid;
    // Seeing git's command line with the repository URL proves the check looked at the right
    // moment.
    if (process.command_line.find(git_.url("private")) != std::string::npos) git_seen = true;
  }
  EXPECT_TRUE(git_seen);
  git_.Release();

  const json::Json record = WaitUntilSettled("priv");
  EXPECT_EQ(record["status"], "live") << LogOf("priv");
  WaitForLog("priv", "Credentials cleaned up");
  // The host received HTTP Basic credentials, so the token reached git by a route other than its
  // arguments.
  EXPECT_THAT(git_.authorizations(), Contains(HasSubstr("Basic ")));

  EXPECT_THAT(record.dump(), Not(HasSubstr(kToken)));
  EXPECT_THAT(LogOf("priv"), Not(HasSubstr(kToken)));
  for (const std::string& line : DiagnosticLog()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
  // Every regular file under the test home is scanned, which covers the record, the log and
  // anything git may have left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_THAT(testing::ReadText(entry.path()), Not(HasSubstr(kToken))) << entry.path();
  }
  EXPECT_THAT(testing::ReadText(tools_.dir() / "calls.log"), Not(HasSubstr(kToken)));
}

TEST_F(DeploymentApi, PrivateRepositoryWithoutTheTokenFailsAtTheClone) {
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("nokey", git_.url("private"))).status, 200);
  const json::Json record = WaitUntilSettled("nokey");
  EXPECT_EQ(record["status"], "failed");
  EXPECT_FALSE(record.contains("containerId"));
  // git exits with status 128 when authentication fails. The failure ends the pipeline before any
  // docker call.
  WaitForLog("nokey", "] ERROR: Clone failed: exit status 128\n");
  EXPECT_THAT(DiagnosticLog(),
              Contains("[Deployment nokey] failed: Clone failed: exit status 128"));
  EXPECT_TRUE(tools_.Calls("docker").empty());
}

TEST_F(DeploymentApi, TheRepositorysOwnDockerfileIsKept) {
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("own", git_.url("own"))).status, 200);
  EXPECT_EQ(WaitUntilSettled("own")["status"], "live");
  // The fake docker copied the Dockerfile it built from, and it is the repository's own file
  // unchanged.
  EXPECT_EQ(testing::ReadText(tools_.dir() / "Dockerfile.seen"),
            "FROM scratch\n# the repository's own\n");
}

TEST_F(DeploymentApi, FailuresOfEachStepShowInStatusAndLog) {
  struct Case {
    std::string id;
    // An empty name leaves docker working. The names are files in the tools directory that the
    // fake docker checks.
    std::string fault_file;  // makes docker fail
    std::string app_type;
    std::vector<std::string> log_has;
  };
  const std::vector<Case> cases = {
      {"badtype",
       "",
       "Nodejs",
       {"] ERROR: Build failed: failed to generate Dockerfile: unsupported app type: Nodejs\n"}},
      {"badbuild",
       "build-fails",
       "nodejs",
       {"build broke\n", "] ERROR: Build failed: exit status 1\n"}},
      {"badrun",
       "run-fails",
       "nodejs",
       {"port is already allocated\n", "] ERROR: Start failed: exit status 125\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.fault_file.empty()) Touch(c.fault_file);
    std::string body = DeployBody(c.id, git_.url("app"));
    // Replaces the 8 characters of "\"nodejs\"", quotes included, with the case's app type.
    // "Nodejs" shows that the type is matched with case.
    body.replace(body.find("\"nodejs\""), 8, "\"" + c.app_type + "\"");
    ASSERT_EQ(Call("POST", "/deploy", body).status, 200);
    const json::Json record = WaitUntilSettled(c.id);
    EXPECT_EQ(record["status"], "failed");
    const std::string log = WaitForLog(c.id, c.log_has.back());
    for (const std::string& piece : c.log_has) EXPECT_THAT(log, HasSubstr(piece));
    EXPECT_THAT(log, Not(HasSubstr("Deployment live")));
    // The working tree goes on failure, the log and the record stay.
    EXPECT_TRUE(
        Eventually([&] { return !std::filesystem::exists(deployments() / c.id / "repo"); }));
    EXPECT_TRUE(std::filesystem::exists(deployments() / c.id / "deployment.json"));
    // A failed run may leave a container behind, so a forced rm and an rmi follow it.
    if (c.fault_file == "run-fails") {
      // The engine may have created the container before the start failed: neither it nor the
      // image is left.
      EXPECT_THAT(tools_.Calls("docker"),
                  AllOf(Contains(ElementsAre("rm", "-f", "tarnix-deploy-" + c.id)),
                        Contains(ElementsAre("rmi", "tarnix-deployment-" + c.id))));
    }
    if (!c.fault_file.empty()) std::filesystem::remove(tools_.dir() / c.fault_file);
  }
}

TEST_F(DeploymentApi, StopWhileBuildingEndsThePipelineAndStaysStopped) {
  // The fake build writes build-started and then waits until build-go exists.
  Touch("build-waits");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("slow", git_.url("app"))).status, 200);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(tools_.dir() / "build-started"); }));
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/slow/status").body)["status"], "building");

  EXPECT_EQ(Call("POST", "/deploy/slow/stop").status, 200);
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/slow/status").body)["status"], "stopped");
  // The build was ended, not left to finish: letting it go on changes nothing.
  Touch("build-go");
  // Gives a build that survived the stop time to finish and write Dockerfile.seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(tools_.dir() / "Dockerfile.seen"));
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/slow/status").body)["status"], "stopped");
  // It never got a container: only the image is removed.
  for (const auto& call : tools_.Calls("docker")) {
    // Only build and rmi ran. With no container there is no stop or rm.
    EXPECT_THAT(call[0], ::testing::AnyOf("build", "rmi"));
  }
  EXPECT_THAT(tools_.Calls("docker"), Contains(ElementsAre("rmi", "tarnix-deployment-slow")));
  EXPECT_THAT(LogOf("slow"), HasSubstr("] INFO: Deployment stopped before it was live\n"));
  EXPECT_THAT(DiagnosticLog(), Not(Contains(HasSubstr("slow"))));
}

TEST_F(DeploymentApi, ACloneThatOutrunsItsLimitIsEnded) {
  StopNode();
  // The clone time limit of 1500 ms shows up in the message as "1.5 seconds".
  StartNode({}, http::kMaxStreams, std::chrono::milliseconds(1500));
  // The host never answers: whether git reached it before its time ran out (a loaded machine may
  // take longer to start git than the limit), the clone ends at the limit.
  git_.Hold();
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("hung", git_.url("app"))).status, 200);
  const json::Json record = WaitUntilSettled("hung");
  EXPECT_EQ(record["status"], "failed");
  WaitForLog("hung", "] ERROR: Clone failed: clone timeout after 1.5 seconds\n");
  EXPECT_TRUE(tools_.Calls("docker").empty());
}

TEST_F(DeploymentApi, AStopThatFailedIsNotReportedAsStopped) {
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("stuck", git_.url("app"))).status, 200);
  ASSERT_EQ(WaitUntilSettled("stuck")["status"], "live");
  // Every docker call now fails, so stop fails and the status stays live.
  tools_.Script("docker", R"(echo "daemon not running" >&2; exit 1)");
  auto refused = Call("POST", "/deploy/stuck/stop");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "Failed to stop deployment: failed to stop container tarnix-deploy-stuck: exit status "
            "1\n");
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/stuck/status").body)["status"], "live");
  EXPECT_THAT(DiagnosticLog(),
              Contains("Failed to stop container tarnix-deploy-stuck: exit status 1"));
  // The container cannot be removed either: still not stopped.
  tools_.Script("docker", R"([ "$1" = rm ] && { echo "container is busy" >&2; exit 1; }; :)");
  EXPECT_EQ(Call("POST", "/deploy/stuck/stop").status, 500);
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/stuck/status").body)["status"], "live");
  // A container someone removed by hand is gone as a stop wants it.
  tools_.Script("docker",
                R"(echo "Error response from daemon: No such container: $2" >&2; exit 1)");
  EXPECT_EQ(Call("POST", "/deploy/stuck/stop").status, 200);
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/stuck/status").body)["status"], "stopped");
}

TEST_F(DeploymentApi, StopWhileCloningEndsGit) {
  git_.Hold();
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("cloning", git_.url("app"))).status, 200);
  ASSERT_TRUE(git_.WaitForHeldRequest());
  EXPECT_EQ(Call("POST", "/deploy/cloning/stop").status, 200);
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/cloning/status").body)["status"], "stopped");
  // git is gone although the host never answered it.
  auto processes = platform::ListProcesses();
  ASSERT_TRUE(processes);
  for (const auto& process : *processes) {
    EXPECT_THAT(process.command_line, Not(HasSubstr(git_.url("app")))) << process.pid;
  }
  // The clone never finished, so the only docker call is the image removal.
  EXPECT_THAT(tools_.Calls("docker"), ElementsAre(ElementsAre("rmi", "tarnix-deployment-cloning")));
}

TEST_F(DeploymentApi, ReusedIdentifiersAreRefusedWhateverTheStatus) {
  // build-fails lets the first deployment settle as failed. Its identifier is still refused while
  // pending, after failing, and after being stopped.
  Touch("build-fails");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("once", git_.url("app"))).status, 200);
  auto again = Call("POST", "/deploy", DeployBody("once", git_.url("app")));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Deployment already exists\n");
  EXPECT_EQ(WaitUntilSettled("once")["status"], "failed");
  EXPECT_EQ(Call("POST", "/deploy", DeployBody("once", git_.url("app"))).status, 409);
  EXPECT_EQ(Call("POST", "/deploy/once/stop").status, 200);
  EXPECT_EQ(Call("POST", "/deploy", DeployBody("once", git_.url("app"))).status, 409);
}

TEST_F(DeploymentApi, UnknownDeploymentsAndMissingLogs) {
  for (const char* path : {"/deploy/none/status", "/deploy/none/logs"}) {
    auto response = Call("GET", path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "Deployment not found\n") << path;
  }
  EXPECT_EQ(Call("POST", "/deploy/none/stop").status, 404);
  // GET on /deploy itself is refused with 405 Method Not Allowed.
  EXPECT_EQ(Call("GET", "/deploy").status, 405);

  // Holding the clone lets the status be read before the deployment has a container.
  git_.Hold();
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("early", git_.url("app"))).status, 200);
  const json::Json early = ParseJson(Call("GET", "/deploy/early/status").body);
  EXPECT_THAT(std::string(early["status"]), ::testing::AnyOf("pending", "building"));
  EXPECT_FALSE(early.contains("containerId"));
  git_.Release();
  EXPECT_EQ(WaitUntilSettled("early")["status"], "live");
  WaitForLog("early", "Credentials cleaned up");
  auto whole = Call("GET", "/deploy/early/logs");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "text/plain");
  EXPECT_EQ(whole.body, LogOf("early"));

  // With its log file gone, a known deployment answers 404 with a different message than an
  // unknown one.
  std::filesystem::remove(deployments() / "early" / "logs.txt");
  auto missing = Call("GET", "/deploy/early/logs");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Logs not available\n");
}

TEST_F(DeploymentApi, StreamingLogsFollowTheBuildUntilItEnds) {
  Touch("build-waits");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("follow", git_.url("app"))).status, 200);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(tools_.dir() / "build-started"); }));
  RawConnection client(server_->port());
  ASSERT_TRUE(
      client.Send("GET /deploy/follow/logs?stream=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The first read stops at the build's first step while the build is held, so the stream is still
  // open and "Deployment live" has not been written yet.
  const std::string first = client.ReadUntil("Step 1/2");
  EXPECT_THAT(first, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(first, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(first, HasSubstr("X-Content-Type-Options: nosniff"));
  EXPECT_THAT(first, Not(HasSubstr("Deployment live")));
  Touch("build-go");
  // "0\r\n\r\n" is the closing chunk of chunked transfer coding, so the stream ended on its own.
  const std::string all = client.ReadUntil("\r\n0\r\n\r\n");
  EXPECT_THAT(all, HasSubstr("] INFO: Deployment live\n"));
  EXPECT_THAT(all, HasSubstr("] INFO: Credentials cleaned up\n"));
  EXPECT_THAT(all, HasSubstr("\r\n0\r\n\r\n"));

  // A deployment that is over streams what it has and ends.
  RawConnection late(server_->port());
  ASSERT_TRUE(late.Send("GET /deploy/follow/logs?stream=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_THAT(late.ReadUntil("\r\n0\r\n\r\n"), HasSubstr("Credentials cleaned up"));
}

TEST_F(DeploymentApi, LogFollowersAreCappedByTheStreamLimit) {
  StopNode();
  // With room for one stream, a second follower is refused with 503 while the first is open.
  StartNode({}, /*max_streams=*/1);
  Touch("build-waits");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("capped", git_.url("app"))).status, 200);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(tools_.dir() / "build-started"); }));
  RawConnection first(server_->port());
  ASSERT_TRUE(
      first.Send("GET /deploy/capped/logs?stream=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  first.ReadUntil("Step 1/2");
  auto second = Call("GET", "/deploy/capped/logs?stream=true");
  EXPECT_EQ(second.status, 503);
  Touch("build-go");
  EXPECT_THAT(first.ReadUntil("\r\n0\r\n\r\n"), HasSubstr("Deployment live"));
}

TEST_F(DeploymentApi, ARestartedNodeStillKnowsItsDeployments) {
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("kept", git_.url("app"))).status, 200);
  ASSERT_EQ(WaitUntilSettled("kept")["status"], "live");
  Touch("build-waits");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("cut", git_.url("app"))).status, 200);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(tools_.dir() / "build-started"); }));

  // Stopping the node ends the held build, and the restarted node marks it failed.
  StopNode();  // ends the build of "cut"
  StartNode();
  const json::Json kept = ParseJson(Call("GET", "/deploy/kept/status").body);
  EXPECT_EQ(kept["status"], "live");
  EXPECT_EQ(kept["containerId"], "c0ffee123");
  const json::Json cut = ParseJson(Call("GET", "/deploy/cut/status").body);
  EXPECT_EQ(cut["status"], "failed");
  EXPECT_THAT(LogOf("cut"), HasSubstr("] ERROR: Deployment interrupted: the node stopped\n"));

  EXPECT_EQ(Call("POST", "/deploy", DeployBody("kept", git_.url("app"))).status, 409);
  // Only "kept" counts toward capacity: "cut" failed.
  EXPECT_EQ(ParseJson(Call("POST", "/capacity-check", "{}").body)["deployments"], 1);
  EXPECT_THAT(Call("GET", "/deploy/kept/logs").body, HasSubstr("Deployment live"));
  EXPECT_EQ(Call("POST", "/deploy/kept/stop").status, 200);
  EXPECT_THAT(tools_.Calls("docker"), Contains(ElementsAre("stop", "tarnix-deploy-kept")));
}

TEST_F(DeploymentApi, ADirectoryNoDeploymentOwnsIsClearedBeforeTheClone) {
  // Leaves a directory with no record behind, as a crash would, before restarting the node.
  testing::WriteText(deployments() / "orphan" / "repo" / "left-over", "crash");
  testing::WriteText(deployments() / "orphan" / "logs.txt", "old log\n");
  StopNode();
  StartNode();
  EXPECT_EQ(Call("GET", "/deploy/orphan/status").status, 404);
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("orphan", git_.url("app"))).status, 200);
  EXPECT_EQ(WaitUntilSettled("orphan")["status"], "live") << LogOf("orphan");
  // The left-over tree and the old log are both gone after the new deployment.
  EXPECT_FALSE(std::filesystem::exists(deployments() / "orphan" / "repo" / "left-over"));
  EXPECT_THAT(LogOf("orphan"), Not(HasSubstr("old log")));
}

// Deploy bodies with other resource limits than DeployBody's.
std::string WithResources(std::string body, const std::string& resources) {
  // The search text must match DeployBody's resources exactly. find returning npos would make the
  // replace invalid.
  const std::string from = R"("resources":{"minCpu":0.5,"minRam":512})";
  body.replace(body.find(from), from.size(), R"("resources":)" + resources);
  return body;
}

// With builds held, 5 pipelines run and 20 wait, so the 26th request is refused with 503 and
// leaves no record or directory.
TEST_F(DeploymentApi, AtMostFivePipelinesRunAndTwentyWaitInOrder) {
  Touch("build-waits");
  auto builds = [&] {
    size_t count = 0;
    for (const auto& call : tools_.Calls("docker")) count += call[0] == "build";
    return count;
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(
        Call("POST", "/deploy", DeployBody("run" + std::to_string(i), git_.url("app"))).status,
        200);
  }
  ASSERT_TRUE(Eventually([&] { return builds() == 5; }));
  for (int i = 0; i < 20; ++i) {
    const std::string id = "wait" + std::to_string(i);
    auto accepted = Call("POST", "/deploy", DeployBody(id, git_.url("app")));
    ASSERT_EQ(accepted.status, 200) << id;
    EXPECT_EQ(ParseJson(accepted.body)["status"], "pending");
  }
  auto refused = Call("POST", "/deploy", DeployBody("over", git_.url("app")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "Too many deployments in progress (5 running, 20 waiting): try again when one has "
            "finished\n");
  EXPECT_EQ(Call("GET", "/deploy/over/status").status, 404);
  EXPECT_FALSE(std::filesystem::exists(deployments() / "over"));
  // The waiting ones have started nothing.
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/wait0/status").body)["status"], "pending");
  // A waiting deployment has no directory until its pipeline starts.
  EXPECT_FALSE(std::filesystem::exists(deployments() / "wait0"));
  EXPECT_EQ(ParseJson(Call("POST", "/capacity-check", "{}").body)["deployments"], 5);

  // A waiting deployment that is stopped leaves the queue: it never starts, and makes room.
  EXPECT_EQ(Call("POST", "/deploy/wait3/stop").status, 200);
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/wait3/status").body)["status"], "stopped");
  EXPECT_EQ(Call("POST", "/deploy", DeployBody("late", git_.url("app"))).status, 200);
  EXPECT_EQ(Call("POST", "/deploy", DeployBody("over", git_.url("app"))).status, 503);

  // A place that comes free goes to the oldest waiting deployment, and only to it.
  EXPECT_EQ(Call("POST", "/deploy/run0/stop").status, 200);
  ASSERT_TRUE(Eventually([&] { return builds() == 6; }));
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/wait0/status").body)["status"], "building");
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/wait1/status").body)["status"], "pending");
  EXPECT_EQ(Call("POST", "/deploy/run1/stop").status, 200);
  EXPECT_EQ(Call("POST", "/deploy/run2/stop").status, 200);
  EXPECT_EQ(Call("POST", "/deploy/run3/stop").status, 200);
  EXPECT_EQ(Call("POST", "/deploy/run4/stop").status, 200);
  // Four more freed places start wait1, wait2, wait4 and wait5, skipping the stopped wait3, for 10
  // builds. wait6 stays pending.
  ASSERT_TRUE(Eventually([&] { return builds() == 10; }));
  for (const char* id : {"wait1", "wait2", "wait4", "wait5"}) {
    EXPECT_EQ(ParseJson(Call("GET", std::string("/deploy/") + id + "/status").body)["status"],
              "building")
        << id;
  }
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/wait6/status").body)["status"], "pending");
  for (const auto& call : tools_.Calls("docker")) {
    // No docker call used wait3's working tree, since the last argument of a build is the
    // repository path.
    EXPECT_NE(call.back(), (deployments() / "wait3" / "repo").string());
  }
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/wait3/status").body)["status"], "stopped");
}

TEST_F(DeploymentApi, ResourceLimitsMustBeSetAndWithinWhatTheNodeHas) {
  // The fake tools report 4 cores and 8,192 MiB: 3.2 cores and 6,553 MiB available.
  struct Case {
    std::string resources;
    int status;
    std::string text;
  };
  // The cases sit just below and above each bound: 0.01 cores and 6 MiB are the minimums, and 3.2
  // and 6553 are the largest accepted values.
  const std::vector<Case> cases = {
      {"{}", 400, "Invalid config.resources.minCpu: must be at least 0.01 cores"},
      {R"({"minCpu":0,"minRam":512})", 400, "Invalid config.resources.minCpu: must be at least"},
      {R"({"minCpu":0.004,"minRam":512})", 400,
       "Invalid config.resources.minCpu: must be at least"},
      {R"({"minCpu":-1,"minRam":512})", 400, "Invalid config.resources.minCpu: must be at least"},
      {R"({"minCpu":0.5,"minRam":0})", 400,
       "Invalid config.resources.minRam: must be at least 6 MiB"},
      {R"({"minCpu":0.5,"minRam":5})", 400, "Invalid config.resources.minRam: must be at least"},
      {R"({"minCpu":0.5,"minRam":-512})", 400, "Invalid config.resources.minRam: must be at least"},
      {R"({"minCpu":3.3,"minRam":512})", 400,
       "Invalid config.resources.minCpu: 3.3 cores is more than the 3.2 this node has available"},
      {R"({"minCpu":1e300,"minRam":512})", 400, "Invalid config.resources.minCpu: "},
      {R"({"minCpu":0.5,"minRam":6554})", 400,
       "Invalid config.resources.minRam: 6554 MiB is more than the 6553 MiB this node has "
       "available"},
      {R"({"minCpu":0.01,"minRam":6})", 200, "Deployment started"},
      {R"({"minCpu":3.2,"minRam":6553})", 200, "Deployment started"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    // Identifiers run from limits0 to limits11. limits11 is the last case, 3.2 cores and 6553 MiB.
    const std::string id = "limits" + std::to_string(n++);
    auto response =
        Call("POST", "/deploy", WithResources(DeployBody(id, git_.url("app")), c.resources));
    EXPECT_EQ(response.status, c.status);
    EXPECT_THAT(response.body, HasSubstr(c.text));
    // A refused body leaves no deployment behind.
    EXPECT_EQ(Call("GET", "/deploy/" + id + "/status").status, c.status == 200 ? 200 : 404);
  }
  EXPECT_EQ(WaitUntilSettled("limits11")["status"], "live");
  // docker run receives the limits as "6553m" and "3.20".
  EXPECT_THAT(tools_.Calls("docker"), Contains(AllOf(Contains("tarnix-deployment-limits11"),
                                                     Contains("6553m"), Contains("3.20"))));
  // Measured once, not per request.
  EXPECT_EQ(tools_.Calls("nproc").size(), 1u);
}

TEST_F(DeploymentApi, ThePlainLogIsSentInPiecesWhateverItsSize) {
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("big", git_.url("app"))).status, 200);
  ASSERT_EQ(WaitUntilSettled("big")["status"], "live");
  WaitForLog("big", "Credentials cleaned up");
  {
    std::ofstream log(deployments() / "big" / "logs.txt", std::ios::app | std::ios::binary);
    const std::string line(99, 'x');
    // 40,000 lines of 100 bytes make 4,000,000 bytes.
    for (int i = 0; i < 40000; ++i) log << line << '\n';  // about 4 MiB
  }
  auto response = Call("GET", "/deploy/big/logs");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain");
  // Streamed: no length known in advance, so the file was never read whole.
  EXPECT_EQ(response.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(response.Header("Content-Length"));
  // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch prints only the size and not 4 MB of text.
  EXPECT_TRUE(response.body == LogOf("big")) << response.body.size();
}

TEST_F(DeploymentApi, TheLogIsCutAtItsLimit) {
  // The option is set before the node restarts, so it applies to the new node.
  adjust_options_ = [](DeploymentOptions& options) { options.log_limit = 4000; };
  StopNode();
  StartNode();
  // The fake build writes 500 lines, far more than 4000 bytes.
  tools_.Script("docker", R"(
case "$1" in
  build) i=0; while [ $i -lt 500 ]; do echo "build output line $i"; i=$((i+1)); done;;
  run) echo c0ffee123;;
esac
)");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("chatty", git_.url("app"))).status, 200);
  // The pipeline goes on; only its log stops.
  ASSERT_EQ(WaitUntilSettled("chatty")["status"], "live");
  const std::string log =
      WaitForLog("chatty", "] ERROR: Log cut at 4000 bytes: nothing more is written\n");
  // rfind finds the start of the last timestamped line, which is the cut notice.
  const std::string cut_line = log.substr(log.rfind("\n[") + 1);
  EXPECT_THAT(cut_line, testing::MatchesPattern(
                            R"(\[[-0-9: ]+\] ERROR: Log cut at 4000 bytes: nothing more is written
)"));
  // Without the notice, the log fits within 4000 bytes and is more than 3900, so it is cut near
  // the limit and not far before it.
  EXPECT_LE(log.size() - cut_line.size(), 4000u);
  EXPECT_GT(log.size() - cut_line.size(), 3900u);
  EXPECT_THAT(log, HasSubstr("build output line 0\n"));
  EXPECT_THAT(log, Not(HasSubstr("build output line 499")));
  // Nothing is written after the cut, including "Deployment live".
  EXPECT_THAT(log, Not(HasSubstr("Deployment live")));
  EXPECT_EQ(Call("GET", "/deploy/chatty/logs").body, log);
}

// The fake docker of kDockerScript that also lists containers (the names in "containers") and
// images (one for each name in "images").
std::string DockerWithObjects() {
  // ps fails when ps-fails exists and otherwise prints the names in containers. images prints an
  // identifier only when its third argument matches a whole line in images. All other calls fall
  // through to kDockerScript.
  return std::string(R"sh(
state="$FAKE_TOOLS_DIR"
case "$1" in
  ps) if [ -f "$state/ps-fails" ]; then echo "daemon not running" >&2; exit 1; fi
      cat "$state/containers" 2>/dev/null; exit 0;;
  images) grep -qx "$3" "$state/images" 2>/dev/null && echo "sha256:0123abcd"; exit 0;;
esac
)sh") + kDockerScript;
}

TEST_F(DeploymentApi, DeleteRemovesAStoppedDeploymentSoItsIdentifierCanBeUsedAgain) {
  tools_.Script("docker", DockerWithObjects());
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("again", git_.url("app"))).status, 200);
  ASSERT_EQ(WaitUntilSettled("again")["status"], "live");
  ASSERT_EQ(Call("POST", "/deploy/again/stop").status, 200);
  // Another container's name holds this one's; only the exact name is removed.
  testing::WriteText(tools_.dir() / "containers",
                     "other-tarnix-deploy-again\ntarnix-deploy-again\ntarnix-deploy-again2\n");
  testing::WriteText(tools_.dir() / "images", "tarnix-deployment-again\n");
  // Clearing the call log leaves only the calls made by the delete to compare.
  std::filesystem::remove(tools_.dir() / "calls.log");

  auto removed = Call("DELETE", "/deploy/again");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"deploymentId":"again","message":"Deployment removed"})"
                          "\n");
  // The order is list containers, remove the one exact match, look up the image, then remove it.
  EXPECT_THAT(tools_.Calls("docker"),
              ElementsAre(ElementsAre("ps", "--all", "--no-trunc", "--format", "{{.Names}}"),
                          ElementsAre("rm", "--force", "tarnix-deploy-again"),
                          ElementsAre("images", "--quiet", "tarnix-deployment-again"),
                          ElementsAre("rmi", "tarnix-deployment-again")));
  EXPECT_FALSE(std::filesystem::exists(deployments() / "again"));
  EXPECT_EQ(Call("GET", "/deploy/again/status").status, 404);
  EXPECT_EQ(Call("GET", "/deploy/again/logs").status, 404);
  EXPECT_EQ(Call("DELETE", "/deploy/again").status, 404);
  // Gone after a restart too, and the identifier deploys again.
  StopNode();
  StartNode();
  EXPECT_EQ(Call("GET", "/deploy/again/status").status, 404);
  std::filesystem::remove(tools_.dir() / "containers");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("again", git_.url("app"))).status, 200);
  EXPECT_EQ(WaitUntilSettled("again")["status"], "live");
}

TEST_F(DeploymentApi, DeleteRemovesAFailedDeploymentWithoutTouchingOthers) {
  tools_.Script("docker", DockerWithObjects());
  Touch("build-fails");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("broken", git_.url("app"))).status, 200);
  ASSERT_EQ(WaitUntilSettled("broken")["status"], "failed");
  // Only a near name is listed and the images file is absent, so neither rm nor rmi runs.
  testing::WriteText(tools_.dir() / "containers", "tarnix-deploy-broken-2\n");
  // Retried until it succeeds, since the failed pipeline may still be cleaning up when the record
  // settles.
  EXPECT_TRUE(Eventually([&] { return Call("DELETE", "/deploy/broken").status == 200; }));
  for (const auto& call : tools_.Calls("docker")) {
    EXPECT_THAT(call[0], ::testing::AnyOf("build", "ps", "images")) << call.back();
  }
  EXPECT_FALSE(std::filesystem::exists(deployments() / "broken"));
}

TEST_F(DeploymentApi, DeleteRefusesWhatRunsAndKeepsWhatItCouldNotRemove) {
  tools_.Script("docker", DockerWithObjects());
  Touch("build-waits");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("busy", git_.url("app"))).status, 200);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(tools_.dir() / "build-started"); }));
  auto building = Call("DELETE", "/deploy/busy");
  EXPECT_EQ(building.status, 409);
  EXPECT_EQ(building.body, "Deployment is building: stop it before removing it\n");
  EXPECT_EQ(Call("DELETE", "/deploy/unknown").body, "Deployment not found\n");
  Touch("build-go");
  ASSERT_EQ(WaitUntilSettled("busy")["status"], "live");
  EXPECT_EQ(Call("DELETE", "/deploy/busy").body,
            "Deployment is live: stop it before removing it\n");
  EXPECT_EQ(Call("GET", "/deploy/busy/status").status, 200);

  ASSERT_EQ(Call("POST", "/deploy/busy/stop").status, 200);
  // With listing failing, the delete answers 500 and keeps the record, which still blocks the
  // identifier.
  Touch("ps-fails");
  auto failed = Call("DELETE", "/deploy/busy");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Failed to remove deployment: container: exit status 1\n");
  EXPECT_EQ(ParseJson(Call("GET", "/deploy/busy/status").body)["status"], "stopped");
  EXPECT_TRUE(std::filesystem::exists(deployments() / "busy" / "deployment.json"));
  EXPECT_EQ(Call("POST", "/deploy", DeployBody("busy", git_.url("app"))).status, 409);
  std::filesystem::remove(tools_.dir() / "ps-fails");
  EXPECT_EQ(Call("DELETE", "/deploy/busy").status, 200);
}

TEST_F(DeploymentApi, MalformedAndOversizedDeployBodiesCreateNothing) {
  const std::string url = git_.url("app");
  std::vector<std::string> bodies = {
      "{",
      "}",
      "null",
      "\"deploy\"",
      "{\"deploymentId\":\"a\",",
      std::string("{\"deploymentId\":\"a\0b\"}", 22),
      "\xff\xfe{}",
      R"({"deploymentId":"\ud800","repositoryUrl":"https://h/r","port":1})",
      R"({"deploymentId":123,"repositoryUrl":"https://h/r","port":1})",
      R"({"deploymentId":"a","repositoryUrl":"https://h/r","port":1e400})",
      R"({"deploymentId":"a","repositoryUrl":"https://h/r","port":99999999999999999999999})",
      R"({"deploymentId":"a","repositoryUrl":"https://h/r","port":1,"config":[]})",
      R"({"deploymentId":"a","repositoryUrl":"https://h/r","port":1,"config":{"envVars":{"A":1}}})",
      R"({"deploymentId":"a","repositoryUrl":"https://h/r","port":1,"config":{"resources":"x"}})",
      WithResources(DeployBody("a", url), R"({"minCpu":"1","minRam":512})"),
      WithResources(DeployBody("a", url), R"({"minCpu":1,"minRam":1e30})"),
      DeployBody(std::string(kMaxDeploymentIdLength + 1, 'a'), url),
      DeployBody("a", url, R"(,"branch":")" + std::string(100000, '.') + "\""),
      std::string(200000, '[') + std::string(200000, ']'),
      "{\"a\":" + std::string(100000, '{') + std::string(100000, '}') + "}",
  };
  for (const std::string& body : bodies) {
    auto response = Call("POST", "/deploy", body);
    EXPECT_THAT(response.status, ::testing::AnyOf(400, 500)) << body.substr(0, 80);
  }
  // Over the body limit: refused before any handler reads it.
  const std::string huge =
      DeployBody("huge", url, R"(,"branch":")" + std::string(2 * 1024 * 1024, 'b') + "\"");
  EXPECT_EQ(Call("POST", "/deploy", huge).status, 413);
  RawConnection raw(server_->port());
  ASSERT_TRUE(
      raw.Send("POST /deploy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n{"));
  EXPECT_THAT(raw.ReadUntil("\r\n\r\n"), HasSubstr("413"));
  RawConnection torn(server_->port());
  ASSERT_TRUE(
      torn.Send("POST /deploy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500\r\n\r\n{"));
  torn.Close();

  // None of the bodies created the deployments directory or ran git or docker.
  EXPECT_FALSE(std::filesystem::exists(deployments()));
  EXPECT_TRUE(tools_.Calls("git").empty());
  EXPECT_TRUE(tools_.Calls("docker").empty());
  // The node still serves.
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("after", url)).status, 200);
  EXPECT_EQ(WaitUntilSettled("after")["status"], "live");
}

TEST_F(DeploymentApi, ACloneLargerThanTheLimitIsEndedAndLeavesOnlyTheLogAndRecord) {
  StopNode();
  // The limit is 1 MiB, and the repository below is 3 MiB.
  clone_size_limit_ = 1024 * 1024;
  StartNode();
  // Incompressible content, so the pack git receives is as large as the files.
  std::string noise(3 * 1024 * 1024, '\0');
  // A xorshift generator with a fixed seed, so each run produces the same bytes.
  uint64_t state = 88172645463325252u;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  git_.AddRepository("big", {{"package.json", "{}\n"}, {"blob.bin", noise}});
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("big", git_.url("big"))).status, 200);
  EXPECT_EQ(WaitUntilSettled("big")["status"], "failed");
  WaitForLog("big", "] ERROR: Clone failed: the repository is larger than the limit of 1 MiB\n");
  // The partial clone is removed, while the record stays.
  EXPECT_FALSE(std::filesystem::exists(deployments() / "big" / "repo"));
  EXPECT_TRUE(std::filesystem::exists(deployments() / "big" / "deployment.json"));
  EXPECT_TRUE(tools_.Calls("docker").empty());
  // A repository within the limit still deploys.
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("small", git_.url("app"))).status, 200);
  EXPECT_EQ(WaitUntilSettled("small")["status"], "live") << LogOf("small");
}

TEST_F(DeploymentApi, RedirectsAreRefusedAndTheTokenReachesNoOtherHost) {
  testing::GitHost other;
  other.AddRepository("app", {{"package.json", "{}\n"}});
  // git trusts both hosts, so only the redirect rule can keep it from the other one.
  certificates_ = home_.path() / "both.pem";
  // Both hosts' certificates are in one bundle, so TLS does not refuse the other host.
  testing::WriteText(certificates_, testing::ReadText(git_.certificate_file()) +
                                        testing::ReadText(other.certificate_file()));
  StopNode();
  StartNode();
  // One repository redirects to the other host and one to the same repository over plain HTTP.
  git_.Redirect("elsewhere", other.url("app"));
  git_.Redirect("plain", git_.plain_url("app"));
  struct Case {
    std::string id;
    std::string repository;
  };
  for (const Case& c : {Case{"elsewhere", "elsewhere"}, Case{"plain", "plain"}}) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(Call("POST", "/deploy",
                   DeployBody(c.id, git_.url(c.repository),
                              R"(,"deployToken":")" + std::string(kToken) + "\""))
                  .status,
              200);
    EXPECT_EQ(WaitUntilSettled(c.id)["status"], "failed");
    WaitForLog(c.id, "] ERROR: Clone failed: exit status 128\n");
  }
  // The first host saw the token (it is the repository's origin); the other never did.
  EXPECT_THAT(git_.authorizations(), Contains(HasSubstr("Basic ")));
  EXPECT_THAT(other.authorizations(), Not(Contains(HasSubstr("Basic "))));
  EXPECT_TRUE(tools_.Calls("docker").empty());
}

TEST_F(DeploymentApi, GitIgnoresTheOwnersOwnSettings) {
  // The owner's settings for their own work: a header for every host, and an address rewritten
  // to one the owner trusts.
  testing::WriteText(home_.path() / ".gitconfig",
                     "[http]\n\textraHeader = Authorization: Basic b3duZXI6\n"
                     "[url \"" +
                         git_.url("app") + "\"]\n\tinsteadOf = https://rewritten.invalid/\n");
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("mine", git_.url("app"))).status, 200);
  EXPECT_EQ(WaitUntilSettled("mine")["status"], "live") << LogOf("mine");
  // The header value from the settings never reached the host.
  EXPECT_THAT(git_.authorizations(), Not(Contains(HasSubstr("b3duZXI6"))));
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("rewritten", "https://rewritten.invalid/")).status,
            200);
  // The address was not rewritten, so the clone of an unreachable host fails.
  EXPECT_EQ(WaitUntilSettled("rewritten")["status"], "failed");
}

TEST_F(DeploymentApi, AcceptedIdentifiersMakeNamesTheEngineTakes) {
  // The fake docker refuses image and container names as the engine does.
  for (const std::string id : {"9", "my-app.v2", "a__b", "a---b", "x_y.z-0"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Call("POST", "/deploy", DeployBody(id, git_.url("app"))).status, 200);
    EXPECT_EQ(WaitUntilSettled(id)["status"], "live") << LogOf(id);
  }
}

TEST_F(DeploymentApi, DeploymentsShareOneNetworkMadeOnFirstUse) {
  for (const std::string id : {"one", "two"}) {
    ASSERT_EQ(Call("POST", "/deploy", DeployBody(id, git_.url("app"))).status, 200);
    EXPECT_EQ(WaitUntilSettled(id)["status"], "live");
  }
  int created = 0;
  int runs = 0;
  for (const auto& call : tools_.Calls("docker")) {
    // call.size() is checked first because some calls have a single argument.
    if (call.size() > 1 && call[0] == "network" && call[1] == "create") ++created;
    if (call[0] == "run") {
      ++runs;
      EXPECT_THAT(call, Contains("tarnix-deployments"));
    }
  }
  // The network is created once for two deployments, and both runs join it.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(runs, 2);
}

TEST_F(DeploymentApi, ANetworkThatCannotBeMadeFailsTheStart) {
  // Every network call fails, the inspect included, and the rest falls through to kDockerScript.
  tools_.Script("docker", R"sh([ "$1" = network ] && { echo "permission denied" >&2; exit 1; }
)sh" + std::string(kDockerScript));
  ASSERT_EQ(Call("POST", "/deploy", DeployBody("nonet", git_.url("app"))).status, 200);
  EXPECT_EQ(WaitUntilSettled("nonet")["status"], "failed");
  WaitForLog("nonet",
             "] ERROR: Start failed: failed to create network tarnix-deployments: exit status 1\n");
  // The container is never run without its network.
  for (const auto& call : tools_.Calls("docker")) EXPECT_NE(call[0], "run");
}

}  // namespace
}  // namespace tarnix::web
