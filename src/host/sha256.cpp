// SHA-256 as FIPS 180-4 defines it: 64-byte blocks, 64 rounds each, big-endian words.
#include "host/sha256.h"

#include <algorithm>

namespace tarnix::host {
namespace {

// The first 32 bits of the fractional parts of the square roots of the first eight primes.
constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Input is compressed in 64-byte blocks; shorter tails wait in block_ until more bytes or Finish
// arrive.
constexpr size_t kBlockBytes = 64;
// Where the message length goes in the last block: its final eight bytes.
constexpr size_t kLengthOffset = kBlockBytes - 8;

// n must be between 1 and 31: with 0 the left shift would be by 32, which C++ leaves undefined.
// The calls here use 2 to 25.
constexpr uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

// The constructor and Finish share Reset, so a new hasher and a finished one start from the same
// state.
Sha256Hasher::Sha256Hasher() { Reset(); }

// block_ is not cleared; block_size_ of zero makes any leftover bytes unused.
void Sha256Hasher::Reset() {
  state_ = kInitialState;
  block_size_ = 0;
  total_bytes_ = 0;
}

// The first 16 schedule words are read big-endian, so the bytes 61 62 63 80 become 0x61626380.
void Sha256Hasher::Compress(const uint8_t* block) {
  std::array<uint32_t, 64> w;
  for (size_t t = 0; t < 16; ++t) {
    w[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 |
           uint32_t{block[4 * t + 2]} << 8 | uint32_t{block[4 * t + 3]};
  }
  // Each later word mixes four earlier ones; all sums wrap modulo 2^32 as unsigned arithmetic.
  for (size_t t = 16; t < 64; ++t) {
    const uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }

  // The rounds work on copies, so state_ keeps the chaining value until the additions at the end.
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (size_t t = 0; t < 64; ++t) {
    const uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    const uint32_t choose = (e & f) ^ (~e & g);
    const uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
    const uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = sum0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the round results to the previous state, rather than replacing it, chains each block to
  // all earlier ones.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

// Runs in three steps: top up a partly filled block, compress whole blocks straight from the
// input, then keep the remainder. Example: with 10 bytes buffered and 100 given, 54 fill the
// block, which is compressed, and the remaining 46 are buffered.
void Sha256Hasher::Update(std::string_view data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  // Counted before any splitting, so the length in the padding covers every byte ever given.
  total_bytes_ += left;
  if (block_size_ > 0) {
    const size_t taken = std::min(left, kBlockBytes - block_size_);
    std::copy_n(bytes, taken, block_.begin() + block_size_);
    block_size_ += taken;
    bytes += taken;
    left -= taken;
    // A still-partial block must wait; compressing it now would hash bytes that are not yet final.
    if (block_size_ < kBlockBytes) return;
    Compress(block_.data());
    block_size_ = 0;
  }
  // Full blocks are compressed in place from the caller's data without copying.
  for (; left >= kBlockBytes; bytes += kBlockBytes, left -= kBlockBytes) Compress(bytes);
  std::copy_n(bytes, left, block_.begin());
  block_size_ = left;
}

Sha256Digest Sha256Hasher::Finish() {
  const uint64_t total_bits = total_bytes_ * 8;
  // One bit set, zeros up to the length field, the length in bits; a second block when the
  // length no longer fits behind the data.
  block_[block_size_++] = 0x80;
  // Example: with 56 bytes buffered the marker makes 57, which overlaps the length field, so this
  // block is zero-filled and compressed and the length goes into a fresh one. With 55 bytes the
  // count reaches 56 and the length still fits.
  if (block_size_ > kLengthOffset) {
    std::fill(block_.begin() + block_size_, block_.end(), 0);
    Compress(block_.data());
    block_size_ = 0;
  }
  std::fill(block_.begin() + block_size_, block_.begin() + kLengthOffset, 0);
  for (size_t i = 0; i < 8; ++i) {
    // Big-endian: byte i takes bits 63-8i down to 56-8i of the bit count.
    block_[kLengthOffset + i] = static_cast<uint8_t>(total_bits >> (56 - 8 * i));
  }
  Compress(block_.data());

  Sha256Digest digest;
  // Each state word is written big-endian, so the eight words give the 32 digest bytes in order.
  for (size_t i = 0; i < state_.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) {
      digest[4 * i + k] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
    }
  }
  // Resetting here lets the same hasher start a new message without further calls.
  Reset();
  return digest;
}

Sha256Digest Sha256(std::string_view text) {
  // Each call has its own hasher on the stack, so concurrent calls share no state.
  Sha256Hasher hasher;
  hasher.Update(text);
  return hasher.Finish();
}

}  // namespace tarnix::host
