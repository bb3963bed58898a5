// The console every command prints through: coloured lines, plain text, questions, rule lines.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::console {

// Terminal foreground colours by meaning: cyan for steps and headings, green for success, yellow
// for warnings, red for failures, blue for notes, white for instructions.
enum class Color {
  kRed = 31,
  kGreen = 32,
  kYellow = 33,
  kBlue = 34,
  kMagenta = 35,
  kCyan = 36,
  kWhite = 37
};

// Whether coloured output is wanted: only on a terminal, with NO_COLOR empty or unset and TERM
// other than "dumb".
bool ShouldUseColor(bool output_is_terminal, const std::optional<std::string>& no_color,
                    const std::optional<std::string>& term);

// Where a console's text goes and where its answers come from: the process's standard streams,
// or string streams in tests. The console calls Out and Err one at a time, under its lock.
class Streams {
 public:
  virtual ~Streams() = default;
  // Each text reaches its stream whole before the call returns.
  virtual void Out(std::string_view text) = 0;
  virtual void Err(std::string_view text) = 0;
  // One line without its line break; nothing at the end of input.
  virtual std::optional<std::string> ReadLine() = 0;
};

// One user's console: standard output, standard error and standard input, and whether lines are
// coloured. Output is thread-safe: the text of each Line, Write and WriteError call reaches its
// stream whole, never mixed with another thread's, so a line printed in one call stays one line
// (a line built from several Write calls may be split by other threads' output). Questions come
// from one flow at a time; other threads may print while it waits for the answer.
class Console {
 public:
  // A console over the given streams, which must outlive it (tests pass string streams).
  Console(std::ostream& out, std::ostream& err, std::istream& in, bool color);
  Console(std::unique_ptr<Streams> streams, bool color);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The process's own streams, with the colour decision made from the real terminal and
  // environment once. They write straight to the file descriptors: no C++ stream is set up, as
  // that alone would double the start-up time of a command.
  static Console& Standard();

  bool color() const { return color_; }

  // The text wrapped in the colour when this console colours, else unchanged: for a coloured
  // value inside a plain line, such as "   Code: " followed by the code in green.
  std::string Paint(Color color, std::string_view text) const;

  // Prints the text in the colour, adding a line break when it does not end in one.
  void Line(Color color, std::string_view text);
  template <typename... Args>
  void Line(Color color, fmt::format_string<Args...> format, Args&&... args) {
    Line(color, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  }

  // Writes the text as it is, without colour and without adding a line break.
  void Write(std::string_view text);
  template <typename... Args>
  void Write(fmt::format_string<Args...> format, Args&&... args) {
    Write(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  }

  // Writes the text to standard error as it is, without colour and without adding a line break.
  void WriteError(std::string_view text);

  // Prints the question without a line break and returns one trimmed line of input; end of input
  // is an empty answer.
  std::string Ask(std::string_view question);
  // "(Y/n)": empty, "y" or "yes" in any case is yes.
  bool AskDefaultYes(std::string_view question);
  // "(y/N)": only "y" or "yes" in any case is yes.
  bool AskDefaultNo(std::string_view question);
  // Destructive questions: only the word "yes" (in any case) is yes.
  bool AskExactlyYes(std::string_view question);

 private:
  std::unique_ptr<Streams> streams_;
  bool color_;
  // Held for each write to either output stream, and only for that: never while reading an
  // answer.
  std::mutex output_mutex_;
};

// A console whose output all goes to `target`'s standard error, uncoloured, and which reads no
// input (every question gets the empty answer): for the progress lines and warnings of a command
// whose standard output carries only a machine-readable answer. `target` must outlive it.
std::unique_ptr<Console> NotesConsole(Console& target);

// A console that prints nothing and reads nothing (every question gets the empty answer): for the
// configuration look-ups a server makes per request, which would otherwise repeat their notes
// ("Using Device API URL ...") each time. Lives for the whole program.
Console& SilentConsole();

// Whether an answer to a "(Y/n)" question, a "(y/N)" question or a "yes"-only question is yes.
bool IsYesDefaultYes(std::string_view answer);
bool IsYesDefaultNo(std::string_view answer);
bool IsExactlyYes(std::string_view answer);

// Widths of the rule lines under report headings and under the heartbeat and tunnel headings.
inline constexpr size_t kReportRuleWidth = 46;
inline constexpr size_t kStatusRuleWidth = 30;

// A line of `width` heavy horizontal rules (U+2501), without a line break.
std::string Rule(size_t width);

// An access token as it may be shown: first four characters, "...", last four; "***" for tokens
// of 8 characters or fewer.
std::string MaskToken(std::string_view token);

}  // namespace tarnix::console
