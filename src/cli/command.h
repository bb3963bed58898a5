// The command-line engine: command records, flag parsing, argument rules, help and usage text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "console/console.h"

namespace tarnix::cli {

struct FlagSpec {
  std::string name;      // long form, without "--"
  char shorthand = 0;    // one-letter form, 0 for none
  bool is_bool = false;  // a switch: "--force" or "--force=false"; otherwise takes a text value
  std::string default_value;
  std::string usage;
  bool required = false;                 // must be given (an empty value counts as given)
  std::vector<std::string> completions;  // values offered by shell completion
};

class Command;

// What a handler receives: its positional arguments and the value of every flag of its command.
//
// A handler may ask only for flags its command declares. Asking for any other name is a mistake
// in the program, not in the user's input: String, Bool and Changed then throw std::logic_error
// naming the command and the flag, which nothing catches, so the process ends at once with that
// text instead of running on with an empty value.
class Invocation {
 public:
  // `values` holds every flag of `command`, given or defaulted; `changed` the ones given.
  Invocation(const Command& command, console::Console& console, std::vector<std::string> args,
             std::map<std::string, std::string> values, std::map<std::string, bool> changed);

  console::Console& console() const { return console_; }
  const std::vector<std::string>& args() const { return args_; }
  // The flag's value as given, or its default.
  const std::string& String(const std::string& flag) const;
  bool Bool(const std::string& flag) const;
  // Whether the flag appeared on the command line.
  bool Changed(const std::string& flag) const;

 private:
  const std::string& Declared(const std::string& flag) const;

  const Command& command_;
  console::Console& console_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> changed_;
};

using Handler = std::function<Status(const Invocation&)>;

enum class ArgsRule {
  kAny,          // extra words are accepted and ignored
  kExactlyOne,   // "accepts 1 arg(s), received %d"
  kNone,         // any word is an unknown command
  kSubcommands,  // a group: a word that names no sub-command is ignored and help is shown
};

// One command of the tree. Built once before parsing; read-only afterwards.
class Command {
 public:
  Command(std::string use, std::string short_text, std::string long_text, ArgsRule args,
          Handler handler = nullptr);

  Command& Add(std::unique_ptr<Command> child);
  Command& AddFlag(FlagSpec flag);

  std::string Name() const;  // the first word of the use line
  std::string Path() const;  // "tarnix network select"
  const std::string& Use() const { return use_; }
  const std::string& ShortText() const { return short_; }
  const std::string& LongText() const { return long_; }
  ArgsRule Args() const { return args_; }
  bool Runnable() const { return static_cast<bool>(handler_); }
  const Handler& GetHandler() const { return handler_; }
  const Command* Parent() const { return parent_; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }

  // Children in alphabetical order of their names, as help lists them.
  std::vector<const Command*> Children() const;
  const Command* Child(std::string_view name) const;
  // Local flags including --help (and --version on a root with a version), sorted by name.
  std::vector<FlagSpec> Flags() const;
  const FlagSpec* FindFlag(std::string_view name) const;
  const FlagSpec* FindShorthand(char shorthand) const;

  void SetVersion(std::string version, std::string version_text);
  const std::string& Version() const { return version_; }
  const std::string& VersionText() const { return version_text_; }

  // Words offered for the positional argument by shell completion.
  std::vector<std::string> valid_args;

  // "Usage:\n  ..." through the closing hint line, ending in a line break.
  std::string UsageText() const;
  // The long text (or short), a blank line, then the usage.
  std::string HelpText() const;

 private:
  std::string use_, short_, long_;
  ArgsRule args_;
  Handler handler_;
  Command* parent_ = nullptr;
  bool hidden_ = false;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<FlagSpec> flags_;
  std::string version_, version_text_;
};

// Shorthands for the files that build the tree. A leaf runs `handler`; a group has none and
// prints its help. A text flag takes a value ("--channel beta"); a switch is a boolean that
// defaults to false.
std::unique_ptr<Command> Leaf(std::string use, std::string short_text, std::string long_text,
                              Handler handler, ArgsRule args = ArgsRule::kAny);
std::unique_ptr<Command> Group(std::string use, std::string short_text, std::string long_text);
FlagSpec TextFlag(std::string name, char shorthand, std::string usage,
                  std::string default_value = "");
FlagSpec SwitchFlag(std::string name, char shorthand, std::string usage);

// Words that remain after the command path is found, and the command they belong to.
struct Found {
  const Command* command;
  std::vector<std::string> rest;
};

// Walks the words from the root to the deepest command they name, skipping flags (and the value
// of a flag that takes one) on the way. Each command word found is removed from `rest` at its own
// place, so an equal word earlier on the line (a flag's value) stays where it was.
Found FindCommand(const Command& root, const std::vector<std::string>& words);

// Whether the word is a flag of the command that takes its value from the next word: "--name",
// "-n", or a run of one-letter switches ending in one that takes a value ("-fn").
bool TakesNextWord(const Command& command, const std::string& word);

// The words that are neither flags nor flag values, up to a "--".
std::vector<std::string> StripFlags(const Command& command, const std::vector<std::string>& words);

// Parses the words of the command line (without the program name) against the tree and runs the
// command. Prints help, version and errors the way users see them and returns the exit status:
// 0 on success (help included), 1 on any error, which is also printed as "Error: %v".
int Run(const Command& root, const std::vector<std::string>& words, console::Console& console);

}  // namespace tarnix::cli
