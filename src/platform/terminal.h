// The process's standard streams: whether they are terminals, and unbuffered text in and out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnix::platform {

enum class StandardStream { kInput, kOutput, kError };

bool IsTerminal(StandardStream stream);

// Writes all of `text` to standard output or standard error before returning. A stream that is
// closed or broken swallows the text. Safe from any thread; concurrent texts may interleave.
void WriteStandard(StandardStream stream, std::string_view text);

// One line of standard input without its line break (a final line without one counts); nothing
// at the end of input. Reads through the C library's buffer, so call it from one thread.
std::optional<std::string> ReadStandardInputLine();

}  // namespace tarnix::platform
