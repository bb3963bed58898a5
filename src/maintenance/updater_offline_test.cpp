// The updater's parts that need no release server: versions, the manifest's decoding, what an
// update on Windows set aside, and release signatures. They run on both platforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>

#include "maintenance/release_crypto.h"
#include "maintenance/set_aside.h"
#include "maintenance/updater.h"
#include "tests/support/release_signing.h"
#include "tests/support/temp_home.h"

namespace tarnix::maintenance {
namespace {

using tarnix::testing::ReadText;
using tarnix::testing::SigningKey;
using tarnix::testing::TempDir;
using tarnix::testing::WriteText;
namespace fs = std::filesystem;

// ComparableVersion turns the running version into the form that is shown and compared. Empty and
// "dev" both become "unknown", and exactly one lowercase leading v is dropped, so "vv1.0" keeps
// one v and "V1.0" is left whole.
TEST(ComparableVersionTest, DropsOneLeadingV) {
  struct Case {
    std::string running;
    std::string want;
  };
  const Case cases[] = {{"", "unknown"},
                        {"dev", "unknown"},
                        {"v1.5.3", "1.5.3"},
                        {"vv1.0", "v1.0"},
                        {"1.5.3", "1.5.3"},
                        {"V1.0", "V1.0"},
                        {"v1.5.3-dev.2+0bd13a6", "1.5.3-dev.2+0bd13a6"}};
  for (const Case& c : cases) EXPECT_EQ(ComparableVersion(c.running), c.want) << c.running;
}

// Each member is read into its snake_case field. The unknown "extra" member is ignored rather than
// refused, so a manifest may carry members this decoder does not know.
TEST(UpdateInfoTest, DecodesEveryMember) {
  auto info = DecodeUpdateInfo(
      R"({"version":"1.6.0","releaseDate":"2025-12-01","downloadUrl":"u","changelog":"c",)"
      R"("critical":true,"minVersion":"1.0","stable":true,"sha256":"ab","signature":"cw==",)"
      R"("extra":1})");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->version, "1.6.0");
  EXPECT_EQ(info->release_date, "2025-12-01");
  EXPECT_EQ(info->download_url, "u");
  EXPECT_EQ(info->changelog, "c");
  EXPECT_TRUE(info->critical);
  EXPECT_EQ(info->min_version, "1.0");
  EXPECT_TRUE(info->stable);
  EXPECT_EQ(info->sha256, "ab");
  EXPECT_EQ(info->signature, "cw==");
  // A member of the wrong type fails the whole decode, as a number for version does here; so does
  // text that is not JSON at all.
  EXPECT_FALSE(DecodeUpdateInfo(R"({"version":1})").has_value());
  EXPECT_FALSE(DecodeUpdateInfo("not json").has_value());
}

TEST(CompareVersionsTest, OrdersReleasesAndPreReleases) {
  struct Case {
    std::string a;
    std::string b;
    std::optional<std::strong_ordering> want;
  };
  using std::strong_ordering;
  // Missing components count as zero, build metadata after + is ignored, leading zeros are
  // accepted, and numbers too long for 64 bits still order by value. A pre-release ranks below its
  // own release but above the release before it.
  const Case cases[] = {
      {"1.5.3", "1.5.3", strong_ordering::equal},
      {"v1.5.3", "1.5.3", strong_ordering::equal},
      {"1.5", "1.5.0", strong_ordering::equal},
      {"1.5.3+build.7", "1.5.3", strong_ordering::equal},
      {"1.4.9", "1.5.0", strong_ordering::less},
      {"1.10.0", "1.9.9", strong_ordering::greater},
      {"2", "1.99.99", strong_ordering::greater},
      {"01.2", "1.2", strong_ordering::equal},
      {"123456789012345678901234567890", "123456789012345678901234567889",
       strong_ordering::greater},
      {"1.6.0-rc.1", "1.6.0", strong_ordering::less},
      {"1.6.0-rc.1", "1.5.9", strong_ordering::greater},
      {"1.6.0-alpha", "1.6.0-alpha.1", strong_ordering::less},
      {"1.6.0-alpha.1", "1.6.0-alpha.beta", strong_ordering::less},
      {"1.6.0-beta.2", "1.6.0-beta.11", strong_ordering::less},
      {"1.6.0-rc.1", "1.6.0-beta.11", strong_ordering::greater},
      {"1.5.3-dev.2+0bd13a6", "1.5.3", strong_ordering::less},
      {"", "1.0", std::nullopt},
      {"unknown", "1.0", std::nullopt},
      {"1..0", "1.0", std::nullopt},
      {"1.0-", "1.0", std::nullopt},
      {"1.0+", "1.0", std::nullopt},
      {"1.0-a..b", "1.0", std::nullopt},
      {"V1.0", "1.0", std::nullopt},
      {"1.0 ", "1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    if (c.want) {
      // Swapping the arguments must reverse the result: for want equal to less, 0 <=> less is
      // greater. Unorderable cases are checked in one direction only.
      EXPECT_EQ(CompareVersions(c.b, c.a), 0 <=> *c.want) << c.b << " vs " << c.a;
    }
  }
}

// At start-up the program removes what an update set aside beside it; nothing else is touched.
TEST(SetAsideTest, RemovesOnlyTheOldProgramBesideTheExecutable) {
  TempDir dir;
  const fs::path executable = dir.path() / "tarnix.exe";
  // The suffix is appended to the whole file name, extension included, so it never replaces
  // ".exe".
  EXPECT_EQ(SetAsidePath(executable), dir.path() / "tarnix.exe.old");
  WriteText(executable, "new");
  WriteText(dir.path() / "tarnix.exe.old", "old");
  WriteText(dir.path() / "tarnix.exe.backup", "kept");
  // Only the exact .old name is removed; the executable and the similarly named .backup file are
  // left as they were.
  RemoveSetAside(executable);
  EXPECT_FALSE(fs::exists(dir.path() / "tarnix.exe.old"));
  EXPECT_EQ(ReadText(executable), "new");
  EXPECT_EQ(ReadText(dir.path() / "tarnix.exe.backup"), "kept");
  RemoveSetAside(executable);  // nothing there: nothing happens
  EXPECT_EQ(ReadText(executable), "new");
}

TEST(ReleaseCryptoTest, Signatures) {
  SigningKey key;
  auto public_key = ParsePublicKey(key.PublicKeyBase64());
  ASSERT_TRUE(public_key.has_value());
  auto signature = DecodeBase64(key.Sign("message"));
  ASSERT_TRUE(signature.has_value());
  // Verification covers the exact message bytes: one changed letter fails, and so does a signature
  // whose first byte has been cut off.
  EXPECT_EQ(VerifyEd25519(*public_key, "message", *signature), true);
  EXPECT_EQ(VerifyEd25519(*public_key, "massage", *signature), true == false);
  EXPECT_EQ(VerifyEd25519(*public_key, "message", signature->substr(1)), false);
  // A base64 text that decodes but does not form a key is refused at parsing, before any
  // verification is attempted.
  EXPECT_FALSE(ParsePublicKey("YQ==").has_value());
}

}  // namespace
}  // namespace tarnix::maintenance
