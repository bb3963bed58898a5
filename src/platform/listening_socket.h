// Options a listening socket needs to hold its port as the system's rules allow.
#pragma once

#include <cstdint>

namespace tarnix::platform {

// Prepares an open, not yet bound stream socket (its native handle) to listen on a port of its
// own: on POSIX systems it may bind a port whose old connections linger in TIME_WAIT, so a
// restarted server gets its port back at once, and no live listener shares it; on Windows, where
// the same option would let another program bind the port too and take its connections, it claims
// the port exclusively. Returns 0, or the system's error code (errno, or a Winsock code).
int PrepareListeningSocket(std::uintptr_t socket);

}  // namespace tarnix::platform
