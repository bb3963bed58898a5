// Releases for tests: zip archives, Ed25519 signing keys and a release server over HTTPS.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_device_api.h"
#include "tests/support/fake_tls_front.h"
#include "tests/support/zip_writer.h"

namespace tarnix::testing {

// An Ed25519 key pair made for one test.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  // The raw 32-byte public key in base64, as the build is configured with it.
  std::string PublicKeyBase64() const;
  // The base64 signature of the message.
  std::string Sign(std::string_view message) const;
  // The base64 signature of the data's raw SHA-256 digest, as releases are signed.
  std::string SignDigestOf(std::string_view data) const;

 private:
  void* key_;  // EVP_PKEY
};

std::string Base64(std::string_view bytes);
std::string Sha256Hex(std::string_view data);

// The release server: the fake service behind a TLS front. The test installs what the two
// paths answer through api().
class ReleaseServer {
 public:
  ReleaseServer() : front_(api_.port()) {}
  FakeDeviceApi& api() { return api_; }
  std::string url() const { return front_.url(); }
  std::string ca_file() const { return front_.certificate_file().string(); }

 private:
  FakeDeviceApi api_;
  FakeTlsFront front_;
};

}  // namespace tarnix::testing
