// The TLS front: a certificate made with libssl, one relay thread per connection.
#include "tests/support/fake_tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

namespace tarnix::testing {
namespace {

// How often a relay looks whether the front is going away while both sides are quiet.
constexpr int kPollMs = 100;

// The address is left zeroed apart from family and host, so port 0 lets the kernel pick a free
// one, which getsockname reads back into `port`; any failure throws.
int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("FakeTlsFront: cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Returns -1 when connect fails, closing the socket first.
int ConnectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// write may send less than asked, so it loops until everything is out; false on an error or a
// zero-byte write.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

struct FakeTlsFront::Impl {
  int backend_port = 0;
  int port = 0;
  int listener = -1;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  SSL_CTX* context = nullptr;
  TempDir dir;
  std::filesystem::path certificate_path;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // Every socket a relay holds, so the destructor can shut them all down and wake blocked reads.
  std::set<int> open_sockets;        // guarded by mu
  // Relay threads stay here until the destructor joins them.
  std::vector<std::jthread> relays;  // guarded by mu
  std::jthread acceptor;

  void MakeCertificate() {
    // A self-signed P-256 certificate; the key signs it and also serves TLS.
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    // Version value 2 means X.509 v3, needed for the extensions below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from a minute ago to a day ahead, so small clock differences don't reject it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value);
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, key, EVP_sha256());
    context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    // Only the certificate is written out; the private key stays in memory.
    certificate_path = dir.path() / "front.pem";
    FILE* file = std::fopen(certificate_path.c_str(), "w");
    PEM_write_X509(file, certificate);
    std::fclose(file);
  }

  bool Track(int fd) {
    std::lock_guard lock(mu);
    // Checked under mu, the lock the destructor holds while setting stopping and shutting down
    // open_sockets, so every socket is either caught by that sweep or refused here.
    if (stopping) return false;
    open_sockets.insert(fd);
    return true;
  }
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    open_sockets.erase(fd);
    ::close(fd);
  }

  void Relay(int client) {
    int backend = ConnectToLoopback(backend_port);
    // If the backend cannot be reached or the front is stopping, the client is closed without a
    // TLS handshake.
    if (backend < 0 || !Track(backend)) {
      if (backend >= 0) ::close(backend);
      Untrack(client);
      return;
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    // A failed handshake skips the relay loop and goes straight to cleanup.
    if (SSL_accept(ssl) == 1) {
      char buffer[16384];
      while (!stopping) {
        // Bytes OpenSSL has already decrypted into its buffer don't make the socket readable, so
        // poll is skipped while any are pending and SSL_read takes them at once.
        if (SSL_pending(ssl) == 0) {
          pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
          // The timeout lets the loop recheck stopping every kPollMs even on a quiet connection.
          int ready = ::poll(fds, 2, kPollMs);
          if (ready < 0) break;
          if (ready == 0) continue;
          // Backend data is forwarded first; the loop then polls again before reading the client.
          if (fds[1].revents != 0) {
            ssize_t got = ::read(backend, buffer, sizeof(buffer));
            if (got <= 0) break;
            if (SSL_write(ssl, buffer, static_cast<int>(got)) <= 0) break;
            continue;
          }
          if (fds[0].revents == 0) continue;
        }
        int got = SSL_read(ssl, buffer, sizeof(buffer));
        if (got <= 0) {
          // The bytes read so far carried no application data, such as part of a record, so the
          // loop goes back to waiting instead of ending the connection.
          if (SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ) continue;
          break;
        }
        if (!WriteAll(backend, buffer, static_cast<size_t>(got))) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Both sockets are untracked and closed on every way out of the loop.
    Untrack(backend);
    Untrack(client);
  }

  void Accept() {
    while (!stopping) {
      // Fails once the destructor shuts down the listener, which ends the loop; any other failure
      // is retried.
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping) return;
        continue;
      }
      // Refused once stopping, so the client is closed here and the acceptor returns.
      if (!Track(client)) {
        ::close(client);
        return;
      }
      // Held while adding, so the destructor's swap under mu sees every relay thread started.
      std::lock_guard lock(mu);
      relays.emplace_back([this, client] { Relay(client); });
    }
  }
};

FakeTlsFront::FakeTlsFront(int backend_port) : impl_(std::make_unique<Impl>()) {
  // A client that hangs up while the front still writes must not end the test process; the
  // program decides the same at the top of main.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->backend_port = backend_port;
  // The TLS context exists before the listener opens and the acceptor starts, since a relay uses
  // it for its first connection.
  impl_->MakeCertificate();
  impl_->listener = ListenOnLoopback(impl_->port);
  impl_->acceptor = std::jthread([impl = impl_.get()] { impl->Accept(); });
}

FakeTlsFront::~FakeTlsFront() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under mu, so Track cannot admit a socket that the shutdown loop below would miss.
    impl_->stopping = true;
    // Wakes the acceptor and every relay blocked on a socket.
    ::shutdown(impl_->listener, SHUT_RDWR);
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first so no relay can be added after the swap below.
  impl_->acceptor.join();
  // Swapped out under mu and joined outside it, because each ending relay takes mu in Untrack and
  // joining under the lock would deadlock.
  std::vector<std::jthread> relays;
  {
    std::lock_guard lock(impl_->mu);
    relays.swap(impl_->relays);
  }
  relays.clear();  // joins
  ::close(impl_->listener);
  // Freed only after every relay has been joined, since relays use the context and its
  // certificate.
  SSL_CTX_free(impl_->context);
  X509_free(impl_->certificate);
  EVP_PKEY_free(impl_->key);
}

std::string FakeTlsFront::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
int FakeTlsFront::port() const { return impl_->port; }
const std::filesystem::path& FakeTlsFront::certificate_file() const {
  return impl_->certificate_path;
}

}  // namespace tarnix::testing
