// Ed25519 on Windows through libgcrypt, linked statically: Windows has no libcrypto to load, and
// CNG has no Ed25519.
#include <gcrypt.h>

#include <algorithm>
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

// Releases a big number when the scope ends.
class Number {
 public:
  Number() : mpi_(gcry_mpi_new(0)) {}
  explicit Number(unsigned long value) : mpi_(gcry_mpi_set_ui(nullptr, value)) {}
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  ~Number() { gcry_mpi_release(mpi_); }
  // From big-endian bytes; empty on a failure.
  static bool Scan(Number& out, const uint8_t* bytes, size_t size) {
    gcry_mpi_release(out.mpi_);
    out.mpi_ = nullptr;
    return gcry_mpi_scan(&out.mpi_, GCRYMPI_FMT_USG, bytes, size, nullptr) == 0;
  }
  gcry_mpi_t get() const { return mpi_; }

 private:
  gcry_mpi_t mpi_;
};

// The field prime 2^255 - 19 and the curve's d, big-endian.
constexpr std::array<uint8_t, 32> kFieldPrime = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xed};
constexpr std::array<uint8_t, 32> kCurveD = {
    0x52, 0x03, 0x6c, 0xee, 0x2b, 0x6f, 0xfe, 0x73, 0x8c, 0xc7, 0x40, 0x79, 0x77, 0x79, 0xe8, 0x98,
    0x00, 0x70, 0x0a, 0x4d, 0x41, 0x41, 0xd8, 0xab, 0x75, 0xeb, 0x4d, 0xca, 0x13, 0x59, 0x78, 0xa3};

// Whether the key is a point libgcrypt can verify with. Only a point of the curve can have valid
// signatures (libcrypto finds none for any other), and libgcrypt 1.10 aborts the process, instead
// of returning an error, on a key whose x or y is below 2^192 (one limb short): the identity and
// the other points of small order among them. A generated key has such a coordinate with odds of
// about 2^-62, so these keys are only ever made up, and never reach the library.
bool UsableKey(const Ed25519PublicKey& key) {
  // y little-endian with the sign of x in the top bit; big-endian for the library.
  std::array<uint8_t, 32> y_bytes{};
  std::reverse_copy(key.begin(), key.end(), y_bytes.begin());
  const bool x_odd = (y_bytes[0] & 0x80) != 0;
  y_bytes[0] &= 0x7f;
  Number p;
  Number d;
  Number y;
  if (!Number::Scan(p, kFieldPrime.data(), kFieldPrime.size()) ||
      !Number::Scan(d, kCurveD.data(), kCurveD.size()) ||
      !Number::Scan(y, y_bytes.data(), y_bytes.size())) {
    return false;
  }
  if (gcry_mpi_cmp(y.get(), p.get()) >= 0) return false;  // not the one encoding of y
  // x^2 = (y^2 - 1) / (d y^2 + 1); as p = 5 (mod 8), its square root, when it has one, is
  // x2^((p+3)/8), or that times the square root of -1, 2^((p-1)/4) (RFC 8032, 5.1.3).
  const Number one(1);
  const Number two(2);
  Number y2, u, v, v_inverse, x2, exponent, x, check, root_of_minus_one;
  gcry_mpi_mulm(y2.get(), y.get(), y.get(), p.get());
  gcry_mpi_subm(u.get(), y2.get(), one.get(), p.get());
  gcry_mpi_mulm(v.get(), d.get(), y2.get(), p.get());
  gcry_mpi_addm(v.get(), v.get(), one.get(), p.get());
  if (!gcry_mpi_invm(v_inverse.get(), v.get(), p.get())) return false;
  gcry_mpi_mulm(x2.get(), u.get(), v_inverse.get(), p.get());
  gcry_mpi_add_ui(exponent.get(), p.get(), 3);
  gcry_mpi_rshift(exponent.get(), exponent.get(), 3);
  gcry_mpi_powm(x.get(), x2.get(), exponent.get(), p.get());
  gcry_mpi_mulm(check.get(), x.get(), x.get(), p.get());
  if (gcry_mpi_cmp(check.get(), x2.get()) != 0) {
    gcry_mpi_sub_ui(exponent.get(), p.get(), 1);
    gcry_mpi_rshift(exponent.get(), exponent.get(), 2);
    gcry_mpi_powm(root_of_minus_one.get(), two.get(), exponent.get(), p.get());
    gcry_mpi_mulm(x.get(), x.get(), root_of_minus_one.get(), p.get());
    gcry_mpi_mulm(check.get(), x.get(), x.get(), p.get());
    if (gcry_mpi_cmp(check.get(), x2.get()) != 0) return false;  // no point of the curve
  }
  if (gcry_mpi_test_bit(x.get(), 0) != static_cast<int>(x_odd)) {
    gcry_mpi_sub(x.get(), p.get(), x.get());
  }
  return gcry_mpi_get_nbits(x.get()) > 192 && gcry_mpi_get_nbits(y.get()) > 192;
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
  if (!UsableKey(key)) return false;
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
