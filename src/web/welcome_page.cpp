// The welcome page's template and its rendering.
#include "web/welcome_page.h"

#include <kainjow/mustache.hpp>

#include "common/strings.h"
#include "common/utf8.h"

namespace tarnix::web {
namespace {

namespace mustache = kainjow::mustache;

// Values go in through {{...}}, which escapes & < > " and ' for element text and for the quoted
// attributes they appear in. The script sets text and attributes through the DOM only (textContent,
// setAttribute), never markup, and makes a link only of an http or https address, as the server
// does.
constexpr std::string_view kTemplate = R"TEMPLATE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{nodeName}} - Tarnix Network</title>
<style>
* { box-sizing: border-box; margin: 0; padding: 0; }
body {
  min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: linear-gradient(135deg, #667eea 0%, #764ba2 100%);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  color: #2d3748;
}
.card {
  background: rgba(255, 255, 255, 0.95); border-radius: 24px; padding: 40px 32px;
  max-width: 500px; width: 100%; text-align: center; box-shadow: 0 20px 60px rgba(0, 0, 0, 0.25);
}
.logo { font-size: 44px; font-weight: 800; color: #667eea; letter-spacing: 1px; margin-bottom: 12px; }
h1 { font-size: 24px; margin-bottom: 12px; overflow-wrap: anywhere; }
.welcome { color: #4a5568; line-height: 1.5; margin-bottom: 24px; }
.indicator {
  display: inline-block; width: 10px; height: 10px; border-radius: 50%; background: #38a169;
  margin-right: 6px; vertical-align: middle; animation: pulse 2s infinite;
}
.indicator.disconnected { background: #e53e3e; animation: none; }
@keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.7; } }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; margin-bottom: 20px; }
.tile { background: #f7fafc; border-radius: 12px; padding: 14px; }
.label { font-size: 11px; text-transform: uppercase; letter-spacing: 1px; color: #718096; margin-bottom: 6px; }
.value { font-weight: 700; overflow-wrap: anywhere; }
.heart { display: inline-block; color: #e53e3e; animation: beat 1s infinite; }
@keyframes beat { 0%, 100% { transform: scale(1); } 50% { transform: scale(1.3); } }
.status-online { color: #38a169; }
.status-starting { color: #d69e2e; }
.status-offline { color: #e53e3e; }
.tunnel { background: #f7fafc; border-radius: 12px; padding: 14px; margin-bottom: 20px; }
.tunnel-url { font-family: ui-monospace, Menlo, Consolas, monospace; overflow-wrap: anywhere; }
.tunnel-url a { color: #667eea; }
.not-set { color: #a0aec0; }
footer { font-size: 13px; color: #718096; line-height: 1.6; }
@media (max-width: 768px) {
  .card { width: 90%; padding: 28px 20px; }
  .grid { grid-template-columns: 1fr; }
}
</style>
</head>
<body>
<main class="card">
<div class="logo">Tarnix</div>
<h1 id="nodeName">{{nodeName}}</h1>
<p class="welcome"><span id="connectionStatus" class="indicator"></span>Welcome to the Tarnix Network! Your node is connected and ready to contribute to the decentralized infrastructure.</p>
<div class="grid">
<div class="tile"><div class="label">Status</div><div class="value" id="nodeStatus">{{status}}</div></div>
<div class="tile"><div class="label">Network</div><div class="value" id="networkName">{{network}}</div></div>
<div class="tile"><div class="label">Device ID</div><div class="value" id="deviceId">{{deviceIdShort}}</div></div>
<div class="tile"><div class="label">Heartbeat <span class="heart">&#9829;</span></div><div class="value" id="lastHeartbeat">{{lastHeartbeat}}</div></div>
</div>
<div class="tunnel">
<div class="label">Public Tunnel</div>
<div class="tunnel-url" id="tunnelUrl">{{#tunnelLink}}<a href="{{tunnelUrl}}" target="_blank" rel="noopener noreferrer">{{tunnelUrl}}</a>{{/tunnelLink}}{{^tunnelLink}}<span class="not-set">{{tunnelUrl}}</span>{{/tunnelLink}}</div>
</div>
<footer>
<div>Node uptime: <span id="uptime">{{uptime}}</span></div>
<div>Building reputation on the Tarnix Network</div>
</footer>
</main>
<script>
(function () {
  "use strict";
  var reconnects = 0;
  var maxReconnects = 5;
  var indicator = document.getElementById("connectionStatus");

  function showConnected(connected) {
    if (connected) indicator.classList.remove("disconnected");
    else indicator.classList.add("disconnected");
  }

  function setText(id, value) {
    document.getElementById(id).textContent = value;
  }

  function isLinkable(url) {
    return /^https?:\/\/[^\s]/i.test(url);
  }

  function showTunnel(url) {
    var box = document.getElementById("tunnelUrl");
    var link = document.createElement("a");
    link.setAttribute("href", url);
    link.setAttribute("target", "_blank");
    link.setAttribute("rel", "noopener noreferrer");
    link.textContent = url;
    box.replaceChildren(link);
  }

  function present(data, key) {
    return typeof data[key] === "string" && data[key] !== "";
  }

  function apply(data) {
    if (!data || typeof data !== "object") return;
    if (present(data, "nodeName")) setText("nodeName", data.nodeName);
    if (present(data, "status")) {
      var status = document.getElementById("nodeStatus");
      status.textContent = data.status;
      var tone = "status-offline";
      if (data.status.indexOf("\u{1F7E2}") !== -1) tone = "status-online";
      else if (data.status.indexOf("\u{1F7E1}") !== -1) tone = "status-starting";
      status.className = "value status-value " + tone;
    }
    if (present(data, "network")) setText("networkName", data.network);
    if (present(data, "lastHeartbeat")) setText("lastHeartbeat", data.lastHeartbeat);
    if (present(data, "tunnelUrl") && data.tunnelUrl !== "Not configured" &&
        isLinkable(data.tunnelUrl)) {
      showTunnel(data.tunnelUrl);
    }
    if (present(data, "uptime")) setText("uptime", data.uptime);
  }

  function connect() {
    var scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    var socket = new WebSocket(scheme + "//" + window.location.host + "/ws");
    socket.onopen = function () {
      console.log("WebSocket connected");
      reconnects = 0;
      showConnected(true);
    };
    socket.onmessage = function (event) {
      var message;
      try {
        message = JSON.parse(event.data);
      } catch (error) {
        console.error("Error parsing WebSocket message:", error);
        return;
      }
      if (message && (message.type === "update" || message.type === "init")) apply(message.data);
    };
    socket.onclose = function () {
      console.log("WebSocket disconnected");
      showConnected(false);
      if (reconnects < maxReconnects) {
        reconnects++;
        setTimeout(connect, 2000 * reconnects);
      }
    };
    socket.onerror = function (error) {
      console.error("WebSocket error:", error);
      showConnected(false);
    };
  }

  connect();
})();
</script>
</body>
</html>
)TEMPLATE";

// Parsed once per thread: rendering walks the parsed tree with non-const members of the library,
// so threads do not share one.
mustache::mustache& Template() {
  // Parsed the first time each thread renders; a parse error is kept in the object and is reported
  // by RenderWelcomePage on every call.
  thread_local mustache::mustache parsed{std::string(kTemplate)};
  return parsed;
}

}  // namespace

bool IsLinkableUrl(std::string_view url) {
  std::string lower = AsciiLower(url.substr(0, 8));
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // A host must follow; control characters and blanks make no address a browser should follow.
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<std::string> RenderWelcomePage(const NodeInfo& info) {
  mustache::mustache& page = Template();
  // is_valid reports a parse failure of the built-in template, which would otherwise render
  // nothing.
  if (!page.is_valid()) return Fail("welcome template: {}", page.error_message());
  mustache::data data;
  data.set("nodeName", info.node_name);
  data.set("status", info.status);
  data.set("network", info.network);
  // FirstCharacters counts characters, not bytes: nine "é" show as eight plus "...", and "abc"
  // shows as "abc...".
  data.set("deviceIdShort", info.device_id.empty()
                                ? std::string("Not set")
                                : std::string(FirstCharacters(info.device_id, 8)) + "...");
  data.set("lastHeartbeat", info.last_heartbeat);
  data.set("tunnelUrl", info.tunnel_url);
  // The bool selects the template's {{#tunnelLink}} anchor or its {{^tunnelLink}} span, so a value
  // becomes a link only when both checks pass.
  data.set("tunnelLink",
           mustache::data(info.tunnel_url != kTunnelNotConfigured && IsLinkableUrl(info.tunnel_url)
                              ? mustache::data::type::bool_true
                              : mustache::data::type::bool_false));
  data.set("uptime", info.uptime);
  std::string out;
  // The 512 extra bytes leave room for the values inserted into the template.
  out.reserve(kTemplate.size() + 512);
  // The library hands the output over in pieces, and they are appended in order.
  page.render(data, [&out](const std::string& piece) { out += piece; });
  // Errors found while rendering show only through error_message, so it is checked after render
  // returns.
  if (!page.error_message().empty()) return Fail("welcome template: {}", page.error_message());
  return out;
}

}  // namespace tarnix::web
