// What verifies a release: SHA-256 of the archive as it arrives (host::Sha256Hasher), and the
// Ed25519 signature over that digest, through the system's libcrypto loaded on first use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "host/sha256.h"

namespace tarnix::maintenance {

using Sha256Digest = host::Sha256Digest;
using Ed25519PublicKey = std::array<uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string HexDigest(const Sha256Digest& digest);
// The digest from 64 hexadecimal digits in either case; nullopt for anything else.
std::optional<Sha256Digest> ParseHexDigest(std::string_view text);

// Standard base64 with padding (RFC 4648), white space not allowed; nullopt when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

// A raw 32-byte Ed25519 public key written in base64; fails with "invalid release public key".
Result<Ed25519PublicKey> ParsePublicKey(std::string_view base64);

// Whether `signature` (64 bytes) is the key's Ed25519 signature of `message`. An error only when
// libcrypto cannot be used; a malformed signature is simply not valid.
Result<bool> VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                           std::string_view signature);

// The release key this build was configured with (TARNIX_RELEASE_PUBLIC_KEY); nullopt when it
// has none, in which case releases are checked against their manifest's digest only.
std::optional<Ed25519PublicKey> BuildReleaseKey();

}  // namespace tarnix::maintenance
