// The release checks that need no server: digests, base64, statements, and Ed25519 against the
// published test vectors, the same on every platform whichever library verifies there.
#include "maintenance/release_crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnix::maintenance {
namespace {

// Decodes pairs of lower-case hex digits without checking them, for test data only; an odd final
// digit is dropped.
std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return bytes;
}

// Expects exactly 64 hex digits, so the decoded 32 bytes fill the zeroed key.
Ed25519PublicKey KeyFromHex(std::string_view hex) {
  Ed25519PublicKey key{};
  const std::string bytes = FromHex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
struct Vector {
  std::string name;
  std::string public_key;
  std::string message;
  std::string signature;
};
// Keys, messages and signatures are written in hex and decoded with FromHex at use; the empty
// message decodes to no bytes.
const Vector kVectors[] = {
    {"empty message", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
     "9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"one byte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
     "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"two bytes", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
     "dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"SHA-512 of abc", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
     "eebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6643"
     "1e0303dca179c138ac17ad9bef1177331a704"},
};

// Each vector must give a value and not an error, so a verification library that cannot be used
// shows up through the error's message rather than as a plain false.
TEST(ReleaseCryptoTest, Ed25519TestVectorsVerify) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto valid = VerifyEd25519(KeyFromHex(v.public_key), FromHex(v.message), FromHex(v.signature));
    ASSERT_TRUE(valid.has_value()) << valid.error().message();
    EXPECT_TRUE(*valid);
  }
}

// Whatever is wrong with a signature, the answer is "not valid", never an error: the update then
// says the release signature is not valid.
TEST(ReleaseCryptoTest, Ed25519RefusesEveryAlteration) {
  // Most cases reuse the second vector's key and its signature of the message "72", and change one
  // thing at a time.
  const Vector& one = kVectors[0];
  const Vector& two = kVectors[1];
  // Flips the lowest bit of one byte; the string is taken by value, so the original signature
  // stays unchanged.
  auto flip = [](std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // The raw 64 bytes: R is bytes 0 to 31 and S bytes 32 to 63, which the substr(32) splits below
  // rely on.
  const std::string signature = FromHex(two.signature);
  // The group order added to S leaves the same residue: a second form of the same signature.
  const std::string s_plus_order =
      FromHex(one.signature).substr(0, 32) +
      FromHex("4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b");
  // y = 2 is no point of the curve.
  const std::string off_curve = FromHex("02" + std::string(62, '0'));
  struct Case {
    std::string what;
    std::string public_key;
    std::string message;
    std::string signature;
  };
  // Public keys and messages are hex and decoded at use, while each signature is already raw
  // bytes.
  const Case cases[] = {
      {"another message", two.public_key, "73", signature},
      {"a longer message", two.public_key, "7200", signature},
      {"R changed", two.public_key, "72", flip(signature, 0)},
      {"S changed", two.public_key, "72", flip(signature, 32)},
      {"S's top byte changed", two.public_key, "72", flip(signature, 63)},
      {"another key", one.public_key, "72", signature},
      {"S beyond the group order", one.public_key, "", s_plus_order},
      {"R no point of the curve", two.public_key, "72", off_curve + signature.substr(32)},
      {"R the identity point", two.public_key, "72",
       FromHex("01" + std::string(62, '0')) + signature.substr(32)},
      {"S zero", two.public_key, "72", signature.substr(0, 32) + std::string(32, '\0')},
      {"key no point of the curve", "02" + std::string(62, '0'), "72", signature},
      {"key the identity point", "01" + std::string(62, '0'), "72", signature},
      {"key of order 2", "ec" + std::string(60, 'f') + "7f", "72", signature},
      {"key with y = p + 1", "ee" + std::string(60, 'f') + "7f", "72", signature},
      {"short signature", two.public_key, "72", signature.substr(0, 63)},
      {"long signature", two.public_key, "72", signature + '\0'},
      {"empty signature", two.public_key, "72", ""},
  };
  // Every case must come back as a value that is false; ASSERT stops at the first error, and
  // SCOPED_TRACE names the case that gave it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto valid = VerifyEd25519(KeyFromHex(c.public_key), FromHex(c.message), c.signature);
    ASSERT_TRUE(valid.has_value()) << valid.error().message();
    EXPECT_FALSE(*valid);
  }
}

// The accepted text decodes to the first vector's key; the refusals are a one-byte decoding, empty
// text, the key without its padding, and the key with nonzero bits beyond its 32 bytes.
TEST(ReleaseCryptoTest, PublicKeysAreThirtyTwoBytesOfBase64) {
  auto key = ParsePublicKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, KeyFromHex(kVectors[0].public_key));
  for (const char* refused : {"YQ==", "", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",
                              "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp="}) {
    auto parsed = ParsePublicKey(refused);
    ASSERT_FALSE(parsed.has_value()) << refused;
    EXPECT_EQ(parsed.error().message(), "invalid release public key") << refused;
  }
}

TEST(ReleaseCryptoTest, Base64AndHex) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The cases cover zero, one and two padding characters, bits beyond the data, an incomplete
  // group, too much padding, padding before more data, a space and characters outside the standard
  // alphabet.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YR==", std::nullopt},  // bits beyond the data
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YW J", std::nullopt},
      {"YW-_", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.want) << c.text;
  // Only the first and last bytes are set, so the hex shows byte order and kept leading zeros:
  // 0xab gives "ab" at the start and 0x01 gives "01" at the end.
  Sha256Digest digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  const std::string hex = HexDigest(digest);
  EXPECT_EQ(hex, "ab" + std::string(60, '0') + "01");
  EXPECT_EQ(ParseHexDigest(hex), digest);
  // Upper-case digits parse to the same digest; 63 digits, or a 'g' in place of the first digit,
  // give nullopt.
  EXPECT_EQ(ParseHexDigest("AB" + std::string(60, '0') + "01"), digest);
  EXPECT_FALSE(ParseHexDigest(hex.substr(1)).has_value());
  EXPECT_FALSE(ParseHexDigest("g" + hex.substr(1)).has_value());
}

TEST(ReleaseCryptoTest, StatementsHaveOneForm) {
  Sha256Digest digest{};
  digest[0] = 0xab;
  const std::string hex = HexDigest(digest);
  // A version holding '-', '.' and '+' shows that printable punctuation is allowed in a value.
  const ReleaseStatement statement{"1.6.0-rc.1+b7", "linux", "amd64", digest};
  const std::string text =
      "tarnix-release-statement 1\nversion 1.6.0-rc.1+b7\nos linux\n"
      "arch amd64\nsha256 " +
      hex + "\n";
  EXPECT_EQ(FormatReleaseStatement(statement), text);
  EXPECT_EQ(ParseReleaseStatement(text), statement);
  // This digest text parses as hex but fails the lower-case check, so a statement with it is
  // refused.
  const std::string upper = "AB" + hex.substr(2);
  const std::string rest = "os linux\narch amd64\nsha256 " + hex + "\n";
  // In order: empty text, no final newline, an extra empty line, an extra line, another header, no
  // header, swapped lines, a double space, a trailing space, no value, a longer name, a carriage
  // return, a 129-byte value, an upper-case digest and 63 digits.
  const std::string refused[] = {
      "",
      text.substr(0, text.size() - 1),  // the last line without its end
      text + "\n",
      text + "extra 1\n",
      "tarnix-release-statement 2\nversion 1.6.0\n" + rest,
      "version 1.6.0\n" + rest,
      "tarnix-release-statement 1\nversion 1.6.0\narch amd64\nos linux\nsha256 " + hex + "\n",
      "tarnix-release-statement 1\nversion  1.6.0\n" + rest,
      "tarnix-release-statement 1\nversion 1.6.0 \n" + rest,
      "tarnix-release-statement 1\nversion\n" + rest,
      "tarnix-release-statement 1\nversions 1.6.0\n" + rest,
      "tarnix-release-statement 1\nversion 1.6.0\r\n" + rest,
      "tarnix-release-statement 1\nversion " + std::string(129, '1') + "\n" + rest,
      "tarnix-release-statement 1\nversion 1.6.0\nos linux\narch amd64\nsha256 " + upper + "\n",
      "tarnix-release-statement 1\nversion 1.6.0\nos linux\narch amd64\nsha256 " + hex.substr(1) +
          "\n",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(ParseReleaseStatement(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tarnix::maintenance
