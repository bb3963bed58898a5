// The WebSocket handle: a bounded frame queue in front of the connection's single writer.
#include "http/websocket.h"

#include "http/websocket_link.h"

namespace tarnix::http {

WebSocket::WebSocket(std::shared_ptr<Link> link) : link_(std::move(link)) {}

WebSocket::~WebSocket() = default;

bool WebSocket::Send(std::string text) {
  return Send(std::make_shared<const std::string>(std::move(text)));
}

bool WebSocket::Send(std::shared_ptr<const std::string> text) {
  std::lock_guard lock(link_->mu);
  if (!link_->open) return false;
  std::shared_ptr<WebSocketTransport> transport = link_->transport.lock();
  if (!transport) {
    link_->open = false;
    return false;
  }
  if (link_->queue.size() >= link_->queue_limit) {
    link_->open = false;
    link_->queue.clear();
    transport->Drop();
    return false;
  }
  link_->queue.push_back(std::move(text));
  if (!link_->writing) {
    link_->writing = true;
    transport->StartWriting();
  }
  return true;
}

void WebSocket::Close() {
  std::lock_guard lock(link_->mu);
  if (!link_->open) return;
  link_->open = false;
  link_->close_requested = true;
  std::shared_ptr<WebSocketTransport> transport = link_->transport.lock();
  // With a write running, the writer starts the handshake once the queue is empty.
  if (transport && !link_->writing) transport->StartClosing();
}

bool WebSocket::IsOpen() const {
  std::lock_guard lock(link_->mu);
  return link_->open;
}

const std::string& WebSocket::remote_address() const { return link_->remote_address; }

}  // namespace tarnix::http
