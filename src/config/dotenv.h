// ".env" files: KEY=value lines that set environment variables not already set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarnix::config {

// The variables of a ".env" text in file order. Accepts KEY=value, export KEY=value, KEY: value,
// values in single quotes (literal) or double quotes (\n, \t, \", \\ and ${VAR} expanded), '#'
// comments on their own line or after an unquoted value, and blank lines. Any other line makes
// the whole text invalid.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Reads and parses the file, then sets each of its variables that the process does not have
// yet. Nothing is set when the file cannot be read or parsed.
Status LoadDotEnvFile(const std::filesystem::path& path);

// Tries ".env" in the working directory, then ".env" beside the executable; the first that loads
// sets its variables and ends the search. Returns that file's path as tried, or nothing when no
// candidate loaded, and remembers it for LoadedDotEnv. It writes the process environment, which
// other threads may be reading: only main calls it, once, at start-up before any thread exists.
std::optional<std::filesystem::path> LoadDotEnv();

// The file the last LoadDotEnv loaded, which LoadConfig announces. Safe from any thread once
// start-up is over.
const std::optional<std::filesystem::path>& LoadedDotEnv();

}  // namespace tarnix::config
