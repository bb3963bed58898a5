// The console: colour decision, coloured lines, questions, rule lines and masks.
#include "console/console.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnix::console {
namespace {

// Colour needs a terminal. An empty no_color value leaves it on, as an unset one does, and the
// term value turns it off only when it is exactly "dumb", so "Dumb" and an unset term keep colour.
TEST(Console, ColourDecision) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool want;
  };
  const Case cases[] = {
      {true, std::nullopt, "xterm-256color", true},
      {true, std::nullopt, std::nullopt, true},
      {true, "", "xterm", true},
      {false, std::nullopt, "xterm", false},
      {true, "1", "xterm", false},
      {true, "0", "xterm", false},  // any non-empty value turns colour off
      {true, std::nullopt, "dumb", false},
      {true, std::nullopt, "Dumb", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldUseColor(c.terminal, c.no_color, c.term), c.want)
        << c.terminal << " " << c.no_color.value_or("(unset)") << " " << c.term.value_or("(unset)");
  }
}

// Console is built on references to the three streams, so they are declared before it: members are
// initialised in declaration order, whatever the initialiser list says.
struct Captured {
  std::ostringstream out, err;
  std::istringstream in;
  Console console;
  explicit Captured(bool color, std::string input = "")
      : in(std::move(input)), console(out, err, in, color) {}
};

// A line gets a break only when its text lacks one. With colour, the code comes first and the
// reset follows the text before the added break; when the text brings its own break, the reset
// comes after it, as the cyan case shows.
TEST(Console, LinesGetOneBreakAndColourCodesOnlyWhenWanted) {
  struct Case {
    bool color;
    Color c;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {false, Color::kGreen, "done", "done\n"},
      {false, Color::kGreen, "done\n", "done\n"},
      {false, Color::kRed, "", "\n"},
      {true, Color::kRed, "gone", "\x1b[31mgone\x1b[0m\n"},
      {true, Color::kCyan, "step\n", "\x1b[36mstep\n\x1b[0m"},
      {true, Color::kWhite, "hint", "\x1b[37mhint\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    Captured captured(c.color);
    captured.console.Line(c.c, c.text);
    EXPECT_EQ(captured.out.str(), c.want) << c.text;
  }
  Captured formatted(false);
  formatted.console.Line(Color::kYellow, "{} of {}", 1, "two");
  EXPECT_EQ(formatted.out.str(), "1 of two\n");

  // A coloured value inside a plain line.
  EXPECT_EQ(Captured(true).console.Paint(Color::kGreen, "AB12CD34"), "\x1b[32mAB12CD34\x1b[0m");
  // Without colour, Paint returns the text unchanged; in neither case does it add a line break.
  EXPECT_EQ(Captured(false).console.Paint(Color::kGreen, "AB12CD34"), "AB12CD34");
}

TEST(Console, NotesConsoleWritesEverythingToStandardErrorUncoloured) {
  Captured captured(true);
  auto notes = NotesConsole(captured.console);
  notes->Line(Color::kCyan, "Fetching...");
  notes->Write("plain\n");
  notes->WriteError("error\n");
  // The capture's input is empty, so the answer is "", and the prompt lands on standard error with
  // everything else.
  EXPECT_EQ(notes->Ask("Continue? (y/N): "), "");
  EXPECT_EQ(captured.out.str(), "");
  EXPECT_EQ(captured.err.str(), "Fetching...\nplain\nerror\nContinue? (y/N): ");
}

// Streams that hand each text on one byte at a time and let other threads run in between, as a
// pipe taking partial writes would: without the console's lock, lines of several threads mix.
class ByteByByteStreams final : public Streams {
 public:
  ByteByByteStreams(std::string& out, std::string& err) : out_(out), err_(err) {}
  void Out(std::string_view text) override { Append(out_, text); }
  void Err(std::string_view text) override { Append(err_, text); }
  std::optional<std::string> ReadLine() override { return std::nullopt; }

 private:
  // Yielding after every byte lets the scheduler run another writer in the middle of a text, so
  // any text not written under one lock would come out interleaved.
  static void Append(std::string& stream, std::string_view text) {
    for (char c : text) {
      stream += c;
      std::this_thread::yield();
    }
  }
  std::string& out_;
  std::string& err_;
};

// Six threads write 300 lines each in four forms, and the fourth form goes to standard error. The
// order between threads is free, so lines are compared as multisets.
TEST(Console, LinesOfSeveralThreadsNeverMix) {
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::string out, err;
  Console console(std::make_unique<ByteByByteStreams>(out, err), /*color=*/true);
  {
    // The block ends before the checks: each jthread joins when the vector is destroyed, so every
    // write is done before the strings are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&console, t] {
        for (int i = 0; i < kLines; ++i) {
          switch (i % 4) {
            case 0:
              console.Line(Color::kGreen, "thread {} line {}", t, i);
              break;
            case 1:
              console.Write("thread {} line {}\n", t, i);
              break;
            case 2:
              // A break inside the text: the colour code opens the first half and the reset closes
              // the second, so both halves must each arrive whole.
              console.Line(Color::kYellow,
                           fmt::format("thread {} line {}\nsecond half {}", t, i, t));
              break;
            default:
              console.WriteError(fmt::format("thread {} line {}\n", t, i));
          }
        }
      });
    }
  }
  // Each thread writes 75 lines of each form, so standard output gets 75 + 75 + 2 × 75 = 300 lines
  // per thread and standard error 75: 1800 and 450 lines over six threads.
  std::multiset<std::string> want_out, want_err;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = fmt::format("thread {} line {}", t, i);
      switch (i % 4) {
        case 0:
          want_out.insert("\x1b[32m" + line + "\x1b[0m");
          break;
        case 1:
          want_out.insert(line);
          break;
        case 2:
          want_out.insert("\x1b[33m" + line);
          want_out.insert(fmt::format("second half {}\x1b[0m", t));
          break;
        default:
          want_err.insert(line);
      }
    }
  }
  // getline also yields a final piece that has no break, so the break at the very end is checked
  // separately below.
  auto lines = [](const std::string& text) {
    std::multiset<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.insert(line);
    return result;
  };
  EXPECT_TRUE(out.ends_with('\n'));
  EXPECT_TRUE(lines(out) == want_out) << "a line arrived broken";
  EXPECT_TRUE(lines(err) == want_err) << "a line arrived broken";
}

// Blanks and a tab around the answer are trimmed, and once input runs out the answer is "".
// Prompts go to standard output without a break of their own.
TEST(Console, QuestionsReadOneTrimmedLine) {
  Captured captured(false, "  Ada Lovelace \t\nsecond\n");
  EXPECT_EQ(captured.console.Ask("Name: "), "Ada Lovelace");
  EXPECT_EQ(captured.console.Ask("Next: "), "second");
  EXPECT_EQ(captured.console.Ask("After end: "), "");
  EXPECT_EQ(captured.out.str(), "Name: Next: After end: ");
}

// The empty answer is yes only under a yes default. "y" and "yes" count in any letter case and
// with blanks around them, but only the whole word passes the exact check, and a blank inside a
// word fails all three.
TEST(Console, AnswerRules) {
  struct Case {
    std::string answer;
    bool default_yes, default_no, exactly_yes;
  };
  const Case cases[] = {
      {"", true, false, false},       {"y", true, true, false},      {"Y", true, true, false},
      {"yes", true, true, true},      {"YES", true, true, true},     {" yes ", true, true, true},
      {"n", false, false, false},     {"no", false, false, false},   {"yeah", false, false, false},
      {"y es", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsYesDefaultYes(c.answer), c.default_yes) << c.answer;
    EXPECT_EQ(IsYesDefaultNo(c.answer), c.default_no) << c.answer;
    EXPECT_EQ(IsExactlyYes(c.answer), c.exactly_yes) << c.answer;
  }
  // At end of input each question takes its default: yes for the first, no for the second.
  Captured end_of_input(false, "");
  EXPECT_TRUE(end_of_input.console.AskDefaultYes("Install? (Y/n): "));
  Captured no_default(false, "");
  EXPECT_FALSE(no_default.console.AskDefaultNo("Register? (y/N): "));
}

TEST(Console, RulesAndMasks) {
  // Rule repeats a three-byte UTF-8 character, so 46 × 3 bytes means the report rule is 46
  // characters wide.
  EXPECT_EQ(Rule(kReportRuleWidth).size(), 46u * 3);
  EXPECT_EQ(Rule(3), "\u2501\u2501\u2501");
  EXPECT_EQ(kStatusRuleWidth, 30u);

  struct Case {
    std::string token, want;
  };
  // As these cases expect, the empty token and the eight-character one are fully hidden, while
  // longer ones keep their first and last four: "123456789" becomes "1234...6789".
  const Case cases[] = {
      {"", "***"},
      {"12345678", "***"},
      {"123456789", "1234...6789"},
      {"eyJhbGciOiJIUzI1NiJ9.payload.signature", "eyJh...ture"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskToken(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace tarnix::console
