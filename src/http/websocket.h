// A server-side WebSocket connection as handlers and other tasks hold it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnix::http {

// Hands text frames to one connection. Every member is thread-safe and none waits on the network:
// Send only queues the frame; the connection writes one frame at a time, in the order they were
// queued. A connection whose queue is full (the client stopped reading) is dropped at once, so a
// slow client costs neither memory nor the time of the others.
//
// The handle may outlive the connection and the server; it then does nothing and Send returns
// false.
class WebSocket {
 public:
  // Shared between the handle and the network side; defined in websocket_link.h.
  struct Link;
  explicit WebSocket(std::shared_ptr<Link> link);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Queues one text frame. False when the connection is closed or closing, or when the queue was
  // full, in which case the connection is dropped without a closing handshake.
  bool Send(std::string text);
  // The same for a frame shared by many connections: a broadcast allocates its text once.
  bool Send(std::shared_ptr<const std::string> text);

  // Sends the frames already queued, then starts the closing handshake. Idempotent.
  void Close();

  // False from Close, a drop, or the end of the connection on.
  bool IsOpen() const;

  // "127.0.0.1:53312".
  const std::string& remote_address() const;

 private:
  std::shared_ptr<Link> link_;
};

// What a WebSocket route does with one connection once the handshake succeeded.
//
// Both callbacks run on the server's one callback thread: never on a handler thread, so clients
// that keep a WebSocket open for hours take none of those, and never on a network thread, so
// on_close may wait for a lock whose holder waits for connections to end (Server::Shutdown).
// They must not block: a short lock is fine, a child process, a file or the network is not
// (hand such work to a thread of your own). One slow callback delays every WebSocket's callbacks
// and, past half of ServerOptions::websocket_idle_timeout, gets its client cut off, since frames
// (the answers to pings included) are read only between callbacks.
//
// Calls for one connection come one at a time, in order: the next frame is read only after
// on_message returned, and on_close comes after the last on_message.
struct WebSocketCallbacks {
  // Each text or binary frame the client sends; frames are discarded when this is empty.
  std::function<void(std::string_view message)> on_message;
  // Once, after the connection ended for any reason (the client closed it, it broke, it stayed
  // silent past the idle time-out, Close, a drop, or Server::Shutdown). Server::Shutdown does not
  // wait for it, so it may take a lock the caller of Shutdown holds; the server's destructor
  // does. A connection cut by the destructor may end without it.
  std::function<void()> on_close;
};

}  // namespace tarnix::http
