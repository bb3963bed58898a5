// SHA-256 through the system's libcrypto, loaded on first use.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tarnix::host {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of the bytes of `text`. libcrypto is opened on the first call, not at start-up,
// because merely linking it costs every command a few milliseconds of loading; fails when the
// library or its symbols cannot be found. Thread-safe.
Result<Sha256Digest> Sha256(std::string_view text);

}  // namespace tarnix::host
