// Listening sockets on Windows: SO_EXCLUSIVEADDRUSE, so no other socket can bind the port.
#include <winsock2.h>

#include "platform/listening_socket.h"

namespace tarnix::platform {

int PrepareListeningSocket(std::uintptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}

}  // namespace tarnix::platform
