// The loopback test listener with Winsock.
#include "platform/windows_shared.h"
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <vector>

#include "platform/tcp_listener_test_support.h"

namespace tarnix::platform {
namespace {

// Starts Winsock on construction. Listen then binds the loopback address of the chosen family to a
// port the system picks and reads the result back into address_. port() and Fill work from that
// bound address. The destructor closes the fillers, then the listener, then ends Winsock if it
// started.
class WindowsListener final : public TestListener {
 public:
  WindowsListener() {
    WSADATA data{};
    // started_ makes sure WSACleanup runs only after a successful start and that Listen refuses to
    // work without one.
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WindowsListener() override {
    for (SOCKET filler : fillers_) ::closesocket(filler);
    Close();
    if (started_) ::WSACleanup();
  }
  bool Listen(bool ipv6, int backlog) {
    if (!started_) return false;
    socket_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    if (ipv6) {
      address_.ipv6.sin6_family = AF_INET6;
      // address_{} leaves the port at 0, so bind picks a free port, here and for IPv4 alike.
      address_.ipv6.sin6_addr = in6addr_loopback;
      length_ = sizeof address_.ipv6;
    } else {
      address_.ipv4.sin_family = AF_INET;
      address_.ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length_ = sizeof address_.ipv4;
    }
    // getsockname overwrites address_ and length_ with the bound address, including the chosen
    // port, which Fill later connects to.
    return ::bind(socket_, &address_.any, length_) == 0 && ::listen(socket_, backlog) == 0 &&
           ::getsockname(socket_, &address_.any, &length_) == 0;
  }
  std::string port() const override {
    // sa_family lies over the family field of both structs, so it tells which member holds the
    // port.
    return std::to_string(ntohs(address_.any.sa_family == AF_INET ? address_.ipv4.sin_port
                                                                  : address_.ipv6.sin6_port));
  }
  void Close() override {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  void Fill() override {
    for (int i = 0; i < 4; ++i) {
      // Each filler uses the listener's family and bound address, so four handshakes take the
      // accept queue of a listener opened with a small backlog.
      const SOCKET filler = ::socket(address_.any.sa_family, SOCK_STREAM, IPPROTO_TCP);
      u_long non_blocking = 1;
      ::ioctlsocket(filler, FIONBIO, &non_blocking);
      (void)::connect(filler, &address_.any, length_);
      fillers_.push_back(filler);
    }
  }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  union {
    sockaddr any;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
  } address_{};
  int length_ = 0;
  std::vector<SOCKET> fillers_;
};

}  // namespace

std::unique_ptr<TestListener> TestListener::Open(bool ipv6, int backlog) {
  auto listener = std::make_unique<WindowsListener>();
  // When Listen fails, the listener is destroyed here and the caller gets null.
  if (!listener->Listen(ipv6, backlog)) return nullptr;
  return listener;
}

}  // namespace tarnix::platform
