// The release key this build trusts, set when the build is configured (TARNIX_RELEASE_PUBLIC_KEY,
// defined for this file alone by src/CMakeLists.txt).
#include "maintenance/release_crypto.h"

namespace tarnix::maintenance {

std::optional<Ed25519PublicKey> BuildReleaseKey() {
  static const std::optional<Ed25519PublicKey> key = []() -> std::optional<Ed25519PublicKey> {
    constexpr std::string_view kConfigured = TARNIX_RELEASE_PUBLIC_KEY;
    if (kConfigured.empty()) return std::nullopt;
    auto parsed = ParsePublicKey(kConfigured);
    // CMake checks the key's form when the build is configured, so this cannot fail.
    if (!parsed) return std::nullopt;
    return *parsed;
  }();
  return key;
}

}  // namespace tarnix::maintenance
