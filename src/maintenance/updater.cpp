// The update flow: manifest, offer, download with its digest, verification, extraction, install.
#include "maintenance/updater.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/json_reader.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "host/sha256.h"
#include "http/client.h"
#include "http/text.h"
#include "maintenance/zip_archive.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tarnix::maintenance {
namespace {

using console::Color;
namespace fs = std::filesystem;

// Owner may read, write and run; group and others may read and run. Applied to the extracted file,
// to the staged file beside the target, and again to the target once it is replaced.
constexpr fs::perms kExecutableMode = fs::perms(0755);

// Removes the file when the scope ends, whichever way it is left; errors are of no interest.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  // Copies are deleted so that one path is never removed by two guards.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  // Clearing the path disarms the destructor. Callers do this once the file is handed to their
  // caller or has taken the target's name; from then on the file must outlive the scope.
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

// The release server is reached over HTTPS only, so that nobody on the way can offer another
// executable; plain HTTP only to this computer itself (a local mirror, the tests). The requests
// hold redirects to the same rule.
Status CheckReleaseAddress(const std::string& url) {
  if (http::IsHttpsOrLocal(url)) return Ok();
  return Fail("release server address must use https: {}", url);
}

// Empty text is refused, so an empty part such as the middle of "1..2" fails here.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only ASCII letters, digits and '-' are accepted, and never an empty part. "1.0-" and "1.0-rc..1"
// are therefore refused, while "rc-1" passes as one identifier.
bool IsIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always yields at least one part, and empty parts are kept: "" gives [""], and "1.2." gives ["1",
// "2", ""]. The views point into the caller's text.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Digit strings by value, without a limit on their length: leading zeros aside, the longer is
// the larger.
std::strong_ordering CompareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Once zeros are trimmed, equal lengths compare by characters, which for digits is by value. For
  // example "010" against "9" becomes "10" against "9", and the longer one is greater. "000" trims
  // to "0", never to empty.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Both lists view the text given to ParseVersion, so a parsed version must not outlive that text.
struct ParsedVersion {
  std::vector<std::string_view> core;        // digit strings
  std::vector<std::string_view> prerelease;  // empty for a release
};

// Build metadata is cut at the first '+' and only checked for form. Then the pre-release is cut at
// the first '-' of what remains, and the rest is the core. "v1.6.0-rc.1+b.5" gives core [1,6,0]
// and pre-release [rc,1], with "b.5" dropped. "" and "1.6.0-" are refused.
std::optional<ParsedVersion> ParseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : SplitDots(text.substr(plus + 1))) {
      if (!IsIdentifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  ParsedVersion version;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.prerelease = SplitDots(text.substr(dash + 1));
    for (std::string_view part : version.prerelease) {
      if (!IsIdentifier(part)) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  version.core = SplitDots(text);
  for (std::string_view part : version.core) {
    if (!IsDigits(part)) return std::nullopt;
  }
  return version;
}

// Divides by 2^20 and keeps one decimal: 5,242,880 bytes prints "5.0 MiB".
std::string Mebibytes(uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// The download's progress on one terminal line, redrawn in place.
class ProgressLine {
 public:
  ProgressLine(console::Console& console, bool enabled) : console_(console), enabled_(enabled) {}

  // The first draw and the final one always happen; others wait for kProgressInterval since the
  // last. The percentage is capped at 100 for a body longer than declared. For example, 3 MiB of
  // 12 MiB shows 25%. With no usable total, only the count is shown.
  void Update(uint64_t received, std::optional<uint64_t> total, bool final) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && drawn_ && now - last_ < kProgressInterval) return;
    last_ = now;
    drawn_ = true;
    std::string text = "   " + Mebibytes(received);
    if (total && *total > 0) {
      text += fmt::format(" of {} ({}%)", Mebibytes(*total),
                          std::min<uint64_t>(100, received * 100 / *total));
    }
    // The carriage return redraws the same line, and padding to 40 columns blanks what a longer
    // earlier text left behind.
    console_.Write("\r{:<40}", text);
  }
  // Ends the line, once something was drawn.
  void Finish() {
    // Resets drawn_, so a second call prints no second newline.
    if (enabled_ && drawn_) console_.Write("\n");
    drawn_ = false;
  }

 private:
  console::Console& console_;
  bool enabled_;
  bool drawn_ = false;
  // Meaningful only once drawn_ is set, since Update checks drawn_ first.
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

void ReadMembers(json::Reader& r, PlatformRelease& out) {
  r.String("version", out.version);
  r.String("sha256", out.sha256);
  r.String("statement", out.statement);
  r.String("signature", out.signature);
}

// Members read from the manifest; nlohmann's own reader would throw at the first mismatch.
void ReadMembers(json::Reader& r, UpdateInfo& out) {
  r.String("version", out.version);
  r.String("releaseDate", out.release_date);
  r.String("downloadUrl", out.download_url);
  r.String("changelog", out.changelog);
  r.Bool("critical", out.critical);
  r.String("minVersion", out.min_version);
  r.Bool("stable", out.stable);
  r.String("sha256", out.sha256);
  r.String("signature", out.signature);
  r.ObjectMap("platforms", out.platforms);
}

Result<UpdateInfo> DecodeUpdateInfo(std::string_view body) {
  return json::Decode<UpdateInfo>(body);
}

// The result is compared by plain text with the manifest's version in CheckForNewVersion, and
// "unknown" makes CheckNotOlder accept any version. Only one "v" is removed: "vv1" gives "v1".
std::string ComparableVersion(std::string_view running_version) {
  if (running_version.empty() || running_version == "dev") return "unknown";
  if (running_version.starts_with('v')) running_version.remove_prefix(1);
  return std::string(running_version);
}

// Either side failing to parse gives nullopt, which CheckNotOlder reports as "cannot be ordered
// against". The core is compared part by part before any pre-release is looked at.
std::optional<std::strong_ordering> CompareVersions(std::string_view a, std::string_view b) {
  std::optional<ParsedVersion> left = ParseVersion(a);
  std::optional<ParsedVersion> right = ParseVersion(b);
  if (!left || !right) return std::nullopt;
  const size_t parts = std::max(left->core.size(), right->core.size());
  for (size_t i = 0; i < parts; ++i) {
    const std::string_view x = i < left->core.size() ? left->core[i] : "0";
    const std::string_view y = i < right->core.size() ? right->core[i] : "0";
    // Core parts compare by value at any length, so "1.10" is after "1.9" and "1.6" equals
    // "1.6.0".
    if (auto order = CompareNumbers(x, y); order != 0) return order;
  }
  // A release comes after every pre-release of it.
  if (left->prerelease.empty() != right->prerelease.empty()) {
    return left->prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Pre-release identifiers are compared pairwise. Two numbers compare by value ("rc.2" is before
  // "rc.10"). A number comes before any alphanumeric identifier. Two alphanumerics compare by
  // bytes, so "RC" is before "rc".
  for (size_t i = 0; i < left->prerelease.size() && i < right->prerelease.size(); ++i) {
    const std::string_view x = left->prerelease[i];
    const std::string_view y = right->prerelease[i];
    const bool x_number = IsDigits(x);
    const bool y_number = IsDigits(y);
    std::strong_ordering order = std::strong_ordering::equal;
    if (x_number && y_number) {
      order = CompareNumbers(x, y);
    } else if (x_number != y_number) {
      order = x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
  }
  // When all shared identifiers are equal, the shorter list comes first: "1.0-rc" is before
  // "1.0-rc.1".
  return left->prerelease.size() <=> right->prerelease.size();
}

// The console is held by reference and must outlive the updater; the options are owned.
Updater::Updater(console::Console& console, UpdaterOptions options)
    : console_(console), options_(std::move(options)) {}

// Built from the same OsName and architecture as PlatformName, so the archive fetched and the
// manifest entry read belong to the same platform.
std::string Updater::ArchiveUrl() const {
  return fmt::format("{}/downloads/tarnix-{}-{}{}", options_.releases_url,
                     platform::OsName(options_.os), options_.architecture, ".zip");
}

std::string Updater::PlatformName() const {
  return fmt::format("{}-{}", platform::OsName(options_.os), options_.architecture);
}

std::string_view Updater::ExecutableName() const {
  return options_.os == platform::OsFamily::kWindows ? "tarnix.exe" : "tarnix";
}

// Both the downloaded archive and the extracted executable are created here.
fs::path Updater::TemporaryDirectory() const {
  return options_.temporary_directory.empty() ? platform::TemporaryDirectory()
                                              : options_.temporary_directory;
}

// With `check`, nothing below runs and nothing is installed. Otherwise the order is: release
// check, refusal of older releases, offer, question, then PerformUpdate, which checks the version
// again.
Status Updater::RunUpdate(bool force, bool check) {
  if (check) return CheckForUpdates(force);
  const std::string current = ComparableVersion(options_.running_version);
  console_.Line(Color::kCyan, "🔄 Tarnix CLI Update");
  console_.Write("{}\n", console::Rule(console::kReportRuleWidth));
  console_.Line(Color::kWhite, "Current version: {}", current);

  auto release = CheckForNewVersion(force);
  if (!release) return Wrap(release.error(), "failed to check for updates");
  // Without a release record (a 204 answer) there is nothing to install, --force or not.
  if (!release->info || (!release->has_update && !force)) {
    console_.Line(Color::kGreen, "✅ You're running the latest version!");
    return Ok();
  }
  const UpdateInfo& info = *release->info;
  // The refusal is returned unwrapped and before the offer, so an older release is never shown as
  // available.
  if (auto allowed = CheckNotOlder(info.version); !allowed) return allowed;
  if (release->has_update) PrintOffer(info, false);
  if (!force) {
    // options_.confirm takes precedence; ConfirmUpdate is used only when it is empty.
    const bool agreed = options_.confirm ? options_.confirm(info) : ConfirmUpdate(info);
    if (!agreed) {
      console_.Line(Color::kYellow, "Update cancelled");
      return Ok();
    }
  }
  // Every failure inside PerformUpdate reaches the user prefixed "update failed".
  if (auto updated = PerformUpdate(info); !updated) return Wrap(updated.error(), "update failed");
  console_.Line(Color::kGreen, "🎉 Successfully updated to version {}!", info.version);
  console_.Write("\nVerify your installation:\n");
  console_.Line(Color::kCyan, "   tarnix --version");
  return Ok();
}

// The detailed form is used by the --check report, the short form by the update flow; both add the
// critical warning and the changelog when present.
void Updater::PrintOffer(const UpdateInfo& info, bool detailed_report) {
  if (detailed_report) {
    console_.Line(Color::kYellow, "🆕 New version available!");
    console_.Write("   Current: {}\n", ComparableVersion(options_.running_version));
    console_.Write("   Latest:  {}\n", info.version);
    console_.Write("   Release: {}\n", info.release_date);
  } else {
    console_.Line(Color::kYellow, "🆕 New version available: {}", info.version);
    console_.Write("   Release date: {}\n", info.release_date);
  }
  if (info.critical) console_.Line(Color::kRed, "   ⚠️  This is a critical security update!");
  if (!info.changelog.empty()) console_.Write("   Changes: {}\n", info.changelog);
}

// Reports only: an available update still returns Ok, and only a failed release check is an error.
Status Updater::CheckForUpdates(bool force) {
  console_.Line(Color::kCyan, "🔍 Checking for updates...");
  console_.Write("Current version: {}\n", ComparableVersion(options_.running_version));
  auto release = CheckForNewVersion(force);
  if (!release) return Wrap(release.error(), "failed to check for updates");
  // A 204 answer leaves info empty and is reported as up to date.
  if (release->info && release->has_update) {
    PrintOffer(*release->info, true);
    console_.Write("\nTo update:\n");
    console_.Line(Color::kCyan, "   tarnix update");
  } else {
    console_.Line(Color::kGreen, "✅ You're running the latest version!");
  }
  return Ok();
}

// The address is checked before any request, and redirects are held to the same rule.
Result<ReleaseCheck> Updater::CheckForNewVersion(bool force) {
  const std::string url = options_.releases_url + "/downloads/version.json";
  if (auto allowed = CheckReleaseAddress(url); !allowed) {
    return Wrap(allowed.error(), "failed to fetch update info");
  }
  auto response = http::Send({.url = url,
                              .timeout = options_.manifest_timeout,
                              .ca_file = options_.ca_file,
                              .https_only_redirects = true});
  if (!response) return Wrap(response.error(), "failed to fetch update info");
  // An empty ReleaseCheck: no record, and has_update is false.
  if (response->status == 204) return ReleaseCheck{};
  if (response->status != 200) return Fail("update server returned status {}", response->status);
  auto info = DecodeUpdateInfo(response->body);
  if (!info) return Wrap(info.error(), "failed to parse update info");
  // The manifest's own downloadUrl is overwritten, so the archive always comes from ArchiveUrl.
  info->download_url = ArchiveUrl();
  if (auto entry = info->platforms.find(PlatformName()); entry != info->platforms.end()) {
    // This platform's own release; the top-level digest belongs to whichever platform agents
    // before "platforms" were published for.
    info->platform_release = entry->second;
    if (!entry->second.version.empty()) info->version = entry->second.version;
    // The entry's digest replaces the top-level one even when it is empty, while an empty entry
    // version keeps the top-level version.
    info->sha256 = entry->second.sha256;
  }
  // A plain text comparison, not an ordering. Running "v1.6" becomes "1.6", which differs from
  // "1.6.0" and so counts as an update. An older manifest version also counts here; CheckNotOlder
  // refuses it afterwards.
  const bool differs = info->version != ComparableVersion(options_.running_version);
  return ReleaseCheck{std::move(*info), differs || force};
}

bool Updater::ConfirmUpdate(const UpdateInfo& info) {
  console_.Write("\n{}\n", console::Rule(console::kReportRuleWidth));
  console_.Line(Color::kYellow, "📦 Ready to update to version {}", info.version);
  console_.Write("\nThis will:\n");
  console_.Write("   • Download the latest Tarnix CLI\n");
  console_.Write("   • Replace the current binary\n");
  console_.Write("   • Preserve your configuration\n");
  if (info.critical) {
    console_.Write("\n");
    console_.Line(Color::kRed,
                  "   ⚠️  This is a critical security update - highly recommended!");
  }
  return console_.AskDefaultYes("\nContinue with update? (Y/n): ");
}

// Equal versions pass (order 0), so --force can reinstall the running version. Running "v1.5.3"
// against offered "1.5.2" gives "less" and is refused; an offered "latest" cannot be parsed and is
// refused too.
Status Updater::CheckNotOlder(std::string_view version) const {
  const std::string running = ComparableVersion(options_.running_version);
  if (options_.allow_downgrade || running == "unknown") return Ok();
  std::optional<std::strong_ordering> order = CompareVersions(version, running);
  if (order && *order >= 0) return Ok();
  return Fail("version {} {} the running version {} (use --allow-downgrade to install it)", version,
              order ? "is older than" : "cannot be ordered against", running);
}

// Each temporary file is guarded as soon as it exists, so the archive and the extracted executable
// are removed on every return, success included. InstallUpdate copies the executable rather than
// moving it.
Status Updater::PerformUpdate(const UpdateInfo& info) {
  // Also checked before the offer; here for every caller, and the signed statement must name this
  // very version (VerifyUpdate).
  if (auto allowed = CheckNotOlder(info.version); !allowed) {
    return Wrap(allowed.error(), "failed to verify update");
  }
  console_.Line(Color::kCyan, "📥 Downloading update...");
  // Never the manifest's own address: what is installed comes from this platform's archive.
  auto download = DownloadUpdate(ArchiveUrl());
  if (!download) return Wrap(download.error(), "failed to download update");
  RemoveOnExit archive(download->path);

  // With neither a manifest digest nor a release key, verification is skipped and the archive goes
  // straight to extraction.
  if (!info.sha256.empty() || options_.release_key) {
    console_.Line(Color::kCyan, "🔐 Verifying update...");
    if (auto verified = VerifyUpdate(info, download->digest); !verified) {
      return Wrap(verified.error(), "failed to verify update");
    }
  }

  console_.Line(Color::kCyan, "📦 Extracting update...");
  auto extracted = ExtractUpdate(download->path);
  if (!extracted) return Wrap(extracted.error(), "failed to extract update");
  RemoveOnExit executable(*extracted);

  console_.Line(Color::kCyan, "🔄 Installing update...");
  if (auto installed = InstallUpdate(*extracted); !installed) {
    return Wrap(installed.error(), "failed to install update");
  }
  return Ok();
}

// The temporary file is created before the address check, so the guard also removes it when the
// address is refused. The body streams through the sink into the file and the hasher at once,
// never held whole in memory.
Result<Updater::Download> Updater::DownloadUpdate(const std::string& url) {
  auto file = platform::OutputFile::CreateTemporary(TemporaryDirectory(), "tarnix-update-");
  if (!file) return std::unexpected(file.error());
  RemoveOnExit cleanup(file->path());
  if (auto allowed = CheckReleaseAddress(url); !allowed) return std::unexpected(allowed.error());
  host::Sha256Hasher hash;

  ProgressLine progress(console_, options_.show_progress);
  uint64_t received = 0;
  std::optional<uint64_t> total;
  std::optional<Error> failure;  // why the body was refused
  http::Request request{.url = url,
                        .timeout = options_.download_timeout,
                        .ca_file = options_.ca_file,
                        .https_only_redirects = true};
  // Returning false stops the transfer. `failure` keeps the reason, which is then reported ahead
  // of any error from the response itself.
  request.body_sink = [&](const http::Response& head, std::string_view piece) {
    if (head.status != 200) return true;  // an error page is read and dropped
    // The declared length is parsed once and only when the whole header is decimal digits; "12x"
    // or a missing header leaves the total unknown.
    if (!total) {
      uint64_t length = 0;
      const std::string declared = head.Header("Content-Length").value_or("");
      auto [end, error] =
          std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (error == std::errc() && end == declared.data() + declared.size() && !declared.empty()) {
        total = length;
      }
    }
    received += piece.size();
    // The limit is checked before writing, so the piece that crosses it is never written to the
    // disk.
    if (received > options_.max_archive_bytes) {
      failure = Error(fmt::format("archive is larger than {} bytes", options_.max_archive_bytes));
      return false;
    }
    if (auto written = file->Write(piece); !written) {
      failure = written.error();
      return false;
    }
    // Only bytes that were written are hashed, so the digest describes exactly the file's content.
    hash.Update(piece);
    progress.Update(received, total, false);
    return true;
  };
  auto response = http::Send(request);
  // The final redraw happens only for a complete successful body; Finish ends the line in every
  // case.
  if (response && !failure && response->status == 200) progress.Update(received, total, true);
  progress.Finish();
  if (failure) return std::unexpected(*failure);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return Fail("download failed with status {}", response->status);
  if (auto length = response->Header("Content-Length")) {
    // A body cut short with a connection kept open would otherwise pass unnoticed here; the
    // digest check catches it too where there is one.
    if (*length != std::to_string(received)) {
      return Fail("download incomplete: {} of {} bytes", received, *length);
    }
  }
  // Synced and closed before the guard is released, so the caller gets a complete file; on any
  // earlier return the file is removed.
  if (auto synced = file->Sync(); !synced) return std::unexpected(synced.error());
  if (auto closed = file->Close(); !closed) return std::unexpected(closed.error());
  cleanup.Release();
  return Download{file->path(), hash.Finish()};
}

// The manifest digest is checked first, then, with a key, the signed statement. Both are checked
// against the same download digest, independently of each other.
Status Updater::VerifyUpdate(const UpdateInfo& info, const Sha256Digest& digest) const {
  if (!info.sha256.empty()) {
    // The hex text is parsed before comparing, so upper or lower case in the manifest both match;
    // the message shows it lowered.
    std::optional<Sha256Digest> expected = ParseHexDigest(info.sha256);
    if (!expected) return Fail("release manifest has an invalid sha256: {}", info.sha256);
    if (*expected != digest) {
      return Fail("archive digest {} does not match the release manifest's {}", HexDigest(digest),
                  AsciiLower(info.sha256));
    }
  }
  if (!options_.release_key) return Ok();
  // The statement, not the digest alone, is what the key vouches for: an archive signed for
  // another platform, or an older release's, names another platform or version.
  const std::optional<PlatformRelease>& release = info.platform_release;
  // platform_release is empty when the manifest has no entry under PlatformName, so with a key
  // such a release is refused.
  if (!release || release->statement.empty() || release->signature.empty()) {
    return Fail("release is not signed: the manifest has no signed statement for {}",
                PlatformName());
  }
  std::optional<std::string> signature = DecodeBase64(release->signature);
  if (!signature) return Fail("release signature is not valid");
  // An error from verification itself is returned as it is; a signature that simply does not match
  // gives "not valid".
  auto valid = VerifyEd25519(*options_.release_key, release->statement, *signature);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return Fail("release signature is not valid");
  std::optional<ReleaseStatement> statement = ParseReleaseStatement(release->statement);
  if (!statement) return Fail("release statement is not valid");
  // info.version is the platform entry's version when the entry names one, so the statement must
  // match that.
  if (statement->version != info.version) {
    return Fail("release statement names version {}, not the offered {}", statement->version,
                info.version);
  }
  if (statement->os != platform::OsName(options_.os)) {
    return Fail("release statement is for the operating system {}, not {}", statement->os,
                platform::OsName(options_.os));
  }
  if (statement->arch != options_.architecture) {
    return Fail("release statement is for the architecture {}, not {}", statement->arch,
                options_.architecture);
  }
  if (statement->digest != digest) {
    return Fail("archive digest {} does not match the release statement's {}", HexDigest(digest),
                HexDigest(statement->digest));
  }
  return Ok();
}

// Only the entry named ExecutableName is taken, stopped at max_executable_bytes, and written piece
// by piece into the new file. The file is closed before its mode is set.
Result<fs::path> Updater::ExtractUpdate(const fs::path& archive) {
  auto file = platform::OutputFile::CreateTemporary(TemporaryDirectory(), "tarnix-new-");
  if (!file) return std::unexpected(file.error());
  RemoveOnExit cleanup(file->path());
  if (auto extracted = ExtractZipEntry(archive, ExecutableName(), options_.max_executable_bytes,
                                       [&](std::string_view piece) { return file->Write(piece); });
      !extracted) {
    return std::unexpected(extracted.error());
  }
  if (auto closed = file->Close(); !closed) return std::unexpected(closed.error());
  if (auto mode = platform::SetPermissions(file->path(), kExecutableMode); !mode) {
    return std::unexpected(mode.error());
  }
  // On success the caller's own guard (PerformUpdate) takes over removal.
  cleanup.Release();
  return file->path();
}

// `+=` appends to the file name itself, with no separator: "tarnix.exe" gives "tarnix.exe.old".
fs::path SetAsidePath(const fs::path& executable) {
  fs::path aside = executable;
  aside += ".old";
  return aside;
}

// Errors are ignored, so a file still running or already gone makes no difference.
void RemoveSetAside(const fs::path& executable) {
  (void)platform::RemoveFile(SetAsidePath(executable));
}

Status Updater::InstallUpdate(const fs::path& new_executable) {
  fs::path running = options_.executable;
  if (running.empty()) {
    auto path = platform::ExecutablePath();
    if (!path) return Wrap(path.error(), "failed to get current executable path");
    running = *path;
  }
  // The file a symlink points to is replaced, not the link, and the backup and staged file sit
  // beside that file.
  auto target = platform::ResolveSymlinks(running);
  if (!target) return Wrap(target.error(), "failed to resolve symlinks");
  const bool windows = options_.os == platform::OsFamily::kWindows;
  // On Windows the old executable itself, moved aside, is the copy to go back to.
  const fs::path backup = windows ? SetAsidePath(*target) : fs::path(target->string() + ".backup");
  if (!windows) {
    if (auto copied = platform::CopyFile(*target, backup); !copied) {
      return Wrap(copied.error(), "failed to create backup");
    }
  }

  // The new file next to the target, complete and on the disk before it takes the target's name
  // by a rename within one directory; until then the target is untouched, so a failure needs no
  // restore.
  auto staged = platform::OutputFile::CreateTemporary(
      target->parent_path(), "." + target->filename().string() + ".new-", kExecutableMode);
  // The staged file is only created and closed here; its content comes from CopyFile on its path.
  // An error creating it becomes the replacement's failure.
  Status replaced = staged ? staged->Close() : Status(std::unexpected(staged.error()));
  if (replaced) {
    // Removes the staged copy on any failure before it takes the target's name.
    RemoveOnExit leftover(staged->path());
    replaced = platform::CopyFile(new_executable, staged->path());
    // Synced before the rename, so the name never points at incompletely written data.
    if (replaced) replaced = platform::SyncFile(staged->path());
    if (replaced) {
      replaced = windows ? ReplaceBySettingAside(staged->path(), *target, backup)
                         : platform::RenameFile(staged->path(), *target);
    }
    // After the rename, the guard must not remove the path, which is now the target; syncing the
    // directory makes the rename durable, and its error is ignored.
    if (replaced) {
      leftover.Release();
      (void)platform::SyncDirectory(target->parent_path());
    }
  }
  if (!replaced) {
    // On Windows the old executable is back at its name, or the error says where it is.
    if (!windows) (void)platform::RemoveFile(backup);
    return Wrap(replaced.error(), "failed to replace binary");
  }

  // The new executable is already in place when this fails; only the error reports it.
  if (auto mode = platform::SetPermissions(*target, kExecutableMode); !mode) {
    return Wrap(mode.error(), "failed to set permissions");
  }
  // On Windows this fails while the old program still runs, which it does when it is the one
  // updating itself; the next start removes it.
  (void)platform::RemoveFile(backup);
  return Ok();
}

// Two renames: target to aside, then staged to target. If the second fails, the first is undone.
Status Updater::ReplaceBySettingAside(const fs::path& staged, const fs::path& target,
                                      const fs::path& aside) const {
  // The rename replaces what an earlier update left there, unless that still runs too.
  if (auto moved = platform::RenameFile(target, aside); !moved) return moved;
  // The probe runs between the two renames, so an error it returns goes through the same move-back
  // as a failed rename.
  Status renamed = options_.set_aside_probe ? options_.set_aside_probe() : Ok();
  if (renamed) renamed = platform::RenameFile(staged, target);
  if (renamed) return Ok();
  // When the move-back fails too, the message keeps the first error and names where the old
  // program lies.
  if (auto restored = platform::RenameFile(aside, target); !restored) {
    return Fail("{}; the previous program is left at {}", renamed.error().message(),
                PathToUtf8(aside));
  }
  // After a successful move-back, the target is the old program again and the original error is
  // returned.
  return renamed;
}

}  // namespace tarnix::maintenance
