// Identifiers and digests derived from the device name, the clock and the caller's text.
#include <fmt/format.h>

#include "host/host_facts.h"
#include "host/sha256.h"

namespace tarnix::host {
namespace {

// The wallet-style address keeps this many leading bytes of its digest, like an account address.
constexpr size_t kAddressBytes = 20;

// Each byte becomes two lowercase digits, high nibble first, so 0x3A gives "3a" and the text is
// always twice the byte count. The reserve is that exact size, so the appends never regrow the
// string.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Hashes the whole text and keeps only the first `bytes` bytes of the 32-byte digest. Callers pass
// 20 for addresses and 32 for full digests, giving 40 or 64 hex digits.
std::string HexDigest(std::string_view text, size_t bytes) {
  const Sha256Digest digest = Sha256(text);
  return Hex(std::span(digest).first(bytes));
}

// floor rounds toward the earlier second, so 999999999 ns after the epoch gives 0, and a point
// just before the epoch gives -1 rather than 0.
int64_t UnixSeconds(Clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Sub-nanosecond parts of the clock's period are cut off. Any finer clock difference that survives
// here changes the address hashed from it.
int64_t UnixNanoseconds(Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

}  // namespace

// Two calls with the same name within one second give the same identifier, because only whole
// seconds enter the text.
std::string GenerateDeviceID(std::string_view device_name, Clock::time_point now) {
  return fmt::format("device-{}-{}", device_name, UnixSeconds(now));
}

std::string GenerateDeviceID() { return GenerateDeviceID(GetDeviceName(), Clock::now()); }

std::string GenerateNodeID(std::string_view device_name, Clock::time_point now) {
  return fmt::format("node-{}-{}", device_name, UnixSeconds(now));
}

std::string GenerateNodeID() { return GenerateNodeID(GetDeviceName(), Clock::now()); }

// Nanoseconds come before the name in the hashed text. The first 20 digest bytes give 40 hex
// digits, so the result is 42 characters with "0x".
std::string GenerateWalletAddress(std::string_view device_name, Clock::time_point now) {
  return "0x" +
         HexDigest(fmt::format("wallet-{}-{}", UnixNanoseconds(now), device_name), kAddressBytes);
}

std::string GenerateWalletAddress() { return GenerateWalletAddress(GetDeviceName(), Clock::now()); }

// The profile bytes are hashed exactly as given, with nothing added, and all 32 bytes are kept.
std::string GenerateProfileHash(std::string_view profile) {
  return HexDigest(profile, sizeof(Sha256Digest));
}

std::string GenerateNodeMetadataHash(std::string_view node_id, std::string_view tier,
                                     std::string_view provider_type, Clock::time_point now) {
  // The four fields are joined with '|' and the time in whole seconds comes last. Calls within one
  // second with equal fields therefore hash alike.
  return HexDigest(fmt::format("{}|{}|{}|{}", node_id, tier, provider_type, UnixSeconds(now)),
                   sizeof(Sha256Digest));
}

std::string GenerateNodeMetadataHash(std::string_view node_id, std::string_view tier,
                                     std::string_view provider_type) {
  // The same digest taken at the current system time.
  return GenerateNodeMetadataHash(node_id, tier, provider_type, Clock::now());
}

}  // namespace tarnix::host
