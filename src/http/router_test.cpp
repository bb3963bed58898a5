// Tests of the router, the target parser, the origin rule, the answer helpers and the log prefix.
#include "http/router.h"

#include <gtest/gtest.h>

#include <ctime>

#include "http/handler.h"
#include "http/log.h"

namespace tarnix::http {
namespace {

// Parses a target and returns its decoded path segments. If the parser refuses the target, a test
// failure is recorded and an empty list is returned, so the routing case still runs and reports
// its own mismatch.
std::vector<std::string> Segments(std::string_view path) {
  auto target = ParseTarget(path);
  EXPECT_TRUE(target.has_value()) << path;
  return target ? target->segments : std::vector<std::string>{};
}

// Builds a 200 answer whose body carries the route's name, which RouteName reads back to tell
// which route matched.
Response Named(std::string name) { return Response{.status = 200, .body = std::move(name)}; }

// The welcome server's table, in its order, plus a catch-all-methods route.
Router WelcomeLikeRouter() {
  Router router;
  // Each plain route gets a handler that captures its name by value, so calling it later still
  // yields Named(name).
  auto route = [](std::string name) {
    return [name](const ServerRequest&) { return Named(name); };
  };
  router.Handle("GET", "/", route("page"));
  router.HandleWebSocket(
      "/ws", [](const ServerRequest&, std::shared_ptr<WebSocket>) { return WebSocketCallbacks{}; });
  router.Handle("GET", "/api/status", route("status"));
  // The prefix pattern ends in a slash, as PathPattern requires of a prefix. The cases expect it
  // to take "/assets/" and everything below it, but not "/assets".
  router.Handle("GET", "/assets/", route("assets"), {.prefix = true});
  router.Handle("POST", "/deploy", route("deploy"));
  router.HandleStream("GET", "/deploy/{id}/logs", [](const ServerRequest&, ResponseWriter&) {});
  router.Handle("POST", "/deploy/{id}/stop", route("stop"));
  router.Handle("GET", "/deploy/{id}/status", route("deploy-status"));
  // An empty method matches every method, so "/any" answers both GET and PATCH and never gives
  // 405.
  router.Handle("", "/any", route("any"));
  return router;
}

// Turns a match into the vocabulary of the cases. A miss becomes its status, and stream or
// WebSocket routes get a fixed label because their handlers return no body. A plain handler is
// called with an empty request, and the body Named put there is returned.
std::string RouteName(const Router::Match& match) {
  if (match.outcome == Router::Outcome::kNotFound) return "404";
  if (match.outcome == Router::Outcome::kMethodNotAllowed) return "405";
  if (std::holds_alternative<StreamHandler>(match.route->handler)) return "logs";
  if (std::holds_alternative<WebSocketHandler>(match.route->handler)) return "ws";
  return std::get<Handler>(match.route->handler)(ServerRequest{}).body;
}

TEST(RouterTest, FindsTheRouteForMethodAndPath) {
  struct Case {
    std::string method;
    std::string target;
    std::string want;  // route name, "404" or "405"
    Params values;
  };
  // The cases expect routing to ignore the query and to be case-sensitive, with a trailing slash
  // counting. Percent-decoding comes before values are bound, so "a%2Fb" fills one value "a/b"
  // rather than adding a segment. An empty segment fills no variable.
  const std::vector<Case> cases = {
      {"GET", "/", "page", {}},
      {"GET", "/?x=1", "page", {}},
      {"GET", "/ws", "ws", {}},
      {"POST", "/ws", "405", {}},
      {"GET", "/api/status", "status", {}},
      {"POST", "/api/status", "405", {}},
      {"HEAD", "/api/status", "405", {}},
      {"GET", "/api/status/", "404", {}},
      {"GET", "/api", "404", {}},
      {"GET", "/API/STATUS", "404", {}},
      {"GET", "/assets/", "assets", {}},
      {"GET", "/assets/app.js", "assets", {}},
      {"GET", "/assets/a/b/c.css", "assets", {}},
      {"POST", "/assets/app.js", "405", {}},
      {"GET", "/assets", "404", {}},
      {"POST", "/deploy", "deploy", {}},
      {"GET", "/deploy", "405", {}},
      {"GET", "/deploy/abc/logs", "logs", {{"id", "abc"}}},
      {"GET", "/deploy/abc/logs?stream=true", "logs", {{"id", "abc"}}},
      {"GET", "/deploy/a%2Fb/logs", "logs", {{"id", "a/b"}}},
      {"GET", "/deploy/%2E%2E/logs", "logs", {{"id", ".."}}},
      {"GET", "/deploy//logs", "404", {}},
      {"GET", "/deploy/abc/logs/more", "404", {}},
      {"POST", "/deploy/abc/stop", "stop", {{"id", "abc"}}},
      {"GET", "/deploy/abc/stop", "405", {}},
      {"GET", "/deploy/x-1/status", "deploy-status", {{"id", "x-1"}}},
      {"DELETE", "/deploy/x-1/status", "405", {}},
      {"GET", "/any", "any", {}},
      {"PATCH", "/any", "any", {}},
      {"GET", "/nothing", "404", {}},
      {"GET", "//", "404", {}},
  };
  Router router = WelcomeLikeRouter();
  for (const Case& c : cases) {
    // Segments parses the target first, so the query never reaches Find.
    Router::Match match = router.Find(c.method, Segments(c.target));
    EXPECT_EQ(RouteName(match), c.want) << c.method << " " << c.target;
    // Path values are compared on misses too, where they are expected to be empty.
    EXPECT_EQ(match.path_values, c.values) << c.method << " " << c.target;
  }
}

TEST(RouterTest, FirstMatchingRouteWins) {
  Router router;
  // Routes are tried in registration order. The variable route, registered first, takes GET
  // "/deploy/new" over the later literal one, while POST reaches the later route for its method
  // instead of getting 405.
  router.Handle("GET", "/deploy/{id}", [](const ServerRequest&) { return Named("variable"); });
  router.Handle("GET", "/deploy/new", [](const ServerRequest&) { return Named("literal"); });
  router.Handle("POST", "/deploy/new", [](const ServerRequest&) { return Named("post"); });
  EXPECT_EQ(RouteName(router.Find("GET", Segments("/deploy/new"))), "variable");
  EXPECT_EQ(RouteName(router.Find("POST", Segments("/deploy/new"))), "post");
}

TEST(RouterTest, CatchAllPrefixMatchesEveryPath) {
  Router router;
  // An empty method with the prefix "/" is expected to match any method and any path, including
  // "//x" with its empty first segment.
  router.Handle("", "/", [](const ServerRequest&) { return Named("all"); }, {.prefix = true});
  for (std::string target : {"/", "/a", "/a/b/", "//x"}) {
    EXPECT_EQ(RouteName(router.Find("PUT", Segments(target))), "all") << target;
  }
}

TEST(RouterTest, RejectsMalformedPatterns) {
  // A pattern must start with a slash, and a prefix pattern must also end with one.
  EXPECT_THROW(PathPattern("api/status"), std::invalid_argument);
  EXPECT_THROW(PathPattern("/assets", true), std::invalid_argument);
  EXPECT_NO_THROW(PathPattern("/assets/", true));
}

TEST(ParseTargetTest, SplitsPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::vector<std::string> segments;
    Params query;
  };
  const std::vector<Case> cases = {
      {"/", "/", {""}, {}},
      {"/a/b", "/a/b", {"a", "b"}, {}},
      {"/a/", "/a/", {"a", ""}, {}},
      {"/deploy/x%20y/logs?stream=true",
       "/deploy/x y/logs",
       {"deploy", "x y", "logs"},
       {{"stream", "true"}}},
      {"/q?a=1&b=x+y&a=2&flag", "/q", {"q"}, {{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"flag", ""}}},
      {"http://example.invalid/via/proxy?x=%41", "/via/proxy", {"via", "proxy"}, {{"x", "A"}}},
  };
  for (const Case& c : cases) {
    auto target = ParseTarget(c.target);
    ASSERT_TRUE(target.has_value()) << c.target;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->segments, c.segments) << c.target;
    EXPECT_EQ(target->query, c.query) << c.target;
  }
}

TEST(ParseTargetTest, RejectsMalformedTargets) {
  // Each of these must be refused: empty, the asterisk form, a relative path, a bad percent
  // escape, a raw space, a URI without a path, and a mailto URI.
  for (std::string target : {"", "*", "a/b", "/a%zz", "/a b", "http://host", "mailto:x@y"}) {
    EXPECT_FALSE(ParseTarget(target).has_value()) << target;
  }
}

TEST(OriginAllowedTest, RefusesRequestsFromOtherSites) {
  struct Case {
    OriginPolicy policy;
    std::string method;
    Headers headers;
    bool want;
  };
  // Most cases share this Host header, and the Origin is compared against it. The scheme is
  // compared without regard to case, and the port counts.
  const Headers local = {{"Host", "127.0.0.1:4222"}};
  auto with = [&](Headers extra) {
    Headers headers = local;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  const auto changes = OriginPolicy::kSameOriginForChanges;
  // Under kSameOriginForChanges, GET, HEAD and OPTIONS pass from any origin. POST and DELETE need
  // an Origin, or without one a Referer, that names the Host. A request with neither passes, while
  // "null" or an empty Origin fails. A foreign Referer fails even beside a matching Origin.
  const std::vector<Case> cases = {
      {changes, "POST", local, true},
      {changes, "POST", with({{"Origin", "http://127.0.0.1:4222"}}), true},
      {changes, "POST", with({{"Origin", "HTTP://127.0.0.1:4222"}}), true},
      {changes, "POST", with({{"Origin", "http://evil.example"}}), false},
      {changes, "POST", with({{"Origin", "http://127.0.0.1:4223"}}), false},
      {changes, "POST", with({{"Origin", "http://127.0.0.1"}}), false},
      {changes, "POST", with({{"Origin", "null"}}), false},
      {changes, "POST", with({{"Origin", ""}}), false},
      {changes, "POST", with({{"Referer", "http://127.0.0.1:4222/page?x=1"}}), true},
      {changes, "POST", with({{"Referer", "https://evil.example/attack"}}), false},
      {changes, "POST",
       with({{"Origin", "http://127.0.0.1:4222"}, {"Referer", "https://evil.example/"}}), false},
      {changes, "DELETE", with({{"Origin", "http://evil.example"}}), false},
      {changes, "GET", with({{"Origin", "http://evil.example"}}), true},
      {changes, "HEAD", with({{"Origin", "http://evil.example"}}), true},
      {changes, "OPTIONS", with({{"Origin", "http://evil.example"}}), true},
      {OriginPolicy::kSameOrigin, "GET", with({{"Origin", "http://evil.example"}}), false},
      {OriginPolicy::kSameOrigin, "GET", with({{"origin", "http://127.0.0.1:4222"}}), true},
      {OriginPolicy::kSameOrigin, "GET", {{"Origin", "http://127.0.0.1:4222"}}, false},
      {OriginPolicy::kAnyOrigin, "POST", with({{"Origin", "http://evil.example"}}), true},
      {changes,
       "POST",
       {{"Host", "node-1.tunnel.example"}, {"Origin", "https://node-1.tunnel.example"}},
       true},
      {changes,
       "POST",
       {{"Host", "node-1.tunnel.example"}, {"Origin", "https://node-2.tunnel.example"}},
       false},
  };
  // The index is printed because the cases carry no name.
  for (size_t i = 0; i < cases.size(); ++i) {
    ServerRequest request;
    request.method = cases[i].method;
    request.headers = cases[i].headers;
    EXPECT_EQ(OriginAllowed(cases[i].policy, request), cases[i].want) << "case " << i;
  }
}

TEST(ResponseHelpersTest, JsonBodyIsEscapedAndEndsWithNewline) {
  json::OrderedJson ordered;
  ordered["zeta"] = "<b>&</b>";
  ordered["alpha"] = 1;
  Response response = JsonResponse(ordered);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"alpha\":1}\n");
  EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"}}));

  // json::Json writes keys sorted, so "alpha" comes first. The second argument of JsonResponse
  // sets the status.
  json::Json sorted = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(JsonResponse(sorted, 201).body, "{\"alpha\":2,\"zeta\":1}\n");
  EXPECT_EQ(JsonResponse(sorted, 201).status, 201);
}

TEST(ResponseHelpersTest, TextErrorCarriesPlainTextHeaders) {
  Response response = TextError(409, "Deployment already exists");
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.body, "Deployment already exists\n");
  EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(NotFound().status, 404);
  EXPECT_EQ(NotFound().body, "404 page not found\n");
}

TEST(ServerRequestTest, AccessorsFindHeadersValuesAndParameters) {
  ServerRequest request;
  // Header lookup ignores case and returns the first of duplicate fields, so "abc" rather than
  // "second". A missing header gives nullopt, a missing path value gives the empty string, and
  // QueryValue takes the first of repeated keys.
  request.headers = {{"x-device-id", "abc"}, {"X-Device-ID", "second"}};
  request.path_values = {{"id", "d1"}};
  request.query = {{"stream", "true"}, {"stream", "false"}};
  EXPECT_EQ(request.Header("X-DEVICE-ID"), "abc");
  EXPECT_EQ(request.Header("Origin"), std::nullopt);
  EXPECT_EQ(request.PathValue("id"), "d1");
  EXPECT_EQ(request.PathValue("other"), "");
  EXPECT_EQ(request.QueryValue("stream"), "true");
  EXPECT_EQ(request.QueryValue("missing"), std::nullopt);
}

TEST(LogPrefixTest, IsLocalDateAndTime) {
  // mktime reads the fields as local time, and tm_isdst -1 lets it decide daylight saving. The
  // expected prefix is therefore this wall-clock time in any zone; tm_mon 11 is December.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 15;
  local.tm_hour = 4;
  local.tm_min = 22;
  local.tm_sec = 1;
  local.tm_isdst = -1;
  auto time = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(LogPrefix(time), "2026/12/15 04:22:01 ");
  // Sub-second parts are truncated, not rounded: 999 ms later still prints :01.
  EXPECT_EQ(LogPrefix(time + std::chrono::milliseconds(999)), "2026/12/15 04:22:01 ");
}

}  // namespace
}  // namespace tarnix::http
