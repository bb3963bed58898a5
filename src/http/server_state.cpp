// The state one server's connections share: limits, the session registry, the worker lanes.
#include "http/server_state.h"

#include <fmt/format.h>

#include "http/handler.h"

namespace tarnix::http::detail {
namespace {

// The WebSocket callbacks must not block, so one thread keeps up with every connection.
constexpr std::size_t kCallbackThreads = 1;

}  // namespace

State::State(Router router, ServerOptions options)
    : options(std::move(options)),
      router(std::move(router)),
      log(this->options.log ? this->options.log : StandardErrorLog()),
      handlers(this->options.max_handler_threads, this->options.handler_queue_limit,
               this->options.handler_thread_linger),
      streams(this->options.max_streams, 0, this->options.handler_thread_linger),
      callbacks(kCallbackThreads, WorkerPool::kUnbounded, this->options.handler_thread_linger) {}

bool State::TryOpenConnection() {
  // Only the listener adds; sessions ending at the same time can only make room.
  if (connections.load() >= options.max_connections) return false;
  connections.fetch_add(1);
  return true;
}

bool State::Register(Session* session) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  sessions.insert(session);
  return true;
}

void State::Deregister(Session* session) {
  std::lock_guard lock(mu);
  sessions.erase(session);
  if (sessions.empty()) sessions_ended.notify_all();
}

Session::~Session() {
  if (registered_) state_.Deregister(this);
}

bool Session::Register() {
  registered_ = state_.Register(this);
  return registered_;
}

Response CallHandler(const State& state, const Handler& handler, const ServerRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& exception) {
    state.log(fmt::format("handler for {} {} failed: {}", request.method, request.path,
                          exception.what()));
  } catch (...) {
    state.log(fmt::format("handler for {} {} failed", request.method, request.path));
  }
  return TextError(500, "Internal Server Error");
}

}  // namespace tarnix::http::detail
