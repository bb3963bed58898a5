// Temporary directories and environment fixtures for tests.
#include "tests/support/temp_home.h"

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.h"

namespace tarnix::testing {

TempDir::TempDir() {
  // A new directory of a random name, made by this call alone: create_directory fails on a name
  // that exists, so two tests never share one.
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / fmt::format("tarnix-test-{:08x}", random());
    if (std::filesystem::create_directory(candidate)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no free name for a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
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
  env_.Set("HOME", dir_.path().string());
  env_.Unset("NODE_ENV");
  env_.Unset("DEVICE_API_URL");
  std::filesystem::current_path(dir_.path());
}

TempHome::~TempHome() { std::filesystem::current_path(previous_directory_); }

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

}  // namespace tarnix::testing
