// Program look-up on the search path and the environment a child inherits, on Windows.
#include <system_error>

#include "platform/process.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

// Programs are found with these endings when the name has none. Batch files are left out on
// purpose: they run through cmd.exe, whose own parsing would reach arguments a caller passed as
// plain data.
constexpr std::wstring_view kProgramEndings[] = {L".exe", L".com"};

bool IsProgramFile(const std::filesystem::path& candidate) {
  std::error_code error;
  return std::filesystem::is_regular_file(candidate, error);
}

// The file `candidate` names, or with one of the program endings added when it has no ending.
std::optional<std::filesystem::path> ProgramAt(const std::filesystem::path& candidate) {
  if (candidate.has_extension() && IsProgramFile(candidate)) return candidate;
  for (std::wstring_view ending : kProgramEndings) {
    std::filesystem::path with_ending = candidate;
    with_ending += ending;
    if (IsProgramFile(with_ending)) return with_ending;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // The hidden per-drive working directories ("=C:=C:\work") are no variables of anyone's.
    if (entry[0] == L'=') continue;
    entries.push_back(windows::Narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

Result<std::filesystem::path> FindExecutable(const std::string& name,
                                             const std::string& search_path) {
  const std::filesystem::path named(windows::Widen(name));
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (auto program = ProgramAt(named)) return *program;
    return named;
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(';', start);
    if (end == std::string::npos) end = search_path.size();
    std::string directory = search_path.substr(start, end - start);
    if (directory.size() >= 2 && directory.front() == '"' && directory.back() == '"') {
      directory = directory.substr(1, directory.size() - 2);
    }
    if (!directory.empty()) {
      if (auto program = ProgramAt(std::filesystem::path(windows::Widen(directory)) / named)) {
        return *program;
      }
    }
    start = end + 1;
  }
  return Fail("exec: \"{}\": executable file not found in $PATH", name);
}

std::optional<Error> ExitFailure(const ProcessResult& result) {
  if (result.timed_out) return Error("timed out");
  if (result.stopped) return Error("stopped");
  // Windows has no signals: a child reported as ended by one was ended by this program, with a
  // break event or a termination request (terminate), or at once (kill).
  if (result.signal == 9) return Error("signal: killed");
  if (result.signal == 15) return Error("signal: terminated");
  if (result.signal != 0) return Error(fmt::format("signal: {}", result.signal));
  if (result.exit_code != 0) {
    // Codes like 0xC0000005 read better the way the system writes them.
    if (static_cast<unsigned>(result.exit_code) >= 0xC0000000u) {
      return Error(fmt::format("exit status 0x{:X}", static_cast<unsigned>(result.exit_code)));
    }
    return Error(fmt::format("exit status {}", result.exit_code));
  }
  return std::nullopt;
}

}  // namespace tarnix::platform
