// The removal stages.
#include "maintenance/cleanup.h"

#include "common/strings.h"
#include "config/config.h"
#include "config/paths.h"
#include "deviceapi/client.h"
#include "maintenance/set_aside.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tarnix::maintenance {
namespace {

using console::Color;
namespace fs = std::filesystem;

// The stored configuration, or a record without identifiers when there is no file: loading does
// not create the configuration directory then (LoadConfig would), since stage 6 may keep it.
Result<config::Config> LoadStoredConfig(console::Console& console) {
  // When the home directory cannot be found the existence check is skipped and LoadConfig alone
  // decides; only a known directory without config.json yields the empty record, whose empty IDs
  // make the stages below skip their work.
  auto directory = ConfigDirectoryPath();
  if (directory && !platform::Exists(*directory / "config.json")) return config::Config{};
  return config::LoadConfig(console);
}

// A docker call's output (standard output only), or why it failed.
Result<std::string> Docker(std::vector<std::string> arguments) {
  // "docker" is put in front so callers pass only the subcommand, and every call shares
  // kDockerTimeout.
  arguments.insert(arguments.begin(), "docker");
  auto result = platform::RunProcess({.argv = std::move(arguments), .timeout = kDockerTimeout});
  // A process that could not start and one that exited with a failure both come back as errors;
  // only a successful exit yields its output.
  if (!result) return std::unexpected(result.error());
  if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
  return std::move(result->output);
}

// Splits on '\n' after trimming the whole text, trims each line and drops blank ones; e.g. " a\n\n
// b \n" gives {"a", "b"}.
std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  text = Trim(text);
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    // Skips the newline; on the last line end equals the size, so start passes it and the loop
    // ends.
    start = end + 1;
  }
  return lines;
}

// The deployment images by name, and then those the label marks.
Status RemoveDeploymentImages(const std::vector<std::string>& images) {
  // Stops at the first image that fails, so later images and the label prune are skipped and the
  // error names that image.
  for (const std::string& image : images) {
    if (auto removed = Docker({"image", "rm", image}); !removed) {
      return Fail("failed to remove image {}: {}", image, removed.error());
    }
  }
  // The filter limits the prune to images carrying the deployment label; -f keeps it from
  // prompting.
  if (auto pruned = Docker({"image", "prune", "-f", "--filter", "label=tarnix.deployment=true"});
      !pruned) {
    return std::unexpected(pruned.error());
  }
  return Ok();
}

Result<std::vector<std::string>> ListDeploymentImages() {
  // The reference filter selects names starting with kImagePrefix; the format prints one
  // "repository:tag" per line for NonEmptyLines to split.
  auto listed = Docker({"image", "ls", "--filter", "reference=" + std::string(kImagePrefix) + "*",
                        "--format", "{{.Repository}}:{{.Tag}}"});
  if (!listed) return std::unexpected(listed.error());
  return NonEmptyLines(*listed);
}

// Joins the parts with the family's separator; empty parts (unset variables) add nothing, so a
// candidate may become relative.
fs::path JoinFor(platform::OsFamily os, std::initializer_list<std::string_view> parts) {
  // The separator follows the given family, not the host's, so Windows candidates are built the
  // same way on any host; e.g. {"", "Tarnix", "tarnix.exe"} with the variable unset gives the
  // relative "Tarnix\tarnix.exe".
  const char separator = os == platform::OsFamily::kWindows ? '\\' : '/';
  std::string path;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // No separator is doubled after a part that already ends in one, so "C:\Users\a\" then "bin"
    // gives "C:\Users\a\bin".
    if (!path.empty() && path.back() != separator) path += separator;
    path += part;
  }
  return path;
}

bool Inside(const fs::path& path, const fs::path& tree) {
  // Purely lexical, without touching the file system: /home/u/src/b against /home/u/src gives "b"
  // (inside), /home/u/x gives "../x" (outside); the tree itself gives "." and counts as inside,
  // and unrelated roots give an empty path and do not.
  auto relative = path.lexically_normal().lexically_relative(tree.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// Whether the running executable looks installed rather than a temporary or development build.
bool LooksInstalled(const fs::path& path, const UninstallSystem& system) {
  const std::string text = path.string();
  // Plain substring tests with the case as written, so only a lowercase "\temp\" segment matches
  // on Windows paths.
  if (text.find("/tmp/") != std::string::npos || text.find("\\temp\\") != std::string::npos) {
    return false;
  }
  // A path inside any development tree is taken for a build and so never becomes a removal
  // candidate.
  for (const fs::path& tree : system.development_trees) {
    if (Inside(path, tree)) return false;
  }
  return true;
}

// Windows neither writes nor removes a running program's file, but renames it: the running
// executable is moved aside, which frees its name, and removed from there at once when it no
// longer runs (nothing is returned then), or else left for the restart. An error when the move
// fails: the caller then removes in place and reports that failure.
Result<std::optional<SetAsideExecutable>> MoveRunningAside(const fs::path& path,
                                                           const UninstallSystem& system) {
  const fs::path aside = SetAsidePath(path);
  // A failed rename leaves the file at its place and returns the error, so the caller's in-place
  // removal runs instead.
  if (Status moved = platform::RenameFile(path, aside); !moved) {
    return std::unexpected(moved.error());
  }
  // Deleting the moved file succeeds only once the program no longer runs; then there is nothing
  // to report.
  if (platform::RemoveFile(aside)) return std::nullopt;
  SetAsideExecutable left{.path = aside};
  // True only when the system supplies a remove_at_restart hook and that hook accepts the path;
  // otherwise CleanupFileSystem tells the user to remove the file.
  left.removed_at_restart = system.remove_at_restart && system.remove_at_restart(aside);
  return left;
}

// The search path looked up the way the family does it.
std::optional<fs::path> LookUp(const std::string& name, const UninstallSystem& system) {
  auto found = platform::FindExecutable(name, system.search_path);
  // Why the lookup failed is dropped: a name not found only means one candidate fewer.
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

// Not checked to exist; LoadStoredConfig, TunnelFiles and CleanupFileSystem each test that
// themselves.
Result<fs::path> ConfigDirectoryPath() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return *home / config::kAgentDirectoryName;
}

Status DeregisterDevice(console::Console& console) {
  console.Line(Color::kCyan, "📱 Deregistering device from Tarnix network...");
  // A failed load, a missing device ID and a missing token each end the stage successfully with a
  // message; only a failed API call returns an error.
  auto config = LoadStoredConfig(console);
  if (!config) {
    console.Line(Color::kYellow, "   No configuration found - skipping device deregistration");
    return Ok();
  }
  if (config->device_id.empty()) {
    console.Line(Color::kYellow, "   No device ID found - skipping deregistration");
    return Ok();
  }
  // Without a token the API is not called, and the records are reported as possibly left behind.
  if (config->access_token.empty()) {
    console.Line(Color::kYellow, "   No access token found - cannot deregister device");
    console.Line(Color::kYellow, "   Device {} records may remain in database", config->device_id);
    return Ok();
  }
  console.Line(Color::kWhite, "   Device ID: {}", config->device_id);
  auto reply =
      deviceapi::DeviceApiClient::ForConfig(*config, console).DeregisterDevice(config->device_id);
  if (!reply) return std::unexpected(reply.error());
  // A device the server no longer has counts as success, so running the uninstall again does not
  // fail here.
  if (reply->outcome == deviceapi::RemovalOutcome::kAlreadyRemoved) {
    console.Line(Color::kYellow,
                 "   Device not found in database (may have been already deregistered)");
    return Ok();
  }
  console.Line(Color::kGreen, "   ✅ Device deregistered: {}", config->device_id);
  console.Line(Color::kGreen, "   ✅ All device data cleaned up from database");
  console.Line(Color::kWhite, "   Response: {}", reply->body);
  return Ok();
}

Status CleanupCloudflareResources(console::Console& console) {
  console.Line(Color::kCyan, "☁️  Cleaning up Cloudflare tunnel and DNS records...");
  // Loaded afresh with the same skip rules as DeregisterDevice, keyed on tunnel_id instead.
  auto config = LoadStoredConfig(console);
  if (!config) {
    console.Line(Color::kYellow, "   No configuration found - skipping Cloudflare cleanup");
    return Ok();
  }
  if (config->tunnel_id.empty()) {
    console.Line(Color::kGreen, "   No tunnel found - skipping Cloudflare cleanup");
    return Ok();
  }
  if (config->access_token.empty()) {
    console.Line(Color::kYellow, "   No access token found - cannot clean up Cloudflare resources");
    console.Line(Color::kYellow, "   Tunnel {} and DNS records may remain in Cloudflare",
                 config->tunnel_id);
    return Ok();
  }
  console.Line(Color::kWhite, "   Tunnel ID: {}", config->tunnel_id);
  // Subdomain and public URL are only shown; the deletion needs the tunnel ID alone.
  if (!config->tunnel_subdomain.empty()) {
    console.Line(Color::kWhite, "   Subdomain: {}", config->tunnel_subdomain);
  }
  if (!config->tunnel_public_url.empty()) {
    console.Line(Color::kWhite, "   Public URL: {}", config->tunnel_public_url);
  }
  auto reply =
      deviceapi::DeviceApiClient::ForConfig(*config, console).DeleteTunnel(config->tunnel_id);
  if (!reply) return std::unexpected(reply.error());
  if (reply->outcome == deviceapi::RemovalOutcome::kAlreadyRemoved) {
    console.Line(Color::kYellow,
                 "   Tunnel not found in Cloudflare (may have been already deleted)");
    return Ok();
  }
  console.Line(Color::kGreen, "   ✅ Cloudflare tunnel deleted: {}", config->tunnel_id);
  console.Line(Color::kGreen, "   ✅ Associated DNS records cleaned up");
  return Ok();
}

// Any failure of "docker version", a missing command or an unreachable engine alike, reads as
// unavailable.
bool DockerAvailable() { return Docker({"version"}).has_value(); }

// Once the containers are gone their network goes too; the engine refuses while one still uses it
// (a container that resisted), and then it stays with that container.
void RemoveDeploymentNetwork() { (void)Docker({"network", "rm", std::string(kDeploymentNetwork)}); }

Result<std::vector<std::string>> ListDeploymentContainers() {
  // The engine's name filter is a regular expression that matches anywhere in a name: anchored,
  // and each name checked again, so a container of someone else's whose name merely contains the
  // prefix is never touched.
  auto listed = Docker(
      {"ps", "-a", "--filter", "name=^" + std::string(kContainerPrefix), "--format", "{{.Names}}"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names = NonEmptyLines(*listed);
  // Names are compared to the prefix again here, since the engine's filter was only a regular
  // expression.
  std::erase_if(names, [](const std::string& name) { return !name.starts_with(kContainerPrefix); });
  return names;
}

Status CleanupDockerContainers(console::Console& console) {
  console.Line(Color::kCyan, "🐳 Cleaning up Docker containers...");
  // No Docker is not an error: the stage reports it and succeeds.
  if (!DockerAvailable()) {
    console.Line(Color::kYellow,
                 "   Docker not available or not running - skipping container cleanup");
    return Ok();
  }
  auto containers = ListDeploymentContainers();
  // The only Docker error this stage returns; everything after it becomes a warning or is ignored.
  if (!containers) return Wrap(containers.error(), "failed to list Docker containers");
  if (containers->empty()) {
    console.Line(Color::kGreen, "   No Tarnix containers found");
    RemoveDeploymentNetwork();
    // Images whose containers are already gone are still the program's: removed by name, and
    // said only when there were some.
    auto images = ListDeploymentImages();
    // In this branch a failed image listing is ignored without a word, unlike the branch below,
    // which warns.
    if (images && !images->empty()) {
      console.Line(Color::kWhite, "   Cleaning up unused deployment images...");
      for (const std::string& image : *images) {
        // Stops at the first failed image and still succeeds; no label prune runs in this branch.
        if (auto removed = Docker({"image", "rm", image}); !removed) {
          console.Line(Color::kYellow, "   Warning: Failed to prune images: {}",
                       Error(fmt::format("failed to remove image {}: {}", image, removed.error())));
          return Ok();
        }
      }
      console.Line(Color::kGreen, "   ✅ Unused deployment images removed");
    }
    return Ok();
  }
  int removed = 0;
  std::vector<std::string> failed;
  for (const std::string& name : *containers) {
    // rm runs only after stop succeeded; a container whose stop fails is listed as failed and left
    // in place.
    if (Docker({"stop", name}) && Docker({"rm", name})) {
      ++removed;
    } else {
      failed.push_back(name);
    }
  }
  if (removed > 0) console.Line(Color::kGreen, "   ✅ Stopped and removed {} container(s)", removed);
  // After the loop, so the network is freed once its containers are gone; with failed containers
  // the engine refuses and the network stays.
  RemoveDeploymentNetwork();
  if (!failed.empty()) {
    console.Line(Color::kYellow, "   ⚠️  Failed to clean up {} container(s):", failed.size());
    for (const std::string& name : failed) console.Line(Color::kYellow, "      • {}", name);
  }
  console.Line(Color::kWhite, "   Cleaning up unused deployment images...");
  auto images = ListDeploymentImages();
  // A failed listing and a failed removal end in the same warning; the stage succeeds either way.
  Status cleaned =
      images ? RemoveDeploymentImages(*images) : Status(std::unexpected(images.error()));
  if (!cleaned) {
    console.Line(Color::kYellow, "   Warning: Failed to prune images: {}", cleaned.error());
  } else {
    console.Line(Color::kGreen, "   ✅ Unused deployment images removed");
  }
  return Ok();
}

Status RemoveAutoStartService(console::Console& console, const UninstallSystem& system) {
  console.Line(Color::kCyan, "🗑️  Removing auto-start service...");
  auto manager = system.service_manager();
  // Failing to create a manager is an error for this stage, while an absent service is not.
  if (!manager) return Wrap(manager.error(), "failed to create service manager");
  if (!manager->IsInstalled()) {
    console.Line(Color::kGreen, "   No auto-start service found");
    return Ok();
  }
  if (auto removed = manager->UninstallAutoStart(); !removed) {
    return Wrap(removed.error(), "failed to remove auto-start service");
  }
  console.Line(Color::kGreen, "   ✅ Auto-start service removed");
  return Ok();
}

std::vector<fs::path> TunnelFiles() {
  // Reads HOME itself rather than HomeDir, so an unset or empty HOME yields no tunnel files at
  // all.
  auto home = platform::GetEnv("HOME");
  if (!home || home->empty()) return {};
  const fs::path directory = fs::path(*home) / config::kTunnelDirectoryName;
  std::vector<fs::path> files;
  // Keeps only regular files directly in the tunnel directory, each once: a credentials file named
  // elsewhere is never removed, and the same file named by config.yml and config.json is listed
  // once.
  auto add = [&](const fs::path& path) {
    if (platform::IsRegularFile(path) && path.parent_path() == directory &&
        std::find(files.begin(), files.end(), path) == files.end()) {
      files.push_back(path);
    }
  };
  // "config.yml" as the program writes it: its first line names the tunnel.
  if (auto text = platform::ReadFile(directory / "config.yml");
      text && text->starts_with("tunnel: ")) {
    std::string_view rest(*text);
    size_t end = rest.find('\n');
    // Skips the 8 characters of "tunnel: " and takes up to the first newline; e.g. "tunnel: abc\n"
    // gives end 11, a count of 3 and the name "abc".
    const std::string tunnel(Trim(rest.substr(8, end == std::string_view::npos ? end : end - 8)));
    // A name containing '/' is refused, so the ".json" path cannot leave the directory.
    if (!tunnel.empty() && tunnel.find('/') == std::string::npos)
      add(directory / (tunnel + ".json"));
    size_t at = rest.find("\ncredentials-file: ");
    if (at != std::string_view::npos) {
      // 19 is the length of "\ncredentials-file: "; the value runs to the next newline and is
      // trimmed, and add then drops it unless it lies directly in the directory.
      std::string_view line = rest.substr(at + 19);
      add(fs::path(std::string(Trim(line.substr(0, line.find('\n'))))));
    }
    // config.yml itself goes only when its first line named a tunnel, so a file in another form
    // stays.
    add(directory / "config.yml");
  }
  auto directory_config = ConfigDirectoryPath();
  // The stored tunnel_id names a credentials file too, under the same '/' rule; a read or decode
  // failure adds nothing.
  if (directory_config && platform::Exists(*directory_config / "config.json")) {
    if (auto text = platform::ReadFile(*directory_config / "config.json")) {
      if (auto stored = config::DecodeConfig(*text);
          stored && !stored->tunnel_id.empty() &&
          stored->tunnel_id.find('/') == std::string::npos) {
        add(directory / (stored->tunnel_id + ".json"));
      }
    }
  }
  return files;
}

// Removes the tunnel files and, when nothing else is in it, their directory.
static void CleanupTunnelFiles(console::Console& console) {
  std::vector<fs::path> files = TunnelFiles();
  if (files.empty()) return;
  // add admits only files directly in the tunnel directory, so the first file's parent is the
  // directory of all of them.
  const fs::path directory = files.front().parent_path();
  for (const fs::path& file : files) {
    // The first failed removal stops the rest and keeps the directory; it is only a warning, since
    // this step returns nothing.
    if (auto removed = platform::RemoveFile(file); !removed) {
      console.Line(Color::kYellow, "   Warning: Failed to remove tunnel files: {}",
                   removed.error());
      return;
    }
  }
  auto rest = platform::ListDirectory(directory);
  // The directory goes only when its listing shows nothing left; a failed listing or removal gives
  // the other-files-kept message.
  if (rest && rest->empty() && platform::RemoveFile(directory)) {
    console.Line(Color::kGreen, "   ✅ Tunnel files removed: {}", directory.string());
  } else {
    // The user's own cloudflared files (a login certificate, other tunnels) stay.
    console.Line(Color::kGreen, "   ✅ Tunnel files removed from {} (other files kept)",
                 directory.string());
  }
}

Status CleanupFileSystem(console::Console& console, const UninstallSystem& system,
                         bool keep_config) {
  console.Line(Color::kCyan, "🧹 Cleaning up file system...");
  auto directory = ConfigDirectoryPath();
  // Without a home directory the stage fails before anything, tunnel files included, is touched.
  if (!directory) return Wrap(directory.error(), "failed to get config directory");
  // Before the configuration directory, since TunnelFiles reads config.json from it to find the
  // tunnel's credentials file.
  CleanupTunnelFiles(console);
  if (!platform::Exists(*directory)) {
    console.Line(Color::kGreen, "   No configuration directory found");
  } else if (keep_config) {
    console.Line(Color::kYellow, "   Preserving configuration directory: {}", directory->string());
  } else {
    // A failed removal returns at once, skipping the binary and auto-start steps below.
    if (auto removed = platform::RemoveAll(*directory); !removed) {
      return Wrap(removed.error(), "failed to remove configuration directory");
    }
    console.Line(Color::kGreen, "   ✅ Configuration directory removed: {}", directory->string());
  }
  std::optional<SetAsideExecutable> set_aside;
  // A binary that cannot be removed is only a warning; set_aside is filled when the running
  // program was moved but could not be deleted.
  if (auto removed = RemoveBinary(system, &set_aside); !removed) {
    console.Line(Color::kYellow, "   Warning: Failed to remove binary: {}", removed.error());
  } else {
    console.Line(Color::kGreen, "   ✅ Tarnix binary removed");
  }
  if (set_aside) {
    console.Line(Color::kYellow, "   The running program was moved to {}; {}",
                 set_aside->path.string(),
                 set_aside->removed_at_restart ? "Windows removes it at the next restart"
                                               : "remove it once it has ended");
  }
  // The auto-start entry once more, in case the earlier stage could not reach it.
  if (system.os == platform::OsFamily::kWindows) {
    // On Windows the task is deleted by name with schtasks /f rather than through the service
    // manager; this outcome, like the manager's below, is ignored, so this step never fails the
    // stage.
    auto result = platform::RunProcess(
        {.argv = {"schtasks", "/delete", "/tn", std::string(autostart::kTaskName), "/f"},
         .timeout = autostart::kToolTimeout});
    (void)result;
  } else if (auto manager = system.service_manager()) {
    (void)manager->UninstallAutoStart();
  }
  console.Line(Color::kGreen, "   ✅ Platform-specific cleanup completed");
  return Ok();
}

std::vector<BinaryCandidate> BinaryCandidates(const UninstallSystem& system) {
  using platform::OsFamily;
  const OsFamily os = system.os;
  // Unset variables read as empty strings, which JoinFor drops.
  auto env = [&](const char* name) { return system.get_env(name).value_or(""); };
  std::vector<fs::path> user;
  std::vector<fs::path> system_list;
  std::optional<fs::path> home;
  if (os == OsFamily::kWindows) {
    user = {JoinFor(os, {env("LOCALAPPDATA"), "Tarnix", "tarnix.exe"}),
            JoinFor(os, {env("USERPROFILE"), "bin", "tarnix.exe"})};
    system_list = {JoinFor(os, {env("ProgramFiles"), "Tarnix", "tarnix.exe"}),
                   JoinFor(os, {env("ProgramFiles(x86)"), "Tarnix", "tarnix.exe"}),
                   "C:\\Windows\\System32\\tarnix.exe", "C:\\Windows\\tarnix.exe"};
  } else if (auto found = platform::HomeDir()) {
    home = *found;
    user = {*home / ".local" / "bin" / "tarnix"};
  }
  // Which list a path found elsewhere belongs to.
  auto is_system = [&](const fs::path& path) {
    const std::string text = path.string();
    if (os == OsFamily::kWindows) {
      // On Windows a substring match on "Program Files" or "Windows"; elsewhere anything outside
      // home, or any path when home is unknown, counts as system.
      return text.find("Program Files") != std::string::npos ||
             text.find("Windows") != std::string::npos;
    }
    return !home || !Inside(path, *home);
  };
  auto put_in_front = [&](const fs::path& path) {
    auto& list = is_system(path) ? system_list : user;
    // Each insert goes before earlier ones, so the running executable, added last, ends up first
    // in its list.
    list.insert(list.begin(), path);
  };
  for (const char* name : {"tarnix", "tarnix.exe"}) {
    if (os != OsFamily::kWindows && std::string_view(name) == "tarnix.exe") continue;
    if (auto hit = LookUp(name, system)) put_in_front(*hit);
  }
  if (!system.executable.empty()) {
    fs::path running = system.executable;
    // On failure to resolve, the path is used as given.
    if (auto resolved = platform::ResolveSymlinks(running)) running = *resolved;
    // The running program joins only when it looks installed, so running a development build never
    // removes that build.
    if (LooksInstalled(running, system)) put_in_front(running);
  }

  std::vector<BinaryCandidate> candidates;
  auto add = [&](const std::vector<fs::path>& list, bool in_system_list) {
    for (const fs::path& path : list) {
      // Empty paths are skipped and the comparison is exact, not normalised; a path already listed
      // keeps its first place and list flag, e.g. ~/.local/bin/tarnix found by lookup and also
      // fixed appears once, at the front.
      if (path.empty()) continue;
      bool seen = false;
      for (const auto& candidate : candidates) seen = seen || candidate.path == path;
      if (!seen) candidates.push_back({path, in_system_list});
    }
  };
  add(user, false);
  add(system_list, true);
  return candidates;
}

Status RemoveBinary(const UninstallSystem& system, std::optional<SetAsideExecutable>* set_aside) {
  const bool windows = system.os == platform::OsFamily::kWindows;
  fs::path running = system.executable;
  // Resolved once so each candidate can be compared with the running program's real file.
  if (auto resolved = platform::ResolveSymlinks(running)) running = *resolved;
  int removed = 0;
  std::optional<Error> last_error;
  for (const BinaryCandidate& candidate : BinaryCandidates(system)) {
    const fs::path& path = candidate.path;
    // Candidates that do not exist are skipped and are not errors.
    if (!platform::Exists(path)) continue;
    // Whatever else sits at a place the program might have been is not the program's to remove.
    if (!windows && (path.filename() != "tarnix" || !platform::IsRegularFile(path))) {
      last_error = Error(
          fmt::format("refusing to remove {}: not a regular file named tarnix", path.string()));
      continue;
    }
    // On Windows a candidate that is the running program, directly or through links, is moved
    // aside; if the move fails, the plain removal below runs and its error is reported.
    if (windows && !running.empty() &&
        (path == running || platform::ResolveSymlinks(path).value_or(path) == running)) {
      if (auto moved = MoveRunningAside(path, system)) {
        ++removed;
        // Written only when the caller asked and the moved file could not be deleted; a later such
        // candidate would overwrite it.
        if (set_aside && *moved) *set_aside = **moved;
        continue;
      }
    }
    Status deleted = platform::RemoveFile(path);
    if (deleted) {
      ++removed;
      continue;
    }
    // User and system locations differ only in the message, which for system paths points to admin
    // rights.
    if (!candidate.system) {
      last_error = Error(fmt::format("failed to remove {}: {}", path.string(), deleted.error()));
      continue;
    }
    // No second try through the command interpreter's "del /f": the removal above already clears
    // a read-only mark as /f would, and cmd would expand %NAME% in the path and match wildcards.
    last_error =
        Error(fmt::format("failed to remove {}: {} (may need manual removal with admin "
                          "privileges)",
                          path.string(), deleted.error()));
  }
  // One removed copy makes the whole result Ok even when others failed; otherwise the latest
  // recorded error is returned, and "not found" only when no candidate existed or every existing
  // one was set aside unrecorded.
  if (removed > 0) return Ok();
  if (last_error) return std::unexpected(*last_error);
  return Fail("no Tarnix binary found in common locations");
}

}  // namespace tarnix::maintenance
