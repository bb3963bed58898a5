// What a route handler receives and returns: the request, the answer forms and the three kinds of
// handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "http/client.h"
#include "http/websocket.h"

namespace tarnix::http {

using Params = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it. Handlers get it whole: the body is read before the handler
// runs, and is at most the server's body limit.
struct ServerRequest {
  std::string method;
  // Path and query as sent (or the whole URL, when a proxy client sends the absolute form).
  std::string target;
  // Percent-decoded, without the query.
  std::string path;
  // Query parameters, decoded ("+" is a blank), in the order sent.
  Params query;
  // As received; names keep the client's spelling.
  Headers headers;
  std::string body;
  // "127.0.0.1:53312".
  std::string remote_address;
  // The values of the route pattern's {name} segments.
  Params path_values;
  // Requested when the server is torn down and, for streaming answers, when a write failed
  // because the client went away. Long-running handlers check it and return.
  std::stop_token stop;

  // The first header with this name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  // The value of a {name} segment; empty when the pattern has none.
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// A JSON answer: the value encoded with json::Encode (HTML-significant characters escaped, keys
// in record order for OrderedJson and sorted for Json), a line break after it, Content-Type
// "application/json".
Response JsonResponse(const json::OrderedJson& value, int status = 200);
Response JsonResponse(const json::Json& value, int status = 200);

// A plain-text error: the text and a line break, Content-Type "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff".
Response TextError(int status, std::string_view text);

// 404 "404 page not found", the answer for a path no route serves.
Response NotFound();

// Given to a streaming handler for its one answer, either whole (Send) or in pieces (Start, then
// Write per piece; chunked transfer, each piece on the wire before Write returns). Used only from
// the handler's thread, which every call blocks until the network took the bytes or failed.
// After a failure every later call fails at once and the request's stop token is requested.
// A handler that returns without answering has answered 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The whole answer; only before Start.
  virtual Status Send(Response response) = 0;
  // Status line and headers; the body follows in Write calls.
  virtual Status Start(int status, Headers headers) = 0;
  // One piece of the body, flushed to the client. Starts a 200 answer when Start was not called.
  // An empty piece writes nothing.
  virtual Status Write(std::string_view data) = 0;
};

// The three kinds of route handler. An ordinary handler runs on a handler thread, where blocking
// is fine, or on the network thread when its route is marked inline (RouteOptions in router.h);
// it must then answer at once without blocking.
using Handler = std::function<Response(const ServerRequest&)>;
// Runs on a stream thread of its own for as long as it writes; the server runs a limited number
// at once (ServerOptions::max_streams) and answers further requests 503.
using StreamHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;
// Called on a handler thread right after the handshake; may already Send. Reading from the client
// starts when it returned the callbacks, so it answers within the WebSocket idle time-out
// (ServerOptions) or its client is cut off.
using WebSocketHandler =
    std::function<WebSocketCallbacks(const ServerRequest&, std::shared_ptr<WebSocket>)>;

}  // namespace tarnix::http
