// The command engine: finding commands, flag forms, argument rules, help, errors.
#include "cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

namespace tarnix::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small tree shaped like the real one: a root that rejects unknown words, a group, leaves with
// text and switch flags, a required flag and an exactly-one rule.
struct Tree {
  // Each test builds a fresh Tree, so what one run's handler records cannot leak into the next
  // case.
  std::unique_ptr<Command> root;
  // Stays empty until a handler runs, so tests can check that help or an error stopped the run
  // before any handler was called.
  std::string called;  // path of the handler that ran
  std::vector<std::string> args;
  // Filled per flag name by the recording handler: the flag's String value, followed by "*" when
  // Changed is true. For example, "--name=x" records "x*", an absent --name records "" and an
  // untouched switch records "false". Entries survive further runs on the same Tree and are
  // overwritten only for the names the next handler records.
  std::map<std::string, std::string> flags;

  Tree() {
    root = std::make_unique<Command>("app", "App", "The app.", ArgsRule::kNone);
    root->SetVersion("1.0", "App 1.0\n");
    // Builds a handler that records its path, its arguments and the listed flags. Each listed name
    // must be declared on the command the handler is attached to, or String and Changed throw
    // std::logic_error.
    auto record = [this](const std::string& path, std::vector<std::string> names) {
      return [this, path, names](const Invocation& invocation) -> Status {
        called = path;
        args = invocation.args();
        for (const auto& name : names) {
          flags[name] = invocation.String(name) + (invocation.Changed(name) ? "*" : "");
        }
        // A first argument "fail" makes the handler return an error, so the error tests also cover
        // a failure coming from the handler itself through Run.
        if (!args.empty() && args.front() == "fail") return Fail("it failed");
        return Ok();
      };
    };
    // kSubcommands: a word that names no child makes the group print its help instead of failing.
    auto group =
        std::make_unique<Command>("group", "A group", "Group long text.", ArgsRule::kSubcommands);
    group
        ->Add(std::make_unique<Command>("leaf", "A leaf", "Leaf long text.", ArgsRule::kAny,
                                        record("leaf", {"name", "force", "dry"})))
        .AddFlag(FlagSpec{.name = "name", .shorthand = 'n', .usage = "a name"})
        .AddFlag(FlagSpec{.name = "force",
                          .shorthand = 'f',
                          .is_bool = true,
                          .default_value = "false",
                          .usage = "force it"})
        .AddFlag(FlagSpec{.name = "dry",
                          .shorthand = 'd',
                          .is_bool = true,
                          .default_value = "false",
                          .usage = "dry run"});
    // Shared by "need" and "pick" so both exercise the required-flag check. AddFlag takes a
    // FlagSpec by value, so each command holds its own copy.
    FlagSpec token{
        .name = "token", .shorthand = 't', .usage = "the token (required)", .required = true};
    group
        ->Add(std::make_unique<Command>("need", "Needs a token", "", ArgsRule::kAny,
                                        record("need", {"token"})))
        .AddFlag(token);
    root->Add(std::move(group));
    // The "<x>" of the use line appears in the usage line, while Name() takes only the first word,
    // "one".
    root->Add(std::make_unique<Command>("one <x>", "Exactly one", "", ArgsRule::kExactlyOne,
                                        record("one", {})));
    root->Add(std::make_unique<Command>("pick <x>", "One word and a token", "",
                                        ArgsRule::kExactlyOne, record("pick", {"token"})))
        .AddFlag(token);
    // No shorthand and a non-empty default. Help therefore shows it indented past the shorthand
    // column with its default, and the handler sees "stable" without the changed marker when the
    // flag is not given.
    root->Add(std::make_unique<Command>("opts", "Defaults", "", ArgsRule::kAny,
                                        record("opts", {"channel"})))
        .AddFlag(FlagSpec{.name = "channel", .default_value = "stable", .usage = "channel"});
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the tree against `words` with standard output and errors captured separately and an empty
// input stream, then returns the exit status with both texts.
Outcome RunIn(Tree& tree, std::vector<std::string> words) {
  std::ostringstream out, err;
  std::istringstream in;
  console::Console console(out, err, in, false);
  int status = cli::Run(*tree.root, words, console);
  return {status, out.str(), err.str()};
}

TEST(CommandEngine, FlagForms) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want_args;
    std::map<std::string, std::string> want_flags;
  };
  // Every case must run leaf with status 0. In "-fnx", f sets the switch and n ends the run,
  // taking the rest of the word, "x", as its value. "--" ends flag parsing, so the words after it
  // are plain arguments, and a lone "-" is an argument too.
  const Case cases[] = {
      {{"group", "leaf"}, {}, {{"name", ""}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "--name=x", "a"},
       {"a"},
       {{"name", "x*"}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "--name", "x", "a"},
       {"a"},
       {{"name", "x*"}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "-n", "x"}, {}, {{"name", "x*"}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "-nx"}, {}, {{"name", "x*"}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "-n=x"}, {}, {{"name", "x*"}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "--name="}, {}, {{"name", "*"}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "-fd"}, {}, {{"name", ""}, {"force", "true*"}, {"dry", "true*"}}},
      {{"group", "leaf", "-fnx"}, {}, {{"name", "x*"}, {"force", "true*"}, {"dry", "false"}}},
      {{"group", "leaf", "--force=false"},
       {},
       {{"name", ""}, {"force", "false*"}, {"dry", "false"}}},
      {{"group", "leaf", "--", "--name", "-f"},
       {"--name", "-f"},
       {{"name", ""}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "a", "b", "-"},
       {"a", "b", "-"},
       {{"name", ""}, {"force", "false"}, {"dry", "false"}}},
      // Flags may come before the command words; a flag value is never taken for a command.
      {{"group", "--help=false", "leaf", "x"},
       {"x"},
       {{"name", ""}, {"force", "false"}, {"dry", "false"}}},
      {{"group", "leaf", "--name", "group"},
       {},
       {{"name", "group*"}, {"force", "false"}, {"dry", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Tree tree;
    Outcome outcome = RunIn(tree, c.words);
    // The captured error text goes into the failure message, so a parse error shows its reason.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(tree.called, "leaf");
    EXPECT_EQ(tree.args, c.want_args);
    EXPECT_EQ(tree.flags, c.want_flags);
  }
}

TEST(CommandEngine, ErrorsPrintTwiceWithUsageAndExitOne) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The required-flag check runs before the argument count. "pick" with neither the token nor a
  // word reports the token; only once --token=x is given does the count of 0 surface.
  const Case cases[] = {
      {{"one"}, "accepts 1 arg(s), received 0"},
      {{"one", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"group", "need"}, "required flag(s) \"token\" not set"},
      // The missing flag is reported before the argument count.
      {{"pick"}, "required flag(s) \"token\" not set"},
      {{"pick", "--token=x"}, "accepts 1 arg(s), received 0"},
      {{"group", "leaf", "--bogus"}, "unknown flag: --bogus"},
      {{"group", "leaf", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"group", "leaf", "-fz"}, "unknown shorthand flag: 'z' in -fz"},
      {{"group", "leaf", "--name"}, "flag needs an argument: --name"},
      {{"group", "leaf", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"group", "leaf", "--force=maybe"},
       "invalid argument \"maybe\" for \"-f, --force\" flag: expected true or false"},
      {{"group", "leaf", "---x"}, "bad flag syntax: ---x"},
      {{"group", "leaf", "fail"}, "it failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Tree tree;
    Outcome outcome = RunIn(tree, c.words);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // The error is printed first, directly followed by the usage. A blank line then comes before
    // the same error is printed again, all on the error stream, while standard output stays empty.
    EXPECT_THAT(outcome.err, StartsWith("Error: " + c.message + "\nUsage:\n"));
    EXPECT_TRUE(outcome.err.ends_with("\n\nError: " + c.message + "\n")) << outcome.err;
  }
}

TEST(CommandEngine, RequiredFlagGivenEmptyReachesHandler) {
  Tree tree;
  // "--token=" gives an empty value, which counts as given for a required flag. The handler
  // therefore runs and records "" plus the changed marker.
  Outcome outcome = RunIn(tree, {"group", "need", "--token="});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(tree.flags["token"], "*");
}

TEST(CommandEngine, RootRejectsUnknownWordsWithSuggestionsAndUsage) {
  Tree tree;
  // UsageText already ends in a line break; the extra "\n" is the blank line Run puts between the
  // usage and the repeated error.
  const std::string usage = tree.root->UsageText() + "\n";
  // "gruop" is close enough to "group" to get a "Did you mean this?" block. "zzzzzz" below gets
  // none, so its message is followed by a single line break.
  Outcome outcome = RunIn(tree, {"gruop"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error: unknown command \"gruop\" for \"app\"\n\nDid you mean this?\n\tgroup\n\n" +
                usage +
                "Error: unknown command \"gruop\" for \"app\"\n\nDid you mean this?\n\tgroup\n\n");
  Outcome far = RunIn(tree, {"zzzzzz"});
  EXPECT_EQ(far.status, 1);
  EXPECT_EQ(far.err, "Error: unknown command \"zzzzzz\" for \"app\"\n" + usage +
                         "Error: unknown command \"zzzzzz\" for \"app\"\n");
  EXPECT_THAT(usage, StartsWith("Usage:\n"));
}

TEST(CommandEngine, GroupsPrintHelpOnAnyWord) {
  // An empty word list runs the root, which has no handler and prints its help like a group.
  // "nothing-here" names no child of the kSubcommands group and is ignored.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"group"}, {"group", "nothing-here"}, {}}) {
    Tree tree;
    Outcome outcome = RunIn(tree, words);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_THAT(outcome.out, HasSubstr("Usage:\n"));
    EXPECT_EQ(tree.called, "");
  }
}

TEST(CommandEngine, HelpAndVersion) {
  Tree tree;
  // SetVersion gives the root --version, with -v as its short form; the version text is printed as
  // it stands.
  Outcome version = RunIn(tree, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "App 1.0\n");
  Outcome short_version = RunIn(tree, {"-v"});
  EXPECT_EQ(short_version.out, "App 1.0\n");
  // Only the root knows the version flag.
  EXPECT_EQ(RunIn(tree, {"group", "leaf", "-v"}).status, 1);

  // Flags are parsed completely before --help acts, so the unknown flag after it fails the run
  // with status 1 instead of showing help.
  Outcome help = RunIn(tree, {"group", "leaf", "--help", "--bogus-is-not-reached"});
  EXPECT_EQ(help.status, 1);  // flags are parsed before help is shown
  Outcome leaf_help = RunIn(tree, {"group", "leaf", "-h"});
  EXPECT_EQ(leaf_help.status, 0);
  // Flags come in name order, including the built-in --help. Their descriptions start three spaces
  // past the longest entry: "-n, --name string" is 17 characters, so "-d, --dry" (9) is padded
  // with 11 spaces to reach column 20.
  EXPECT_EQ(leaf_help.out,
            "Leaf long text.\n\n"
            "Usage:\n"
            "  app group leaf [flags]\n\n"
            "Flags:\n"
            "  -d, --dry           dry run\n"
            "  -f, --force         force it\n"
            "  -h, --help          help for leaf\n"
            "  -n, --name string   a name\n");
  // Showing help, even with status 0, never reaches a handler.
  EXPECT_EQ(tree.called, "");

  Outcome group_help = RunIn(tree, {"group", "--help"});
  // Children are listed alphabetically under "Available Commands". Help for a group ends with the
  // hint line "[command] --help", and the flag column is again the longest entry, "-h, --help",
  // plus three spaces.
  EXPECT_EQ(group_help.out,
            "Group long text.\n\n"
            "Usage:\n"
            "  app group [command]\n\n"
            "Available Commands:\n"
            "  leaf        A leaf\n"
            "  need        Needs a token\n\n"
            "Flags:\n"
            "  -h, --help   help for group\n\n"
            "Use \"app group [command] --help\" for more information about a command.\n");

  Outcome defaults = RunIn(tree, {"opts", "-h"});
  // With no shorthand the entry is indented six spaces to line up with the "-x, " column. The
  // non-empty default is shown in parentheses, while --name, whose default is empty, shows none.
  EXPECT_THAT(defaults.out, HasSubstr("      --channel string   channel (default \"stable\")\n"));
  EXPECT_THAT(defaults.out, HasSubstr("Usage:\n  app opts [flags]\n"));
  EXPECT_THAT(defaults.out, StartsWith("Defaults\n\n"));  // the short text when there is no long
  Outcome one = RunIn(tree, {"one", "--help"});
  EXPECT_THAT(one.out, HasSubstr("  app one <x> [flags]\n"));
}

TEST(CommandEngine, DefaultsReachTheHandler) {
  Tree tree;
  EXPECT_EQ(RunIn(tree, {"opts"}).status, 0);
  EXPECT_EQ(tree.flags["channel"], "stable");
  // The same Tree is reused, so this run overwrites the "channel" entry; "beta*" shows the flag
  // was given.
  EXPECT_EQ(RunIn(tree, {"opts", "--channel", "beta"}).status, 0);
  EXPECT_EQ(tree.flags["channel"], "beta*");
}

// StripFlags (which finds the command words) and the parser (which gives the handler its
// arguments) agree on which words are flag values.
TEST(CommandEngine, FlagValuesAreSkippedAsTheParserTakesThem) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> plain;
    bool first_takes_next;  // TakesNextWord of the first word
    bool parses;
  };
  // "-nf" is false: n takes the rest of its own word, "f", as its value, so nothing is taken from
  // the next word. "-fz" and "--bogus" still strip to {"a"} even though parsing fails, so for them
  // only StripFlags and TakesNextWord are checked.
  const Case cases[] = {
      {{"a", "--name", "x", "b"}, {"a", "b"}, false, true},
      {{"--name", "x", "a"}, {"a"}, true, true},
      {{"--name=x", "a"}, {"a"}, false, true},
      {{"-n", "x", "a"}, {"a"}, true, true},
      {{"-nx", "a"}, {"a"}, false, true},
      {{"-fn", "x", "a"}, {"a"}, true, true},
      {{"-fdn", "x", "a"}, {"a"}, true, true},
      {{"-nf", "a"}, {"a"}, false, true},  // "f" is the name
      {{"-f", "a"}, {"a"}, false, true},
      {{"--force", "a"}, {"a"}, false, true},
      {{"-fz", "a"}, {"a"}, false, false},
      {{"--bogus", "a"}, {"a"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Tree tree;
    const Command& leaf = *tree.root->Child("group")->Child("leaf");
    EXPECT_EQ(StripFlags(leaf, c.words), c.plain);
    EXPECT_EQ(TakesNextWord(leaf, c.words.front()), c.first_takes_next);
    if (!c.parses) continue;
    std::vector<std::string> words = {"group", "leaf"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // Prefixes the leaf's path so that Run parses the same words, and the handler's arguments can
    // be compared with what StripFlags returned.
    ASSERT_EQ(RunIn(tree, words).status, 0);
    EXPECT_EQ(tree.args, c.plain);
  }
}

// A group whose flag takes a value, over a leaf that declares the same flag: the value may equal
// the leaf's name, and only the word that named the leaf may be taken out.
TEST(CommandEngine, TheCommandWordIsRemovedWhereItStands) {
  Command root("app", "App", "", ArgsRule::kNone);
  std::string name;
  bool force = false;
  std::vector<std::string> args;
  Command& group = root.Add(Group("group", "A group", ""));
  group.AddFlag(TextFlag("name", 'n', "a name"));
  group
      .Add(Leaf("leaf", "A leaf", "",
                [&](const Invocation& invocation) -> Status {
                  name = invocation.String("name");
                  force = invocation.Bool("force");
                  args = invocation.args();
                  return Ok();
                }))
      .AddFlag(TextFlag("name", 'n', "a name"))
      .AddFlag(SwitchFlag("force", 'f', "force it"));

  // Trace: "group" is found first. "--name" is a text flag of group, so the "leaf" right after it
  // is skipped as its value, and "-f" is passed over as a flag. The "leaf" at the end names the
  // child and is removed at its own place, so the earlier "leaf" stays as the flag's value.
  const std::vector<std::string> words = {"group", "--name", "leaf", "-f", "leaf"};
  Found found = FindCommand(root, words);
  EXPECT_EQ(found.command->Path(), "app group leaf");
  EXPECT_EQ(found.rest, (std::vector<std::string>{"--name", "leaf", "-f"}));

  std::ostringstream out, err;
  std::istringstream in;
  console::Console console(out, err, in, false);
  // Run then parses the remaining words against leaf, which declares --name and -f as well. This
  // gives name "leaf", force true and no positional arguments.
  EXPECT_EQ(cli::Run(root, words, console), 0) << err.str();
  EXPECT_EQ(name, "leaf");
  EXPECT_TRUE(force);
  EXPECT_THAT(args, ::testing::IsEmpty());
}

TEST(CommandEngine, AskingForAnUndeclaredFlagIsAProgrammingError) {
  using Ask = std::function<void(const Invocation&)>;
  // Each case asks for "nope", which the leaf does not declare.
  const std::pair<std::string, Ask> cases[] = {
      {"String", [](const Invocation& i) { (void)i.String("nope"); }},
      {"Bool", [](const Invocation& i) { (void)i.Bool("nope"); }},
      {"Changed", [](const Invocation& i) { (void)i.Changed("nope"); }},
  };
  for (const auto& [what, ask] : cases) {
    SCOPED_TRACE(what);
    Command root("app", "App", "", ArgsRule::kNone);
    root.Add(Leaf("leaf", "A leaf", "",
                  [&](const Invocation& invocation) -> Status {
                    // Declared flags, the built-in --help included, answer as usual.
                    EXPECT_EQ(invocation.String("name"), "x");
                    // "help" answers although only "name" was added, because the built-in --help
                    // counts among the declared flags.
                    EXPECT_FALSE(invocation.Bool("help"));
                    EXPECT_TRUE(invocation.Changed("name"));
                    ask(invocation);
                    return Ok();
                  }))
        .AddFlag(TextFlag("name", 0, "a name"));
    std::ostringstream out, err;
    std::istringstream in;
    console::Console console(out, err, in, false);
    // The logic_error leaves the handler and passes through Run uncaught, so it is caught around
    // the call. Reaching ADD_FAILURE means nothing was thrown.
    try {
      cli::Run(root, {"leaf", "--name=x"}, console);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
      // The message names the command by its full path and the flag with its "--" prefix.
      EXPECT_STREQ(error.what(), "\"app leaf\" asked for flag --nope, which it does not declare");
    }
  }
}

}  // namespace
}  // namespace tarnix::cli
