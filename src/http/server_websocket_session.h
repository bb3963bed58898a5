// The WebSocket session: one upgraded connection, its reader and its single writer (server
// internal).
#pragma once

#include <optional>
#include <string>

#include "http/handler.h"
#include "http/server_net.h"
#include "http/server_state.h"

namespace tarnix::http::detail {

// Why `message` is no valid WebSocket opening handshake, or nothing when it is one, in words for
// the log line ("is not a WebSocket handshake"). The session checks this first because Beast would
// answer a bad handshake in its own form.
std::optional<std::string> WebSocketHandshakeProblem(const WireRequest& message);

// Whether the request asks for a WebSocket at all (Connection: upgrade, Upgrade: websocket).
bool IsWebSocketUpgrade(const WireRequest& message);

// Takes over the socket of an HTTP session whose request is a valid handshake for `handler`'s
// route: answers the handshake, runs the handler on a handler thread, then reads frames for the
// callbacks it returned. Called on the HTTP session's strand, which the socket keeps.
void StartWebSocketSession(State& state, ConnectionSlot slot, tcp::socket socket,
                           std::string remote_address, WireRequest upgrade, ServerRequest request,
                           const WebSocketHandler* handler);

}  // namespace tarnix::http::detail
