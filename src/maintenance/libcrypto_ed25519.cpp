// Ed25519 through libcrypto's EVP interface, resolved at run time.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "maintenance/release_crypto.h"
#include "platform/shared_library.h"

namespace tarnix::maintenance {
namespace {

// The library's current ABI first; the unversioned name serves development installs.
const std::vector<std::string> kLibraryNames = {"libcrypto.so.3", "libcrypto.so"};

// Pairs the opened library with the six entry points resolved from it, so whoever holds the struct
// also holds the library the pointers came from.
struct Crypto {
  std::unique_ptr<platform::SharedLibrary> library;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) new_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_DigestVerifyInit) verify_init = nullptr;
  decltype(&::EVP_DigestVerify) verify = nullptr;
};

Result<Crypto> LoadCrypto() {
  auto library = platform::SharedLibrary::Open(kLibraryNames);
  if (!library) return std::unexpected(library.error());
  Crypto crypto;
  const platform::SharedLibrary& lib = **library;
  // Every Resolve in the list runs while the list is built, before the loop looks at any result;
  // the loop then returns the first failure in listing order, so one missing symbol fails the
  // whole load.
  for (Status resolved : {lib.Resolve("EVP_MD_CTX_new", crypto.md_ctx_new),
                          lib.Resolve("EVP_MD_CTX_free", crypto.md_ctx_free),
                          lib.Resolve("EVP_PKEY_new_raw_public_key", crypto.new_raw_public_key),
                          lib.Resolve("EVP_PKEY_free", crypto.pkey_free),
                          lib.Resolve("EVP_DigestVerifyInit", crypto.verify_init),
                          lib.Resolve("EVP_DigestVerify", crypto.verify)}) {
    if (!resolved) return std::unexpected(resolved.error());
  }
  // The handle moves in only after all six resolved, because `lib` refers to the object inside
  // `library` until here.
  crypto.library = std::move(*library);
  return crypto;
}

// Loaded once for the life of the process; a failure is remembered, as retrying cannot help.
const Result<Crypto>& LoadedCrypto() {
  static const Result<Crypto> crypto = LoadCrypto();
  return crypto;
}

}  // namespace

Result<bool> VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                           std::string_view signature) {
  const Result<Crypto>& crypto = LoadedCrypto();
  if (!crypto) return Wrap(crypto.error(), "failed to verify signature");
  // A wrong-length signature is a plain mismatch (false), not an error; it is checked after
  // loading, so a missing library is still reported as an error.
  if (signature.size() != 64) return false;
  EVP_PKEY* pkey = crypto->new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return Fail("failed to verify signature: unusable public key");
  EVP_MD_CTX* context = crypto->md_ctx_new();
  bool valid = false;
  // Ed25519 takes no separate digest, so the digest type and engine are null and the whole message
  // goes to the one-shot EVP_DigestVerify.
  bool usable =
      context != nullptr && crypto->verify_init(context, nullptr, nullptr, nullptr, pkey) == 1;
  if (usable) {
    valid = crypto->verify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  }
  // Context and key are freed whether or not verification ran.
  if (context != nullptr) crypto->md_ctx_free(context);
  crypto->pkey_free(pkey);
  // A context or initialisation failure is an error, kept apart from false, which only means the
  // signature does not match.
  if (!usable) return Fail("failed to verify signature");
  return valid;
}

}  // namespace tarnix::maintenance
