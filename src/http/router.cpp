// Pattern matching and target parsing for the router.
#include "http/router.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <stdexcept>

#include "http/text.h"

namespace tarnix::http {
namespace {

// At least three characters, so "{}" is a literal segment rather than a variable with an empty
// name.
bool IsVariable(std::string_view segment) {
  return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

// The host and port a browser named in Origin or Referer; nullopt when the value names none.
std::optional<std::string> HostOf(std::string_view url_text) {
  // A value without an authority, such as a URL with no host part, yields nullopt.
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  return std::string(parsed->encoded_host_and_port());
}

bool SameHost(const std::optional<std::string>& header_value, const std::string& host) {
  if (!header_value) return true;
  std::optional<std::string> named = HostOf(*header_value);
  return named && !host.empty() && EqualFold(*named, host);
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern, bool prefix) : text_(pattern), prefix_(prefix) {
  if (!pattern.starts_with('/')) {
    throw std::invalid_argument("route pattern must begin with \"/\": " + text_);
  }
  if (prefix && !pattern.ends_with('/')) {
    throw std::invalid_argument("prefix route pattern must end with \"/\": " + text_);
  }
  // The pattern is program text, not outside input, so splitting it by hand is safe.
  std::string_view rest = pattern.substr(1);
  // Splitting "/a/" gives "a" and "", and "/" gives one empty segment, the same shapes ParseTarget
  // produces.
  while (true) {
    size_t slash = rest.find('/');
    segments_.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A prefix pattern's last segment is the empty one after its final slash; what follows that
  // slash is free.
  if (prefix_) segments_.pop_back();
}

bool PathPattern::Match(const std::vector<std::string>& segments, Params* values) const {
  // A prefix needs at least one segment past its own. For "/assets/" (segments_ {"assets"}),
  // "/assets/" splits to {"assets", ""} and matches, while "/assets" gives {"assets"} and does
  // not.
  if (prefix_ ? segments.size() <= segments_.size() : segments.size() != segments_.size()) {
    return false;
  }
  // Collected apart so that `values` is untouched when a later segment fails.
  Params found;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const std::string& want = segments_[i];
    if (IsVariable(want)) {
      if (segments[i].empty()) return false;
      // The name is stored without its braces.
      found.emplace_back(want.substr(1, want.size() - 2), segments[i]);
    } else if (want != segments[i]) {
      return false;
    }
  }
  // Appended, not replaced, to whatever the caller already holds.
  if (values != nullptr) values->insert(values->end(), found.begin(), found.end());
  return true;
}

Result<Target> ParseTarget(std::string_view text) {
  auto parsed = text.starts_with('/') ? boost::urls::parse_origin_form(text)
                                      : boost::urls::parse_absolute_uri(text);
  if (!parsed) return Fail("malformed request target");
  const boost::urls::url_view& url = *parsed;
  // Also refuses an absolute form whose path is not absolute, such as one with an empty path.
  if (!url.is_path_absolute()) return Fail("malformed request target");
  Target target;
  target.path = url.path();
  for (std::string segment : url.segments()) target.segments.push_back(std::move(segment));
  // Makes "/" one empty segment, as PathPattern expects.
  if (target.segments.empty()) target.segments.emplace_back();
  for (auto param : url.params()) target.query.emplace_back(param.key, param.value);
  return target;
}

void Router::Handle(std::string method, std::string_view pattern, Handler handler,
                    RouteOptions options) {
  routes_.push_back(
      Route{std::move(method), PathPattern(pattern, options.prefix), options, std::move(handler)});
}

void Router::HandleStream(std::string method, std::string_view pattern, StreamHandler handler,
                          RouteOptions options) {
  routes_.push_back(
      Route{std::move(method), PathPattern(pattern, options.prefix), options, std::move(handler)});
}

void Router::HandleWebSocket(std::string_view pattern, WebSocketHandler handler,
                             RouteOptions options) {
  // Every WebSocket route is same-origin and runs on a handler thread, whatever options the caller
  // passed.
  options.origin = OriginPolicy::kSameOrigin;
  options.runs_inline = false;
  routes_.push_back(
      Route{"GET", PathPattern(pattern, options.prefix), options, std::move(handler)});
}

Router::Match Router::Find(std::string_view method,
                           const std::vector<std::string>& segments) const {
  // The outcome stays kNotFound unless some pattern matches.
  Match match;
  for (const Route& route : routes_) {
    Params values;
    if (!route.pattern.Match(segments, &values)) continue;
    // A pattern match with the wrong method marks 405 but the search goes on, so a later route
    // with the same path and the right method still serves the request.
    if (!route.method.empty() && route.method != method) {
      match.outcome = Outcome::kMethodNotAllowed;
      continue;
    }
    match.outcome = Outcome::kFound;
    match.route = &route;
    match.path_values = std::move(values);
    return match;
  }
  return match;
}

bool OriginAllowed(OriginPolicy policy, const ServerRequest& request) {
  if (policy == OriginPolicy::kAnyOrigin) return true;
  if (policy == OriginPolicy::kSameOriginForChanges &&
      (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS")) {
    return true;
  }
  // A request without Host compares against "", so any Origin or Referer it carries fails.
  std::string host = request.Header("Host").value_or("");
  return SameHost(request.Header("Origin"), host) && SameHost(request.Header("Referer"), host);
}

}  // namespace tarnix::http
