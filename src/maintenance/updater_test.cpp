// The update command against a release server over HTTPS, installing into a sandbox copy. Linux
// only: the server has a private certificate authority, which the Windows client does not take;
// what needs no server is in updater_offline_test.cpp.
#include "maintenance/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/json.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "tests/support/fake_release.h"
#include "tests/support/temp_home.h"

namespace tarnix::maintenance {
namespace {

using tarnix::testing::FakeResponse;
using tarnix::testing::MakeZip;
using tarnix::testing::ReadText;
using tarnix::testing::ReleaseServer;
using tarnix::testing::Sha256Hex;
using tarnix::testing::SigningKey;
using tarnix::testing::TempDir;
using tarnix::testing::WriteText;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const std::string kRule(console::kReportRuleWidth * 3, '\0');
// The separator that the interactive report prints under its heading and again before the
// confirmation prompt, at the report's width.
std::string Rule() { return console::Rule(console::kReportRuleWidth); }

// The manifest path is fixed; the archive path is computed from the operating system and
// architecture, as tarnix-<os>-<arch>.zip, which the Windows tests below rely on.
constexpr char kManifestPath[] = "/downloads/version.json";
constexpr char kArchivePath[] = "/downloads/tarnix-linux-amd64.zip";
const std::string kOldBinary = "#!/bin/sh\necho old\n";
// The new binary is padded with 200000 characters, and each success check compares the whole
// content, so a truncated install would fail.
const std::string kNewBinary = "#!/bin/sh\necho new\n" + std::string(200000, '#');

// extra is pasted before the closing brace, so it must begin with a comma. When it repeats a
// member such as critical or changelog, the reports show that the later value is the one taken.
// The downloadUrl names a host that no request may reach.
std::string Manifest(const std::string& version, const std::string& extra = "") {
  return "{\"version\":\"" + version +
         "\",\"releaseDate\":\"2025-12-01\",\"downloadUrl\":\"https://elsewhere.invalid/x.zip\","
         "\"changelog\":\"\",\"critical\":false,\"stable\":true" +
         extra + "}";
}

// ",\"platforms\":{...}": one platform's entry with a statement of `statement` signed by `key`
// (or, with `signed_text`, a signature over that text instead), and the statement's digest (or
// `sha256`) as the entry's.
std::string PlatformsMember(const SigningKey& key, const std::string& platform,
                            const ReleaseStatement& statement,
                            std::optional<std::string> signed_text = std::nullopt,
                            std::optional<std::string> sha256 = std::nullopt) {
  // The entry is keyed by the caller's platform string, which need not match the statement's own
  // os and arch; the cases below use that freedom to build mismatches.
  const std::string text = FormatReleaseStatement(statement);
  json::Json entry = {{"version", statement.version},
                      {"sha256", sha256 ? *sha256 : HexDigest(statement.digest)},
                      {"statement", text},
                      {"signature", key.Sign(signed_text ? *signed_text : text)}};
  // dump() of a one-member object gives {"<platform>":{...}}, so the result is spliced straight
  // into Manifest's extra.
  return ",\"platforms\":" + json::Json{{platform, entry}}.dump();
}

// Goes through hex and back to get the raw digest type that ReleaseStatement holds; the
// dereference assumes Sha256Hex always yields parsable hex.
Sha256Digest DigestOf(const std::string& data) { return *ParseHexDigest(Sha256Hex(data)); }

unsigned ModeOf(const fs::path& path) {
  auto permissions = platform::GetPermissions(path);
  if (!permissions) return 0;
  // The mask keeps the permission bits together with setuid, setgid and sticky. A failed read
  // gives 0, which fails every 0755 check rather than passing it.
  return static_cast<unsigned>(*permissions) & 07777;
}

// The release script's own tools: openssl makes keys and signs, zip packs.
bool HaveReleaseTools() {
  // Lookups search only these two directories, not PATH, so tools installed elsewhere make the
  // script tests skip.
  const std::string tools = "/usr/bin:/bin";
  return platform::FindExecutable("openssl", tools) && platform::FindExecutable("zip", tools);
}

// Runs a tool that must succeed; its standard output.
std::string RunTool(std::vector<std::string> argv) {
  auto result = platform::RunProcess({.argv = std::move(argv)});
  // A failed run records a test failure but still returns an empty string, so the caller fails
  // later on the empty output instead of crashing here.
  EXPECT_TRUE(result.has_value());
  if (!result) return std::string();
  EXPECT_EQ(result->exit_code, 0) << result->error;
  return result->output;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The old binary gets mode 0755 so that installs can be checked to keep it. tmp must exist
  // because ExpectNoLeftovers asks fs::is_empty of it.
  UpdaterTest() {
    WriteText(Executable(), kOldBinary);
    fs::permissions(Executable(), fs::perms(0755));
    fs::create_directories(Temporary());
  }

  fs::path Executable() const { return sandbox_.path() / "bin" / "tarnix"; }
  fs::path Temporary() const { return sandbox_.path() / "tmp"; }

  // "v1.5.3" is compared as 1.5.3 once the leading v is dropped. With no release_key, no signed
  // statement is demanded; only the tests that set a key exercise signatures. ca_file lets the
  // client trust the server's private authority.
  UpdaterOptions Options() {
    UpdaterOptions options;
    options.releases_url = server_.url();
    options.running_version = "v1.5.3";
    options.os = platform::OsFamily::kLinux;
    options.architecture = "amd64";
    options.executable = Executable();
    options.temporary_directory = Temporary();
    options.release_key = std::nullopt;
    options.ca_file = server_.ca_file();
    return options;
  }

  // answer feeds the Y/n prompt through in_. Each call builds a fresh Updater, so nothing carries
  // over between runs except out_, which keeps growing until a test clears it.
  Status Run(bool force, bool check, const std::string& answer = "",
             std::optional<UpdaterOptions> options = std::nullopt) {
    in_.str(answer);
    Updater updater(console_, options ? *options : Options());
    return updater.RunUpdate(force, check);
  }

  // Both paths are answered at once. The loops below set new answers for the same paths on each
  // round.
  void Serve(const std::string& manifest, const std::string& archive) {
    server_.api().Respond("GET", kManifestPath, {.status = 200, .body = manifest});
    server_.api().Respond(
        "GET", kArchivePath,
        {.status = 200, .body = archive, .headers = {{"Content-Type", "application/zip"}}});
  }
  // The binary sits inside a versioned directory next to a README, so extraction must pick it out
  // by file name at any depth and skip other entries.
  std::string Zip(const std::string& content = kNewBinary, const std::string& name = "tarnix") {
    return MakeZip({{"README.md", "notes"}, {"tarnix-1.6.0/" + name, content}});
  }
  // Counts only the linux-amd64 archive path, so a zero shows that nothing was downloaded on the
  // default platform.
  size_t ArchiveRequests() { return server_.api().Requests("GET", kArchivePath).size(); }
  // Nothing left behind: no temporary file, no backup, no staged file beside the executable.
  void ExpectNoLeftovers() {
    // An update must empty the temporary directory both on success and on failure.
    EXPECT_TRUE(fs::is_empty(Temporary()));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Executable().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    // Exactly one name may remain in bin: no backup, no staged file, and no set-aside .old file.
    EXPECT_EQ(names, std::vector<std::string>{"tarnix"});
  }

  // A new Ed25519 key for the release script, in the sandbox.
  fs::path MakeReleaseKey() {
    const fs::path key_file = sandbox_.path() / "release-key.pem";
    // The key lives inside the sandbox and disappears with it.
    RunTool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_file.string()});
    return key_file;
  }
  // The public half of a release key, as the release script prints it for the build setting.
  std::string PublicKeyOf(const fs::path& key_file) {
    // TARNIX_MAKE_RELEASE is the release script's path as given to the build. One trailing newline
    // is stripped so the text parses as a key.
    std::string public_key = RunTool({TARNIX_MAKE_RELEASE, "--public-key", key_file.string()});
    if (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
    return public_key;
  }

  TempDir sandbox_;
  ReleaseServer server_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  // console_ holds references to the three streams, so it must be declared after them and thus
  // constructed after them.
  console::Console console_{out_, err_, in_, false};
};

TEST_F(UpdaterTest, SameVersionIsTheLatest) {
  Serve(Manifest("1.5.3"), Zip());
  // Same version, no force, not check mode: the report ends at "latest", before any prompt or
  // download.
  ASSERT_TRUE(Run(false, false).has_value());
  EXPECT_EQ(out_.str(), "🔄 Tarnix CLI Update\n" + Rule() +
                            "\nCurrent version: 1.5.3\n✅ You're running the latest version!\n");
  EXPECT_EQ(ArchiveRequests(), 0u);
  EXPECT_EQ(ReadText(Executable()), kOldBinary);
  // The release check sends nothing but the request itself.
  auto requests = server_.api().Requests("GET", kManifestPath);
  // Exactly one manifest request, so the check neither retries nor follows up with a second
  // request.
  ASSERT_EQ(requests.size(), 1u);
}

// Check mode never downloads. Force only changes whether an equal version is reported as new.
TEST_F(UpdaterTest, CheckCountsTheSameVersionAsNewOnlyWithForce) {
  Serve(Manifest("1.5.3"), Zip());
  const std::string start = "🔍 Checking for updates...\nCurrent version: 1.5.3\n";
  struct Case {
    bool force;
    std::string want;
  };
  const Case cases[] = {
      {false, start + "✅ You're running the latest version!\n"},
      {true, start + "🆕 New version available!\n   Current: 1.5.3\n   Latest:  1.5.3\n"
                     "   Release: 2025-12-01\n\nTo update:\n   tarnix update\n"},
  };
  for (const Case& c : cases) {
    out_.str("");
    ASSERT_TRUE(Run(c.force, true).has_value());
    EXPECT_EQ(out_.str(), c.want) << "force " << c.force;
  }
  EXPECT_EQ(ArchiveRequests(), 0u);
  EXPECT_EQ(ReadText(Executable()), kOldBinary);
}

TEST_F(UpdaterTest, NoContentIsTheLatestEvenWithForce) {
  // 204 with no body means there is nothing to offer, and force cannot make it an update.
  server_.api().Respond("GET", kManifestPath, {.status = 204});
  for (bool force : {false, true}) {
    out_.str("");
    ASSERT_TRUE(Run(force, false).has_value());
    EXPECT_THAT(out_.str(), HasSubstr("✅ You're running the latest version!\n"));
  }
  out_.str("");
  ASSERT_TRUE(Run(false, true).has_value());
  EXPECT_EQ(out_.str(),
            "🔍 Checking for updates...\nCurrent version: 1.5.3\n✅ You're running the latest "
            "version!\n");
  EXPECT_EQ(ArchiveRequests(), 0u);
}

TEST_F(UpdaterTest, CheckReportsAnUpdate) {
  // Check mode reports 1.4.0 as new even though it is older than the running 1.5.3; ordering is
  // applied only when installing. The repeated critical and changelog members take effect.
  Serve(Manifest("1.4.0", R"(,"critical":true,"changelog":"Fixes")"), Zip());
  ASSERT_TRUE(Run(false, true).has_value());
  EXPECT_EQ(out_.str(),
            "🔍 Checking for updates...\nCurrent version: 1.5.3\n🆕 New version available!\n"
            "   Current: 1.5.3\n   Latest:  1.4.0\n   Release: 2025-12-01\n"
            "   ⚠️  This is a critical security update!\n   Changes: Fixes\n\nTo update:\n"
            "   tarnix update\n");
  EXPECT_EQ(ArchiveRequests(), 0u);
}

TEST_F(UpdaterTest, AnsweringNoChangesNothing) {
  Serve(Manifest("1.6.0"), Zip());
  // "n" cancels after the prompt and before any download, leaving the old binary in place.
  ASSERT_TRUE(Run(false, false, "n\n").has_value());
  EXPECT_EQ(out_.str(), "🔄 Tarnix CLI Update\n" + Rule() +
                            "\nCurrent version: 1.5.3\n🆕 New version available: 1.6.0\n"
                            "   Release date: 2025-12-01\n\n" +
                            Rule() +
                            "\n📦 Ready to update to version 1.6.0\n\nThis will:\n"
                            "   • Download the latest Tarnix CLI\n   • Replace the current binary\n"
                            "   • Preserve your configuration\n\nContinue with update? (Y/n): "
                            "Update cancelled\n");
  EXPECT_EQ(ArchiveRequests(), 0u);
  EXPECT_EQ(ReadText(Executable()), kOldBinary);
}

TEST_F(UpdaterTest, AnsweringYesInstallsTheNewExecutable) {
  Serve(Manifest("1.6.0", R"(,"critical":true)"), Zip());
  // "Y" goes ahead: download, extract, install. No Verifying line appears because this manifest
  // carries no sha256.
  ASSERT_TRUE(Run(false, false, "Y\n").has_value());
  EXPECT_THAT(out_.str(),
              HasSubstr("\n   ⚠️  This is a critical security update - highly recommended!\n"
                        "\nContinue with update? (Y/n): 📥 Downloading update...\n"
                        "📦 Extracting update...\n🔄 Installing update...\n"
                        "🎉 Successfully updated to version 1.6.0!\n\nVerify your installation:\n"
                        "   tarnix --version\n"));
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  EXPECT_EQ(ModeOf(Executable()), 0755u);
  // The manifest's downloadUrl is not followed: the computed address is.
  EXPECT_EQ(ArchiveRequests(), 1u);
  ExpectNoLeftovers();
}

// PerformUpdate is called directly with a download_url aimed at the test server itself. The
// archive still comes from the computed path, and the planted one is never requested.
TEST_F(UpdaterTest, TheManifestsAddressIsNeverFollowed) {
  Serve(Manifest("1.6.0"), Zip());
  server_.api().Respond("GET", "/elsewhere.zip", {.status = 200, .body = Zip("#!/bin/sh\nevil\n")});
  auto info = DecodeUpdateInfo(Manifest("1.6.0"));
  ASSERT_TRUE(info.has_value());
  info->download_url = server_.url() + "/elsewhere.zip";
  Updater updater(console_, Options());
  ASSERT_TRUE(updater.PerformUpdate(*info).has_value());
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  EXPECT_TRUE(server_.api().Requests("GET", "/elsewhere.zip").empty());
  ExpectNoLeftovers();
}

TEST_F(UpdaterTest, ForceInstallsTheSameVersionWithoutAsking) {
  Serve(Manifest("1.5.3"), Zip());
  // Force without check installs an equal version and skips the prompt, so no answer is needed.
  ASSERT_TRUE(Run(true, false).has_value());
  EXPECT_THAT(out_.str(), HasSubstr("🆕 New version available: 1.5.3\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Continue with update?")));
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  ExpectNoLeftovers();
}

TEST_F(UpdaterTest, UnknownRunningVersionAlwaysSeesAnUpdate) {
  Serve(Manifest("1.5.3"), Zip());
  UpdaterOptions options = Options();
  // "dev" is shown as unknown, and unknown always counts as older than what is offered.
  options.running_version = "dev";
  ASSERT_TRUE(Run(false, true, "", options).has_value());
  EXPECT_THAT(out_.str(), HasSubstr("Current version: unknown\n🆕 New version available!\n"));
}

// Each failure must look the same in check and update modes. Parse errors are matched by prefix
// only, since the decoder's detail follows.
TEST_F(UpdaterTest, ManifestFailures) {
  struct Case {
    FakeResponse answer;
    std::string error_start;
  };
  const Case cases[] = {
      {{.status = 404, .body = "404 page not found"},
       "failed to check for updates: update server returned status 404"},
      {{.status = 200, .body = "{not json"},
       "failed to check for updates: failed to parse update info: "},
      {{.status = 200, .body = R"({"version":2})"},
       "failed to check for updates: failed to parse update info: "},
  };
  for (const Case& c : cases) {
    server_.api().Respond("GET", kManifestPath, c.answer);
    for (bool check : {false, true}) {
      Status status = Run(false, check);
      ASSERT_FALSE(status.has_value());
      EXPECT_THAT(status.error().message(), StartsWith(c.error_start));
    }
  }
  EXPECT_EQ(ArchiveRequests(), 0u);
}

TEST_F(UpdaterTest, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
  UpdaterOptions options = Options();
  // The address is refused before any connection is made; the message names the computed manifest
  // URL.
  options.releases_url = "http://releases.invalid";
  Status status = Run(false, false, "", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to check for updates: failed to fetch update info: release server address "
            "must use https: http://releases.invalid/downloads/version.json");
}

TEST_F(UpdaterTest, DownloadAndArchiveFailuresLeaveNothingBehind) {
  struct Case {
    std::string what;
    std::string manifest_extra;
    FakeResponse archive;
    std::string error;
  };
  const std::string zip = Zip();
  // A well-formed digest that names another archive, as opposed to the malformed one in the last
  // case.
  const std::string other_digest(64, 'a');
  const Case cases[] = {
      {"archive missing",
       "",
       {.status = 404, .body = "gone"},
       "update failed: failed to download update: download failed with status 404"},
      {"no executable in the archive",
       "",
       {.status = 200, .body = MakeZip({{"bin/tarnix.exe", "x"}, {"tarnix-linux", "y"}})},
       "update failed: failed to extract update: binary not found in archive"},
      {"not a zip archive",
       "",
       {.status = 200, .body = "plain text"},
       "update failed: failed to extract update: zip: not a zip archive"},
      {"wrong digest",
       R"(,"sha256":")" + other_digest + "\"",
       {.status = 200, .body = zip},
       "update failed: failed to verify update: archive digest " + Sha256Hex(zip) +
           " does not match the release manifest's " + other_digest},
      {"malformed digest",
       R"(,"sha256":"xyz")",
       {.status = 200, .body = zip},
       "update failed: failed to verify update: release manifest has an invalid sha256: xyz"},
  };
  // Every failure, whether at download, extraction or verification, must leave the old binary and
  // no files behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.api().Respond("GET", kManifestPath,
                          {.status = 200, .body = Manifest("1.6.0", c.manifest_extra)});
    server_.api().Respond("GET", kArchivePath, c.archive);
    Status status = Run(true, false);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(ReadText(Executable()), kOldBinary);
    ExpectNoLeftovers();
  }
}

TEST_F(UpdaterTest, MatchingDigestIsVerifiedAndInstalled) {
  const std::string zip = Zip();
  std::string digest = Sha256Hex(zip);
  // The digest is sent in upper case and still matches, so the hex comparison ignores case.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Serve(Manifest("1.6.0", R"(,"sha256":")" + digest + "\""), zip);
  ASSERT_TRUE(Run(true, false).has_value());
  // Verification sits between download and extraction, so a mismatched archive is never unpacked.
  EXPECT_THAT(out_.str(), HasSubstr("📥 Downloading update...\n🔐 Verifying update...\n"
                                    "📦 Extracting update...\n"));
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  ExpectNoLeftovers();
}

// The key vouches for a statement naming the version, the platform and the digest, so that an
// archive signed for another platform, or an older release's, is not installed in its place.
TEST_F(UpdaterTest, WithAReleaseKeyOnlyThisPlatformsSignedStatementIsInstalled) {
  SigningKey release;
  SigningKey other;
  const std::string zip = Zip();
  const ReleaseStatement good{"1.6.0", "linux", "amd64", DigestOf(zip)};
  // Copies the good statement and changes one field, so each case differs from a valid release in
  // exactly one way.
  auto with = [&](auto change) {
    ReleaseStatement statement = good;
    change(statement);
    return statement;
  };
  // Top-level sha256 plus a signature over the digest bytes alone. With a release key set this is
  // refused as unsigned, because nothing binds the version or platform.
  const std::string legacy_signature =
      R"(,"sha256":")" + Sha256Hex(zip) + R"(","signature":")" + release.SignDigestOf(zip) + "\"";
  struct Case {
    std::string what;
    std::string manifest_extra;
    std::optional<std::string> error;  // after "update failed: failed to verify update: "
  };
  // The first three cases lack a usable linux-amd64 entry; the middle three carry one whose
  // signature fails; the last four are validly signed, and only the final one matches throughout.
  const Case cases[] = {
      {"unsigned", "",
       "release is not signed: the manifest has no signed statement for linux-amd64"},
      // What releases used to carry: a signature over the digest alone, which says nothing of
      // the version or the platform.
      {"digest signature only", legacy_signature,
       "release is not signed: the manifest has no signed statement for linux-amd64"},
      {"entry of another platform only",
       PlatformsMember(release, "windows-amd64", with([](auto& s) { s.os = "windows"; })),
       "release is not signed: the manifest has no signed statement for linux-amd64"},
      {"signed by another key", PlatformsMember(other, "linux-amd64", good),
       "release signature is not valid"},
      {"signature of other text", PlatformsMember(release, "linux-amd64", good, "other"),
       "release signature is not valid"},
      {"signature over the digest alone",
       PlatformsMember(release, "linux-amd64", good,
                       std::string(reinterpret_cast<const char*>(good.digest.data()), 32)),
       "release signature is not valid"},
      {"statement for windows",
       PlatformsMember(release, "linux-amd64", with([](auto& s) { s.os = "windows"; })),
       "release statement is for the operating system windows, not linux"},
      {"statement for arm64",
       PlatformsMember(release, "linux-amd64", with([](auto& s) { s.arch = "arm64"; })),
       "release statement is for the architecture arm64, not amd64"},
      {"statement of another archive",
       PlatformsMember(release, "linux-amd64", with([&](auto& s) { s.digest = DigestOf("x"); }),
                       std::nullopt, Sha256Hex(zip)),
       "archive digest " + Sha256Hex(zip) + " does not match the release statement's " +
           Sha256Hex("x")},
      {"signed", PlatformsMember(release, "linux-amd64", good), std::nullopt},
  };
  UpdaterOptions options = Options();
  auto key = ParsePublicKey(release.PublicKeyBase64());
  ASSERT_TRUE(key.has_value());
  options.release_key = *key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The executable is reset each round, since a passing case replaces it and later cases compare
    // against the old binary.
    WriteText(Executable(), kOldBinary);
    Serve(Manifest("1.6.0", c.manifest_extra), zip);
    Status status = Run(true, false, "", options);
    // Either side is nullopt on success, so a single comparison covers both an unexpected failure
    // and an unexpected success.
    EXPECT_EQ(status ? std::nullopt : std::optional(status.error().message()),
              c.error ? std::optional("update failed: failed to verify update: " + *c.error)
                      : std::nullopt);
    EXPECT_EQ(ReadText(Executable()), c.error ? kOldBinary : kNewBinary);
    ExpectNoLeftovers();
  }
}

// The entry's version is what is offered and what the statement must name: the top-level version
// is for agents that read no entries and cannot lend a statement of another version its name.
TEST_F(UpdaterTest, TheStatementMustNameTheOfferedVersion) {
  SigningKey release;
  const std::string zip = Zip();
  UpdaterOptions options = Options();
  options.release_key = *ParsePublicKey(release.PublicKeyBase64());
  // The top level says 1.7.0 and the entry also claims 1.7.0, but the signed statement names
  // 1.6.0; the entry's claim alone must not lend the statement a new version.
  json::Json manifest = json::Json::parse(Manifest("1.7.0"));
  const ReleaseStatement statement{"1.6.0", "linux", "amd64", DigestOf(zip)};
  manifest["platforms"]["linux-amd64"] = {
      {"version", "1.7.0"},
      {"sha256", Sha256Hex(zip)},
      {"statement", FormatReleaseStatement(statement)},
      {"signature", release.Sign(FormatReleaseStatement(statement))}};
  Serve(manifest.dump(), zip);
  Status status = Run(false, false, "y\n", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "update failed: failed to verify update: release statement names version 1.6.0, not "
            "the offered 1.7.0");
  EXPECT_EQ(ReadText(Executable()), kOldBinary);

  // With the entry's version matching the statement, 1.6.0 is offered and installed even though
  // the top level still says 1.7.0.
  manifest["platforms"]["linux-amd64"]["version"] = "1.6.0";
  Serve(manifest.dump(), zip);
  out_.str("");
  ASSERT_TRUE(Run(false, false, "y\n", options).has_value());
  EXPECT_THAT(out_.str(), HasSubstr("🆕 New version available: 1.6.0\n"));
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
}

TEST_F(UpdaterTest, AnOlderReleaseIsInstalledOnlyWhenAllowed) {
  SigningKey release;
  const std::string zip = Zip();
  const std::string manifest = Manifest(
      "1.4.0", PlatformsMember(release, "linux-amd64", {"1.4.0", "linux", "amd64", DigestOf(zip)}));
  Serve(manifest, zip);
  UpdaterOptions options = Options();
  options.release_key = *ParsePublicKey(release.PublicKeyBase64());
  // Force does not override a downgrade. The refusal comes before the prompt, so output stops
  // after the current version line.
  for (bool force : {false, true}) {
    out_.str("");
    Status status = Run(force, false, "y\n", options);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(),
              "version 1.4.0 is older than the running version 1.5.3 (use --allow-downgrade to "
              "install it)");
    EXPECT_EQ(out_.str(), "🔄 Tarnix CLI Update\n" + Rule() + "\nCurrent version: 1.5.3\n");
  }
  EXPECT_EQ(ArchiveRequests(), 0u);
  EXPECT_EQ(ReadText(Executable()), kOldBinary);

  // Whoever calls the update step itself meets the same refusal.
  Updater updater(console_, options);
  auto info = DecodeUpdateInfo(manifest);
  ASSERT_TRUE(info.has_value());
  // PerformUpdate refuses on its own, so a caller that skips RunUpdate cannot install an older
  // release.
  Status direct = updater.PerformUpdate(*info);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(),
            "failed to verify update: version 1.4.0 is older than the running version 1.5.3 (use "
            "--allow-downgrade to install it)");
  EXPECT_EQ(ArchiveRequests(), 0u);

  // The report still shows it, as any other version.
  out_.str("");
  // Check mode still reports the older version, matching CheckReportsAnUpdate.
  ASSERT_TRUE(Run(false, true, "", options).has_value());
  EXPECT_THAT(out_.str(), HasSubstr("   Latest:  1.4.0\n"));

  // With allow_downgrade, the same signed 1.4.0 release installs.
  options.allow_downgrade = true;
  out_.str("");
  ASSERT_TRUE(Run(false, false, "y\n", options).has_value()) << out_.str();
  EXPECT_THAT(out_.str(), HasSubstr("🎉 Successfully updated to version 1.4.0!\n"));
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  ExpectNoLeftovers();
}

TEST_F(UpdaterTest, AVersionThatCannotBeOrderedIsRefused) {
  struct Case {
    std::string running;
    std::string offered;
    std::optional<std::string> error;
  };
  // An offered version that cannot be ordered is refused just as an older one is. A pre-release of
  // the running version counts as older. A development build whose version is "dev" accepts
  // anything. The offered "v1.6.0" loses its v, and a running pre-release with build metadata
  // upgrades to its own release.
  const Case cases[] = {
      {"v1.5.3", "latest",
       "version latest cannot be ordered against the running version 1.5.3 (use "
       "--allow-downgrade to install it)"},
      {"v1.5.3", "1.5.3-rc.1",
       "version 1.5.3-rc.1 is older than the running version 1.5.3 (use --allow-downgrade to "
       "install it)"},
      {"dev", "latest", std::nullopt},  // a development build takes what it is given
      {"v1.5.3", "v1.6.0", std::nullopt},
      {"v1.5.3-dev.2+0bd13a6", "1.5.3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running + " -> " + c.offered);
    WriteText(Executable(), kOldBinary);
    Serve(Manifest(c.offered), Zip());
    UpdaterOptions options = Options();
    options.running_version = c.running;
    Status status = Run(true, false, "", options);
    EXPECT_EQ(status ? std::nullopt : std::optional(status.error().message()), c.error);
    EXPECT_EQ(ReadText(Executable()), c.error ? kOldBinary : kNewBinary);
  }
}

// A release server reached over HTTPS that sends the download on to plain HTTP elsewhere would
// hand the archive to whoever answers on the way.
TEST_F(UpdaterTest, ARedirectAwayFromHttpsIsNotFollowed) {
  // The first redirect is on the archive request, so it fails in update mode and leaves nothing
  // behind.
  Serve(Manifest("1.6.0"), Zip());
  server_.api().Respond(
      "GET", kArchivePath,
      {.status = 302, .headers = {{"Location", "http://release-mirror.invalid/tarnix.zip"}}});
  Status status = Run(true, false);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(
      status.error().message(),
      "update failed: failed to download update: Get \"" + server_.url() + kArchivePath +
          "\": redirect to http://release-mirror.invalid/tarnix.zip refused: it leaves https");
  EXPECT_EQ(ReadText(Executable()), kOldBinary);
  ExpectNoLeftovers();

  // The manifest request meets the same refusal, seen here in check mode.
  server_.api().Respond(
      "GET", kManifestPath,
      {.status = 302, .headers = {{"Location", "http://release-mirror.invalid/version.json"}}});
  status = Run(false, true);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to check for updates: failed to fetch update info: Get \"" + server_.url() +
                kManifestPath +
                "\": redirect to http://release-mirror.invalid/version.json refused: it leaves "
                "https");
}

TEST_F(UpdaterTest, OversizedArchiveAndEntryFailCleanly) {
  // Four MiB of zeros pack into a few KiB: a small archive that expands past the limit.
  const std::string bomb = MakeZip({{"tarnix", std::string(4 << 20, '\0')}});
  ASSERT_LT(bomb.size(), 64u << 10);
  Serve(Manifest("1.6.0"), bomb);
  UpdaterOptions options = Options();
  // The executable limit is 1 MiB, which is 1048576 bytes as the message prints it. The download
  // passes and extraction stops.
  options.max_executable_bytes = 1 << 20;
  Status status = Run(true, false, "", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "update failed: failed to extract update: tarnix in archive is larger than 1048576 "
            "bytes");
  ExpectNoLeftovers();

  // The executable limit is kept, but the archive limit now stops the download itself, before
  // extraction, so the message changes stage.
  options.max_archive_bytes = 1024;
  status = Run(true, false, "", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "update failed: failed to download update: archive is larger than 1024 bytes");
  EXPECT_EQ(ReadText(Executable()), kOldBinary);
  ExpectNoLeftovers();
}

TEST_F(UpdaterTest, ProgressIsDrawnOnlyWhenAsked) {
  Serve(Manifest("1.6.0"), MakeZip({{"tarnix", std::string(3 << 20, 'x'), false}}));
  UpdaterOptions options = Options();
  options.show_progress = true;
  ASSERT_TRUE(Run(true, false, "", options).has_value());
  // With show_progress set, a carriage return redraws the progress line in place, and the final
  // line shows the total in MiB at 100%.
  EXPECT_THAT(out_.str(), HasSubstr("📥 Downloading update...\n\r   "));
  EXPECT_THAT(out_.str(), HasSubstr("   3.0 MiB of 3.0 MiB (100%)"));
  EXPECT_THAT(out_.str(), HasSubstr("\n📦 Extracting update...\n"));
}

// Both forms rename: Linux renames the new file over the running one, Windows moves the running
// one aside first (there it can be neither written nor removed); the old program runs on from its
// file either way.
TEST_F(UpdaterTest, ReplacesARunningExecutableByRenaming) {
  Serve(Manifest("1.6.0"), Zip());
  // The Windows form downloads its own archive, which holds tarnix.exe.
  server_.api().Respond("GET", "/downloads/tarnix-windows-amd64.zip",
                        {.status = 200, .body = Zip(kNewBinary, "tarnix.exe")});
  const fs::path replacement = sandbox_.path() / "replacement";
  WriteText(replacement, kNewBinary);
  for (platform::OsFamily os : {platform::OsFamily::kLinux, platform::OsFamily::kWindows}) {
    SCOPED_TRACE(platform::OsName(os));
    // The sandbox copy is a running program: writing into it fails with "text file busy".
    ASSERT_TRUE(platform::CopyFile("/bin/sleep", Executable()).has_value());
    auto running = platform::ChildProcess::Spawn({.argv = {Executable().string(), "60"}});
    ASSERT_TRUE(running.has_value());
    Status copied = platform::CopyFile(replacement, Executable());
    ASSERT_FALSE(copied.has_value());
    // ETXTBSY: the kernel refuses writes to a file that is being executed, which is why both forms
    // must rename rather than copy.
    EXPECT_THAT(copied.error().message(), HasSubstr("text file busy"));

    UpdaterOptions options = Options();
    options.os = os;
    ASSERT_TRUE(Run(true, false, "", options).has_value()) << out_.str();
    EXPECT_EQ(ReadText(Executable()), kNewBinary);
    EXPECT_EQ(ModeOf(Executable()), 0755u);
    ExpectNoLeftovers();
    // The child keeps running after its file name has been taken over, in both forms.
    EXPECT_TRUE(running->Running());
  }
}

TEST_F(UpdaterTest, WindowsFormTakesItsArchiveAndMovesTheOldOneAside) {
  server_.api().Respond("GET", kManifestPath, {.status = 200, .body = Manifest("1.6.0")});
  server_.api().Respond("GET", "/downloads/tarnix-windows-arm64.zip",
                        {.status = 200, .body = Zip(kNewBinary, "tarnix.exe")});
  UpdaterOptions options = Options();
  options.os = platform::OsFamily::kWindows;
  options.architecture = "arm64";
  // What an earlier update set aside and could not remove: the rename replaces it.
  WriteText(SetAsidePath(Executable()), "an older program");
  std::vector<std::string> seen;
  // The probe runs after the old executable has been moved aside and before the staged file takes
  // its name. At that moment the directory holds only the staged file and .old, and .old holds the
  // current binary.
  options.set_aside_probe = [&]() -> Status {
    for (const auto& entry : fs::directory_iterator(Executable().parent_path())) {
      seen.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(ReadText(SetAsidePath(Executable())), kOldBinary);
    return Ok();
  };
  ASSERT_TRUE(Run(true, false, "", options).has_value()) << out_.str();
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  EXPECT_EQ(ModeOf(Executable()), 0755u);
  // No copy is made: the old program itself, moved aside, is what a failure would move back.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 2u);
  // The staged file is hidden, with a leading dot, and carries a suffix after ".tarnix.new-".
  EXPECT_THAT(seen[0], StartsWith(".tarnix.new-"));
  EXPECT_EQ(seen[1], "tarnix.old");
  // After success, .old is removed as well, since on this host the old file is not in use.
  ExpectNoLeftovers();
}

// A failure after the executable was moved aside moves it back; one before leaves it in place.
TEST_F(UpdaterTest, WindowsFormPutsTheOldExecutableBackWhenTheNewOneCannotTakeItsName) {
  server_.api().Respond("GET", kManifestPath, {.status = 200, .body = Manifest("1.6.0")});
  server_.api().Respond("GET", "/downloads/tarnix-windows-amd64.zip",
                        {.status = 200, .body = Zip(kNewBinary, "tarnix.exe")});
  UpdaterOptions options = Options();
  options.os = platform::OsFamily::kWindows;
  // Failing the probe simulates the staged rename being refused after the move aside; the old
  // binary must then be moved back.
  options.set_aside_probe = [] { return Fail("rename staged: access is denied"); };
  Status status = Run(true, false, "", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "update failed: failed to install update: failed to replace binary: rename staged: "
            "access is denied");
  EXPECT_EQ(ReadText(Executable()), kOldBinary);
  ExpectNoLeftovers();

  // The executable cannot be moved aside: a directory stands at that name.
  options.set_aside_probe = nullptr;
  // A non-empty directory at the .old name makes the move aside itself fail, so the executable
  // never leaves its place.
  fs::create_directories(SetAsidePath(Executable()) / "in-use");
  status = Run(true, false, "", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(),
              StartsWith("update failed: failed to install update: failed to replace binary: "
                         "rename " +
                         Executable().string() + " " + SetAsidePath(Executable()).string() + ": "));
  EXPECT_EQ(ReadText(Executable()), kOldBinary);
  // The directory is removed by hand because ExpectNoLeftovers demands bin hold only the
  // executable.
  fs::remove_all(SetAsidePath(Executable()));
  ExpectNoLeftovers();
}

TEST_F(UpdaterTest, ALinkedExecutableIsReplacedAtItsTarget) {
  const fs::path link = sandbox_.path() / "link" / "tarnix";
  fs::create_directories(link.parent_path());
  // options.executable points at a symlink whose target is the fixture's executable.
  fs::create_symlink(Executable(), link);
  UpdaterOptions options = Options();
  options.executable = link;
  Serve(Manifest("1.6.0"), Zip());
  ASSERT_TRUE(Run(true, false, "", options).has_value());
  // The link stays a link; the file it points at is the one replaced.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  ExpectNoLeftovers();
}

// The release script and the program agree: what the script makes from a key file is installed by
// a program configured with that key's public half, which the script also prints.
TEST_F(UpdaterTest, AReleaseMadeByTheScriptIsVerifiedAndInstalled) {
  if (!HaveReleaseTools()) GTEST_SKIP() << "the release script needs openssl and zip";
  const fs::path key_file = MakeReleaseKey();
  const fs::path program = sandbox_.path() / "built" / "tarnix";
  WriteText(program, kNewBinary);
  const fs::path out = sandbox_.path() / "dist";
  RunTool({TARNIX_MAKE_RELEASE, "--binary", program.string(), "--version", "1.6.0", "--key",
           key_file.string(), "--out", out.string(), "--changelog", "Line one\n\"quoted\"\ttab"});
  const std::string public_key = PublicKeyOf(key_file);
  auto key = ParsePublicKey(public_key);
  ASSERT_TRUE(key.has_value()) << public_key;

  const std::string manifest = ReadText(out / "version.json");
  auto info = DecodeUpdateInfo(manifest);
  ASSERT_TRUE(info.has_value()) << manifest;
  EXPECT_EQ(info->changelog, "Line one\n\"quoted\"\ttab");
  Serve(manifest, ReadText(out / "tarnix-linux-amd64.zip"));
  UpdaterOptions options = Options();
  options.release_key = *key;
  // The script's output, served as is, installs under the key whose public half the script
  // printed, with the mode kept.
  ASSERT_TRUE(Run(false, false, "y\n", options).has_value()) << out_.str();
  EXPECT_EQ(ReadText(Executable()), kNewBinary);
  EXPECT_EQ(ModeOf(Executable()), 0755u);
  ExpectNoLeftovers();

  // A text the manifest could not carry as valid JSON is refused before anything is made.
  const fs::path refused = sandbox_.path() / "refused";
  // A control character the manifest could not carry is refused, and the output directory is never
  // created.
  auto bad = platform::RunProcess(
      {.argv = {TARNIX_MAKE_RELEASE, "--binary", program.string(), "--version", "1.6.1", "--key",
                key_file.string(), "--out", refused.string(), "--changelog", "bell\a"}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(bad->exit_code, 0);
  EXPECT_FALSE(fs::exists(refused));
}

// One manifest serves every platform: each agent installs its own platform's archive, checked
// against its own signed statement, and an agent from before per-platform entries still finds the
// top-level members it reads, signed its way, for the platform chosen for it.
TEST_F(UpdaterTest, OneScriptMadeManifestServesSeveralPlatforms) {
  if (!HaveReleaseTools()) GTEST_SKIP() << "the release script needs openssl and zip";
  const fs::path key_file = MakeReleaseKey();
  const std::string public_key = PublicKeyOf(key_file);
  auto key = ParsePublicKey(public_key);
  ASSERT_TRUE(key.has_value()) << public_key;
  const std::string linux_program = kNewBinary + "linux";
  const std::string windows_program = kNewBinary + "windows";
  const std::string windows_amd64_program = kNewBinary + "windows amd64";
  WriteText(sandbox_.path() / "linux" / "tarnix", linux_program);
  WriteText(sandbox_.path() / "windows" / "tarnix.exe", windows_program);
  WriteText(sandbox_.path() / "build-windows" / "tarnix.exe", windows_amd64_program);
  const fs::path out = sandbox_.path() / "dist";
  // Three platforms are built into one manifest. --legacy chooses which one fills the top-level
  // members read by agents that know no entries.
  RunTool({TARNIX_MAKE_RELEASE, "--platform",
           "linux-amd64=" + (sandbox_.path() / "linux" / "tarnix").string(), "--platform",
           "windows-arm64=" + (sandbox_.path() / "windows" / "tarnix.exe").string(), "--platform",
           "windows-amd64=" + (sandbox_.path() / "build-windows" / "tarnix.exe").string(),
           "--legacy", "windows-arm64", "--version", "1.6.0", "--key", key_file.string(), "--out",
           out.string(), "--changelog", "Both"});

  const std::string manifest = ReadText(out / "version.json");
  const std::string linux_zip = ReadText(out / "tarnix-linux-amd64.zip");
  const std::string windows_zip = ReadText(out / "tarnix-windows-arm64.zip");
  const std::string windows_amd64_zip = ReadText(out / "tarnix-windows-amd64.zip");
  server_.api().Respond("GET", kManifestPath, {.status = 200, .body = manifest});
  server_.api().Respond("GET", kArchivePath, {.status = 200, .body = linux_zip});
  server_.api().Respond("GET", "/downloads/tarnix-windows-arm64.zip",
                        {.status = 200, .body = windows_zip});
  server_.api().Respond("GET", "/downloads/tarnix-windows-amd64.zip",
                        {.status = 200, .body = windows_amd64_zip});
  UpdaterOptions options = Options();
  options.release_key = *key;
  // The default linux-amd64 options install the Linux program, checked against its own entry.
  ASSERT_TRUE(Run(false, false, "y\n", options).has_value()) << out_.str();
  EXPECT_EQ(ReadText(Executable()), linux_program);

  // Each Windows archive holds tarnix.exe, under a statement for "windows" and its architecture.
  for (const auto& [architecture, program] :
       {std::pair{"arm64", windows_program}, std::pair{"amd64", windows_amd64_program}}) {
    SCOPED_TRACE(architecture);
    WriteText(Executable(), kOldBinary);
    options.os = platform::OsFamily::kWindows;
    options.architecture = architecture;
    ASSERT_TRUE(Run(false, false, "y\n", options).has_value()) << out_.str();
    EXPECT_EQ(ReadText(Executable()), program);
    ExpectNoLeftovers();
  }
  // Each archive has its statement written beside it, naming the windows os and its architecture.
  EXPECT_EQ(ReadText(out / "tarnix-windows-amd64.zip.statement"),
            FormatReleaseStatement({"1.6.0", "windows", "amd64", DigestOf(windows_amd64_zip)}));

  // A platform the release does not include is not offered another's archive.
  WriteText(Executable(), kOldBinary);
  options.os = platform::OsFamily::kLinux;
  options.architecture = "arm64";
  server_.api().Respond("GET", "/downloads/tarnix-linux-arm64.zip",
                        {.status = 200, .body = linux_zip});
  Status status = Run(true, false, "", options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "update failed: failed to verify update: archive digest " + Sha256Hex(linux_zip) +
                " does not match the release manifest's " + Sha256Hex(windows_zip));
  EXPECT_EQ(ReadText(Executable()), kOldBinary);

  // What an agent from before per-platform entries reads: the same members as ever, with the
  // chosen platform's digest and a signature over that digest.
  const json::Json top = json::Json::parse(manifest);
  EXPECT_EQ(top["version"], "1.6.0");
  EXPECT_EQ(top["changelog"], "Both");
  EXPECT_EQ(top["critical"], false);
  EXPECT_EQ(top["stable"], true);
  // The top-level address is relative and points at the legacy platform's archive.
  EXPECT_EQ(top["downloadUrl"], "/downloads/tarnix-windows-arm64.zip");
  EXPECT_TRUE(top["releaseDate"].is_string());
  EXPECT_EQ(top["sha256"], Sha256Hex(windows_zip));
  const Sha256Digest windows_digest = DigestOf(windows_zip);
  auto legacy_signature = DecodeBase64(top["signature"].get<std::string>());
  ASSERT_TRUE(legacy_signature.has_value());
  // The legacy signature covers the raw 32 digest bytes of the legacy archive, not a statement.
  EXPECT_EQ(VerifyEd25519(*key,
                          std::string_view(reinterpret_cast<const char*>(windows_digest.data()),
                                           windows_digest.size()),
                          *legacy_signature),
            true);
  // The files beside each archive.
  EXPECT_EQ(ReadText(out / "tarnix-linux-amd64.zip.statement"),
            FormatReleaseStatement({"1.6.0", "linux", "amd64", DigestOf(linux_zip)}));
  // The .sha256 file uses the sha256sum line format: hex, two spaces, file name, newline.
  EXPECT_EQ(ReadText(out / "tarnix-linux-amd64.zip.sha256"),
            Sha256Hex(linux_zip) + "  tarnix-linux-amd64.zip\n");

  // A version the program could not order is refused before anything is made.
  const fs::path refused = sandbox_.path() / "refused";
  // The script applies the same ordering rule as the program: an unorderable version makes it fail
  // before anything is written.
  auto bad = platform::RunProcess(
      {.argv = {TARNIX_MAKE_RELEASE, "--binary", (sandbox_.path() / "linux" / "tarnix").string(),
                "--version", "latest", "--key", key_file.string(), "--out", refused.string()}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(bad->exit_code, 0);
  EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
}  // namespace tarnix::maintenance
