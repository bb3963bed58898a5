// Digests, encodings and the release statement; the signature check is the system's own file.
#include "maintenance/release_crypto.h"

#include <algorithm>
#include <vector>

namespace tarnix::maintenance {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each byte becomes two lower-case digits, high nibble first, so a 32-byte digest always gives 64
// characters; 0xab gives "ab", and a zero byte still gives "00".
std::string HexDigest(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

std::optional<Sha256Digest> ParseHexDigest(std::string_view text) {
  Sha256Digest digest{};
  // The length is checked first, so the loop's reads at 2*i and 2*i+1 stay inside the text; 63 or
  // 65 digits fail here.
  if (text.size() != digest.size() * 2) return std::nullopt;
  for (size_t i = 0; i < digest.size(); ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Only whole groups of four characters are accepted; "YQ=" has three and fails here, while empty
  // text skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts as padding only in the last group and only in its third or fourth place, so
      // "Y===" and "YQ==YQ==" reach Base64Value with '=' and fail.
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      values[k] = Base64Value(c);
      if (values[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make a 24-bit group: for "YQ==", Y is 24 and Q is 16, so the group is
    // 24<<18 | 16<<12 = 0x610000 and its one byte is 0x61, 'a'.
    const uint32_t group =
        static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    bytes += static_cast<char>(group >> 16 & 0xff);
    // One padding character drops the third byte and two drop the second as well, so a final group
    // yields 3, 2 or 1 bytes.
    if (padding < 2) bytes += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) bytes += static_cast<char>(group & 0xff);
    // Bits beyond the data must be zero, so every byte string has exactly one encoding.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      // "YR==" gives R = 17 and group 0x611000, whose low 16 bits 0x1000 are not zero, so it is
      // refused even though it would yield the same "a" as "YQ==".
      return std::nullopt;
    }
  }
  return bytes;
}

namespace {

constexpr std::string_view kStatementHeader = "tarnix-release-statement 1";
constexpr size_t kMaxStatementValue = 128;

// A value must be 1 to 128 bytes, each above the space and below DEL, so no value can hold a
// space, a newline or a control character that would change how the lines split.
bool IsStatementValue(std::string_view value) {
  if (value.empty() || value.size() > kMaxStatementValue) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

// Values are written as given and not checked here; only values that IsStatementValue accepts come
// back unchanged from ParseReleaseStatement.
std::string FormatReleaseStatement(const ReleaseStatement& statement) {
  return std::string(kStatementHeader) + "\nversion " + statement.version + "\nos " + statement.os +
         "\narch " + statement.arch + "\nsha256 " + HexDigest(statement.digest) + "\n";
}

std::optional<ReleaseStatement> ParseReleaseStatement(std::string_view text) {
  std::vector<std::string_view> lines;
  // Each line, the last included, must end in "\n"; an empty text yields no lines and then fails
  // the count check below.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // the last line ends too
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  constexpr std::string_view kNames[] = {"version", "os", "arch", "sha256"};
  // Exactly five lines: the header and one line per name, so a trailing extra "\n" adds an empty
  // sixth line and fails.
  if (lines.size() != 1 + std::size(kNames) || lines[0] != kStatementHeader) return std::nullopt;
  std::string_view values[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i) {
    const std::string_view line = lines[i + 1];
    // A line must be its name and then one space: "versions 1.6.0" fails the space test and
    // "version" alone fails the length test.
    if (!line.starts_with(kNames[i]) || line.size() <= kNames[i].size() ||
        line[kNames[i].size()] != ' ') {
      return std::nullopt;
    }
    values[i] = line.substr(kNames[i].size() + 1);
    if (!IsStatementValue(values[i])) return std::nullopt;
  }
  // ParseHexDigest takes either case; re-encoding the result and comparing it with the text is
  // what refuses upper-case digits.
  std::optional<Sha256Digest> digest = ParseHexDigest(values[3]);
  // Lower case only, so the text has one form.
  if (!digest || HexDigest(*digest) != values[3]) return std::nullopt;
  return ReleaseStatement{std::string(values[0]), std::string(values[1]), std::string(values[2]),
                          *digest};
}

// A decode failure and a length other than 32 bytes give the same error; "YQ==" decodes to one
// byte and is refused.
Result<Ed25519PublicKey> ParsePublicKey(std::string_view base64) {
  std::optional<std::string> bytes = DecodeBase64(base64);
  Ed25519PublicKey key{};
  if (!bytes || bytes->size() != key.size()) return Fail("invalid release public key");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace tarnix::maintenance
