// The HTTP and WebSocket server core that the welcome server and the test fakes are built on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/handler.h"
#include "http/log.h"
#include "http/router.h"

namespace tarnix::http {

// A client must have sent its request headers this long after connecting, or after its previous
// answer on a kept-alive connection; otherwise it is disconnected (slow-header clients hold no
// connection for long). Established WebSocket and streaming connections are not affected.
inline constexpr std::chrono::seconds kHeaderReadTimeout{30};
// The request body must follow its headers within this time.
inline constexpr std::chrono::seconds kBodyReadTimeout{60};
// One answer, or one piece of a streamed answer, must be taken by the client within this time.
inline constexpr std::chrono::seconds kWriteTimeout{60};
// Larger request bodies are answered 413; a WebSocket frame may be as large.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Larger request header blocks (request line included) are answered 431. Browsers and programs
// send a few KiB; every connection may hold this much while its headers arrive.
inline constexpr std::size_t kMaxHeaderBytes = 64 << 10;
// Open connections, WebSockets included; a connection beyond them is closed as soon as accepted.
inline constexpr std::size_t kMaxConnections = 1024;
// Streamed answers (StreamHandler routes) running at once; a further one is answered 503.
inline constexpr std::size_t kMaxStreams = 64;
// Frames queued for one WebSocket client before it counts as not reading and is dropped.
inline constexpr std::size_t kWebSocketQueueLimit = 64;
// A WebSocket client that does not answer our closing handshake within this time is cut off.
inline constexpr std::chrono::seconds kWebSocketCloseTimeout{1};
// A WebSocket client from which nothing arrived for half this time is pinged; one from which
// nothing arrived for this whole time (not even the answer to the ping) is cut off, so a peer
// that vanished without closing frees its connection and its queue.
inline constexpr std::chrono::seconds kWebSocketIdleTimeout{60};
// Threads that run the network I/O; handlers that may block run on other threads.
inline constexpr int kNetworkThreads = 2;
// Handlers running at once before further requests wait for a free handler thread.
inline constexpr std::size_t kMaxHandlerThreads = 256;
// Requests waiting for a free handler thread; a further one is answered 503 "server busy".
inline constexpr std::size_t kHandlerQueueLimit = 256;
// An idle handler thread ends after this time.
inline constexpr std::chrono::seconds kHandlerThreadLinger{60};

struct ServerOptions {
  // Empty listens on every interface (IPv6 and IPv4 where the host has both).
  std::string address;
  // Further addresses listened on, on the same port as `address` (the one it got when the port is
  // 0), such as "::1" beside "127.0.0.1". One the host does not have (no IPv6) is left out; any
  // other failure fails the start.
  std::vector<std::string> more_addresses;
  // How the listening address is named in a bind error, "listen tcp <name>:<port>: <cause>";
  // nullopt names `address` itself.
  std::optional<std::string> address_in_errors;
  // 0 picks a free port; Server::port() tells which.
  int port = 0;
  std::chrono::milliseconds header_read_timeout = kHeaderReadTimeout;
  std::chrono::milliseconds body_read_timeout = kBodyReadTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_streams = kMaxStreams;
  std::size_t websocket_queue_limit = kWebSocketQueueLimit;
  std::chrono::milliseconds websocket_close_timeout = kWebSocketCloseTimeout;
  std::chrono::milliseconds websocket_idle_timeout = kWebSocketIdleTimeout;
  int network_threads = kNetworkThreads;
  std::size_t max_handler_threads = kMaxHandlerThreads;
  std::size_t handler_queue_limit = kHandlerQueueLimit;
  std::chrono::milliseconds handler_thread_linger = kHandlerThreadLinger;
  // The hosts this server answers for, against DNS rebinding: a request whose Host header names
  // another host is answered 403 "Forbidden" before routing, WebSocket handshakes included, and
  // so is a request without a Host header. The predicate gets the host as HostFromHeader
  // (host_allow_list.h) gives it: lower case, without port and without the brackets of an IPv6
  // address. It is called on network threads, several at once: it must be thread-safe, answer
  // at once and not throw. Empty allows every host. HostAllowList builds the usual one.
  std::function<bool(std::string_view host)> allowed_host;
  // The diagnostic log; empty means StandardErrorLog().
  LogSink log;
};

// Serves a router over HTTP/1.1 with keep-alive, and WebSockets.
//
// Threads, one kind per kind of work, each kind with its own limit; all but the network threads
// start when needed and end after idling for options.handler_thread_linger:
// - Network threads (options.network_threads) run all socket I/O, each connection on a strand of
//   its own, and the routes marked runs_inline; they never block. At most
//   options.max_connections connections are open; one more is closed as soon as it is accepted.
// - Handler threads run ordinary handlers and WebSocket handlers: one thread per running handler
//   up to options.max_handler_threads, so a stop request waiting for docker never delays another
//   request (a thread per handler rather than a few, because the slow handlers here wait rather
//   than compute). Beyond that, options.handler_queue_limit requests wait in order and further
//   ones are answered 503 "server busy"; a WebSocket whose handler finds the queue full is closed
//   with "try again later".
// - Stream threads run StreamHandler routes, which may follow a log for as long as the client
//   reads: options.max_streams at once; one more is answered 503 "server busy" at once rather
//   than queued behind streams that may never end.
// - One callback thread runs the WebSocket callbacks (websocket.h), so reading from WebSocket
//   clients never takes a handler thread.
//
// Answers the server gives itself: 404 "404 page not found" and 405 (empty body) from the router;
// 400 for malformed requests, request targets or WebSocket upgrades; 403 for a refused origin or
// host; 413 for a body over the limit; 431 for headers over the limit; 500 "Internal Server
// Error" when a handler throws; 503 "server busy" beyond the handler and stream limits. Errors
// are plain text (TextError).
//
// Start, port, Shutdown and the destructor are called from one owning thread. A failed Start
// leaves the server as it was, so Start may be tried again; a failed Shutdown leaves the
// remaining connections served until the destructor.
class Server {
 public:
  Server(Router router, ServerOptions options = {});
  // Tears down at once: stops accepting, cuts every connection, requests every handler's stop
  // token, waits for running handlers to return and runs the WebSocket callbacks already due.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the port and starts serving. Fails with the cause when the port cannot be bound, for
  // example "listen tcp :4222: address already in use", and when called a second time.
  Status Start();

  // The bound port; 0 before a successful Start.
  int port() const;

  // Stops accepting (the port is free when this returns), closes idle connections, closes
  // WebSocket connections with "going away", lets running requests finish and then closes their
  // connections. Fails when connections are still open when `deadline` has passed; they stay
  // served until the destructor. A stopped server does not start again; make a new one.
  Status Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::http
