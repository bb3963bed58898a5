// `tarnix update`: the release manifest, the offer, and the verified download, extraction and
// installation of the new executable.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "console/console.h"
#include "maintenance/release_crypto.h"
#include "maintenance/set_aside.h"
#include "platform/system.h"

namespace tarnix::maintenance {

using std::chrono::milliseconds;

// The manifest request and the archive download, each an overall limit.
inline constexpr milliseconds kManifestTimeout = std::chrono::seconds(30);
inline constexpr milliseconds kDownloadTimeout = std::chrono::seconds(300);
// A release archive, and the executable inside it, are some tens of MiB; anything far larger is
// refused rather than written to the disk.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxExecutableBytes = uint64_t{512} << 20;
// The download's progress line is redrawn at most this often.
inline constexpr milliseconds kProgressInterval{100};

// One platform's release in the manifest's "platforms", under "<os>-<arch>" ("linux-amd64").
struct PlatformRelease {
  std::string version;
  // The archive's SHA-256 in hexadecimal.
  std::string sha256;
  // The release statement's text (FormatReleaseStatement) and the base64 Ed25519 signature over
  // its bytes.
  std::string statement;
  std::string signature;
};

// The release manifest "/downloads/version.json".
struct UpdateInfo {
  std::string version;
  std::string release_date;
  std::string download_url;  // replaced by the computed archive address
  std::string changelog;
  bool critical = false;
  std::string min_version;  // not used
  bool stable = false;      // not used
  // The archive's SHA-256 in hexadecimal; when present the download must match it.
  std::string sha256;
  // Base64 Ed25519 signature over the raw 32-byte digest of one platform's archive, for agents
  // that predate "platforms"; this program never relies on it.
  std::string signature;
  // Each platform's release, by "<os>-<arch>".
  std::map<std::string, PlatformRelease> platforms;
  // Filled by the release check from this platform's entry of `platforms`, whose version and
  // digest then stand in `version` and `sha256`; nullopt when the manifest has no entry for it.
  std::optional<PlatformRelease> platform_release;
};

// The manifest's JSON; "failed to parse update info: %v" is the caller's.
Result<UpdateInfo> DecodeUpdateInfo(std::string_view body);

// The running version in the form compared with the manifest: "unknown" for "" and "dev",
// otherwise without one leading "v".
std::string ComparableVersion(std::string_view running_version);

// Orders two versions of the form "1.6.0", "1.6.0-rc.1" or "1.6.0+build" (one leading "v" is
// ignored; missing parts count as 0; a pre-release comes before its release; build metadata is
// not compared). nullopt when either is of another form.
std::optional<std::strong_ordering> CompareVersions(std::string_view a, std::string_view b);

// The release check's outcome: no record on a 204 answer.
struct ReleaseCheck {
  std::optional<UpdateInfo> info;
  bool has_update = false;
};

struct UpdaterOptions {
  // The release server's base address, without a trailing slash (config::Address::kReleases).
  std::string releases_url;
  // The version string the entry point installed ("v1.5.3", "dev", ...).
  std::string running_version;
  // Which archive and entry are taken, and how the executable is replaced.
  platform::OsFamily os = platform::HostOsFamily();
  std::string architecture = platform::ArchitectureWord();
  // The file the update replaces; empty: the running executable.
  std::filesystem::path executable;
  // Where the downloaded archive and the extracted executable are kept; empty: the system's.
  std::filesystem::path temporary_directory;
  // The key releases must be signed with; nullopt accepts a release that matches its manifest's
  // digest (or has none).
  std::optional<Ed25519PublicKey> release_key = BuildReleaseKey();
  // Certificate authorities trusted for the release server instead of the system's; tests only.
  std::string ca_file;
  // Installs a release older than the running version (--allow-downgrade); otherwise such a
  // release is refused, as is one whose version cannot be ordered against a known running one.
  bool allow_downgrade = false;
  // Draws the download's progress (standard output is a terminal).
  bool show_progress = false;
  milliseconds manifest_timeout = kManifestTimeout;
  milliseconds download_timeout = kDownloadTimeout;
  uint64_t max_archive_bytes = kMaxArchiveBytes;
  uint64_t max_executable_bytes = kMaxExecutableBytes;
  // Asks whether to install; empty asks on the console with the usual texts (ConfirmUpdate).
  std::function<bool(const UpdateInfo&)> confirm;
  // Called on Windows once the executable is moved aside and before the new one takes its name;
  // an error it returns fails the replacement there, as a fault at that step would. Tests only.
  std::function<Status()> set_aside_probe;
};

// Runs one update command. Everything it prints goes to the console it is given, and its one
// question goes through options.confirm or that console, so tests drive it without a terminal.
// The configuration is never touched. One thread.
//
// Files: the archive ("tarnix-update-*") and the extracted executable ("tarnix-new-*") live in
// the temporary directory and are removed on every way out. A running executable cannot be
// opened for writing, so the new file is written beside it ("."<name>".new-*", mode 0755, synced)
// and takes its name by a rename. On Linux the rename replaces the executable atomically (it is
// the old or the new one, never a mixture), after a copy of the old one ("<executable>.backup")
// is made, which is removed after a successful install and after a failed replace. On Windows a
// running .exe cannot be replaced or removed, only renamed: it is moved aside first
// (SetAsidePath, "tarnix.exe.old"), and moved back when the new file cannot take its name. The
// old program is removed right after the install where it no longer runs, else at the next start
// of the program (RemoveSetAsideAtStart).
class Updater {
 public:
  Updater(console::Console& console, UpdaterOptions options);

  // The handler's flow: the report with `check`, else the offer, the question (not with
  // `force`) and the update. Errors: "failed to check for updates: %v", "update failed: %v", and
  // the refusal of an older release (CheckNotOlder) before anything is offered.
  Status RunUpdate(bool force, bool check);
  // The --check report; with `force` the release counts as new even with the running version.
  Status CheckForUpdates(bool force);
  // The manifest and the has-update flag. Errors: "failed to fetch update info: %v", "failed to
  // parse update info: %v", "update server returned status %d".
  Result<ReleaseCheck> CheckForNewVersion(bool force);
  // Prints what the update will do and asks; true when the user agrees.
  bool ConfirmUpdate(const UpdateInfo& info);
  // Download (always from ArchiveUrl), verification, extraction, installation. Errors: "failed to
  // download update: %v", "failed to verify update: %v", "failed to extract update: %v", "failed to
  // install update: %v".
  Status PerformUpdate(const UpdateInfo& info);

  // "<base>/downloads/tarnix-<os>-<arch>.zip".
  std::string ArchiveUrl() const;
  // The entry taken from the archive: "tarnix.exe" on Windows, "tarnix" elsewhere.
  std::string_view ExecutableName() const;

  struct Download {
    std::filesystem::path path;
    Sha256Digest digest{};
  };
  // The archive in a new temporary file, and its digest. The file is gone after a failure.
  Result<Download> DownloadUpdate(const std::string& url);
  // Checks the download against the manifest's digest and, with a release key, this platform's
  // signed statement: its signature, and that it names the offered version, this operating system
  // and architecture, and the download's digest.
  Status VerifyUpdate(const UpdateInfo& info, const Sha256Digest& digest) const;
  // Refuses a version older than the running one, or one that cannot be ordered against it,
  // unless options.allow_downgrade; a running version of "unknown" accepts any.
  Status CheckNotOlder(std::string_view version) const;
  // "<os>-<arch>", the key of this platform's entry in the manifest.
  std::string PlatformName() const;
  // The executable taken out of the archive into a new temporary file (mode 0755).
  Result<std::filesystem::path> ExtractUpdate(const std::filesystem::path& archive);
  // Backup (on Windows: the old executable moved aside), replacement, permissions. Errors:
  // "failed to create backup: %v", "failed to replace binary: %v", "failed to set permissions:
  // %v".
  Status InstallUpdate(const std::filesystem::path& new_executable);

 private:
  std::filesystem::path TemporaryDirectory() const;
  // Windows: the target moved aside, then the staged file renamed to the target's name; the
  // target moved back when that fails.
  Status ReplaceBySettingAside(const std::filesystem::path& staged,
                               const std::filesystem::path& target,
                               const std::filesystem::path& aside) const;
  void PrintOffer(const UpdateInfo& info, bool detailed_report);

  console::Console& console_;
  UpdaterOptions options_;
};

}  // namespace tarnix::maintenance
