// Listening sockets on POSIX systems: SO_REUSEADDR, which never lets two listeners share a port.
#include <sys/socket.h>

#include <cerrno>

#include "platform/listening_socket.h"

namespace tarnix::platform {

int PrepareListeningSocket(std::uintptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace tarnix::platform
