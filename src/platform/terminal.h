// Whether a standard stream is an interactive terminal.
#pragma once

namespace tarnix::platform {

enum class StandardStream { kInput, kOutput, kError };

bool IsTerminal(StandardStream stream);

}  // namespace tarnix::platform
