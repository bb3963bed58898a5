// Test fixtures: a temporary directory used as HOME, and environment variables restored on exit.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarnix::testing {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary HOME with the variables the configuration reads cleared, and the working
// directory moved into the temporary directory so no stray ".env" is picked up.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path ConfigPath() const { return home() / ".tarnix" / "config.json"; }
  ScopedEnv& env() { return env_; }
  // Points the home variables of every system (HOME, USERPROFILE) at `path` instead.
  void PointHomeAt(const std::filesystem::path& path);

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path previous_directory_;
};

// Writes a file, creating its parent directories.
void WriteText(const std::filesystem::path& path, const std::string& content);
std::string ReadText(const std::filesystem::path& path);
// What others than the owner may do with the file, as permission bits the platform layer reads
// (on Windows, from the file's access list): perms::none for a private file; perms::unknown
// when they cannot be read.
std::filesystem::perms OthersAccess(const std::filesystem::path& path);
// Whether taking others' access away from a file under `directory` shows in OthersAccess. Not
// under Debian's Wine, which makes a file's access list up from its Unix mode bits and keeps none
// of its own where the file system has no extended attributes.
bool NarrowingShows(const std::filesystem::path& directory);

}  // namespace tarnix::testing
