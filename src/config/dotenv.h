// ".env" files: KEY=value lines that set environment variables not already set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "console/console.h"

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
// is announced with "Loaded local environment variables from <path>" and ends the search.
void LoadLocalEnvironment(console::Console& console);

}  // namespace tarnix::config
