// The ingress API on a server of the server core: the rules of adding and removing as a table,
// the refused services and host names, the file's form, the kept rules, reload and status, the
// last two also with the node's real tunnel.
#include "web/ingress_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/captured_streams.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"
#include "tunnel/tunnel.h"

namespace tarnix::web {
namespace {

using testing::Eventually;
using tunnel::IngressRule;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The fixture's starting "config.yml": one host rule and a last rule with no host name, the
// catch-all. The blank line before "ingress:" lets the first table case show that a save writes
// the whole file in the handler's own form, because the expected file has no blank line there.
constexpr const char* kTwoRules =
    "tunnel: tid\ncredentials-file: /h/.cloudflared/tid.json\n\ningress:\n"
    "  - hostname: a.example.com\n    service: http://localhost:4222\n"
    "  - service: http_status:404\n";

// Each row pairs a service with the answer IsAllowedService must give, and a failing row is named
// by its service. The rows show that the scheme's letter case does not matter. A port is required,
// from 1 to 65535, digits only. User info is refused, and the host must be exactly one of the
// three loopback forms. Status codes of two or four digits are refused.
TEST(ValidationTest, OnlyLocalServicesAndStatusCodes) {
  struct Case {
    const char* service;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"http://localhost:3000", true},
           {"https://127.0.0.1:8443/app", true},
           {"http://[::1]:8080", true},
           {"HTTP://LOCALHOST:3000", true},
           {"http_status:404", true},
           {"http_status:503", true},
           {"http://localhost", false},
           {"http://localhost:0", false},
           {"http://localhost:65536", false},
           {"http://localhost:80abc", false},
           {"http://user@localhost:80", false},
           {"http://169.254.169.254", false},
           {"http://169.254.169.254:80", false},
           {"http://localhost.evil.com:80", false},
           {"http://10.0.0.5:80", false},
           {"unix:/var/run/docker.sock", false},
           {"ssh://localhost:22", false},
           {"tcp://localhost:22", false},
           {"http_status:99", false},
           {"http_status:4044", false},
           {"http_status:abc", false},
           {"hello_world", false},
           {"", false},
       }) {
    EXPECT_EQ(IsAllowedService(c.service), c.allowed) << c.service;
  }
}

// The host-name rows put the label limit at 63: a 63-letter label passes and a 64-letter one
// fails. A wildcard is allowed only as the whole first label. A single label such as "localhost"
// passes. A trailing dot, an underscore and non-ASCII letters are refused.
TEST(ValidationTest, HostNamesAreDnsNames) {
  struct Case {
    std::string hostname;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"app.example.com", true},
           {"*.example.com", true},
           {"a-b.c1.example", true},
           {"localhost", true},
           {"*", false},
           {"a.*.example.com", false},
           {"-a.example.com", false},
           {"a-.example.com", false},
           {"a..example.com", false},
           {".example.com", false},
           {"example.com.", false},
           {"ex ample.com", false},
           {"example.com/path", false},
           {"ex_ample.com", false},
           {"exämple.com", false},
           {std::string(64, 'a') + ".com", false},
           {std::string(63, 'a') + ".com", true},
           {"", false},
       }) {
    EXPECT_EQ(IsDnsName(c.hostname), c.allowed) << c.hostname;
  }
}

// Each test gets a temporary home whose "config.yml" starts as kTwoRules, with fake tools as the
// only programs on PATH. A test then calls Serve or ServeTheNodesTunnel before sending any
// request.
class IngressTest : public ::testing::Test {
 protected:
  IngressTest() {
    testing::WriteText(ConfigPath(), kTwoRules);
    // Installs the fake under the name "cloudflared", so that starting it, whether through the
    // node's Tunnel or directly, runs a program the tests can follow through fakes_.Pids and
    // fakes_.Calls.
    fakes_.Daemon("cloudflared");
    home_.env().Set("FAKE_TOOLS_DIR", fakes_.dir().string());
    // The fakes alone: they need nothing from PATH, and a list of two would need the system's
    // separator.
    home_.env().Set("PATH", fakes_.bin().string());
  }
  // The server is shut down before the tunnel stops, so that no handler still running can call
  // into tunnel_ through the reload or running callbacks while it is stopped.
  ~IngressTest() override {
    if (server_) (void)server_->Shutdown(2s);
    if (tunnel_) (void)tunnel_->Stop();
  }

  fs::path ConfigPath() const { return home_.home() / ".cloudflared" / "config.yml"; }
  fs::path KeptPath() const { return home_.home() / ".tarnix" / "ingress.json"; }

  // An empty reload leaves the handler with no tunnel, so every reload fails and edits only log
  // it. The log sink locks because handlers append from several server threads at once.
  void Serve(std::function<Result<int>()> reload = {}, std::function<bool()> running = {}) {
    IngressOptions options;
    options.config_path = ConfigPath();
    options.kept_rules_path = KeptPath();
    options.reload = std::move(reload);
    options.running = std::move(running);
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    handler_ = std::make_shared<TunnelHandler>(options);
    http::Router router;
    RegisterIngressRoutes(router, handler_);
    http::ServerOptions server_options;
    // The server listens on loopback only, and Call reads the port back from port().
    server_options.address = "127.0.0.1";
    server_ = std::make_unique<http::Server>(std::move(router), server_options);
    ASSERT_TRUE(server_->Start());
  }

  // A transport failure records a test failure and returns a default Response. The caller's status
  // checks then fail instead of reading an empty result.
  http::Response Call(const std::string& method, const std::string& path, std::string body = "") {
    auto response = http::Send({.method = method,
                                .url = fmt::format("http://127.0.0.1:{}{}", server_->port(), path),
                                .body = std::move(body),
                                .timeout = 10s});
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(http::Response{});
  }

  // Returns a copy taken under the lock, so the test reads a snapshot while handler threads may
  // still be appending.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // The node's tunnel, serving the routes as the node wires them.
  void ServeTheNodesTunnel() {
    // A real Tunnel on the fixture's console and session. Serve below binds reload and running to
    // it, as the node wires them.
    tunnel_ = std::make_unique<tunnel::Tunnel>(
        tunnel::TunnelContext{.report = report_, .session = session_},
        tunnel::TunnelOptions{.startup_check = 200ms, .stop_grace = 2s});
    Serve([this] { return tunnel_->Reload(); }, [this] { return tunnel_->IsTunnelRunning(); });
  }

  // A tunnel process of this user on `config`, which the node does not hold.
  platform::ChildProcess StartUnheldTunnel(const fs::path& config) {
    // Started directly, with the same arguments the node's tunnel uses and its output discarded.
    // The node's Tunnel never started it, so it does not hold it.
    auto child =
        platform::ChildProcess::Spawn({.argv = {fakes_.Program("cloudflared").string(), "tunnel",
                                                "--config", config.string(), "run"},
                                       .output = platform::OutputTarget::Null()});
    EXPECT_TRUE(child) << child.error().message();
    // Found by its command line once its exec is through, which its record of itself follows.
    EXPECT_TRUE(Eventually([&] {
      const auto pids = fakes_.Pids("cloudflared");
      return std::ranges::find(pids, child->pid()) != pids.end();
    }));
    return std::move(*child);
  }

  testing::TempHome home_;
  testing::ToolFakes fakes_;
  // console_ takes ownership of this object on the next line, and the raw pointer stays only for
  // reading. Declaration order matters here: console_ must be built before report_ and session_,
  // which take it.
  testing::CapturedStreams* streams_ = new testing::CapturedStreams;
  console::Console console_{std::unique_ptr<console::Streams>(streams_), false};
  console::Reporter report_{console_, false};
  deviceapi::Session session_{std::make_shared<config::SharedConfig>(config::Config{}), console_};
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<TunnelHandler> handler_;
  std::unique_ptr<http::Server> server_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// One table drives both routes. Each row sets the file, sends one request, and checks the status,
// the whole body when given, and the file afterwards.
TEST_F(IngressTest, AddAndRemoveFollowTheirRules) {
  struct Case {
    const char* name;
    const char* before;  // "config.yml"
    const char* path;
    const char* body;
    int want_status;
    const char* want_body;  // whole answer
    const char* want_file;  // nullptr: unchanged
  };
  const char* two = kTwoRules;
  const std::vector<Case> cases = {
      {"add before the catch-all", two, "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","service":"http://localhost:3000"})", 200,
       R"({"success":true,"message":"Ingress rule added for b.example.com","ingress":[)"
       R"({"hostname":"a.example.com","service":"http://localhost:4222"},)"
       R"({"hostname":"b.example.com","service":"http://localhost:3000"},)"
       R"({"service":"http_status:404"}]})"
       "\n",
       "tunnel: tid\ncredentials-file: /h/.cloudflared/tid.json\ningress:\n"
       "  - hostname: a.example.com\n    service: http://localhost:4222\n"
       "  - hostname: b.example.com\n    service: http://localhost:3000\n"
       "  - service: http_status:404\n"},
      {"a port makes the service", "tunnel: t\ningress: []\n", "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","port":3000,"other":1})", 200,
       R"({"success":true,"message":"Ingress rule added for b.example.com","ingress":[)"
       R"({"hostname":"b.example.com","service":"http://localhost:3000"},)"
       R"({"service":"http_status:404"}]})"
       "\n",
       "tunnel: t\ncredentials-file: \"\"\ningress:\n"
       "  - hostname: b.example.com\n    service: http://localhost:3000\n"
       "  - service: http_status:404\n"},
      {"the service wins over the port; no list at all", "tunnel: t\n", "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","service":"http_status:418","port":3000})", 200, nullptr,
       "tunnel: t\ncredentials-file: \"\"\ningress:\n"
       "  - hostname: b.example.com\n    service: http_status:418\n"
       "  - service: http_status:404\n"},
      {"an ordinary last rule is still taken for the catch-all",
       "tunnel: t\ningress:\n  - hostname: z.example.com\n    service: http://localhost:1\n",
       "/tunnel/add-ingress", R"({"hostname":"b.example.com","port":2})", 200, nullptr,
       "tunnel: t\ncredentials-file: \"\"\ningress:\n"
       "  - hostname: b.example.com\n    service: http://localhost:2\n"
       "  - hostname: z.example.com\n    service: http://localhost:1\n"},
      {"an existing host name", two, "/tunnel/add-ingress",
       R"({"hostname":"a.example.com","port":1})", 409,
       "Hostname a.example.com already exists in ingress rules\n", nullptr},
      {"letter case makes another host name", two, "/tunnel/add-ingress",
       R"({"hostname":"A.example.com","port":1})", 200, nullptr,
       "tunnel: tid\ncredentials-file: /h/.cloudflared/tid.json\ningress:\n"
       "  - hostname: a.example.com\n    service: http://localhost:4222\n"
       "  - hostname: A.example.com\n    service: http://localhost:1\n"
       "  - service: http_status:404\n"},
      {"port 0 and no service", two, "/tunnel/add-ingress", R"({"hostname":"b.example.com"})", 400,
       "Either service or port must be provided\n", nullptr},
      {"no host name", two, "/tunnel/add-ingress", R"({"port":1})", 400,
       "Missing required field: hostname\n", nullptr},
      {"an empty body", two, "/tunnel/add-ingress", "", 400, "Invalid request: EOF\n", nullptr},
      {"a host name of the wrong type", two, "/tunnel/add-ingress", R"({"hostname":1})", 400,
       "Invalid request: json: cannot unmarshal number into field hostname of type string\n",
       nullptr},
      {"a local socket is refused", two, "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","service":"unix:/var/run/docker.sock"})", 400, nullptr,
       nullptr},
      {"another machine is refused", two, "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","service":"http://169.254.169.254"})", 400, nullptr, nullptr},
      {"ssh is refused", two, "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","service":"ssh://localhost:22"})", 400, nullptr, nullptr},
      {"a port beyond the range is refused", two, "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","port":70000})", 400, nullptr, nullptr},
      {"a host name that is no DNS name", two, "/tunnel/add-ingress",
       R"({"hostname":"b.example.com\nservice: unix:/x","port":1})", 400,
       "Invalid hostname: b.example.com\nservice: unix:/x\n", nullptr},
      {"remove every rule of the host name",
       "tunnel: t\ningress:\n  - hostname: a.example.com\n    service: http://localhost:1\n"
       "  - hostname: b.example.com\n    service: http://localhost:2\n"
       "  - hostname: a.example.com\n    service: http://localhost:3\n    path: /x\n"
       "  - service: http_status:404\n",
       "/tunnel/remove-ingress", R"({"hostname":"a.example.com"})", 200,
       R"({"success":true,"message":"Ingress rule removed for a.example.com","ingress":[)"
       R"({"hostname":"b.example.com","service":"http://localhost:2"},)"
       R"({"service":"http_status:404"}]})"
       "\n",
       "tunnel: t\ncredentials-file: \"\"\ningress:\n"
       "  - hostname: b.example.com\n    service: http://localhost:2\n"
       "  - service: http_status:404\n"},
      {"remove an unknown host name", two, "/tunnel/remove-ingress",
       R"({"hostname":"zz.example.com"})", 404,
       "Hostname zz.example.com not found in ingress rules\n", nullptr},
      {"remove without host name", two, "/tunnel/remove-ingress", "{}", 400,
       "Missing required field: hostname\n", nullptr},
      {"a file that is no YAML", "tunnel: [", "/tunnel/add-ingress",
       R"({"hostname":"b.example.com","port":1})", 500, nullptr, nullptr},
  };
  // One server serves every row, and each row rewrites the file first, so no row depends on the
  // one before it.
  Serve();
  for (const Case& c : cases) {
    testing::WriteText(ConfigPath(), c.before);
    const http::Response response = Call("POST", c.path, c.body);
    EXPECT_EQ(response.status, c.want_status) << c.name << ": " << response.body;
    if (c.want_body) {
      EXPECT_EQ(response.body, c.want_body) << c.name;
    }
    // A null want_file means the file must be byte-for-byte what the row wrote: a refused request
    // never saves.
    EXPECT_EQ(testing::ReadText(ConfigPath()), c.want_file ? c.want_file : c.before) << c.name;
    // No ".backup" file is left beside the config, whether the request succeeded or was refused.
    EXPECT_FALSE(platform::Exists(ConfigPath().string() + ".backup")) << c.name;
    // The content type is checked only on success, since error answers are plain text lines.
    if (c.want_status == 200) {
      EXPECT_EQ(response.Header("Content-Type"), "application/json") << c.name;
    }
  }
  // Nothing runs: every change saved the file and only logged the failed reload.
  EXPECT_THAT(Log(), ::testing::Contains(HasSubstr("Warning: Failed to reload cloudflared: ")));
}

// Without the file, add answers 500 with the read error after a fixed prefix, and status fails the
// same way because it reads the file too.
TEST_F(IngressTest, AMissingFileAnswers500) {
  Serve();
  fs::remove(ConfigPath());
  const http::Response add = Call("POST", "/tunnel/add-ingress", R"({"hostname":"b.x","port":1})");
  EXPECT_EQ(add.status, 500);
  EXPECT_THAT(add.body,
              ::testing::StartsWith("Failed to load tunnel config: failed to read config file: "));
  EXPECT_EQ(Call("GET", "/tunnel/status").status, 500);
}

// Each add also records its rule in the kept-rules file, in order, with an empty path. A remove
// takes the rule back out. The file must give no access to other users.
TEST_F(IngressTest, AddedRulesAreKeptAndRemovedRulesForgotten) {
  Serve();
  ASSERT_EQ(
      Call("POST", "/tunnel/add-ingress", R"({"hostname":"b.example.com","port":3000})").status,
      200);
  ASSERT_EQ(
      Call("POST", "/tunnel/add-ingress", R"({"hostname":"c.example.com","port":3001})").status,
      200);
  auto kept = tunnel::LoadKeptRules(KeptPath());
  ASSERT_TRUE(kept);
  EXPECT_THAT(*kept, ElementsAre(IngressRule{"b.example.com", "http://localhost:3000", ""},
                                 IngressRule{"c.example.com", "http://localhost:3001", ""}));
  EXPECT_EQ(testing::OthersAccess(KeptPath()), fs::perms::none);

  ASSERT_EQ(Call("POST", "/tunnel/remove-ingress", R"({"hostname":"b.example.com"})").status, 200);
  kept = tunnel::LoadKeptRules(KeptPath());
  ASSERT_TRUE(kept);
  EXPECT_THAT(*kept, ElementsAre(IngressRule{"c.example.com", "http://localhost:3001", ""}));
}

// The counter shows that one explicit reload plus one add and one remove make three reloads. The
// PID the callback returns becomes CloudflaredPid and appears in the log line.
TEST_F(IngressTest, AReloadAndEveryEditRestartTheNodesTunnel) {
  int reloads = 0;
  Serve([&]() -> Result<int> {
    ++reloads;
    return 4321;
  });
  const http::Response reload = Call("POST", "/tunnel/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, R"({"success":true,"message":"Cloudflared reloaded successfully"})"
                         "\n");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(handler_->CloudflaredPid(), 4321);
  EXPECT_THAT(Log(),
              ::testing::Contains(
                  "Successfully restarted cloudflared with the new configuration (PID: 4321)"));
  ASSERT_EQ(Call("POST", "/tunnel/add-ingress", R"({"hostname":"b.example.com","port":1})").status,
            200);
  ASSERT_EQ(Call("POST", "/tunnel/remove-ingress", R"({"hostname":"b.example.com"})").status, 200);
  EXPECT_EQ(reloads, 3);
}

// A failed reload answers 500 with the callback's error after the prefix, and the PID stays 0.
TEST_F(IngressTest, AFailedRestartFailsTheReload) {
  Serve([]() -> Result<int> { return Fail("no binary"); });
  const http::Response reload = Call("POST", "/tunnel/reload");
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.body, "Failed to reload cloudflared: no binary\n");
  EXPECT_EQ(handler_->CloudflaredPid(), 0);
}

// cloudflared ends on the hang-up signal rather than reloading. A tunnel the node does not hold
// (one `device tunnel reconfigure` left) is ended and replaced by one the node holds, and the
// reload answers success only when that one runs; with no tunnel at all it fails.
TEST_F(IngressTest, ATunnelTheNodeDoesNotHoldIsReplacedByOneItHolds) {
  // With no tunnel process at all, the node's Tunnel finds nothing to reload and the route fails.
  ServeTheNodesTunnel();
  const http::Response none = Call("POST", "/tunnel/reload");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body,
            "Failed to reload cloudflared: failed to find cloudflared process: no cloudflared "
            "process found\n");

  platform::ChildProcess unheld = StartUnheldTunnel(ConfigPath());
  // Status reports PID 0 because the node started nothing, yet running is true because the running
  // callback sees the process it does not hold.
  EXPECT_THAT(Call("GET", "/tunnel/status").body, HasSubstr(R"("pid":0,"running":true})"));
  const http::Response reload = Call("POST", "/tunnel/reload");
  EXPECT_EQ(reload.status, 200) << reload.body;
  // The process the node does not hold must end within ten seconds; the reload ended it.
  ASSERT_TRUE(unheld.WaitFor(10s));
  EXPECT_FALSE(platform::Exists(fakes_.dir() / "cloudflared.signals"));  // no hang-up was sent
  // The held PID differs from the ended one and is alive, so the reload started a new process
  // rather than adopting the old one.
  const int held = handler_->CloudflaredPid();
  EXPECT_NE(held, unheld.pid());
  EXPECT_TRUE(platform::ProcessRunning(held));
  EXPECT_THAT(Call("GET", "/tunnel/status").body,
              HasSubstr(fmt::format(R"("pid":{},"running":true}})", held)));
  // The replacement runs on this node's file, as the one it replaced did.
  EXPECT_THAT(fakes_.Calls("cloudflared").back(),
              ElementsAre("tunnel", "--config", ConfigPath().string(), "run"));

  // Held now: the next edit restarts it in place.
  ASSERT_EQ(Call("POST", "/tunnel/add-ingress", R"({"hostname":"b.example.com","port":1})").status,
            200);
  // The next add restarts the held tunnel: the old PID is gone, and the newly stored PID runs.
  EXPECT_FALSE(platform::ProcessRunning(held));
  EXPECT_NE(handler_->CloudflaredPid(), held);
  EXPECT_TRUE(platform::ProcessRunning(handler_->CloudflaredPid()));
}

// A tunnel process on another config file is not this node's. The reload finds none and fails,
// that process keeps running, and status reports no tunnel.
TEST_F(IngressTest, TunnelsOnAnotherConfigurationAreLeftAlone) {
  ServeTheNodesTunnel();
  platform::ChildProcess other = StartUnheldTunnel("/elsewhere.yml");
  EXPECT_EQ(Call("POST", "/tunnel/reload").status, 500);
  EXPECT_TRUE(other.Running());
  EXPECT_THAT(Call("GET", "/tunnel/status").body, HasSubstr(R"("running":false)"));
}

// Eight adds race on the server's threads. Because each holds the lock for its whole load, edit
// and save, no rule is lost: 1 existing + 8 added + the catch-all makes 10.
TEST_F(IngressTest, EditsDoNotInterleave) {
  Serve();
  std::vector<std::jthread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([this, i] {
      EXPECT_EQ(Call("POST", "/tunnel/add-ingress",
                     fmt::format(R"({{"hostname":"h{}.example.com","port":{}}})", i, 1000 + i))
                    .status,
                200);
    });
  }
  // Clearing the vector joins every jthread, so all eight requests have been answered before the
  // file is read.
  clients.clear();
  auto config = tunnel::ParseTunnelConfig(testing::ReadText(ConfigPath()));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ingress.size(), 10u);
  // The catch-all stays last even though every add inserted before whatever the last rule was at
  // that moment.
  EXPECT_EQ(config->ingress.back(), (IngressRule{"", "http_status:404", ""}));
}

}  // namespace
}  // namespace tarnix::web
