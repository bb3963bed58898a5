// SHA-256 through libcrypto's EVP interface, resolved at run time.
#include "host/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/shared_library.h"

namespace tarnix::host {
namespace {

// The library's current ABI first; the unversioned name serves development installs.
const std::vector<std::string> kLibraryNames = {"libcrypto.so.3", "libcrypto.so"};

struct Crypto {
  std::unique_ptr<platform::SharedLibrary> library;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
};

Result<Crypto> LoadCrypto() {
  auto library = platform::SharedLibrary::Open(kLibraryNames);
  if (!library) return std::unexpected(library.error());
  auto digest = (*library)->Get<decltype(::EVP_Digest)>("EVP_Digest");
  if (!digest) return std::unexpected(digest.error());
  auto sha256 = (*library)->Get<decltype(::EVP_sha256)>("EVP_sha256");
  if (!sha256) return std::unexpected(sha256.error());
  return Crypto{std::move(*library), *digest, *sha256};
}

// Loaded once for the life of the process; a failure is remembered, as retrying cannot help.
const Result<Crypto>& LoadedCrypto() {
  static const Result<Crypto> crypto = LoadCrypto();
  return crypto;
}

}  // namespace

Result<Sha256Digest> Sha256(std::string_view text) {
  const Result<Crypto>& crypto = LoadedCrypto();
  if (!crypto) return Wrap(crypto.error(), "failed to compute SHA-256");
  Sha256Digest digest{};
  unsigned int length = 0;
  if (crypto->digest(text.data(), text.size(), digest.data(), &length, crypto->sha256(), nullptr) !=
          1 ||
      length != digest.size()) {
    return Fail("failed to compute SHA-256");
  }
  return digest;
}

}  // namespace tarnix::host
