// Parsing the command line against the command tree, and the help and usage texts.
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "common/strings.h"

namespace tarnix::cli {
namespace {

// Names padded to at least this width in the list of available commands.
constexpr size_t kMinNamePadding = 11;

// Routes a word list to a command in a tree and runs it. FindCommand walks down the tree by plain
// words, ParseFlags turns the remaining words into positional arguments and flag values, and Run
// checks help, version, required flags and the argument rule before handing an Invocation to the
// command's handler. TakesNextWord and PlainWordPositions read flags the same way ParseFlags does,
// so the search for subcommand names skips over flag values. Help and usage texts are built from
// the same tree, with children and flags sorted by name. Each error goes through PrintError, which
// prints it twice with the usage text after the first copy.
std::string PadRight(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Levenshtein distance kept in one rolling row: after pass i, row[j] is the distance between the
// first i letters of a and the first j letters of b. The variable diagonal keeps the previous
// row's row[j-1] before it is overwritten. For example, "instal" against "install" gives 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // Deletion, insertion, or a substitution that is free when the letters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Sibling commands whose names are close to a mistyped word.
std::vector<std::string> Suggestions(const Command& command, const std::string& word) {
  std::vector<std::string> names;
  for (const Command* child : command.Children()) {
    if (child->Hidden()) continue;
    const std::string name = child->Name();
    // A name qualifies within two edits or when it starts with the word; the empty check stops an
    // empty word from prefix-matching every name. For example, "dev" suggests "device" by prefix
    // although it is three edits away.
    if (EditDistance(word, name) <= 2 || (!word.empty() && name.starts_with(word))) {
      names.push_back(name);
    }
  }
  return names;
}

// Left columns are all measured first, so every description starts three blanks past the widest
// left part.
std::string FlagUsages(const std::vector<FlagSpec>& flags) {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const FlagSpec& flag : flags) {
    Line line;
    // Without a shorthand, six blanks stand in for "-x, ", so the "--" of every flag starts in the
    // same column.
    line.left = flag.shorthand ? std::string("  -") + flag.shorthand + ", --" + flag.name
                               : "      --" + flag.name;
    if (!flag.is_bool) line.left += " string";
    width = std::max(width, line.left.size());
    line.right = flag.usage;
    // A text flag shows a non-empty default in quotes, and a switch shows its default only when it
    // is "true", so a false default is never printed.
    if (!flag.is_bool && !flag.default_value.empty()) {
      line.right += " (default \"" + flag.default_value + "\")";
    } else if (flag.is_bool && flag.default_value == "true") {
      line.right += " (default true)";
    }
    lines.push_back(std::move(line));
  }
  std::string text;
  for (const Line& line : lines) {
    text += PadRight(line.left, width) + "   " + line.right + "\n";
  }
  return text;
}

// Only the listed spellings are accepted; anything else, such as "yes" or "", returns false and
// leaves value untouched.
bool ParseBool(const std::string& text, bool& value) {
  static const std::vector<std::string> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::vector<std::string> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, text) != kTrue.end()) {
    value = true;
    return true;
  }
  if (std::ranges::find(kFalse, text) != kFalse.end()) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace

// Tells whether a flag word consumes the following word as its value. --name=value, switches and
// unknown long flags never do, and neither does a lone "-".
bool TakesNextWord(const Command& command, const std::string& word) {
  if (word.starts_with("--")) {
    if (word.find('=') != std::string::npos) return false;
    const FlagSpec* flag = command.FindFlag(word.substr(2));
    return flag && !flag->is_bool;
  }
  if (word.size() >= 2 && word[0] == '-') {
    // One-letter flags run together ("-fn") are read as the parser reads them: switches until the
    // first letter that takes a value, which takes the rest of the word, or the next word when it
    // is the last letter.
    for (size_t i = 1; i < word.size(); ++i) {
      const FlagSpec* flag = command.FindShorthand(word[i]);
      // An unknown letter ends the scan with false; ParseFlags reports it when the command runs.
      if (flag == nullptr) return false;
      // For example, with f a switch and n a text flag, "-fn" takes the next word but "-nf" does
      // not, since n takes "f" as its value.
      if (!flag->is_bool) return i + 1 == word.size();
    }
  }
  return false;
}

namespace {

// Where the words that are neither flags nor flag values stand, up to a "--".
std::vector<size_t> PlainWordPositions(const Command& command,
                                       const std::vector<std::string>& words) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Words after "--" are arguments and are never read as command names.
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      // Skips the flag's value too, so that value is not mistaken for a subcommand name.
      if (TakesNextWord(command, word)) ++i;
      continue;
    }
    positions.push_back(i);
  }
  return positions;
}

}  // namespace

// Keeps the plain words in their order and drops every flag, every flag value, the "--" and
// everything after it.
std::vector<std::string> StripFlags(const Command& command, const std::vector<std::string>& words) {
  std::vector<std::string> plain;
  for (size_t position : PlainWordPositions(command, words)) plain.push_back(words[position]);
  return plain;
}

namespace {

// values ends up with an entry for every declared flag, while changed holds only the flags
// actually given on the line.
struct ParsedFlags {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> changed;
};

Result<ParsedFlags> ParseFlags(const Command& command, const std::vector<std::string>& words) {
  ParsedFlags parsed;
  // Defaults are seeded first so that every declared flag has a value; a switch with an empty
  // default reads "false". Invocation::Declared relies on this to tell declared from undeclared
  // names.
  for (const FlagSpec& flag : command.Flags()) {
    parsed.values[flag.name] =
        flag.is_bool && flag.default_value.empty() ? "false" : flag.default_value;
  }
  // Switch values are normalised to "true" or "false" so Invocation::Bool can compare strings;
  // text values are stored as given.
  auto set = [&](const FlagSpec& flag, const std::string& value) -> Status {
    if (flag.is_bool) {
      bool on = false;
      if (!ParseBool(value, on)) {
        // The error names the flag in both forms when it has a shorthand, for example "-h,
        // --help".
        std::string names = flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name
                                           : "--" + flag.name;
        return Fail("invalid argument \"{}\" for \"{}\" flag: expected true or false", value,
                    names);
      }
      parsed.values[flag.name] = on ? "true" : "false";
    } else {
      parsed.values[flag.name] = value;
    }
    parsed.changed[flag.name] = true;
    return Ok();
  };

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // Everything after "--" is positional, including words that begin with a dash.
      parsed.positional.insert(parsed.positional.end(), words.begin() + i + 1, words.end());
      break;
    }
    // Words shorter than two characters or without a leading dash, the lone "-" among them, are
    // positional.
    if (word.size() < 2 || word[0] != '-') {
      parsed.positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      std::string name = word.substr(2);
      std::optional<std::string> value;
      if (size_t equals = name.find('='); equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
      }
      // Catches "--=x", whose name is empty once the value is cut off, and "---x".
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return Fail("bad flag syntax: {}", word);
      }
      const FlagSpec* flag = command.FindFlag(name);
      if (!flag) return Fail("unknown flag: --{}", name);
      // Without "=", a switch turns on, while a text flag takes the next word as it stands, even
      // one starting with a dash.
      if (!value) {
        if (flag->is_bool) {
          value = "true";
        } else if (i + 1 < words.size()) {
          value = words[++i];
        } else {
          return Fail("flag needs an argument: --{}", name);
        }
      }
      if (auto ok = set(*flag, *value); !ok) return std::unexpected(ok.error());
      continue;
    }
    const std::string letters = word.substr(1);
    for (size_t j = 0; j < letters.size(); ++j) {
      const FlagSpec* flag = command.FindShorthand(letters[j]);
      if (!flag) return Fail("unknown shorthand flag: '{}' in {}", letters[j], word);
      std::string value;
      bool last = true;
      // "-n=v" gives the letter everything after the "=", for a switch as well, as in "-f=false".
      if (j + 1 < letters.size() && letters[j + 1] == '=') {
        value = letters.substr(j + 2);
      } else if (flag->is_bool) {
        value = "true";
        // Clearing last lets the loop go on to the next letter of the group.
        last = false;
      } else if (j + 1 < letters.size()) {
        // The rest of the group is the value, so "-nfoo" gives n the value "foo".
        value = letters.substr(j + 1);
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return Fail("flag needs an argument: '{}' in {}", letters[j], word);
      }
      if (auto ok = set(*flag, value); !ok) return std::unexpected(ok.error());
      // Stops once a letter has taken a value, since the rest of the word is used up.
      if (last) break;
    }
  }
  return parsed;
}

void PrintError(console::Console& console, const std::string& message, const std::string& tail) {
  // The message comes first with the usage text after it, then the message again on its own.
  console.WriteError("Error: " + message + "\n" + tail);
  // The command shell reports the failure once more as its own last word.
  console.WriteError("Error: " + message + "\n");
}

}  // namespace

Invocation::Invocation(const Command& command, console::Console& console,
                       std::vector<std::string> args, std::map<std::string, std::string> values,
                       std::map<std::string, bool> changed)
    : command_(command),
      console_(console),
      args_(std::move(args)),
      values_(std::move(values)),
      changed_(std::move(changed)) {}

// Because ParseFlags seeds every declared flag, the lookup fails only for a name the command never
// declared. That is treated as a programming error and thrown, not reported as user input.
const std::string& Invocation::Declared(const std::string& flag) const {
  auto it = values_.find(flag);
  if (it == values_.end()) {
    throw std::logic_error(fmt::format("\"{}\" asked for flag --{}, which it does not declare",
                                       command_.Path(), flag));
  }
  return it->second;
}

const std::string& Invocation::String(const std::string& flag) const { return Declared(flag); }

bool Invocation::Bool(const std::string& flag) const { return Declared(flag) == "true"; }

// Calls Declared first, so an undeclared name throws instead of quietly reading as unchanged.
bool Invocation::Changed(const std::string& flag) const {
  Declared(flag);
  auto it = changed_.find(flag);
  return it != changed_.end() && it->second;
}

Command::Command(std::string use, std::string short_text, std::string long_text, ArgsRule args,
                 Handler handler)
    : use_(std::move(use)),
      short_(std::move(short_text)),
      long_(std::move(long_text)),
      args_(args),
      handler_(std::move(handler)) {
  // Every command gets -h/--help before any flag it adds itself.
  flags_.push_back(
      FlagSpec{.name = "help", .shorthand = 'h', .is_bool = true, .usage = "help for " + Name()});
}

Command& Command::Add(std::unique_ptr<Command> child) {
  // The parent link is what Path uses to build the full command name, for example "tarnix device".
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddFlag(FlagSpec flag) {
  flags_.push_back(std::move(flag));
  return *this;
}

// The name is the first word of use, so "start [flags]" gives "start", and a use without a blank
// is the whole name.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + Name() : Name(); }

// Returns a copy sorted by name for display, while storage and Child keep insertion order.
std::vector<const Command*> Command::Children() const {
  std::vector<const Command*> children;
  for (const auto& child : children_) children.push_back(child.get());
  std::ranges::sort(children, {}, &Command::Name);
  return children;
}

const Command* Command::Child(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

std::vector<FlagSpec> Command::Flags() const {
  std::vector<FlagSpec> flags = flags_;
  std::ranges::sort(flags, {}, &FlagSpec::name);
  return flags;
}

const FlagSpec* Command::FindFlag(std::string_view name) const {
  auto it = std::ranges::find(flags_, name, &FlagSpec::name);
  return it == flags_.end() ? nullptr : &*it;
}

const FlagSpec* Command::FindShorthand(char shorthand) const {
  // A zero shorthand means none; without this check, looking up 0 would match the first flag that
  // has no shorthand.
  if (shorthand == 0) return nullptr;
  auto it = std::ranges::find(flags_, shorthand, &FlagSpec::shorthand);
  return it == flags_.end() ? nullptr : &*it;
}

void Command::SetVersion(std::string version, std::string version_text) {
  // The version flag is added only when a first non-empty version is set, so repeated calls never
  // add it twice; clearing the version later leaves the flag in place.
  if (version_.empty() && !version.empty()) {
    flags_.push_back(FlagSpec{
        .name = "version", .shorthand = 'v', .is_bool = true, .usage = "version for " + Name()});
  }
  version_ = std::move(version);
  version_text_ = std::move(version_text);
}

std::string Command::UsageText() const {
  std::string text = "Usage:";
  std::vector<const Command*> visible;
  for (const Command* child : Children()) {
    if (!child->Hidden()) visible.push_back(child);
  }
  if (Runnable()) {
    // The run line shows the full path with use; "[flags]" is appended unless use already contains
    // it.
    std::string line = parent_ ? parent_->Path() + " " + use_ : use_;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    text += "\n  " + line;
  }
  if (!visible.empty()) text += "\n  " + Path() + " [command]";
  if (!visible.empty()) {
    size_t padding = kMinNamePadding;
    // Command names are padded to at least kMinNamePadding, or to the longest visible name when
    // that is longer.
    for (const Command* child : visible) padding = std::max(padding, child->Name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* child : visible) {
      text += "\n  " + PadRight(child->Name(), padding) + " " + child->ShortText();
    }
  }
  // TrimRight drops the final newline of the flag table so the blocks are joined with exact blank
  // lines.
  text += "\n\nFlags:\n" + std::string(TrimRight(FlagUsages(Flags())));
  if (!visible.empty()) {
    text += "\n\nUse \"" + Path() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

std::string Command::HelpText() const {
  // Long text is preferred over short text, and a blank line separates it from the usage text only
  // when there is any.
  std::string text(TrimRight(long_.empty() ? short_ : long_));
  if (!text.empty()) text += "\n\n";
  return text + UsageText();
}

std::unique_ptr<Command> Leaf(std::string use, std::string short_text, std::string long_text,
                              Handler handler, ArgsRule args) {
  return std::make_unique<Command>(std::move(use), std::move(short_text), std::move(long_text),
                                   args, std::move(handler));
}

std::unique_ptr<Command> Group(std::string use, std::string short_text, std::string long_text) {
  return std::make_unique<Command>(std::move(use), std::move(short_text), std::move(long_text),
                                   ArgsRule::kSubcommands);
}

FlagSpec TextFlag(std::string name, char shorthand, std::string usage, std::string default_value) {
  return FlagSpec{.name = std::move(name),
                  .shorthand = shorthand,
                  .default_value = std::move(default_value),
                  .usage = std::move(usage)};
}

FlagSpec SwitchFlag(std::string name, char shorthand, std::string usage) {
  return FlagSpec{.name = std::move(name),
                  .shorthand = shorthand,
                  .is_bool = true,
                  .default_value = "false",
                  .usage = std::move(usage)};
}

// Repeatedly takes the first plain word as a child name and removes it from rest. It stops at the
// first plain word that names no child, leaving that word for the arguments. With a text flag
// --out, ["--out", "x", "device"] skips "x" and descends into device.
Found FindCommand(const Command& root, const std::vector<std::string>& words) {
  Found found{&root, words};
  for (;;) {
    std::vector<size_t> plain = PlainWordPositions(*found.command, found.rest);
    if (plain.empty()) return found;
    const Command* child = found.command->Child(found.rest[plain.front()]);
    if (child == nullptr) return found;
    found.rest.erase(found.rest.begin() + static_cast<std::ptrdiff_t>(plain.front()));
    found.command = child;
  }
}

int Run(const Command& root, const std::vector<std::string>& words, console::Console& console) {
  Found found = FindCommand(root, words);
  const Command& command = *found.command;

  // Only a root with no argument rule rejects a stray word before flag parsing, offering close
  // sibling names as suggestions.
  if (command.Parent() == nullptr && command.Args() == ArgsRule::kNone) {
    std::vector<std::string> plain = StripFlags(command, found.rest);
    if (!plain.empty()) {
      std::string message =
          "unknown command \"" + plain.front() + "\" for \"" + command.Path() + "\"";
      if (auto names = Suggestions(command, plain.front()); !names.empty()) {
        message += "\n\nDid you mean this?\n";
        for (const auto& name : names) message += "\t" + name + "\n";
      }
      PrintError(console, message, command.UsageText() + "\n");
      return 1;
    }
  }

  auto parsed = ParseFlags(command, found.rest);
  const std::string usage_tail = command.UsageText() + "\n";
  if (!parsed) {
    PrintError(console, parsed.error().message(), usage_tail);
    return 1;
  }
  // Help wins over everything else, including required flags and the argument rule.
  if (parsed->values["help"] == "true") {
    console.Write(command.HelpText());
    return 0;
  }
  // The emptiness check keeps the lookup away from a version flag that exists only once a version
  // is set; operator[] would otherwise add an empty entry.
  if (!command.Version().empty() && parsed->values["version"] == "true") {
    console.Write(command.VersionText());
    return 0;
  }
  // A command that cannot run, such as a group, prints its help and succeeds.
  if (!command.Runnable()) {
    console.Write(command.HelpText());
    return 0;
  }

  // Required flags are checked before the argument rule, so a command missing both reports the
  // flag.
  std::vector<std::string> missing;
  for (const FlagSpec& flag : command.Flags()) {
    // Names are collected in sorted flag order and listed together, for example "required flag(s)
    // "a", "b" not set".
    if (flag.required && !parsed->changed[flag.name]) missing.push_back("\"" + flag.name + "\"");
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    PrintError(console, "required flag(s) " + names + " not set", usage_tail);
    return 1;
  }

  const auto& args = parsed->positional;
  if (command.Args() == ArgsRule::kExactlyOne && args.size() != 1) {
    PrintError(console, "accepts 1 arg(s), received " + std::to_string(args.size()), usage_tail);
    return 1;
  }
  // A runnable command with no argument rule rejects its first positional word as an unknown
  // command.
  if (command.Args() == ArgsRule::kNone && !args.empty()) {
    PrintError(console, "unknown command \"" + args.front() + "\" for \"" + command.Path() + "\"",
               usage_tail);
    return 1;
  }

  Invocation invocation(command, console, args, std::move(parsed->values),
                        std::move(parsed->changed));
  // A handler failure is printed like a parse error, with the usage text, and gives exit code 1.
  if (auto status = command.GetHandler()(invocation); !status) {
    PrintError(console, status.error().message(), usage_tail);
    return 1;
  }
  return 0;
}

}  // namespace tarnix::cli
