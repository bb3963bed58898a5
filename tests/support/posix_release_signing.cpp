// Release signatures made with libcrypto, linked into the tests only.
#include <openssl/evp.h>

#include "tests/support/release_signing.h"

namespace tarnix::testing {

// Ed25519 signing for tests on libcrypto. Each SigningKey generates a fresh key pair, and both its
// raw public key and its signatures come back in base64. SignDigestOf signs the 32 raw bytes of
// the data's SHA-256 digest, not the data itself.
std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a terminating NUL.
  // For 32 bytes that is 4*11+1 = 45, and the returned 44 trims the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string Sha256Bytes(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
             EVP_sha256(), nullptr);
  return digest;
}

// The key is held as void* so the header does not need OpenSSL's types.
SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::PublicKeyBase64() const {
  std::string raw(32, '\0');
  size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_),
                              reinterpret_cast<unsigned char*>(raw.data()), &length);
  return Base64(raw);
}

std::string SigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the whole message goes to one EVP_DigestSign call.
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  // An Ed25519 signature is 64 bytes.
  std::string signature(64, '\0');
  size_t length = signature.size();
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(context);
  return Base64(signature);
}

std::string SigningKey::SignDigestOf(std::string_view data) const {
  return Sign(Sha256Bytes(data));
}

}  // namespace tarnix::testing
