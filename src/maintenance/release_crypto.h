// What verifies a release: SHA-256 of the archive as it arrives (host::Sha256Hasher), the signed
// release statement that binds the digest to a version and a platform, and the Ed25519 signature
// over it, through the system's libcrypto loaded on first use (libcrypto_ed25519.cpp), on Windows
// through libgcrypt linked in (windows_ed25519.cpp).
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
// the library (libcrypto; libgcrypt on Windows) cannot be used; a malformed signature, or a key
// that is no usable point of the curve, is simply not valid. Safe to call from several threads.
Result<bool> VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                           std::string_view signature);

// What the publisher signs for one archive: the release's version, the platform it is for and
// the archive's digest. As text (FormatReleaseStatement), one "name value" line each:
//
//   tarnix-release-statement 1
//   version 1.6.0
//   os linux
//   arch amd64
//   sha256 <64 lower-case hexadecimal digits>
//
// The first line sets it apart from anything else the key signs (it is never 32 bytes, the
// length of the digests that releases used to sign alone).
struct ReleaseStatement {
  std::string version;
  std::string os;
  std::string arch;
  Sha256Digest digest{};

  bool operator==(const ReleaseStatement&) const = default;
};

std::string FormatReleaseStatement(const ReleaseStatement& statement);
// The statement from its exact text: the five lines in that order, each ending in "\n", values
// of printable ASCII without spaces (at most 128 bytes); nullopt for anything else, so a
// signature only ever vouches for one reading of the text.
std::optional<ReleaseStatement> ParseReleaseStatement(std::string_view text);

// The release key this build was configured with (TARNIX_RELEASE_PUBLIC_KEY); nullopt when it
// has none, in which case releases are checked against their manifest's digest only.
std::optional<Ed25519PublicKey> BuildReleaseKey();

}  // namespace tarnix::maintenance
