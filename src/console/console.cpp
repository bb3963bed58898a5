// The console: coloured lines, questions, rule lines and masks.
#include "console/console.h"

#include <istream>
#include <ostream>

#include "common/strings.h"
#include "platform/env.h"
#include "platform/terminal.h"

namespace tarnix::console {

bool ShouldUseColor(bool output_is_terminal, const std::optional<std::string>& no_color,
                    const std::optional<std::string>& term) {
  if (!output_is_terminal) return false;
  if (no_color && !no_color->empty()) return false;
  if (term && *term == "dumb") return false;
  return true;
}

namespace {

class StringStreams final : public Streams {
 public:
  StringStreams(std::ostream& out, std::ostream& err, std::istream& in)
      : out_(out), err_(err), in_(in) {}
  // The flush after each write makes the text reach the string stream whole before the call
  // returns, as Streams requires.
  void Out(std::string_view text) override { out_.write(text.data(), std::ssize(text)).flush(); }
  void Err(std::string_view text) override { err_.write(text.data(), std::ssize(text)).flush(); }
  std::optional<std::string> ReadLine() override {
    std::string line;
    // getline fails only when nothing is left, so a last line without a line break is still
    // returned.
    if (!std::getline(in_, line)) return std::nullopt;
    return line;
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::istream& in_;
};

class ProcessStreams final : public Streams {
 public:
  void Out(std::string_view text) override {
    platform::WriteStandard(platform::StandardStream::kOutput, text);
  }
  void Err(std::string_view text) override {
    platform::WriteStandard(platform::StandardStream::kError, text);
  }
  std::optional<std::string> ReadLine() override { return platform::ReadStandardInputLine(); }
};

class ErrorStreamOf final : public Streams {
 public:
  explicit ErrorStreamOf(Console& target) : target_(target) {}
  // Both streams go through the target's WriteError and its lock, so these lines never reach
  // standard output and never interleave with the target's own output.
  void Out(std::string_view text) override { target_.WriteError(text); }
  void Err(std::string_view text) override { target_.WriteError(text); }
  std::optional<std::string> ReadLine() override { return std::nullopt; }

 private:
  Console& target_;
};

}  // namespace

Console::Console(std::ostream& out, std::ostream& err, std::istream& in, bool color)
    : Console(std::make_unique<StringStreams>(out, err, in), color) {}

Console::Console(std::unique_ptr<Streams> streams, bool color)
    : streams_(std::move(streams)), color_(color) {}

Console::~Console() = default;

Console& Console::Standard() {
  // A function-local static is built once, on first use, so the terminal and NO_COLOR are read
  // only then and later changes have no effect.
  static Console console(std::make_unique<ProcessStreams>(),
                         ShouldUseColor(platform::IsTerminal(platform::StandardStream::kOutput),
                                        platform::GetEnv("NO_COLOR"), platform::GetEnv("TERM")));
  return console;
}

std::string Console::Paint(Color color, std::string_view text) const {
  if (!color_) return std::string(text);
  // The enum's value is the colour code: Color::kGreen gives "\x1b[32m", then the text, then the
  // reset.
  return fmt::format("\x1b[{}m{}\x1b[0m", static_cast<int>(color), text);
}

void Console::Line(Color color, std::string_view text) {
  std::string line = Paint(color, text);
  // A break added here goes after the reset code, so the colour does not run onto the next line.
  if (!text.ends_with('\n')) line += '\n';
  Write(std::string_view(line));
}

void Console::Write(std::string_view text) {
  std::lock_guard lock(output_mutex_);
  streams_->Out(text);
}

void Console::WriteError(std::string_view text) {
  std::lock_guard lock(output_mutex_);
  streams_->Err(text);
}

std::string Console::Ask(std::string_view question) {
  Write(question);
  std::optional<std::string> answer = streams_->ReadLine();
  // End of input answers "", which AskDefaultYes reads as yes and the other two as no.
  if (!answer) return "";
  return std::string(Trim(*answer));
}

bool Console::AskDefaultYes(std::string_view question) { return IsYesDefaultYes(Ask(question)); }
bool Console::AskDefaultNo(std::string_view question) { return IsYesDefaultNo(Ask(question)); }
bool Console::AskExactlyYes(std::string_view question) { return IsExactlyYes(Ask(question)); }

std::unique_ptr<Console> NotesConsole(Console& target) {
  // Uncoloured whatever the target's setting, so no escape codes reach its standard error.
  return std::make_unique<Console>(std::make_unique<ErrorStreamOf>(target), false);
}

namespace {

class NoStreams : public Streams {
 public:
  void Out(std::string_view) override {}
  void Err(std::string_view) override {}
  std::optional<std::string> ReadLine() override { return std::nullopt; }
};

}  // namespace

Console& SilentConsole() {
  // Never destroyed: a server thread may still look something up while the program ends.
  static Console* console = new Console(std::make_unique<NoStreams>(), false);
  return *console;
}

bool IsYesDefaultYes(std::string_view answer) {
  // The answer is trimmed and lower-cased, so "  YES " counts; a blank answer is yes only here.
  const std::string word = AsciiLower(Trim(answer));
  return word.empty() || word == "y" || word == "yes";
}

bool IsYesDefaultNo(std::string_view answer) {
  const std::string word = AsciiLower(Trim(answer));
  return word == "y" || word == "yes";
}

// Only the full word counts: "Yes" is yes, but "y" and "yess" are not.
bool IsExactlyYes(std::string_view answer) { return AsciiLower(Trim(answer)) == "yes"; }

std::string Rule(size_t width) {
  std::string line;
  // U+2501 takes three bytes in UTF-8, so a width of 46 reserves 138 bytes, the result's exact
  // size.
  line.reserve(width * 3);
  for (size_t i = 0; i < width; ++i) line += "\u2501";
  return line;
}

std::string MaskToken(std::string_view token) {
  // At 8 characters the two four-character ends would be the whole token, so short tokens become
  // "***"; "abcdefghijkl" becomes "abcd...ijkl".
  if (token.size() <= 8) return "***";
  return std::string(token.substr(0, 4)) + "..." + std::string(token.substr(token.size() - 4));
}

}  // namespace tarnix::console
