// Release archives and signatures made with libzip and libcrypto, linked into the tests only.
#include "tests/support/fake_release.h"

#include <openssl/evp.h>
#include <zip.h>

#include <stdexcept>

namespace tarnix::testing {

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty, growable memory buffer serves as the archive's storage.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("MakeZip: cannot create an archive");
  // zip_close frees the archive's source; this extra reference keeps the buffer alive so the
  // finished bytes can be read from it afterwards.
  zip_source_keep(buffer);
  for (const ZipEntry& entry : entries) {
    // The last argument 0 means libzip neither copies nor frees the data, so it must live until
    // zip_close, which holds because `entries` outlives this call.
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // Level 9 applies to deflate; stored entries are written as they are.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("MakeZip: cannot write the archive");
  std::string bytes;
  zip_stat_t stat;
  zip_source_stat(buffer, &stat);
  // The finished archive is read back whole, sized by the buffer's stat.
  bytes.resize(stat.size);
  zip_source_open(buffer);
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes plus room for the NUL that EVP_EncodeBlock
  // writes; 32 bytes give 4 * 11 = 44 characters, and the resize to the returned length drops the
  // NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

namespace {
std::string RawSha256(std::string_view data) {
  // SHA-256 digests are 32 bytes, returned raw rather than as text.
  std::string digest(32, '\0');
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
             EVP_sha256(), nullptr);
  return digest;
}
}  // namespace

std::string Sha256Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : RawSha256(data)) {
    // Two lowercase hex digits per byte, high nibble first, 64 characters in all; byte 0x3f gives
    // "3f".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

// A fresh Ed25519 key pair per instance; key_ holds the EVP_PKEY, freed in the destructor.
SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::PublicKeyBase64() const {
  // Ed25519 public keys are 32 raw bytes, which Base64 turns into 44 characters.
  std::string raw(32, '\0');
  size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_),
                              reinterpret_cast<unsigned char*>(raw.data()), &length);
  return Base64(raw);
}

std::string SigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // No digest is named because Ed25519 signs the message itself in one EVP_DigestSign call.
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  // Ed25519 signatures are 64 bytes, 88 characters in Base64.
  std::string signature(64, '\0');
  size_t length = signature.size();
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(context);
  return Base64(signature);
}

// Signs the 32 raw digest bytes, not their hex form, so a verifier must check the signature
// against the raw SHA-256 of the data.
std::string SigningKey::SignDigestOf(std::string_view data) const { return Sign(RawSha256(data)); }

}  // namespace tarnix::testing
