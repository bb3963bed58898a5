// The servers' path router: exact paths, path prefixes, one-segment {name} variables, methods.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "http/handler.h"

namespace tarnix::http {

// A path pattern such as "/api/status", "/deploy/{id}/logs" or, as a prefix, "/assets/". A {name}
// segment matches exactly one non-empty path segment (after percent-decoding, so "a%2Fb" is the
// one segment "a/b"); other segments match themselves. A prefix pattern ends with "/" and matches
// every path that continues after that slash.
class PathPattern {
 public:
  // The pattern must begin with "/", and a prefix pattern must end with "/"; anything else is a
  // defect of the program and throws std::invalid_argument.
  explicit PathPattern(std::string_view pattern, bool prefix = false);

  // `segments` are the decoded segments of a path ("/" is one empty segment, "/a/" is "a" and an
  // empty one). On a match, the variables are appended to `values` when that is given.
  bool Match(const std::vector<std::string>& segments, Params* values) const;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool prefix_;
  // Literal segments, with the names of variables in braces.
  std::vector<std::string> segments_;
};

// Where a request is served from, in its parts.
struct Target {
  std::string path;                   // decoded, without query
  std::vector<std::string> segments;  // decoded, as PathPattern::Match takes them
  Params query;                       // decoded
};

// Parses a request target in origin form ("/a/b?x=1") or absolute form ("http://h/a/b?x=1", as
// proxy clients send it). Fails for anything else, and for malformed percent escapes.
Result<Target> ParseTarget(std::string_view target);

// Which requests may come from a page of another site (a request whose Origin or Referer names
// another host than its Host header). Requests without either header are never refused.
enum class OriginPolicy {
  // The default: refused with 403 unless the method is GET, HEAD or OPTIONS, so a web page
  // elsewhere cannot drive a state-changing route from the owner's browser.
  kSameOriginForChanges,
  // Refused with 403 whatever the method.
  kSameOrigin,
  // Never refused; for servers that only programs call, such as test fakes.
  kAnyOrigin,
};

struct RouteOptions {
  // The pattern is a prefix (see PathPattern).
  bool prefix = false;
  OriginPolicy origin = OriginPolicy::kSameOriginForChanges;
  // The handler answers at once, without blocking on anything (no child process, no file system,
  // no lock that is held for long): it then runs on the network thread, saving the hand-over to a
  // handler thread. Ignored for WebSocket routes.
  bool runs_inline = false;
};

// Routes in the order they were added; the first whose pattern and method match serves the
// request. A path some route matches with another method is answered 405 with an empty body; a
// path no route matches is answered 404 "404 page not found". Built before the server starts and
// not changed afterwards; Find is then safe from any thread.
class Router {
 public:
  struct Route {
    std::string method;  // empty: any method
    PathPattern pattern;
    RouteOptions options;
    std::variant<Handler, StreamHandler, WebSocketHandler> handler;
  };

  // An ordinary route: the handler returns the whole answer.
  void Handle(std::string method, std::string_view pattern, Handler handler,
              RouteOptions options = {});
  // A route whose handler writes its answer itself, possibly piece by piece.
  void HandleStream(std::string method, std::string_view pattern, StreamHandler handler,
                    RouteOptions options = {});
  // A GET route upgraded to a WebSocket. The handshake is refused with 403 when the Origin (or
  // Referer) names another host than the Host header, and with 400 when it is no valid upgrade.
  void HandleWebSocket(std::string_view pattern, WebSocketHandler handler,
                       RouteOptions options = {});

  enum class Outcome { kFound, kMethodNotAllowed, kNotFound };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Route* route = nullptr;  // set for kFound
    Params path_values;
  };
  Match Find(std::string_view method, const std::vector<std::string>& segments) const;

 private:
  std::vector<Route> routes_;
};

// Whether the request passes the route's origin policy: false when a request that the policy
// covers carries an Origin or Referer whose host (with port) differs from the Host header.
// WebSocket handshakes are checked as if under kSameOrigin.
bool OriginAllowed(OriginPolicy policy, const ServerRequest& request);

}  // namespace tarnix::http
