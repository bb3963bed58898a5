// SHA-256 (FIPS 180-4), computed here in plain C++ so that a digest can never fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnix::host {

using Sha256Digest = std::array<uint8_t, 32>;

// A SHA-256 computation fed piece by piece; the pieces may be cut anywhere. One thread at a time
// per object.
class Sha256Hasher {
 public:
  Sha256Hasher();

  void Update(std::string_view data);
  // The digest of everything given since construction or the last Finish; the hasher then starts
  // over, empty.
  Sha256Digest Finish();

 private:
  void Reset();
  void Compress(const uint8_t* block);

  std::array<uint32_t, 8> state_{};
  std::array<uint8_t, 64> block_{};
  size_t block_size_ = 0;     // bytes waiting in block_
  uint64_t total_bytes_ = 0;  // everything given; the padding records it in bits
};

// The digest of the bytes of `text`. Thread-safe.
Sha256Digest Sha256(std::string_view text);

}  // namespace tarnix::host
