// An in-process HTTP server standing in for the Device API and other outside services in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"

namespace tarnix::testing {

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  http::Headers headers;
  std::string body;

  // The first header with this name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  http::Headers headers;  // Content-Type defaults to application/json when a body is set
  // Held back this long before answering, to prove callers' time-outs.
  std::chrono::milliseconds delay{0};
};

// Listens on 127.0.0.1 on a free port from construction until destruction. Tests install
// handlers per method and exact path; a request nothing handles is answered 404 with
// "404 page not found". Handlers run on the fake's own threads; installing handlers and reading
// the log are safe from the test's thread at any time.
class FakeDeviceApi {
 public:
  FakeDeviceApi();
  ~FakeDeviceApi();
  FakeDeviceApi(const FakeDeviceApi&) = delete;
  FakeDeviceApi& operator=(const FakeDeviceApi&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;
  int port() const;

  using Handler = std::function<FakeResponse(const RecordedRequest&)>;
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Always the same answer.
  void Respond(const std::string& method, const std::string& path, FakeResponse response);
  // The answers in turn (401 then 200, say); the last one repeats.
  void RespondSequence(const std::string& method, const std::string& path,
                       std::vector<FakeResponse> responses);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Those with this method and path.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnix::testing
