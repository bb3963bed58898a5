// The process environment: read, set and remove variables.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnix::platform {

// The variable's value, or nullopt when it is not set (an empty value is returned as "").
// Reading is safe from any thread because the environment is written only at start-up.
std::optional<std::string> GetEnv(const std::string& name);

// The variable's value, or "" when it is unset.
std::string GetEnvOr(const std::string& name, const std::string& fallback = "");

// Sets (overwriting) or removes a variable of this process. Only while no other thread exists:
// at start-up (main loads ".env") and in tests; a reader in another thread could crash.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The program's arguments after its name, as UTF-8. POSIX systems pass them as they are; Windows
// reads its UTF-16 command line, since `argv` there is in the ANSI code page, which cannot hold
// every character a path or a device name may have.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace tarnix::platform
