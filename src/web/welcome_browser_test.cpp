// The welcome page in a real browser: headless Chromium driven over WebDriver (chromedriver)
// against a running welcome server. Skipped, with the reason, where the browser cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "http/client.h"
#include "http/server.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"
#include "web/welcome_server.h"

namespace tarnix::web {
namespace {

using namespace std::chrono_literals;

// A port nothing listens on right now.
int FreePort() {
  // The probe is destroyed when this returns, so the port it was given is free again for the
  // caller; 0 when the probe could not start, which leaves the caller to use port 0.
  http::Server probe(http::Router{}, {.address = "127.0.0.1"});
  if (!probe.Start()) return 0;
  return probe.port();
}

using tarnix::testing::Eventually;

// The few WebDriver commands the test needs, spoken to chromedriver over HTTP.
class Browser {
 public:
  // Starts chromedriver and a headless browser session; the error says why it could not.
  static Result<std::unique_ptr<Browser>> Start() {
    // Each failure returns early with its error, and the test turns that error into a skip rather
    // than a failure.
    auto driver_path = platform::FindExecutable("chromedriver", platform::GetEnvOr("PATH"));
    if (!driver_path) return std::unexpected(driver_path.error());
    const int port = FreePort();
    auto driver = platform::ChildProcess::Spawn(
        {.argv = {driver_path->string(), "--port=" + std::to_string(port)}});
    if (!driver) return std::unexpected(driver.error());
    // Built with new rather than std::make_unique because the constructor is private.
    auto browser = std::unique_ptr<Browser>(new Browser(std::move(*driver), port));
    // chromedriver takes a moment to open its port, so /status is polled until one call answers;
    // until then, Call fails on the connection.
    if (!Eventually([&] { return browser->Call("GET", "/status", {}).has_value(); })) {
      return Fail("chromedriver did not answer");
    }
    // Nothing but the local page: no proxy, no updates, no sign-in, no telemetry.
    json::Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"goog:chromeOptions",
             {{"args",
               {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-proxy-server", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--disable-default-apps", "--disable-extensions"}}}}}}}}};
    // The browser binary is named only when a "chromium" executable is on PATH; otherwise
    // chromedriver picks its own default browser.
    if (auto chromium = platform::FindExecutable("chromium", platform::GetEnvOr("PATH"))) {
      capabilities["capabilities"]["alwaysMatch"]["goog:chromeOptions"]["binary"] =
          chromium->string();
    }
    auto session = browser->Call("POST", "/session", capabilities);
    if (!session) return std::unexpected(session.error());
    // Call has already unwrapped the WebDriver "value" object, so "sessionId" is read from the top
    // level of what it returns.
    browser->session_ = (*session)["sessionId"].get<std::string>();
    return browser;
  }

  ~Browser() {
    // Only a started session is deleted. The destructor body runs before the members are
    // destroyed, so chromedriver is still running to answer this DELETE.
    if (!session_.empty()) (void)Call("DELETE", "/session/" + session_, std::nullopt);
  }

  Status Open(const std::string& url) {
    // Navigation goes through the session path, which holds the id that Start stored.
    auto done = Call("POST", Session("/url"), json::Json{{"url", url}});
    if (!done) return std::unexpected(done.error());
    return Ok();
  }

  // The value the script returns.
  json::Json Run(const std::string& script) {
    auto value = Call("POST", Session("/execute/sync"),
                      json::Json{{"script", script}, {"args", json::Json::array()}});
    // A failed script fails the test at this point, and the caller receives a null JSON value
    // instead of an exception.
    EXPECT_TRUE(value) << value.error().message();
    return value.value_or(json::Json());
  }

  // What the user sees of an element, and what it is made of.
  json::Json Element(const std::string& id) {
    // "children" counts element children only: for a value written into the page as text it stays
    // 0 even when the text looks like markup. The id is pasted into the script, so callers pass
    // plain ids.
    return Run("var e = document.getElementById('" + id +
               "'); return {text: e.textContent, className: e.className, "
               "children: e.children.length, html: e.innerHTML};");
  }

 private:
  // Private, so a Browser exists only through Start, which adds the session.
  Browser(platform::ChildProcess driver, int port) : driver_(std::move(driver)), port_(port) {}

  // Before Start sets session_, this yields "/session/" followed directly by the path.
  std::string Session(const std::string& path) const { return "/session/" + session_ + path; }

  Result<json::Json> Call(const std::string& method, const std::string& path,
                          std::optional<json::Json> body) {
    // The timeout is generous because a session POST waits for the browser itself to start.
    http::Request request{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                          .timeout = 60s};
    // A JSON content type is sent only with a body; the GET /status probe and the DELETE go out
    // without one.
    if (body) {
      request.body = body->dump();
      request.headers = {{"Content-Type", "application/json"}};
    }
    auto response = http::Send(request);
    if (!response) return std::unexpected(response.error());
    // The body is parsed before the status is checked, so a non-JSON answer is reported with its
    // raw text whatever its status.
    auto parsed = json::Parse(response->body);
    if (!parsed) return Fail("webdriver answer: {}", response->body);
    if (response->status != 200) return Fail("webdriver {} {}: {}", method, path, response->body);
    // WebDriver wraps every result in "value"; for a script, this is what the script returned.
    return (*parsed)["value"];
  }

  platform::ChildProcess driver_;
  int port_;
  std::string session_;
};

class WelcomeBrowserTest : public ::testing::Test {
 protected:
  // The body runs after home_ has been constructed, so the configuration is saved while the
  // temporary home is in place.
  WelcomeBrowserTest() {
    config::Config config;
    config.selected_network = "mainnet";
    config.networks = config::DefaultNetworks();
    // The name "<b>&" carries markup and an ampersand, to show that the page escapes it.
    config.user = config::UserProfile{.name = "<b>&"};
    config.node_start_time = 1'700'000'000;
    EXPECT_TRUE(config.Save());
    shared_ = std::make_shared<config::SharedConfig>(config);
  }

  testing::TempHome home_;
  std::shared_ptr<config::SharedConfig> shared_;
};

TEST_F(WelcomeBrowserTest, FirstRenderLiveUpdatesAndReconnect) {
  auto browser = Browser::Start();
  // Without a browser the test is skipped, not failed, and the skip message names the cause.
  if (!browser) GTEST_SKIP() << "the browser cannot start: " << browser.error().message();

  WelcomeServerOptions options;
  options.address = "127.0.0.1";
  options.port = FreePort();
  options.allow_own_addresses = false;
  // Discards the server's log lines so the test output stays quiet.
  options.log = [](std::string_view) {};
  // The status as a node that has not sent a heartbeat yet shows it.
  WelcomeServer server(
      shared_,
      [] {
        // An empty device_id renders as "Not set", and "Not configured" renders as a plain span,
        // not a link.
        return NodeInfo{.device_id = "",
                        .node_name = "<b>&'s Node",
                        .network = "Lisk Mainnet",
                        .status = "🟡 Starting",
                        .tunnel_url = "Not configured",
                        .tunnel_id = "",
                        .uptime = "1m",
                        .last_heartbeat = "Never",
                        .start_time = std::chrono::system_clock::from_time_t(1'700'000'000)};
      },
      options);
  // Start binds options.port, the port FreePort found, and the restart further down binds it
  // again.
  ASSERT_TRUE(server.Start());
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE((*browser)->Open(page));

  // The first render, from the server's template.
  EXPECT_EQ((*browser)->Run("return document.title;"), "<b>&'s Node - Tarnix Network");
  json::Json name = (*browser)->Element("nodeName");
  EXPECT_EQ(name["text"], "<b>&'s Node");
  EXPECT_EQ(name["children"], 0) << "the name is text, not markup";
  json::Json status = (*browser)->Element("nodeStatus");
  EXPECT_EQ(status["text"], "🟡 Starting");
  // The "init" message arrives at once and colours the status as starting.
  EXPECT_TRUE(Eventually([&] {
    // The template gives the status only class="value"; the full class list appears only once the
    // script has applied the "init" message, so this waits for it.
    return (*browser)->Element("nodeStatus")["className"] == "value status-value status-starting";
  }));
  EXPECT_EQ((*browser)->Element("networkName")["text"], "Lisk Mainnet");
  // The page script never writes deviceId, so this value comes from the server's rendering alone.
  EXPECT_EQ((*browser)->Element("deviceId")["text"], "Not set");
  EXPECT_EQ((*browser)->Element("lastHeartbeat")["text"], "Never");
  json::Json tunnel = (*browser)->Element("tunnelUrl");
  EXPECT_EQ(tunnel["text"], "Not configured");
  // "Not configured" must render as text, so no anchor exists inside the tunnel box.
  EXPECT_EQ((*browser)->Run("return document.querySelectorAll('#tunnelUrl a').length;"), 0);
  // Exactly four tiles: status, network, device ID and heartbeat.
  EXPECT_EQ((*browser)->Run("return document.querySelectorAll('.tile').length;"), 4);
  EXPECT_THAT((*browser)->Element("connectionStatus")["className"].get<std::string>(),
              ::testing::Not(::testing::HasSubstr("disconnected")));

  // An update pushed by the server; repeated until the page's WebSocket is connected and shows it.
  NodeInfo info{.device_id = "0123456789abcdef",
                .node_name = "<i>&x",
                .network = "Lisk Sepolia",
                .status = "🔴 Offline",
                .tunnel_url = "https://box-1.tunnel.example",
                .tunnel_id = "tun-1",
                .uptime = "5m",
                .last_heartbeat = "Active"};
  // Update reaches only sockets already in the server's client list, so it is repeated until the
  // page has connected; uptime is the marker that the update has arrived.
  ASSERT_TRUE(Eventually([&] {
    server.Update(info);
    return (*browser)->Element("uptime")["text"] == "5m";
  })) << "the update never reached the page";
  status = (*browser)->Element("nodeStatus");
  EXPECT_EQ(status["text"], "🔴 Offline");
  EXPECT_EQ(status["className"], "value status-value status-offline");
  name = (*browser)->Element("nodeName");
  EXPECT_EQ(name["text"], "<i>&x");
  EXPECT_EQ(name["children"], 0) << "the updated name is text, not markup";
  EXPECT_EQ((*browser)->Element("networkName")["text"], "Lisk Sepolia");
  EXPECT_EQ((*browser)->Element("lastHeartbeat")["text"], "Active");
  // apply has no deviceId branch, so the tile keeps the value from the first render even though
  // info now carries an id.
  EXPECT_EQ((*browser)->Element("deviceId")["text"], "Not set") << "the script leaves the tile";
  // `a && {...}` returns null when there is no anchor, so the expectations below fail instead of
  // the script throwing.
  json::Json link = (*browser)->Run(
      "var a = document.querySelector('#tunnelUrl a'); return a && "
      "{href: a.getAttribute('href'), text: a.textContent, target: a.target};");
  EXPECT_EQ(link["href"], "https://box-1.tunnel.example");
  EXPECT_EQ(link["text"], "https://box-1.tunnel.example");
  EXPECT_EQ(link["target"], "_blank");

  // Values that are not web addresses never become links, and nothing turns a link back.
  info.status = "🟢 Online";
  // Each value is rejected by a different check in the script: the link test, the "Not configured"
  // check, and the emptiness test in present().
  for (const std::string bad : {"javascript:alert(1)", "Not configured", ""}) {
    info.tunnel_url = bad;
    // A distinct uptime per round proves that this round's update was applied before the href is
    // checked.
    info.uptime = "after " + bad;
    ASSERT_TRUE(Eventually([&] {
      server.Update(info);
      return (*browser)->Element("uptime")["text"] == info.uptime;
    }));
    // apply only ever replaces the tunnel box with a new link, so the earlier https link survives
    // each rejected value.
    EXPECT_EQ(
        (*browser)->Run("return document.querySelector('#tunnelUrl a').getAttribute('href');"),
        "https://box-1.tunnel.example")
        << bad;
  }
  // The status contains the green-circle character, so the script picks the online tone.
  EXPECT_EQ((*browser)->Element("nodeStatus")["className"], "value status-value status-online");

  // The server goes away: the indicator turns red; it comes back: the page reconnects on its own
  // (first retry after 2 s) and takes updates again.
  ASSERT_TRUE(server.Stop());
  // On close the page's socket adds "disconnected" to the indicator and schedules its first
  // reconnect 2000 ms × 1 later.
  EXPECT_TRUE(Eventually([&] {
    return (*browser)->Element("connectionStatus")["className"].get<std::string>().find(
               "disconnected") != std::string::npos;
  })) << "the indicator did not turn red";
  // Same port as before, so the page's retries, at 2, 4, 6, 8 and 10 s, can reach it; a successful
  // connection resets the count.
  ASSERT_TRUE(server.Start());
  // The indicator loses "disconnected" only when a new socket opens.
  EXPECT_TRUE(Eventually([&] {
    return (*browser)->Element("connectionStatus")["className"].get<std::string>().find(
               "disconnected") == std::string::npos;
  })) << "the page did not reconnect";
  info.uptime = "after the restart";
  // The restarted server has an empty client list, so the update is repeated until the reconnected
  // page has registered.
  EXPECT_TRUE(Eventually([&] {
    server.Update(info);
    return (*browser)->Element("uptime")["text"] == info.uptime;
  }));
}

}  // namespace
}  // namespace tarnix::web
