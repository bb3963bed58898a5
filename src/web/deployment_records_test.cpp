// The deployment records and rules: capacity arithmetic, Dockerfiles, argument vectors, input
// checks, token scrubbing, times and the tools' output.
#include "web/deployment_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/time.h"

namespace tarnix::web {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Every case follows one rule. Available CPU is 80% of the cores, RAM is 80% of memory cut to
// whole MiB, and disk is 80% of the free space. The cap is the smallest of five and the number of
// whole budgets of one core, 2,048 MiB and 5,120 MiB. Example: 4 cores, 8,192 MiB and 50,000 MiB
// give 3.2, 6,553 and 40,000, so the budgets are 3, 3 and 7 and the cap is 3.
TEST(Capacity, BudgetsEachDeploymentOutOfEightyPercent) {
  // Each case holds the measured system, the active count, the requirement and the whole expected
  // answer; current_load is active divided by the cap, so 2 active out of 3 gives 2/3.
  struct Case {
    SystemResources system;
    int64_t active;
    ResourceConfig wanted;
    Capacity want;
  };
  // With 8 cores, 32,768 MiB and 500,000 MiB the budgets are 6, 12 and 78, so the fixed cap of
  // five decides; with one core, 0.8 holds no whole core, the cap is 0 and nothing is available
  // whatever the active count.
  const Case cases[] = {
      // The smallest of 3 cores, 3 memory budgets, 7 disk budgets and the cap.
      {{4, 8192, 50000}, 0, {}, {true, 3.2, 6553, 40000, 0.0, 0, 3}},
      {{4, 8192, 50000}, 2, {}, {true, 3.2, 6553, 40000, 2.0 / 3.0, 2, 3}},
      {{4, 8192, 50000}, 3, {}, {false, 3.2, 6553, 40000, 1.0, 3, 3}},
      // Deploys do not consult the rule, so the load may pass 1.
      {{4, 8192, 50000}, 4, {}, {false, 3.2, 6553, 40000, 4.0 / 3.0, 4, 3}},
      {{8, 32768, 500000}, 0, {}, {true, 6.4, 26214, 400000, 0.0, 0, 5}},
      // One core: nothing fits, and the load is 0 rather than a division by zero.
      {{1, 32768, 500000}, 0, {}, {false, 0.8, 26214, 400000, 0.0, 0, 0}},
      {{1, 32768, 500000}, 2, {}, {false, 0.8, 26214, 400000, 0.0, 2, 0}},
      // The requirement is checked against what is available, each resource on its own.
      {{4, 8192, 50000}, 0, {3.2, 6553, 40000}, {true, 3.2, 6553, 40000, 0.0, 0, 3}},
      {{4, 8192, 50000}, 0, {3.3, 0, 0}, {false, 3.2, 6553, 40000, 0.0, 0, 3}},
      {{4, 8192, 50000}, 0, {0, 6554, 0}, {false, 3.2, 6553, 40000, 0.0, 0, 3}},
      {{4, 8192, 50000}, 0, {0, 0, 40001}, {false, 3.2, 6553, 40000, 0.0, 0, 3}},
  };
  // SCOPED_TRACE labels each failing expectation with the case's core and active counts, since the
  // table rows carry no names.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.system.cpu_cores << " cores, " << c.active << " active");
    // available is true only when the active count is below the cap and each wanted amount is at
    // most the matching available one, resource by resource: 3.2 cores fits exactly, 3.3 does not,
    // and one MiB over on RAM or disk is enough to refuse.
    const Capacity got = ComputeCapacity(c.system, c.active, c.wanted);
    EXPECT_EQ(got.available, c.want.available);
    // EXPECT_DOUBLE_EQ tolerates the rounding in 0.8 times the cores and in fractions such as 2/3,
    // which exact equality would reject.
    EXPECT_DOUBLE_EQ(got.available_cpu, c.want.available_cpu);
    EXPECT_EQ(got.available_ram, c.want.available_ram);
    EXPECT_EQ(got.available_disk, c.want.available_disk);
    EXPECT_DOUBLE_EQ(got.current_load, c.want.current_load);
    EXPECT_EQ(got.deployments, c.want.deployments);
    EXPECT_EQ(got.max_deployments, c.want.max_deployments);
  }
}

// Keys come out in the header's order, and a whole-number double keeps its fraction when encoded,
// so a zero load is written "0.0", not "0".
TEST(Capacity, AnswerKeepsItsKeyOrder) {
  EXPECT_EQ(json::Encode(ToJson(ComputeCapacity({4, 8192, 50000}, 0, {}))),
            R"({"available":true,"availableCpu":3.2,"availableRam":6553,"availableDisk":40000,)"
            R"("currentLoad":0.0,"deployments":0,"maxDeployments":3})");
}

// FirstInteger takes the first digit run found anywhere in the text and falls back to 0;
// TotalFromFree reads only the "Mem:" row's total, so output with only a Swap row gives no answer.
TEST(ToolOutput, CoresMemoryAndDisk) {
  EXPECT_EQ(FirstInteger("8\n"), 8);
  EXPECT_EQ(FirstInteger("cores: 12 of 16"), 12);
  EXPECT_EQ(FirstInteger("none"), 0);
  EXPECT_EQ(TotalFromFree("               total        used        free      shared  buff/cache   "
                          "available\nMem:           15890        3460        9062         "
                          "355        3718       12429\nSwap:           976           0         "
                          "976\n"),
            15890);
  EXPECT_EQ(TotalFromFree("Swap: 976 0 976\n"), std::nullopt);
  EXPECT_EQ(AvailableFromDf("Filesystem 1M-blocks Used Available Use% Mounted on\n"
                            "/dev/sda1 100000 40000 55000 43% /\n"),
            55000);
  struct Case {
    std::string output;
    std::string want;
  };
  // Each malformed df output must fail with the exact message the header names: fewer than two
  // lines, or a second line too short; a fourth field that is not a number also counts as a format
  // fault.
  const Case faults[] = {
      {"Filesystem 1M-blocks Used Available Use% Mounted on\n", "unexpected df output"},
      {"", "unexpected df output"},
      {"header\n/dev/sda1 100000 40000\n", "unexpected df output format"},
      {"header\n/dev/sda1 100000 40000 lots 1% /\n", "unexpected df output format"},
  };
  for (const Case& c : faults) {
    auto got = AvailableFromDf(c.output);
    // ASSERT_FALSE ends the test before error() would be read from a successful result.
    ASSERT_FALSE(got) << c.output;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// One config serves every Dockerfile and argument test: container port 3000 and npm commands
// whatever the type, so the expected files show which types use or ignore the build and start
// commands.
DeploymentConfig AppConfig(std::string type) {
  return {.app_type = std::move(type),
          .port = 3000,
          .build_command = "npm run build",
          .start_command = "npm start"};
}

// The go file builds in one stage and copies /app/bin/app into a bare image, running the start
// command in exec form as a single argument; the node types and python run it through "sh -c", and
// python's file has no RUN for the build command.
TEST(Dockerfile, EachTypeByteForByte) {
  struct Case {
    std::string type;
    std::string want;
  };
  // The "nodejs" and "nextjs" expected texts are identical byte for byte.
  const Case cases[] = {
      {"go",
       "FROM golang:1.22-alpine AS builder\nWORKDIR /app\nCOPY go.* ./\nRUN go mod download\n"
       "COPY . .\nRUN npm run build\nFROM alpine:latest\nWORKDIR /app\n"
       "COPY --from=builder /app/bin/app .\nEXPOSE 3000\nCMD [\"npm start\"]\n"},
      {"nodejs",
       "FROM node:18-alpine\nWORKDIR /app\nCOPY package*.json ./\nRUN npm ci --only=production\n"
       "COPY . .\nRUN npm run build\nEXPOSE 3000\nCMD [\"sh\", \"-c\", \"npm start\"]\n"},
      {"nextjs",
       "FROM node:18-alpine\nWORKDIR /app\nCOPY package*.json ./\nRUN npm ci --only=production\n"
       "COPY . .\nRUN npm run build\nEXPOSE 3000\nCMD [\"sh\", \"-c\", \"npm start\"]\n"},
      {"python",
       "FROM python:3.11-slim\nWORKDIR /app\nCOPY requirements.txt ./\n"
       "RUN pip install --no-cache-dir -r requirements.txt\nCOPY . .\nEXPOSE 3000\n"
       "CMD [\"sh\", \"-c\", \"npm start\"]\n"},
  };
  for (const Case& c : cases) {
    auto got = GenerateDockerfile(AppConfig(c.type));
    ASSERT_TRUE(got) << c.type;
    EXPECT_EQ(*got, c.want) << c.type;
  }
}

// Type matching is exact: a capital letter, an empty type or a trailing blank is refused, and the
// message repeats the type exactly as given.
TEST(Dockerfile, TypesAreExactAndCaseSensitive) {
  for (const char* type : {"Nodejs", "", "ruby", "go "}) {
    auto got = GenerateDockerfile(AppConfig(type));
    ASSERT_FALSE(got) << type;
    EXPECT_EQ(got.error().message(), std::string("unsupported app type: ") + type);
  }
}

// The start command is encoded as one JSON string, so its quotes and backslash come out escaped
// and the injected "--privileged" stays inside that string instead of becoming another array
// element.
TEST(Dockerfile, TheStartCommandCannotBreakOutOfTheArray) {
  DeploymentConfig config = AppConfig("nodejs");
  config.start_command = R"(echo "hi" \ there", "--privileged)";
  auto got = GenerateDockerfile(config);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr(R"(CMD ["sh", "-c", "echo \"hi\" \\ there\", \"--privileged"])"));
  // For go the command is the array's lone element, and a line feed in it becomes backslash and
  // "n", so the CMD instruction stays on one line.
  config.app_type = "go";
  config.start_command = "./app\n--flag";
  EXPECT_THAT(*GenerateDockerfile(config), HasSubstr("CMD [\"./app\\n--flag\"]\n"));
}

TEST(Arguments, DockerRunPublishesOnLoopbackWithTheLimits) {
  DeploymentConfig config = AppConfig("nodejs");
  config.resources = {.min_cpu = 0.5, .min_ram = 512};
  // env_vars is a std::map, so names come out sorted, A before B, in both vectors although B is
  // written first.
  config.env_vars = {{"B", "two words"}, {"A", "1"}};
  EXPECT_THAT(DockerRunArguments("app-1", 8080, config),
              ElementsAre("docker", "run", "-d", "--name", "tarnix-deploy-app-1", "--network",
                          "tarnix-deployments", "-p", "127.0.0.1:8080:3000", "--restart",
                          "unless-stopped", "--memory", "512m", "--cpus", "0.50", "--security-opt",
                          "no-new-privileges", "--cap-drop", "ALL", "--cap-add", "NET_BIND_SERVICE",
                          "--pids-limit", "512", "-e", "A", "-e", "B", "tarnix-deployment-app-1"));
  // The values go through docker's environment, never its arguments.
  EXPECT_THAT(DockerRunEnvironment(config), ElementsAre("A=1", "B=two words"));
}

// enable_icc=false on the bridge turns off traffic between containers, which keeps one deployment
// from reaching another.
TEST(Arguments, TheDeploymentsNetworkKeepsContainersApart) {
  EXPECT_THAT(DockerNetworkCreateArguments(),
              ElementsAre("docker", "network", "create", "--driver", "bridge", "-o",
                          "com.docker.network.bridge.enable_icc=false", "tarnix-deployments"));
}

// protocol.allow=never followed by protocol.https.allow=always leaves https as the only transport,
// an empty credential.helper clears any helpers, and the clone fetches only the latest commit.
TEST(Arguments, GitClonePinsHttpsAndEndsOptionsBeforeTheUrl) {
  const std::vector<std::string> prefix = {"git",
                                           "-c",
                                           "protocol.allow=never",
                                           "-c",
                                           "protocol.https.allow=always",
                                           "-c",
                                           "http.followRedirects=false",
                                           "-c",
                                           "credential.helper=",
                                           "-c",
                                           "core.symlinks=false",
                                           "clone",
                                           "--depth",
                                           "1"};
  // With an empty branch no --branch is passed, so git clones the default branch; "--" always
  // comes before the URL so that text starting with "-" is not read as an option.
  auto without_branch = prefix;
  without_branch.insert(without_branch.end(), {"--", "https://h/r.git", "/d/repo"});
  EXPECT_EQ(GitCloneArguments("https://h/r.git", "", "/d/repo"), without_branch);
  auto with_branch = prefix;
  with_branch.insert(with_branch.end(), {"--branch", "main", "--", "https://h/r.git", "/d/repo"});
  EXPECT_EQ(GitCloneArguments("https://h/r.git", "main", "/d/repo"), with_branch);
}

TEST(Arguments, GitRunsApartFromTheOwnersSettingsAndTheTokenGoesToTheOriginOnly) {
  // These entries are the same with or without a token: prompts off, askpass programs emptied, the
  // global config pointed at /dev/null, the system config skipped, inherited -c parameters cleared
  // and LFS smudging skipped.
  const std::vector<std::string> isolated = {
      "GIT_TERMINAL_PROMPT=0",  "GIT_PROTOCOL_FROM_USER=0",    "GIT_ASKPASS=",
      "SSH_ASKPASS=",           "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_PARAMETERS=", "GIT_LFS_SKIP_SMUDGE=1"};
  auto without_token = isolated;
  // Without a token the count is still written, as zero, and no key or value entries follow.
  without_token.push_back("GIT_CONFIG_COUNT=0");
  EXPECT_EQ(GitEnvironment("", "https://h/r.git"), without_token);
  struct Case {
    std::string url;
    std::string key;
  };
  // The config key scopes the header to the origin alone: scheme, host and any port, with IPv6
  // brackets kept and path and query dropped, followed by "/" before ".extraHeader".
  const Case cases[] = {
      {"https://github.com/o/r.git", "GIT_CONFIG_KEY_0=http.https://github.com/.extraHeader"},
      {"https://127.0.0.1:8443/r.git?x=1",
       "GIT_CONFIG_KEY_0=http.https://127.0.0.1:8443/.extraHeader"},
      {"https://[::1]:9/a/b", "GIT_CONFIG_KEY_0=http.https://[::1]:9/.extraHeader"},
  };
  for (const Case& c : cases) {
    // The header carries Basic credentials with the token as user name and an empty password.
    auto with_token = isolated;
    // "s3cret:" in base64.
    with_token.insert(with_token.end(), {"GIT_CONFIG_COUNT=1", c.key,
                                         "GIT_CONFIG_VALUE_0=Authorization: Basic czNjcmV0Og=="});
    EXPECT_EQ(GitEnvironment("s3cret", c.url), with_token) << c.url;
  }
}

TEST(Logs, TerminalControlsAreStripped) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In "10%\r20%\r30%\r\n" each inner carriage return becomes a line feed, while the one just
  // before the final line feed is dropped, giving three lines and no empty fourth.
  const Case cases[] = {
      {"plain\ttext\n", "plain\ttext\n"},
      {"\x1b[1;31mred\x1b[0m done", "red done"},
      {"\x1b]0;title\aafter", "after"},
      {"\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b(Bcharset", "charset"},
      {"10%\r20%\r30%\r\n", "10%\n20%\n30%\n"},
      {"crlf\r\n", "crlf\n"},
      {"bell\a back\b del\x7f nul", "bell back del nul"},
      {"\xc2\x9b"
       "2Jc1 csi",
       "c1 csi"},
      {"caf\xc3\xa9 \xe2\x9c\x85", "caf\xc3\xa9 \xe2\x9c\x85"},
      {"cut\x1b[", "cut"},
  };
  // Removal works on decoded characters, not single bytes: C2 9B together form the C1 CSI and are
  // dropped with its "2J", while the accented letter and the three-byte check mark survive; an
  // escape cut off at the end is dropped whole.
  for (const Case& c : cases) EXPECT_EQ(StripTerminalControls(c.text), c.want) << c.text;
}

// Both the raw token, as git echoes it inside a URL, and the credential part of its Authorization
// header are hidden; adjacent copies are replaced one at a time, so "s3crets3cret" becomes two
// "***".
TEST(Scrubber, HidesTheTokenAndItsHeaderForm) {
  const SecretScrubber scrubber("s3cret");
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"fatal: https://s3cret@host/r: denied", "fatal: https://***@host/r: denied"},
      {"s3crets3cret", "******"},
      {"Authorization: Basic czNjcmV0Og==", "Authorization: Basic ***"},
      {"nothing here", "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubber.Scrub(c.text), c.want);
  // An empty token leaves text untouched instead of matching at every position.
  EXPECT_EQ(SecretScrubber("").Scrub("text"), "text");
}

// Underscore runs may be one or two long and dot runs only one; different separators may not touch
// ("a._b", "a-.b"), and none may start or end the name. Length 128 passes and 129 fails.
TEST(Checks, DeploymentIdentifiers) {
  for (const std::string& good : std::vector<std::string>{
           "a", "app-1", "app_2.v3", "9", "a__b", "a---b", "x1.y2-z3", std::string(128, 'x')}) {
    EXPECT_EQ(CheckDeploymentId(good), std::nullopt) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"",
                                                         ".",
                                                         "..",
                                                         "-app",
                                                         "_app",
                                                         ".app",
                                                         "a/b",
                                                         "a\\b",
                                                         "a b",
                                                         "a:b",
                                                         "a\nb",
                                                         "é",
                                                         std::string(129, 'x'),
                                                         "App",
                                                         "appX",
                                                         "a..b",
                                                         "x.",
                                                         "x-",
                                                         "x_",
                                                         "a___b",
                                                         "a._b",
                                                         "a-.b",
                                                         "a.-b"}) {
    // Each fault must name the field, since the text is sent whole as the 400 body.
    auto fault = CheckDeploymentId(bad);
    ASSERT_TRUE(fault) << bad;
    EXPECT_THAT(*fault, HasSubstr("deploymentId")) << bad;
  }
}

TEST(Checks, RepositoryUrlsAreHttpsOnly) {
  for (const char* good : {"https://github.com/o/r.git", "https://127.0.0.1:8443/r",
                           "https://h/r?x=1", "https://[::1]/r"}) {
    EXPECT_EQ(CheckRepositoryUrl(good), std::nullopt) << good;
  }
  for (const char* bad :
       {"ext::sh -c touch% /tmp/pwned", "file:///etc", "/home/u/repo", "./repo", "ssh://h/r",
        "git@github.com:o/r.git", "-uhttps://h/r", "--upload-pack=touch /tmp/x", "http://h/r",
        "HTTPS://h/r", "https://", "https:///r", "https://user:pw@h/r", "https://tok@h/r",
        "https://h/r with blank", "https://h/r\n", "git://h/r", ""}) {
    auto fault = CheckRepositoryUrl(bad);
    ASSERT_TRUE(fault) << bad;
    EXPECT_THAT(*fault, HasSubstr("repositoryUrl")) << bad;
  }
}

// Accepted: empty for the default branch, slash-separated components, dots inside. Refused: a
// leading "-", "..", blanks, the characters ~ ^ : ? * [ \, empty or leading or trailing slash
// components, a trailing "." or ".lock", a component starting with ".", a lone "@", "@{", tab and
// DEL.
TEST(Checks, Branches) {
  for (const char* good : {"", "main", "feature/x", "v1.2", "a-b_c", "release/2025.03"}) {
    EXPECT_EQ(CheckBranch(good), std::nullopt) << good;
  }
  for (const char* bad : {"-b",        "--upload-pack=x",
                          "a..b",      "a b",
                          "a~1",       "a^",
                          "a:b",       "a?",
                          "a*",        "a[",
                          "a\\b",      "/a",
                          "a/",        "a//b",
                          "a.",        "a.lock",
                          "x/.hidden", "@",
                          "a@{1}",     "a\tb",
                          "a\x7f"}) {
    auto fault = CheckBranch(bad);
    ASSERT_TRUE(fault) << bad;
    EXPECT_THAT(*fault, HasSubstr("branch")) << bad;
  }
}

TEST(Checks, VariableNames) {
  for (const char* good : {"A", "NODE_ENV", "a.b", "_x1"}) {
    EXPECT_EQ(CheckEnvVarName(good), std::nullopt) << good;
  }
  // Refused are empty names, "=" anywhere, control characters and NUL, and names the docker client
  // or C library reads, such as LD_PRELOAD, PATH or DOCKER_HOST; the lower-case "ld_library_path"
  // is refused as well. std::string("A\0B", 3) keeps the NUL that a plain literal would stop at.
  for (std::string bad :
       {std::string(""), std::string("A=B"), std::string("=A"), std::string("A\nB"),
        std::string("A\x01"), std::string("A\0B", 3), std::string("LD_PRELOAD"),
        std::string("ld_library_path"), std::string("PATH"), std::string("HOME"),
        std::string("DOCKER_HOST"), std::string("GLIBC_TUNABLES"), std::string("GCONV_PATH")}) {
    auto fault = CheckEnvVarName(bad);
    ASSERT_TRUE(fault);
    EXPECT_THAT(*fault, HasSubstr("envVars"));
  }
}

// Each case breaks exactly one field of an otherwise valid request and expects that field's name
// in the fault; the token may not carry CR LF because it ends up in a header, and the build
// command may not span lines because it becomes one Dockerfile instruction.
TEST(Checks, WholeRequestNamesTheFirstBadField) {
  DeployRequest good{.deployment_id = "app",
                     .repository_url = "https://h/r",
                     .branch = "main",
                     .port = 8080,
                     .config = AppConfig("nodejs"),
                     .deploy_token = "tok"};
  EXPECT_EQ(CheckDeployRequest(good), std::nullopt);
  struct Case {
    std::function<void(DeployRequest&)> change;
    std::string field;
  };
  const Case cases[] = {
      {[](DeployRequest& r) { r.deployment_id = ".."; }, "deploymentId"},
      {[](DeployRequest& r) { r.repository_url = "file:///x"; }, "repositoryUrl"},
      {[](DeployRequest& r) { r.branch = "-x"; }, "branch"},
      {[](DeployRequest& r) { r.deploy_token = "a\r\nX-Injected: 1"; }, "deployToken"},
      {[](DeployRequest& r) { r.config.env_vars["A=B"] = "1"; }, "envVars"},
      {[](DeployRequest& r) { r.config.env_vars["A"] = std::string("1\0", 2); }, "envVars"},
      {[](DeployRequest& r) { r.config.build_command = "make\nRUN evil"; }, "buildCommand"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so earlier changes never leak into later ones.
    DeployRequest request = good;
    c.change(request);
    auto fault = CheckDeployRequest(request);
    ASSERT_TRUE(fault) << c.field;
    EXPECT_THAT(*fault, HasSubstr(c.field));
  }
}

// Decoding checks only shape and types: the host port -1 and the unknown key "extra" pass, an
// integer minCpu is read as a double, and the token is kept. A string port, a non-string variable
// value, empty text, an array or truncated JSON fail.
TEST(Requests, DecodeKeepsWhatTheRecordsHaveAndNamesBadMembers) {
  auto request = DecodeDeployRequest(
      R"({"deploymentId":"a","repositoryUrl":"https://h/r","branch":"b","port":-1,"extra":1,)"
      R"("config":{"appType":"go","language":"Go","port":8080,"buildCommand":"make",)"
      R"("startCommand":"./app","envVars":{"K":"V"},"resources":{"minCpu":1,"minRam":256,)"
      R"("minDisk":1024}},"deployToken":"t"})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->port, -1);
  EXPECT_EQ(request->config.env_vars.at("K"), "V");
  EXPECT_DOUBLE_EQ(request->config.resources.min_cpu, 1.0);
  EXPECT_EQ(request->deploy_token, "t");
  for (const char* bad : {"", "[]", "{", R"({"port":"80"})", R"({"config":{"envVars":{"A":1}}})"}) {
    EXPECT_FALSE(DecodeDeployRequest(bad)) << bad;
  }
  // A partial resources object is accepted; an empty body is not.
  auto capacity = DecodeCapacityCheckRequest(R"({"resources":{"minCpu":0.5}})");
  ASSERT_TRUE(capacity);
  EXPECT_DOUBLE_EQ(capacity->resources.min_cpu, 0.5);
  EXPECT_FALSE(DecodeCapacityCheckRequest(""));
}

// containerId and commitHash are dropped when empty, yet branch keeps its key with an empty value;
// config encodes every member, including an empty language and a zero minCpu written as 0.0.
TEST(Records, StatusKeysInOrderAndEmptyFieldsLeftOut) {
  DeploymentRecord record;
  record.deployment_id = "app";
  record.status = "building";
  record.port = 8080;
  record.repository_url = "https://h/r";
  record.config = AppConfig("nodejs");
  // Epoch zero keeps the times fixed, since only key order and config text are checked here.
  record.started_at = record.updated_at = std::chrono::system_clock::from_time_t(0);
  const json::OrderedJson object = ToJson(record);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("deploymentId", "status", "port", "repositoryUrl", "branch",
                                "config", "startedAt", "updatedAt"));
  record.container_id = "c0ffee";
  record.commit_hash = "abc";
  keys.clear();
  const json::OrderedJson full = ToJson(record);
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("deploymentId", "status", "containerId", "port", "repositoryUrl",
                                "branch", "commitHash", "config", "startedAt", "updatedAt"));
  EXPECT_THAT(json::Encode(full["config"]),
              HasSubstr(R"({"appType":"nodejs","language":"","port":3000,)"
                        R"("buildCommand":"npm run build","startCommand":"npm start",)"
                        R"("envVars":{},"resources":{"minCpu":0.0,"minRam":0,"minDisk":0}})"));
}

// The round trip goes through indented JSON. now() at full clock precision must read back equal,
// so the written times keep every fractional digit.
TEST(Records, StoredRecordReadsBackWhole) {
  DeploymentRecord record;
  record.deployment_id = "app";
  record.status = "live";
  record.container_id = "c0ffee";
  record.port = 8080;
  record.repository_url = "https://h/r";
  record.branch = "main";
  record.config = AppConfig("python");
  record.config.env_vars = {{"A", "1"}};
  record.started_at = std::chrono::system_clock::now();
  record.updated_at = record.started_at + std::chrono::seconds(5);
  auto back = DecodeDeploymentRecord(json::Encode(ToJson(record), 2));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->deployment_id, "app");
  EXPECT_EQ(back->status, "live");
  EXPECT_EQ(back->container_id, "c0ffee");
  EXPECT_EQ(back->config, record.config);
  EXPECT_EQ(back->started_at, record.started_at);
  EXPECT_EQ(back->updated_at, record.updated_at);
}

// Offsets are subtracted to reach UTC: 09:05:01.5+01:00 is 08:05:01.5Z and 09:05:01-02:30 is
// 11:35:01Z, so the two expected values differ by 12,600 s plus the fractions. Fractions of up to
// nine digits are kept as nanoseconds.
TEST(Times, Rfc3339WithFractionAndOffset) {
  struct Case {
    std::string text;
    int64_t unix_nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-07T09:05:01.5+01:00", 1741334701500000000},
      {"2025-03-07T09:05:01.123456789-02:30", 1741347301123456789},
  };
  for (const Case& c : cases) {
    auto parsed = ParseTimestamp(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::nanoseconds>(parsed->time_since_epoch()).count(),
        c.unix_nanos)
        << c.text;
  }
  // Refused: a date alone, a space instead of "T", month 13, a missing zone, and a "." with no
  // digits after it.
  for (const char* bad : {"", "2025-03-07", "2025-03-07 09:05:01Z", "2025-13-07T09:05:01Z",
                          "2025-03-07T09:05:01", "2025-03-07T09:05:01.Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
  // The text Rfc3339 writes must contain no space and must parse back to the same instant.
  const auto now = std::chrono::system_clock::now();
  const std::string text = Rfc3339(now);
  EXPECT_THAT(text, Not(HasSubstr(" ")));
  EXPECT_EQ(ParseTimestamp(text), now) << text;
}

// The "]" sits at index 20: "[" then 10 date characters, a space and 8 time characters. Because
// the stamp is fixed-width, the line's length matches the sample for any time.
TEST(Times, LogLineForm) {
  const std::string line = LogLine(std::chrono::system_clock::now(), "INFO", "Building container");
  ASSERT_EQ(line.size(), std::string("[2025-03-07 09:05:01] INFO: Building container\n").size());
  EXPECT_EQ(line.front(), '[');
  EXPECT_EQ(line.substr(20), "] INFO: Building container\n");
}

}  // namespace
}  // namespace tarnix::web
