// What starting programs on Windows needs in more than one place: the command line that gives each
// argument back unchanged, the environment block, variable names compared as the system does, and
// the exit code of a process this program killed.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_shared.h"

namespace tarnix::platform::windows {

// The exit code of a process this program ended at once, as a kill signal reads in a shell.
inline constexpr UINT kKilledExitCode = 137;
// The exit code of a process a termination request ended because nothing in it listened, as a
// terminate signal reads in a shell.
inline constexpr UINT kTerminatedExitCode = 143;

// The part of a NAME=value entry before the equals sign; a leading one belongs to the name (the
// system's hidden "=C:" entries).
inline std::string_view NameOf(std::string_view entry) {
  return entry.substr(0, entry.find('=', entry.empty() ? 0 : 1));
}

// Variable names are not case-sensitive on Windows.
inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The environment block CreateProcessW takes: NAME=value entries sorted by name without regard to
// case, each ended by a null character, and one more at the end.
inline std::wstring EnvironmentBlock(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  entries.reserve(environment.size());
  for (const std::string& entry : environment) entries.push_back(Widen(entry));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Appends `argument` to a command line so that CommandLineToArgvW (and the C runtime's start-up
// code) gives it back unchanged: quoted when empty or holding a space, tab or quote; backslashes
// doubled where they come before a quote, the quoted argument's closing one included.
inline void AppendQuoted(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line.push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(argument);
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

}  // namespace tarnix::platform::windows
