// Shell completion scripts; each calls the program back to list the candidates for a word.
#include "cli/completion.h"

#include <algorithm>

#include "cli/groups.h"

namespace tarnix::cli {
namespace {

// Bash: asks the program for candidates for the current word, given the words before it. Only the
// part of each non-empty line before its first tab is kept, so descriptions are dropped; if the
// call fails, COMPREPLY stays empty.
constexpr const char* kBashScript = R"(# bash completion for @PROGRAM@
# Load it in the current shell with:  source <(@PROGRAM@ completion bash)
_@NAME@_complete() {
    local current="${COMP_WORDS[COMP_CWORD]}"
    local line candidates
    COMPREPLY=()
    candidates=$("${COMP_WORDS[0]}" __complete "--current=${current}" "${COMP_WORDS[@]:1:COMP_CWORD-1}" 2>/dev/null) || return 0
    while IFS= read -r line; do
        [ -n "$line" ] && COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$candidates"
}
complete -F _@NAME@_complete @PROGRAM@
)";

// Zsh: each line is split at the first tab into name and description. A line without a tab leaves
// the description equal to the whole line, which is then cleared. Colons in names are escaped
// because _describe reads entries as "name:description".
constexpr const char* kZshScript = R"(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
# Load it in the current shell with:  source <(@PROGRAM@ completion zsh)
_@NAME@() {
    local -a candidates
    local line name description output
    output=$("${words[1]}" __complete "--current=${words[CURRENT]}" "${(@)words[2,CURRENT-1]}" 2>/dev/null) || return 1
    for line in "${(@f)output}"; do
        [[ -n "$line" ]] || continue
        name="${line%%$'\t'*}"
        description="${line#*$'\t'}"
        [[ "$description" == "$line" ]] && description=""
        if [[ @DESCRIPTIONS@ == 1 && -n "$description" ]]; then
            candidates+=("${name//:/\\:}:${description}")
        else
            candidates+=("${name//:/\\:}")
        fi
    done
    _describe -t commands '@PROGRAM@' candidates
}
if [[ "${funcstack[1]}" == "_@NAME@" ]]; then
    _@NAME@ "$@"
else
    compdef _@NAME@ @PROGRAM@
fi
)";

// Fish: with descriptions on, each line is printed whole and fish takes the tab as the start of a
// description; otherwise only the part before the first tab is kept. The -f option turns off
// file-name completion for the program.
constexpr const char* kFishScript = R"(# fish completion for @PROGRAM@
# Load it in the current shell with:  @PROGRAM@ completion fish | source
function __@NAME@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    for line in ($tokens[1] __complete --current=$current $tokens[2..-1] 2>/dev/null)
        if test @DESCRIPTIONS@ = 1
            echo $line
        else
            echo (string split -m 1 \t -- $line)[1]
        end
    end
end
complete -c @PROGRAM@ -f -a '(__@NAME@_complete)'
)";

// PowerShell: a non-empty word being completed is dropped from the words passed on, since it
// travels as --current instead. The description becomes the tooltip only when descriptions are on
// and the line has one; otherwise the tooltip is the name itself.
constexpr const char* kPowerShellScript = R"(# PowerShell completion for @PROGRAM@
# Load it in the current session with:  @PROGRAM@ completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })
    $program = $elements[0]
    $words = @($elements | Select-Object -Skip 1)
    if ($wordToComplete -ne '') { $words = @($words | Select-Object -SkipLast 1) }
    $lines = & $program __complete "--current=$wordToComplete" @words 2>$null
    foreach ($line in $lines) {
        if (-not $line) { continue }
        $parts = $line -split "`t", 2
        $tip = $parts[0]
        if (@DESCRIPTIONS@ -eq 1 -and $parts.Count -gt 1 -and $parts[1]) { $tip = $parts[1] }
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $tip)
    }
}
)";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. For example, ("@NAME@ x @NAME@", "@NAME@", "app") gives "app x app".
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Letters, digits and underscores only, for use in a shell function name.
std::string Identifier(const std::string& program) {
  std::string name;
  // Every other character becomes an underscore; "my-app.v2" becomes "my_app_v2".
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::unique_ptr<Command> ShellCommand(const std::string& shell, const std::string& how_to_load) {
  // Only the help text uses the capitalised "PowerShell"; the command name and the script choice
  // use the shell word as given.
  const std::string shell_name = shell == "powershell" ? "PowerShell" : shell;
  auto command = std::make_unique<Command>(
      shell, "Generate the autocompletion script for " + shell_name,
      "Generate the autocompletion script for tarnix for the " + shell_name +
          " shell.\n\nTo load completions in your current shell session:\n\n\t" + how_to_load +
          "\n",
      ArgsRule::kNone, [shell](const Invocation& invocation) -> Status {
        // Writes the script for the shell this command was built for, with "tarnix" as the program
        // name. Descriptions are on unless --no-descriptions is given.
        invocation.console().Write(
            CompletionScript(shell, "tarnix", !invocation.Bool("no-descriptions")));
        return Ok();
      });
  // Declared here because the handler asks for it, and asking for an undeclared flag throws
  // std::logic_error.
  command->AddFlag(FlagSpec{
      .name = "no-descriptions", .is_bool = true, .usage = "disable completion descriptions"});
  return command;
}

}  // namespace

// A group with one leaf per shell, each carrying the line that loads its script. Each leaf uses
// kNone, so any extra word makes it fail as an unknown command.
std::unique_ptr<Command> CompletionCommand() {
  auto completion =
      Group("completion", "Generate the autocompletion script for the specified shell",
            "Generate the autocompletion script for tarnix for the specified "
            "shell.\nSee each sub-command's help for details on how to use the "
            "generated script.\n");
  completion->Add(ShellCommand("bash", "source <(tarnix completion bash)"));
  completion->Add(ShellCommand("zsh", "source <(tarnix completion zsh)"));
  completion->Add(ShellCommand("fish", "tarnix completion fish | source"));
  completion->Add(
      ShellCommand("powershell", "tarnix completion powershell | Out-String | Invoke-Expression"));
  return completion;
}

std::string CompletionScript(const std::string& shell, const std::string& program,
                             bool descriptions) {
  std::string script;
  // A shell name that matches none of these leaves the script empty, and the replacements below
  // return it unchanged.
  if (shell == "bash") script = kBashScript;
  if (shell == "zsh") script = kZshScript;
  if (shell == "fish") script = kFishScript;
  if (shell == "powershell") script = kPowerShellScript;
  script = ReplaceAll(script, "@PROGRAM@", program);
  // @NAME@ appears inside shell function names, so it takes the identifier form, while @PROGRAM@
  // keeps the program name as given.
  script = ReplaceAll(script, "@NAME@", Identifier(program));
  return ReplaceAll(script, "@DESCRIPTIONS@", descriptions ? "1" : "0");
}

std::vector<std::string> Complete(const Command& root, const std::vector<std::string>& words,
                                  const std::string& current) {
  // `words` are the words before the one being typed; `rest` holds those not taken as command
  // names.
  Found found = FindCommand(root, words);
  const Command& command = *found.command;
  std::vector<std::string> candidates;
  // Matching is by prefix, so an empty `current` offers everything. Each candidate reads
  // "word\tdescription", and an empty description leaves a trailing tab, which the scripts split
  // off.
  auto offer = [&](const std::string& word, const std::string& description) {
    if (word.starts_with(current)) candidates.push_back(word + "\t" + description);
  };

  // When the last word is a flag waiting for its value, such as "--name" or "-fn", only that
  // flag's completion values are offered. The flag is looked up by its long name after "--",
  // otherwise by the last letter of the word, which is 'n' for "-fn".
  if (!found.rest.empty() && TakesNextWord(command, found.rest.back())) {
    const std::string& flag_word = found.rest.back();
    const FlagSpec* flag = flag_word.starts_with("--") ? command.FindFlag(flag_word.substr(2))
                                                       : command.FindShorthand(flag_word.back());
    for (const auto& value : flag->completions) offer(value, "");
    return candidates;
  }
  // A word starting with "-" is matched only against flags, in both long and shorthand forms,
  // including the built-in --help.
  if (current.starts_with("-")) {
    for (const FlagSpec& flag : command.Flags()) {
      offer("--" + flag.name, flag.usage);
      if (flag.shorthand) offer(std::string("-") + flag.shorthand, flag.usage);
    }
    return candidates;
  }
  // Hidden children are left out of the offer.
  for (const Command* child : command.Children()) {
    if (!child->Hidden()) offer(child->Name(), child->ShortText());
  }
  // Counts the positional words already given. For example, a kExactlyOne command with rest
  // {"--name", "x", "a"} counts 1, so its valid_args are not offered again.
  const size_t positional = StripFlags(command, found.rest).size();
  if (command.Args() == ArgsRule::kAny ||
      (command.Args() == ArgsRule::kExactlyOne && positional == 0)) {
    for (const auto& value : command.valid_args) offer(value, "");
  }
  return candidates;
}

int RunCompletionRequest(const Command& root, const std::vector<std::string>& words,
                         console::Console& console) {
  std::string current;
  std::vector<std::string> before = words;
  if (!before.empty() && before.front().starts_with("--current=")) {
    // 10 is the length of "--current=", so "--current=gr" gives "gr". Only the first word is
    // checked; without it, `current` stays empty and every candidate matches.
    current = before.front().substr(10);
    before.erase(before.begin());
  }
  for (const auto& candidate : Complete(root, before, current)) console.Write(candidate + "\n");
  return 0;
}

}  // namespace tarnix::cli
