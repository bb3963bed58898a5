// Ed25519 signing keys for tests, signing as releases are signed. Linux signs with libcrypto,
// Windows with libgcrypt (posix_ / windows_release_signing.cpp), linked into the tests only.
#pragma once

#include <string>
#include <string_view>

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
  void* key_;  // EVP_PKEY on Linux, the private key's S-expression on Windows
};

std::string Base64(std::string_view bytes);
// The data's SHA-256 digest as 32 raw bytes, from the platform's library (never the code under
// test).
std::string Sha256Bytes(std::string_view data);

// The data's SHA-256 digest in lower-case hex, as release manifests give it.
inline std::string Sha256Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : Sha256Bytes(data)) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace tarnix::testing
