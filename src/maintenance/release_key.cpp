// The release key this build trusts, set when the build is configured (TARNIX_RELEASE_PUBLIC_KEY,
// defined for this file alone by src/CMakeLists.txt).
#include <string_view>

#include "maintenance/release_crypto.h"

namespace tarnix::maintenance {
namespace {

constexpr std::string_view kConfigured = TARNIX_RELEASE_PUBLIC_KEY;

// Whether `text` is 32 bytes in canonical base64, the form ParsePublicKey accepts. A key it would
// refuse must stop the build: a program that found no key would take unsigned releases.
constexpr bool IsKeyText(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < 43; ++i) {
    const size_t value = kAlphabet.find(text[i]);
    if (value == std::string_view::npos) return false;
    if (i == 42 && value % 4 != 0) return false;  // bits beyond the 32 bytes
  }
  return true;
}

static_assert(kConfigured.empty() || IsKeyText(kConfigured),
              "TARNIX_RELEASE_PUBLIC_KEY is not a base64 Ed25519 public key");
static_assert(IsKeyText("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=") &&
              !IsKeyText("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=") &&
              !IsKeyText("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"));

}  // namespace

std::optional<Ed25519PublicKey> BuildReleaseKey() {
  static const std::optional<Ed25519PublicKey> key = []() -> std::optional<Ed25519PublicKey> {
    if (kConfigured.empty()) return std::nullopt;
    auto parsed = ParsePublicKey(kConfigured);
    // The form was checked when this file was compiled, so this cannot fail.
    if (!parsed) return std::nullopt;
    return *parsed;
  }();
  return key;
}

}  // namespace tarnix::maintenance
