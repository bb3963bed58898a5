// The HTTP and WebSocket server core that the welcome server and the test fakes are built on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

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
// Larger request header blocks are answered 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Frames queued for one WebSocket client before it counts as not reading and is dropped.
inline constexpr std::size_t kWebSocketQueueLimit = 64;
// A WebSocket client that does not answer our closing handshake within this time is cut off.
inline constexpr std::chrono::seconds kWebSocketCloseTimeout{1};
// Threads that run the network I/O; handlers that may block run on other threads.
inline constexpr int kNetworkThreads = 2;
// Handlers running at once before further requests wait for a free handler thread.
inline constexpr std::size_t kMaxHandlerThreads = 256;
// An idle handler thread ends after this time.
inline constexpr std::chrono::seconds kHandlerThreadLinger{60};

struct ServerOptions {
  // Empty listens on every interface (IPv6 and IPv4 where the host has both).
  std::string address;
  // 0 picks a free port; Server::port() tells which.
  int port = 0;
  std::chrono::milliseconds header_read_timeout = kHeaderReadTimeout;
  std::chrono::milliseconds body_read_timeout = kBodyReadTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t websocket_queue_limit = kWebSocketQueueLimit;
  std::chrono::milliseconds websocket_close_timeout = kWebSocketCloseTimeout;
  int network_threads = kNetworkThreads;
  std::size_t max_handler_threads = kMaxHandlerThreads;
  std::chrono::milliseconds handler_thread_linger = kHandlerThreadLinger;
  // The diagnostic log; empty means StandardErrorLog().
  LogSink log;
};

// Serves a router over HTTP/1.1 with keep-alive.
//
// Threads: a few network threads (options.network_threads) run all socket I/O, each connection
// on a strand of its own; they never block. Handlers run on a pool of handler threads that grows
// while all are busy (up to options.max_handler_threads), so a stop request waiting for docker or
// a log stream following for minutes never delays another request; routes marked runs_inline run
// on the network thread instead. A thread per handler rather than a fixed pool, because the slow
// handlers here wait rather than compute.
//
// Answers the server gives itself: 404 "404 page not found" and 405 (empty body) from the router;
// 400 for malformed requests, request targets or WebSocket upgrades; 403 for a refused origin;
// 413 for a body over the limit; 431 for headers over the limit; 500 "Internal Server Error" when
// a handler throws. Errors are plain text (TextError).
//
// Start, port, Shutdown and the destructor are called from one owning thread.
class Server {
 public:
  Server(Router router, ServerOptions options = {});
  // Tears down at once: stops accepting, cuts every connection, requests every handler's stop
  // token and waits for running handlers to return.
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
