// Ed25519 on Windows through libgcrypt, linked statically: Windows has no libcrypto to load, and
// CNG has no Ed25519.
#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <string>

#include "maintenance/release_crypto.h"

namespace tarnix::maintenance {
namespace {

// The group order L, little-endian as signatures carry S. A signature whose S is not below it is
// refused: libcrypto refuses it too, and without the check one signature would have many forms.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool BelowGroupOrder(std::string_view s) {
  for (size_t i = kGroupOrder.size(); i-- > 0;) {
    const auto byte = static_cast<uint8_t>(s[i]);
    if (byte != kGroupOrder[i]) return byte < kGroupOrder[i];
  }
  return false;
}

std::string GcryptText(gcry_error_t error) {
  return std::string(gcry_strsource(error)) + ": " + gcry_strerror(error);
}

// The library must be set up once before its first use, and before any other thread uses it; a
// function-local static gives both. Nothing secret is held (only public keys are used), so no
// secure memory is needed, and leaving it off spares the warning and the locked pages.
const Status& InitializedLibrary() {
  static const Status initialized = []() -> Status {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      return Fail("libgcrypt {} is older than the {} this program was built with",
                  gcry_check_version(nullptr), GCRYPT_VERSION);
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return Ok();
  }();
  return initialized;
}

// Releases an S-expression when the scope ends.
class Sexp {
 public:
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(sexp_); }
  gcry_sexp_t* out() { return &sexp_; }
  gcry_sexp_t get() const { return sexp_; }

 private:
  gcry_sexp_t sexp_ = nullptr;
};

}  // namespace

Result<bool> VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                           std::string_view signature) {
  if (const Status& initialized = InitializedLibrary(); !initialized) {
    return Wrap(initialized.error(), "failed to verify signature");
  }
  if (signature.size() != 64 || !BelowGroupOrder(signature.substr(32))) return false;
  // %b takes an int length followed by the bytes.
  Sexp public_key;
  Sexp data;
  Sexp signature_value;
  gcry_error_t error = gcry_sexp_build(public_key.out(), nullptr,
                                       "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                       static_cast<int>(key.size()), key.data());
  if (!error) {
    error =
        gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data());
  }
  if (!error) {
    error = gcry_sexp_build(signature_value.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                            signature.data(), 32, signature.data() + 32);
  }
  if (error) return Fail("failed to verify signature: {}", GcryptText(error));
  error = gcry_pk_verify(signature_value.get(), data.get(), public_key.get());
  switch (gcry_err_code(error)) {
    case GPG_ERR_NO_ERROR:
      return true;
    // The library without the algorithm or the curve cannot say either way.
    case GPG_ERR_NOT_SUPPORTED:
    case GPG_ERR_NOT_IMPLEMENTED:
    case GPG_ERR_PUBKEY_ALGO:
    case GPG_ERR_UNKNOWN_CURVE:
    case GPG_ERR_DIGEST_ALGO:
    case GPG_ERR_ENOMEM:
      return Fail("failed to verify signature: {}", GcryptText(error));
    // A bad signature, or a key or point that is no point of the curve: not valid, as libcrypto
    // has it.
    default:
      return false;
  }
}

}  // namespace tarnix::maintenance
