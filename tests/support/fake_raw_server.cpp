// The fixed-bytes peer, on blocking Asio sockets and one thread.
#include "tests/support/fake_raw_server.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace tarnix::testing {

namespace net = boost::asio;
using net::ip::tcp;

// The acceptor and each accepted socket run on io; stopping is set by the destructor and read by
// the serving thread.
struct FakeRawServer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::jthread thread;
};

FakeRawServer::FakeRawServer(std::string reply, std::chrono::milliseconds hold)
    : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Bound to port 0 so the system picks a free port, read back for url() and port().
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::jthread([impl = impl_.get(), reply = std::move(reply), hold] {
    while (!impl->stopping) {
      boost::system::error_code error;
      tcp::socket socket(impl->io);
      // Blocks until a connection arrives; error codes instead of exceptions mean a failure ends
      // the thread quietly.
      impl->acceptor.accept(socket, error);
      if (error || impl->stopping) return;
      std::array<char, 8192> request{};
      // A single read of up to 8192 bytes; the content is discarded and a longer request is not
      // read further.
      socket.read_some(net::buffer(request), error);
      // Errors land in `error`, so a client that hangs up early cannot throw out of the thread.
      net::write(socket, net::buffer(reply), error);
      std::this_thread::sleep_for(hold);
      socket.close(error);
    }
  });
}

FakeRawServer::~FakeRawServer() {
  // Set before the wake-up connection, so the serving thread, returning from accept, sees it and
  // exits without answering that connection.
  impl_->stopping = true;
  // A connection of our own ends the wait in accept.
  net::io_context io;
  tcp::socket wake(io);
  boost::system::error_code ignored;
  wake.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)},
               ignored);
  impl_->thread.join();
}

std::string FakeRawServer::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

int FakeRawServer::port() const { return impl_->port; }

}  // namespace tarnix::testing
