// What every connection of one server shares, and the base of its connections (server internal,
// free of Beast so the server's own files alone compile against it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "http/handler.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace tarnix::http::detail {

class Session;

// Shared by the listener and every connection of one server. Outlives them all: the server
// destroys the network executor (and with it the last sessions) before this. Every member is
// thread-safe; the options, router and log never change after construction.
struct State {
  State(Router router, ServerOptions options);

  // Counts an accepted connection against options.max_connections; false when none is left.
  // Called by the listener only (so two calls never race for the last place); the place is given
  // back by the ConnectionSlot that holds it.
  bool TryOpenConnection();

  // False once shutdown began: the session then closes at once.
  bool Register(Session* session);
  void Deregister(Session* session);

  const ServerOptions options;
  const Router router;
  const LogSink log;
  // Ordinary handlers and WebSocket handlers: bounded threads and a bounded queue.
  WorkerPool handlers;
  // Streaming handlers: bounded threads, no queue (a stream may never end).
  WorkerPool streams;
  // The WebSocket callbacks, one thread. It never refuses a call: each connection has at most one
  // on_message outstanding (the next frame is read after it returned) and then one on_close, so
  // options.max_connections bounds its queue.
  WorkerPool callbacks;

  // Open connections, between accept and the end of the session holding them.
  std::atomic<std::size_t> connections{0};

  // Lock order: a WebSocket link's mutex may be held when this one is taken (a connection can end
  // in a sender's thread), never the other way round.
  std::mutex mu;
  std::condition_variable sessions_ended;
  std::unordered_set<Session*> sessions;  // guarded by mu: every registered connection
  bool shutting_down = false;             // guarded by mu
};

// One place among the open connections; handed from the HTTP session to the WebSocket session it
// becomes, given back when the last holder ends. Move-only.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(State& state) : state_(&state) {}
  ~ConnectionSlot() {
    if (state_ != nullptr) state_->connections.fetch_sub(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  State* state_;
};

// One connection. Lives exactly while an operation of it is pending (shared_from_this); the
// derived sessions touch their members only on the connection's strand unless a comment says
// otherwise.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(State& state, ConnectionSlot slot) : state_(state), slot_(std::move(slot)) {}
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Both may be called from any thread; they post to the strand.
  // Graceful: finish the running request, then close; WebSockets send "going away".
  virtual void BeginShutdown() = 0;
  // At once: cut the connection and request the running handler's stop token.
  virtual void Abort() = 0;

 protected:
  // On the strand, before the first asynchronous operation; false once shutdown began.
  bool Register();
  void Log(std::string_view line) const { state_.log(line); }
  // For handing the connection on to the session that takes over its socket.
  ConnectionSlot TakeSlot() { return std::move(slot_); }

  State& state_;

 private:
  ConnectionSlot slot_;
  // Set once before the first asynchronous operation; read by the destructor.
  bool registered_ = false;
};

// Runs an ordinary handler; an exception is logged and answered 500 "Internal Server Error".
Response CallHandler(const State& state, const Handler& handler, const ServerRequest& request);

}  // namespace tarnix::http::detail
