// Well-known paths of this user and this process.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tarnix::platform {

// The user's home directory: HOME (USERPROFILE on Windows), else the account database.
Result<std::filesystem::path> HomeDir();

// The absolute path of the running executable.
Result<std::filesystem::path> ExecutablePath();

}  // namespace tarnix::platform
