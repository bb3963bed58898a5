// Ed25519 through libcrypto's EVP interface, resolved at run time; digests and encodings.
#include "maintenance/release_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "platform/shared_library.h"

namespace tarnix::maintenance {
namespace {

// The library's current ABI first; the unversioned name serves development installs.
const std::vector<std::string> kLibraryNames = {"libcrypto.so.3", "libcrypto.so"};

struct Crypto {
  std::unique_ptr<platform::SharedLibrary> library;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) new_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_DigestVerifyInit) verify_init = nullptr;
  decltype(&::EVP_DigestVerify) verify = nullptr;
};

Result<Crypto> LoadCrypto() {
  auto library = platform::SharedLibrary::Open(kLibraryNames);
  if (!library) return std::unexpected(library.error());
  Crypto crypto;
  const platform::SharedLibrary& lib = **library;
  for (Status resolved : {lib.Resolve("EVP_MD_CTX_new", crypto.md_ctx_new),
                          lib.Resolve("EVP_MD_CTX_free", crypto.md_ctx_free),
                          lib.Resolve("EVP_PKEY_new_raw_public_key", crypto.new_raw_public_key),
                          lib.Resolve("EVP_PKEY_free", crypto.pkey_free),
                          lib.Resolve("EVP_DigestVerifyInit", crypto.verify_init),
                          lib.Resolve("EVP_DigestVerify", crypto.verify)}) {
    if (!resolved) return std::unexpected(resolved.error());
  }
  crypto.library = std::move(*library);
  return crypto;
}

// Loaded once for the life of the process; a failure is remembered, as retrying cannot help.
const Result<Crypto>& LoadedCrypto() {
  static const Result<Crypto> crypto = LoadCrypto();
  return crypto;
}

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
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      values[k] = Base64Value(c);
      if (values[k] < 0) return std::nullopt;
    }
    const uint32_t group =
        static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    bytes += static_cast<char>(group >> 16 & 0xff);
    if (padding < 2) bytes += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) bytes += static_cast<char>(group & 0xff);
    // Bits beyond the data must be zero, so every byte string has exactly one encoding.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
  }
  return bytes;
}

namespace {

constexpr std::string_view kStatementHeader = "tarnix-release-statement 1";
constexpr size_t kMaxStatementValue = 128;

bool IsStatementValue(std::string_view value) {
  if (value.empty() || value.size() > kMaxStatementValue) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::string FormatReleaseStatement(const ReleaseStatement& statement) {
  return std::string(kStatementHeader) + "\nversion " + statement.version + "\nos " + statement.os +
         "\narch " + statement.arch + "\nsha256 " + HexDigest(statement.digest) + "\n";
}

std::optional<ReleaseStatement> ParseReleaseStatement(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // the last line ends too
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  constexpr std::string_view kNames[] = {"version", "os", "arch", "sha256"};
  if (lines.size() != 1 + std::size(kNames) || lines[0] != kStatementHeader) return std::nullopt;
  std::string_view values[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i) {
    const std::string_view line = lines[i + 1];
    if (!line.starts_with(kNames[i]) || line.size() <= kNames[i].size() ||
        line[kNames[i].size()] != ' ') {
      return std::nullopt;
    }
    values[i] = line.substr(kNames[i].size() + 1);
    if (!IsStatementValue(values[i])) return std::nullopt;
  }
  std::optional<Sha256Digest> digest = ParseHexDigest(values[3]);
  // Lower case only, so the text has one form.
  if (!digest || HexDigest(*digest) != values[3]) return std::nullopt;
  return ReleaseStatement{std::string(values[0]), std::string(values[1]), std::string(values[2]),
                          *digest};
}

Result<Ed25519PublicKey> ParsePublicKey(std::string_view base64) {
  std::optional<std::string> bytes = DecodeBase64(base64);
  Ed25519PublicKey key{};
  if (!bytes || bytes->size() != key.size()) return Fail("invalid release public key");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<bool> VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                           std::string_view signature) {
  const Result<Crypto>& crypto = LoadedCrypto();
  if (!crypto) return Wrap(crypto.error(), "failed to verify signature");
  if (signature.size() != 64) return false;
  EVP_PKEY* pkey = crypto->new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return Fail("failed to verify signature: unusable public key");
  EVP_MD_CTX* context = crypto->md_ctx_new();
  bool valid = false;
  bool usable =
      context != nullptr && crypto->verify_init(context, nullptr, nullptr, nullptr, pkey) == 1;
  if (usable) {
    valid = crypto->verify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  }
  if (context != nullptr) crypto->md_ctx_free(context);
  crypto->pkey_free(pkey);
  if (!usable) return Fail("failed to verify signature");
  return valid;
}

}  // namespace tarnix::maintenance
