// The fake Device API on the server core: handlers per method and path, a log of every request.
#include "tests/support/fake_device_api.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "http/server.h"
#include "http/text.h"

namespace tarnix::testing {

// Scans the headers in received order and returns a copy of the first match, so later values of a
// repeated header are never seen.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

// Everything the server's threads and the test's thread share; the server's route holds only a raw
// pointer to it, which stays valid because the destructor stops the server before state_ is freed.
struct FakeDeviceApi::State {
  struct Route {
    std::string method;
    http::PathPattern pattern;
    Handler handler;
  };

  // The handler installed last for this request, if any.
  Handler Find(const std::string& method, const std::vector<std::string>& segments) const {
    std::lock_guard lock(mu);
    // Walks from the newest route back, so installing another handler for the same method and path
    // overrides an earlier one without removing it.
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
      if (route->method == method && route->pattern.Match(segments, nullptr)) {
        return route->handler;
      }
    }
    return nullptr;
  }

  http::Response Serve(const http::ServerRequest& request) {
    // Logged before any route is looked up, so requests answered 404 still appear in Requests().
    RecordedRequest recorded{request.method, request.path, request.target, request.headers,
                             request.body};
    {
      std::lock_guard lock(mu);
      requests.push_back(recorded);
    }
    auto target = http::ParseTarget(request.target);
    // A target that fails to parse counts as unhandled and gets 404.
    Handler handler = target ? Find(request.method, target->segments) : nullptr;
    if (!handler) return http::NotFound();
    // The handler runs with mu released, so it may itself call Handle or Requests without
    // deadlock.
    FakeResponse answer = handler(recorded);
    if (answer.delay.count() > 0) {
      // Cut short when the fake goes away, so a test never waits for a delay nobody needs.
      std::mutex wait_mu;
      // The local mutex and condition variable exist only to give the stoppable wait something to
      // wait on; nothing notifies them and the predicate never holds, so only the delay or
      // request.stop ends the wait.
      std::condition_variable_any never;
      std::unique_lock wait_lock(wait_mu);
      never.wait_for(wait_lock, request.stop, answer.delay, [] { return false; });
    }
    http::Response response;
    response.status = answer.status;
    response.headers = std::move(answer.headers);
    bool has_type = false;
    // Compared without regard to case, so a handler's "content-type" counts and no second type is
    // added.
    for (const auto& [name, value] : response.headers) {
      has_type = has_type || http::EqualFold(name, "Content-Type");
    }
    // An empty body gets no default type, so a bare {.status = 204} goes out without Content-Type.
    if (!answer.body.empty() && !has_type) {
      response.headers.emplace_back("Content-Type", "application/json");
    }
    response.body = std::move(answer.body);
    return response;
  }

  mutable std::mutex mu;
  std::vector<Route> routes;              // guarded by mu; the last matching one wins
  std::vector<RecordedRequest> requests;  // guarded by mu
  std::unique_ptr<http::Server> server;
};

FakeDeviceApi::FakeDeviceApi() : state_(std::make_unique<State>()) {
  http::Router router;
  // One prefix route on "/" hands every path to Serve, which does its own matching against the
  // installed routes.
  router.Handle(
      "", "/",
      [state = state_.get()](const http::ServerRequest& request) { return state->Serve(request); },
      {.prefix = true, .origin = http::OriginPolicy::kAnyOrigin});
  state_->server = std::make_unique<http::Server>(
      std::move(router), http::ServerOptions{.address = "127.0.0.1", .port = 0});
  // A failed start throws, so a constructed fake is always listening.
  if (auto started = state_->server->Start(); !started) {
    throw std::runtime_error("fake Device API: " + started.error().message());
  }
}

// The server goes first: it waits for running handlers, which use the state.
FakeDeviceApi::~FakeDeviceApi() { state_->server.reset(); }

std::string FakeDeviceApi::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int FakeDeviceApi::port() const { return state_->server->port(); }

void FakeDeviceApi::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mu);
  // Duplicates are kept; Find picks the newest.
  state_->routes.push_back(State::Route{method, http::PathPattern(path), std::move(handler)});
}

void FakeDeviceApi::Respond(const std::string& method, const std::string& path,
                            FakeResponse response) {
  Handle(method, path, [response](const RecordedRequest&) { return response; });
}

void FakeDeviceApi::RespondSequence(const std::string& method, const std::string& path,
                                    std::vector<FakeResponse> responses) {
  // Without this check, responses.size() - 1 below would wrap around for an empty list.
  if (responses.empty()) throw std::invalid_argument("RespondSequence needs at least one answer");
  // Shared by every copy of the std::function and guarded by its own mutex, since concurrent
  // requests may run the handler on several server threads at once.
  auto next = std::make_shared<std::pair<std::mutex, size_t>>();
  Handle(method, path,
         [responses = std::move(responses), next](const RecordedRequest&) -> FakeResponse {
           std::lock_guard lock(next->first);
           // Clamps to the last answer: with {401, 200}, calls get 401, 200, 200 and so on.
           size_t index = std::min(next->second, responses.size() - 1);
           ++next->second;
           return responses[index];
         });
}

std::vector<RecordedRequest> FakeDeviceApi::Requests() const {
  std::lock_guard lock(state_->mu);
  // A copy, so the test can read it while handler threads keep appending.
  return state_->requests;
}

std::vector<RecordedRequest> FakeDeviceApi::Requests(const std::string& method,
                                                     const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> matching;
  for (const auto& request : state_->requests) {
    // Compares the recorded path, which has no query: a request to "/v1/x?y=1" matches
    // Requests("GET", "/v1/x").
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

}  // namespace tarnix::testing
