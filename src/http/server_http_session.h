// The HTTP session: reads requests off one connection and answers them (server internal).
#pragma once

#include "http/server_net.h"
#include "http/server_state.h"

namespace tarnix::http::detail {

// Serves HTTP/1.1 on a freshly accepted connection until it closes or becomes a WebSocket. May be
// called on any thread; the session's work starts on the socket's strand.
void StartHttpSession(State& state, ConnectionSlot slot, tcp::socket socket);

}  // namespace tarnix::http::detail
