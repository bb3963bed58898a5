// Release signatures made with libgcrypt on Windows, which has no libcrypto; the program itself
// verifies with the same library (maintenance/windows_ed25519.cpp).
#include <gcrypt.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/release_signing.h"

namespace tarnix::testing {
namespace {

// Sets the library up once, unless the program's own verification did first. Test keys are no
// secret: no secure memory.
void InitializeLibrary() {
  static const bool initialized = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) std::abort();
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)initialized;
}

// A test cannot go on without its key or signature: a library failure ends it loudly.
void Check(gcry_error_t error, const char* action) {
  if (error) {
    throw std::runtime_error(std::string(action) + ": " + gcry_strsource(error) + ": " +
                             gcry_strerror(error));
  }
}

// The bytes of the first value of the named element of the expression.
std::string TokenBytes(gcry_sexp_t sexp, const char* name) {
  gcry_sexp_t token = gcry_sexp_find_token(sexp, name, 0);
  if (token == nullptr) throw std::runtime_error(std::string("no ") + name + " in a gcrypt value");
  size_t length = 0;
  const char* data = gcry_sexp_nth_data(token, 1, &length);
  std::string bytes(data, length);
  gcry_sexp_release(token);
  return bytes;
}

gcry_sexp_t Key(void* key) { return static_cast<gcry_sexp_t>(key); }

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) value |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(value >> 18) & 63];
    text += kAlphabet[(value >> 12) & 63];
    text += left > 1 ? kAlphabet[(value >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[value & 63] : '=';
  }
  return text;
}

std::string Sha256Bytes(std::string_view data) {
  InitializeLibrary();
  std::string digest(32, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

SigningKey::SigningKey() : key_(nullptr) {
  InitializeLibrary();
  gcry_sexp_t parameters = nullptr;
  gcry_sexp_t pair = nullptr;
  Check(gcry_sexp_build(&parameters, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))"),
        "key parameters");
  const gcry_error_t error = gcry_pk_genkey(&pair, parameters);
  gcry_sexp_release(parameters);
  Check(error, "generate key");
  key_ = gcry_sexp_find_token(pair, "private-key", 0);
  gcry_sexp_release(pair);
  if (key_ == nullptr) throw std::runtime_error("no private key in the generated pair");
}

SigningKey::~SigningKey() { gcry_sexp_release(Key(key_)); }

std::string SigningKey::PublicKeyBase64() const {
  std::string q = TokenBytes(Key(key_), "q");
  // libgcrypt may mark the compact point form with a leading 0x40.
  if (q.size() == 33 && q[0] == 0x40) q.erase(0, 1);
  return Base64(q);
}

std::string SigningKey::Sign(std::string_view message) const {
  gcry_sexp_t data = nullptr;
  gcry_sexp_t signature = nullptr;
  // %b takes an int length followed by the bytes.
  Check(gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()),
        "signed data");
  const gcry_error_t error = gcry_pk_sign(&signature, data, Key(key_));
  gcry_sexp_release(data);
  Check(error, "sign");
  const std::string r = TokenBytes(signature, "r");
  const std::string s = TokenBytes(signature, "s");
  gcry_sexp_release(signature);
  if (r.size() != 32 || s.size() != 32) throw std::runtime_error("unexpected signature size");
  return Base64(r + s);
}

std::string SigningKey::SignDigestOf(std::string_view data) const {
  return Sign(Sha256Bytes(data));
}

}  // namespace tarnix::testing
