// Temporary directories and environment fixtures for tests.
#include "tests/support/temp_home.h"

#include <fstream>
#include <random>
#include <sstream>

#include "common/utf8.h"
#include "platform/env.h"
#include "platform/file_system.h"

namespace tarnix::testing {

// Fixtures that undo their own effects. TempDir creates a new private directory and removes it
// with everything in it. ScopedEnv records each variable's value before its first change and
// restores them all on destruction. TempHome combines the two: it points HOME and USERPROFILE at
// the directory, clears two variables and makes the directory the working directory. Its
// destructor body moves the working directory back before the member destructors run and remove
// the directory.
TempDir::TempDir() {
  // As mkdtemp does, which Windows lacks: a new directory under a random name, made by this call.
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // thread_local gives each thread its own generator, so tests on parallel threads never share its
  // state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "tarnix-test-";
    // Six picks from 36 characters; a taken name just leads to another attempt, up to 100 in all.
    for (int i = 0; i < 6; ++i) name += kLetters[random() % kLetters.size()];
    std::error_code error;
    // create_directory returns false with no error when the name exists, which tries again; any
    // real error throws.
    if (std::filesystem::create_directory(base / name, error)) {
      path_ = base / name;
      // Replaces the mode with owner rights alone, 0700 on POSIX.
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
      return;
    }
    if (error) throw std::runtime_error("cannot make a temporary directory: " + error.message());
  }
  throw std::runtime_error("cannot make a temporary directory: every name taken");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Adds owner rights to the top directory first, in case a test removed them, so remove_all can
  // enter it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      platform::SetEnv(name, *value);
    } else {
      platform::UnsetEnv(name);
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  // Only the first value is kept, so Set followed by Unset restores the value from before both.
  if (!saved_.contains(name)) saved_[name] = platform::GetEnv(name);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  platform::SetEnv(name, value);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  platform::UnsetEnv(name);
}

TempHome::TempHome() : previous_directory_(std::filesystem::current_path()) {
  PointHomeAt(dir_.path());
  env_.Unset("NODE_ENV");
  env_.Unset("DEVICE_API_URL");
  std::filesystem::current_path(dir_.path());
}

TempHome::~TempHome() { std::filesystem::current_path(previous_directory_); }

void TempHome::PointHomeAt(const std::filesystem::path& path) {
  env_.Set("HOME", PathToUtf8(path));
  env_.Set("USERPROFILE", PathToUtf8(path));  // the home on Windows
}

void WriteText(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

bool NarrowingShows(const std::filesystem::path& directory) {
  using std::filesystem::perms;
  const std::filesystem::path probe = directory / "narrowing-probe";
  WriteText(probe, "x");
  std::filesystem::permissions(probe, perms(0644));
  // The probe starts at 0644 so group and others can read it; narrowing shows only if the platform
  // layer sets 0600 and the group and other bits then read as none.
  const bool shows = platform::SetPermissions(probe, perms(0600)) && OthersAccess(probe) == perms::none;
  std::filesystem::remove(probe);
  return shows;
}

std::filesystem::perms OthersAccess(const std::filesystem::path& path) {
  using std::filesystem::perms;
  auto mode = platform::GetPermissions(path);
  if (!mode) return perms::unknown;
  return *mode & (perms::group_all | perms::others_all);
}

}  // namespace tarnix::testing
