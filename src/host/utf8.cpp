// UTF-8 decoding with one-byte steps over invalid input.
#include "host/utf8.h"

#include <cstdint>

namespace tarnix::host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool InRange(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

}  // namespace

Utf8Character DecodeUtf8(std::string_view text, size_t position) {
  auto byte = [&](size_t offset) { return static_cast<uint8_t>(text[position + offset]); };
  const uint8_t lead = byte(0);
  const size_t available = text.size() - position;
  if (lead < 0x80) return {lead, 1};

  // The allowed range of the second byte excludes overlong forms, surrogates and code points
  // beyond U+10FFFF; later bytes are plain continuation bytes.
  size_t length = 0;
  uint8_t second_low = 0x80, second_high = 0xBF;
  char32_t code_point = 0;
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (available < length || !InRange(byte(1), second_low, second_high)) return {kReplacement, 1};
  for (size_t i = 1; i < length; ++i) {
    if (i > 1 && !InRange(byte(i), 0x80, 0xBF)) return {kReplacement, 1};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {code_point, length};
}

}  // namespace tarnix::host
