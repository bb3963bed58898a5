// Recognising tunnel command lines in the process table.
#include "tunnel/processes.h"

#include <string>

namespace tarnix::tunnel {
namespace {

// Splits only on the space character, skipping runs of spaces, so "a  b" gives "a" and "b", while
// tabs stay inside a word. Empty or all-space text gives no words.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t begin = text.find_first_not_of(' ', at);
    if (begin == std::string_view::npos) break;
    // For the last word, find returns npos; the min clamps it to the text's size, so substr takes
    // the rest of the text.
    const size_t end = std::min(text.find(' ', begin), text.size());
    words.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// Keeps what follows the last forward or back slash, so "/usr/bin/cloudflared" and a Windows path
// ending in "cloudflared.exe" both reduce to the bare name. A word without a slash is returned
// whole.
std::string_view FileName(std::string_view word) {
  const size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool NamesTheProgram(std::string_view word) {
  const std::string_view name = FileName(word);
  // An exact match, so a name like "cloudflared-helper" does not count.
  return name == "cloudflared" || name == "cloudflared.exe";
}

// A shell running the program as a script.
bool IsInterpreter(std::string_view word) {
  const std::string_view name = FileName(word);
  return name == "sh" || name == "dash" || name == "bash";
}

}  // namespace

bool IsTunnelCommandLine(std::string_view command_line,
                         const std::optional<std::filesystem::path>& config_path,
                         bool without_config_counts) {
  const std::vector<std::string_view> words = Words(command_line);
  // The program itself, or the script its interpreter runs (as a fake stands in for it).
  size_t program = 0;
  // For "/bin/sh /t/bin/cloudflared tunnel ...", program becomes 1, so the checks below look at
  // the script and the words after it.
  if (words.size() > 1 && IsInterpreter(words[0]) && NamesTheProgram(words[1])) program = 1;
  // Needs at least the program, "tunnel" and one more word. "cloudflared tunnel" alone is rejected
  // here, before any later index is read.
  if (words.size() < program + 3 || !NamesTheProgram(words[program]) ||
      words[program + 1] != "tunnel") {
    return false;
  }
  bool runs = false;
  // When no path is given, any configuration matches.
  bool config_matches = !config_path.has_value();
  bool names_a_config = false;
  for (size_t i = program + 2; i < words.size(); ++i) {
    if (words[i] == "run") runs = true;
    // Any "--config" word, even one naming another file, rules out the fallback for a tunnel
    // without a configuration.
    if (words[i] == "--config" || words[i].starts_with("--config=")) names_a_config = true;
    // Compares the next word exactly, so "/h/c.yml.bak" does not match "/h/c.yml".
    if (config_path && words[i] == "--config" && i + 1 < words.size() &&
        words[i + 1] == config_path->string()) {
      config_matches = true;
    }
    if (config_path && words[i] == "--config=" + config_path->string()) config_matches = true;
  }
  // "run" may come anywhere after "tunnel". For example, "cloudflared tunnel run" with a path
  // given counts only when without_config_counts is set.
  return runs && (config_matches || (without_config_counts && !names_a_config));
}

Result<std::vector<int>> FindTunnelProcesses(
    const std::optional<std::filesystem::path>& config_path, bool without_config_counts,
    const std::filesystem::path& proc_root) {
  auto processes = platform::ListProcesses(proc_root);
  if (!processes) return std::unexpected(processes.error());
  const int64_t user = platform::CurrentUserId();
  const int self = platform::CurrentProcessId();
  std::vector<int> found;
  for (const platform::ProcessEntry& entry : *processes) {
    // Skips other users' processes and this process itself.
    if (entry.uid != user || entry.pid == self) continue;
    if (IsTunnelCommandLine(entry.command_line, config_path, without_config_counts)) {
      found.push_back(entry.pid);
    }
  }
  return found;
}

}  // namespace tarnix::tunnel
