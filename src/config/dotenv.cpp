// The ".env" loader.
#include "config/dotenv.h"

#include <cctype>

#include "common/strings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tarnix::config {
namespace {

// A key is the longest run of these characters at the start of a line. The unsigned cast keeps
// negative char values out of isalnum.
bool IsKeyCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// Only space and tab count; "export" is taken as a keyword only when one of them follows it.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Trimmed around keys and values: blanks, and the carriage return of a CRLF line end.
constexpr std::string_view kBlanks = " \t\r";

// ${NAME} and $NAME from the variables read so far, then from the process environment. With
// `escapes` (double-quoted values) a backslash escapes the next character in the same pass, so
// "\$HOME" stays a literal "$HOME"; \n, \t and \r stand for their control characters.
std::string Expand(std::string_view text,
                   const std::vector<std::pair<std::string, std::string>>& earlier, bool escapes) {
  // Searches the newest earlier definition first, so a key defined twice expands to its latest
  // value. Names not defined earlier fall through to the process environment through GetEnvOr.
  auto lookup = [&](const std::string& name) -> std::string {
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return platform::GetEnvOr(name);
  };
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text is not an escape; it falls through and is copied as is.
    if (escapes && text[i] == '\\' && i + 1 < text.size()) {
      switch (char next = text[++i]) {
        case 'n':
          result += '\n';
          break;
        case 't':
          result += '\t';
          break;
        case 'r':
          result += '\r';
          break;
        default:
          result += next;
      }
      continue;
    }
    // A '$' at the very end of the text is kept literally.
    if (text[i] != '$' || i + 1 >= text.size()) {
      result += text[i];
      continue;
    }
    if (text[i + 1] == '{') {
      size_t end = text.find('}', i + 2);
      // An unclosed "${" copies the rest of the text unchanged and stops expanding.
      if (end == std::string_view::npos) {
        result += text.substr(i);
        break;
      }
      // For example, "${A}-x" with A=outer gives "outer-x"; i jumps to the brace so the loop
      // resumes after it.
      result += lookup(std::string(text.substr(i + 2, end - i - 2)));
      i = end;
    } else if (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_') {
      size_t end = i + 1;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
        ++end;
      }
      result += lookup(std::string(text.substr(i + 1, end - i - 1)));
      i = end - 1;
    } else {
      result += text[i];
    }
  }
  return result;
}

// Written by LoadDotEnv at start-up only; read-only once threads exist.
std::optional<std::filesystem::path>& LoadedDotEnvStorage() {
  // Function-local static, so the path is created on first use. LoadDotEnv resets it on every
  // call.
  static std::optional<std::filesystem::path> loaded;
  return loaded;
}

}  // namespace

// Walks the whole text by position rather than splitting it into lines, because a quoted value can
// move position past several newlines. line_number is kept only for error messages.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> variables;
  size_t position = 0;
  int line_number = 0;
  while (position < text.size()) {
    size_t line_end = text.find('\n', position);
    if (line_end == std::string_view::npos) line_end = text.size();
    // Trimming '\r' here makes CRLF files parse like LF ones.
    std::string_view line = Trim(text.substr(position, line_end - position), kBlanks);
    ++line_number;
    position = line_end + 1;
    if (line.empty() || line.front() == '#') continue;

    // "export" is a prefix only when a blank follows it, so a key like "exporter" stays whole. A
    // bare "export" line becomes a key with no '=' and fails.
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) {
      line = Trim(line.substr(6), kBlanks);
    }
    size_t key_end = 0;
    while (key_end < line.size() && IsKeyCharacter(line[key_end])) ++key_end;
    std::string key(line.substr(0, key_end));
    std::string_view rest = Trim(line.substr(key_end), kBlanks);
    // Fails unless the line is a key followed by '=' or ':'. For example, "A B=1" stops at the
    // blank, and "=value" has an empty key.
    if (key.empty() || rest.empty() || (rest.front() != '=' && rest.front() != ':')) {
      return Fail("unexpected character in line {} of .env: {}", line_number, std::string(line));
    }
    rest = Trim(rest.substr(1), kBlanks);

    std::string value;
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
      // The scan runs over the full text from the opening quote, not just the line, so the value
      // can continue past line ends. close starts at 1 to skip the quote itself.
      const char quote = rest.front();
      // A quoted value may span lines: continue through the text until the closing quote.
      std::string_view remaining = text.substr(static_cast<size_t>(rest.data() - text.data()));
      size_t close = 1;
      bool closed = false;
      std::string raw;
      for (; close < remaining.size(); ++close) {
        char c = remaining[close];
        // Inside double quotes, a backslash and the next character are copied together, so \" does
        // not close the value. Expand later interprets the pair.
        if (quote == '"' && c == '\\' && close + 1 < remaining.size()) {
          raw += c;
          raw += remaining[++close];
          continue;
        }
        if (c == quote) {
          closed = true;
          break;
        }
        raw += c;
      }
      if (!closed) return Fail("unterminated quoted value in line {} of .env", line_number);
      // After the closing quote, only blanks or a '#' comment may follow on that line.
      std::string_view after = remaining.substr(close + 1);
      size_t after_end = after.find('\n');
      std::string_view trailing = Trim(after.substr(0, after_end), kBlanks);
      if (!trailing.empty() && trailing.front() != '#') {
        return Fail("unexpected text after quoted value in line {} of .env", line_number);
      }
      // Counts newlines inside the value so later error messages give the right line number.
      for (char c : raw) {
        if (c == '\n') ++line_number;
      }
      // Parsing resumes after the newline that ends the closing quote's line, or past the end of
      // the text when there is none.
      const size_t consumed_to = static_cast<size_t>(after.data() - text.data()) +
                                 (after_end == std::string_view::npos ? after.size() : after_end);
      position = consumed_to + 1;
      if (quote == '\'') {
        value = raw;
      } else {
        value = Expand(raw, variables, /*escapes=*/true);
      }
    } else {
      // An unquoted value ends at a '#' that follows a blank.
      for (size_t i = 0; i < rest.size(); ++i) {
        // "A=x#y" keeps the '#' because no blank precedes it, while "A=1 # c" ends before it. A
        // '#' right after the '=' gives an empty value.
        if (rest[i] == '#' && (i == 0 || IsBlank(rest[i - 1]))) {
          rest = rest.substr(0, i);
          break;
        }
      }
      value = Expand(Trim(rest, kBlanks), variables, /*escapes=*/false);
    }
    // Duplicates are kept in order. Expand sees the latest one, but LoadDotEnvFile applies the
    // first, since it never overwrites a set variable.
    variables.emplace_back(std::move(key), std::move(value));
  }
  return variables;
}

Status LoadDotEnvFile(const std::filesystem::path& path) {
  // The whole file is parsed before any variable is set, so a bad file changes nothing.
  auto content = platform::ReadFile(path);
  if (!content) return std::unexpected(content.error());
  auto variables = ParseDotEnv(*content);
  if (!variables) return std::unexpected(variables.error());
  for (const auto& [name, value] : *variables) {
    // Variables the process already has keep their value.
    if (!platform::GetEnv(name)) platform::SetEnv(name, value);
  }
  return Ok();
}

std::optional<std::filesystem::path> LoadDotEnv() {
  std::optional<std::filesystem::path>& loaded = LoadedDotEnvStorage();
  // Cleared first, so a call that loads nothing reports nothing rather than an earlier file.
  loaded.reset();
  std::vector<std::filesystem::path> candidates = {".env"};
  // When the executable path is unknown, only the working directory is tried.
  if (auto executable = platform::ExecutablePath()) {
    candidates.push_back(executable->parent_path() / ".env");
  }
  for (const auto& candidate : candidates) {
    // A candidate that exists but fails to read or parse is passed over silently, and the next one
    // is tried.
    if (!platform::Exists(candidate)) continue;
    if (LoadDotEnvFile(candidate)) {
      loaded = candidate;
      break;
    }
  }
  return loaded;
}

const std::optional<std::filesystem::path>& LoadedDotEnv() { return LoadedDotEnvStorage(); }

}  // namespace tarnix::config
