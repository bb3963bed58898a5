// The listener: binding, accepting, the connection limit and the pause after a failed accept.
#include "http/server_listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "console/format.h"
#include "http/server_http_session.h"
#include "platform/listening_socket.h"

namespace tarnix::http::detail {
namespace {

// After a failed accept (no file descriptors left, say) the listener waits this long before it
// accepts again, instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace

// The acceptor gets a strand of its own and the retry timer shares that strand's executor, so
// OnAccept, the timer's handler and the closing step in Close never run at the same time.
Listener::Listener(State& state, net::io_context& io)
    : state_(state), io_(io), acceptor_(net::make_strand(io)), retry_(acceptor_.get_executor()) {}

Status Listener::Open(const std::string& address, int port,
                      const std::optional<std::string>& name) {
  // Every failure after the socket was opened goes through here, so a failed Open leaves the
  // acceptor closed; e.g. address "::1", port 8080 and no name give a message that starts "listen
  // tcp ::1:8080: ".
  auto fail = [&](const ErrorCode& error) {
    ErrorCode ignored;
    acceptor_.close(ignored);
    const bool unavailable = error == boost::system::errc::address_not_available ||
                             error == net::error::address_family_not_supported;
    return Fail(unavailable ? ErrorKind::kAddressUnavailable : ErrorKind::kUnknown,
                "listen tcp {}:{}: {}", name.value_or(address), port, ErrorText(error));
  };
  ErrorCode error;
  tcp::endpoint endpoint;
  if (address.empty()) {
    // One dual-stack socket serves IPv6 and IPv4; hosts without IPv6 get an IPv4 one.
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(net::ip::v6_only(false), error);
    // Opening the IPv6 socket or clearing v6_only may fail; either case falls back to IPv4 on the
    // same port, and the error is cleared so only the IPv4 attempt decides.
    if (error) {
      ErrorCode ignored;
      acceptor_.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      error = {};
      acceptor_.open(endpoint.protocol(), error);
    }
  } else {
    net::ip::address ip = net::ip::make_address(address, error);
    // make_address parses numeric addresses only, so a host name fails here, before any socket is
    // open.
    if (error) return Fail("listen tcp {}:{}: invalid address", address, port);
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), error);
  }
  if (error) return fail(error);
  // Runs on the native handle between open and bind; a nonzero result is treated as a system error
  // code.
  if (const int code = platform::PrepareListeningSocket(acceptor_.native_handle()); code != 0) {
    return fail(ErrorCode(code, boost::system::system_category()));
  }
  acceptor_.bind(endpoint, error);
  if (error) return fail(error);
  acceptor_.listen(net::socket_base::max_listen_connections, error);
  if (error) return fail(error);
  // Read back from the socket, so a requested port of 0 yields the port the system chose.
  port_ = acceptor_.local_endpoint(error).port();
  return Ok();
}

void Listener::Run() {
  // The captured shared pointer keeps the listener alive while it accepts, so it must be owned by
  // a shared_ptr.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void Listener::Close() {
  std::promise<void> closed;
  std::future<void> done = closed.get_future();
  // Runs on the strand so it cannot overlap an OnAccept; `closed` may be captured by reference
  // because this call waits on it.
  net::post(acceptor_.get_executor(), [self = shared_from_this(), &closed] {
    ErrorCode ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
    closed.set_value();
  });
  done.wait();
}

void Listener::Accept() {
  // Each accepted socket gets a fresh strand, which the session then runs on.
  acceptor_.async_accept(net::make_strand(io_),
                         [self = shared_from_this()](ErrorCode error, tcp::socket socket) {
                           self->OnAccept(error, std::move(socket));
                         });
}

void Listener::OnAccept(ErrorCode error, tcp::socket socket) {
  // A completion that arrives after Close stops here; any accepted socket closes as it goes out of
  // scope.
  if (!acceptor_.is_open()) return;
  if (error) {
    if (error == net::error::operation_aborted) return;
    state_.log(fmt::format("accept error: {}; retrying in {}", ErrorText(error),
                           console::FormatDuration(kAcceptRetryDelay)));
    retry_.expires_after(kAcceptRetryDelay);
    // Close cancels this wait, which then completes with an error, so no Accept follows a close.
    retry_.async_wait([self = shared_from_this()](ErrorCode error) {
      if (!error) self->Accept();
    });
    return;
  }
  // The slot is made only after the connection was counted, so its destructor gives back exactly
  // that place.
  if (state_.TryOpenConnection()) {
    StartHttpSession(state_, ConnectionSlot(state_), std::move(socket));
  } else {
    // Over the limit: closing at once costs the client one round trip and us nothing.
    ErrorCode ignored;
    socket.close(ignored);
  }
  // Refused connections lead here too, so one accept stays pending until the listener is closed.
  Accept();
}

}  // namespace tarnix::http::detail
