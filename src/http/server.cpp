// The server: its network threads, start-up, graceful shutdown and teardown.
#include "http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "console/format.h"
#include "http/server_listener.h"
#include "http/server_state.h"

namespace tarnix::http {

using detail::Listener;
using detail::Session;
namespace net = boost::asio;

struct Server::Impl {
  Impl(Router router, ServerOptions options) : state(std::move(router), std::move(options)) {}

  ~Impl() {
    if (!io) return;
    std::vector<std::weak_ptr<Session>> sessions = BeginStopping();
    for (auto& listener : listeners) listener->Close();
    for (const auto& weak : sessions) {
      if (auto session = weak.lock()) session->Abort();
    }
    // Handlers return once their writes fail or their stop token is requested; the network
    // threads keep running meanwhile so their writes do fail rather than hang. The callbacks go
    // last: handlers may still queue some.
    state.handlers.Stop();
    state.streams.Stop();
    state.callbacks.Stop();
    work.reset();
    io->stop();
    threads.clear();
    listeners.clear();
    // Destroys the handlers still queued and with them the last sessions, while `state` lives.
    io.reset();
  }

  std::vector<std::weak_ptr<Session>> BeginStopping() {
    std::lock_guard lock(state.mu);
    state.shutting_down = true;
    std::vector<std::weak_ptr<Session>> sessions;
    for (Session* session : state.sessions) sessions.push_back(session->weak_from_this());
    return sessions;
  }

  detail::State state;
  std::optional<net::io_context> io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // The first listens on `address`, the others on `more_addresses`.
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::jthread> threads;
  int port = 0;
};

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() = default;

Status Server::Start() {
  if (impl_->io) return Fail("server already started");
  {
    std::lock_guard lock(impl_->state.mu);
    if (impl_->state.shutting_down) return Fail("server was shut down");
  }
  int threads = std::max(1, impl_->state.options.network_threads);
  impl_->io.emplace(threads);
  const ServerOptions& options = impl_->state.options;
  // A listener's acceptor and timer belong to the io_context, so every listener goes before it,
  // also when the start fails.
  auto fail = [&](Status failed) {
    impl_->listeners.clear();
    impl_->io.reset();
    return failed;
  };
  auto first = impl_->listeners.emplace_back(std::make_shared<Listener>(impl_->state, *impl_->io));
  if (auto opened = first->Open(options.address, options.port, options.address_in_errors);
      !opened) {
    first.reset();
    return fail(opened);
  }
  impl_->port = first->port();
  first.reset();
  for (const std::string& address : options.more_addresses) {
    auto more = std::make_shared<Listener>(impl_->state, *impl_->io);
    auto opened = more->Open(address, impl_->port, options.address_in_errors);
    if (opened) {
      impl_->listeners.push_back(std::move(more));
      continue;
    }
    more.reset();
    // An address this host does not have (no IPv6) is left out; anything else fails the start.
    if (opened.error().kind() != ErrorKind::kAddressUnavailable) return fail(opened);
  }
  impl_->work.emplace(impl_->io->get_executor());
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      // A handler that throws leaves run(); the loop goes on with the next one.
      while (true) {
        try {
          impl->io->run();
          return;
        } catch (const std::exception& exception) {
          impl->state.log(fmt::format("network thread: {}", exception.what()));
        }
      }
    });
  }
  for (auto& listener : impl_->listeners) listener->Run();
  return Ok();
}

int Server::port() const { return impl_->port; }

Status Server::Shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  if (!impl_->io) return Ok();
  std::vector<std::weak_ptr<Session>> sessions = impl_->BeginStopping();
  for (auto& listener : impl_->listeners) listener->Close();
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->BeginShutdown();
  }
  std::unique_lock lock(impl_->state.mu);
  if (impl_->state.sessions_ended.wait_until(lock, until,
                                             [&] { return impl_->state.sessions.empty(); })) {
    return Ok();
  }
  size_t open = impl_->state.sessions.size();
  return Fail("deadline of {} passed with {} {} still open", console::FormatDuration(deadline),
              open, open == 1 ? "connection" : "connections");
}

}  // namespace tarnix::http
