// The state a WebSocket handle shares with the network side of its connection (server internal).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "http/websocket.h"

namespace tarnix::http {

// What the network side of a connection does for the handle. Each call only posts work to the
// connection's own executor and returns.
class WebSocketTransport {
 public:
  virtual ~WebSocketTransport() = default;
  // Frames were queued while no write was running: start writing them.
  virtual void StartWriting() = 0;
  // Close was called while no write was running: start the closing handshake.
  virtual void StartClosing() = 0;
  // The queue overflowed: cut the connection off at once.
  virtual void Drop() = 0;
};

struct WebSocket::Link {
  Link(std::size_t queue_limit, std::string remote_address)
      : queue_limit(queue_limit), remote_address(std::move(remote_address)) {}

  const std::size_t queue_limit;
  const std::string remote_address;

  // Taken by senders on any thread and by the connection's writer; held only to touch these
  // fields and to post to the transport. The server clears `transport` under it before its
  // executors go away, so nothing is posted to a dead executor.
  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> queue;  // guarded by mu
  bool writing = false;                                  // guarded by mu: a writer is active
  bool open = true;                                      // guarded by mu
  bool close_requested = false;                          // guarded by mu
  std::weak_ptr<WebSocketTransport> transport;           // guarded by mu
  // guarded by mu: the server is being torn down; `transport` stays empty from now on.
  bool detached = false;
};

}  // namespace tarnix::http
