// STUB until the Windows build verifies signatures itself (libgcrypt): Debian has no libcrypto
// for Windows, so every check fails with the reason and no signed release is installed.
#include "maintenance/release_crypto.h"

namespace tarnix::maintenance {

Result<bool> VerifyEd25519(const Ed25519PublicKey&, std::string_view, std::string_view) {
  return Fail("failed to verify signature: no Ed25519 in the Windows build yet");
}

}  // namespace tarnix::maintenance
