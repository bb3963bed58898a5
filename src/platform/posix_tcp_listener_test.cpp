// The loopback test listener with POSIX sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/tcp_listener_test_support.h"

namespace tarnix::platform {
namespace {

class PosixListener final : public TestListener {
 public:
  ~PosixListener() override {
    for (int fd : fillers_) ::close(fd);
    Close();
  }
  // Binds to loopback with the port left at zero in the zero-initialised `address_`, so the system
  // picks a free port, then reads the bound address back with getsockname so `port()` can report
  // it. Returns false on the first failing call; the socket may be left open then, and the
  // destructor closes it.
  bool Listen(bool ipv6, int backlog) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (ipv6) {
      address_.ipv6.sin6_family = AF_INET6;
      address_.ipv6.sin6_addr = in6addr_loopback;
      length_ = sizeof address_.ipv6;
    } else {
      address_.ipv4.sin_family = AF_INET;
      address_.ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length_ = sizeof address_.ipv4;
    }
    return ::bind(fd_, &address_.any, length_) == 0 && ::listen(fd_, backlog) == 0 &&
           ::getsockname(fd_, &address_.any, &length_) == 0;
  }
  // The union's family field decides which view holds the port.
  std::string port() const override {
    return std::to_string(ntohs(address_.any.sa_family == AF_INET ? address_.ipv4.sin_port
                                                                  : address_.ipv6.sin6_port));
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Four non-blocking connections to the listener's own address, to take up its accept queue when
  // the backlog is small. Their results are ignored, as a non-blocking connect may not have
  // finished yet.
  void Fill() override {
    for (int i = 0; i < 4; ++i) {
      const int fd =
          ::socket(address_.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, &address_.any, length_);
      fillers_.push_back(fd);
    }
  }

 private:
  int fd_ = -1;
  // One buffer, seen as a generic sockaddr by the socket calls and by family by `Listen` and
  // `port()`.
  union {
    sockaddr any;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
  } address_{};
  socklen_t length_ = 0;
  std::vector<int> fillers_;
};

}  // namespace

// On failure the half-made listener is destroyed, which closes its socket.
std::unique_ptr<TestListener> TestListener::Open(bool ipv6, int backlog) {
  auto listener = std::make_unique<PosixListener>();
  if (!listener->Listen(ipv6, backlog)) return nullptr;
  return listener;
}

}  // namespace tarnix::platform
