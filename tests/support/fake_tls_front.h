// An HTTPS front for the in-process fakes: TLS on a loopback port with a certificate made on the
// spot, relaying every connection in plain text to a fake's port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tarnix::testing {

// Listens on 127.0.0.1 on a free port from construction until destruction. Each connection gets a
// TLS handshake with a certificate for 127.0.0.1 and localhost that signs itself, then its bytes
// are relayed both ways to 127.0.0.1:<backend_port> until either side closes. A client trusts the
// front by taking certificate_file() as its certificate authority; any other client refuses it,
// as it would an impostor. Connections are served on threads of the front's own.
class FakeTlsFront {
 public:
  explicit FakeTlsFront(int backend_port);
  ~FakeTlsFront();
  FakeTlsFront(const FakeTlsFront&) = delete;
  FakeTlsFront& operator=(const FakeTlsFront&) = delete;

  // "https://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;
  int port() const;
  // The certificate in PEM form, in a file that lives as long as the front.
  const std::filesystem::path& certificate_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::testing
