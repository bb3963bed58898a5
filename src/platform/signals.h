// Decisions about signals that this process makes once, at the top of main.
#pragma once

namespace tarnix::platform {

// Writing to a pipe or socket whose reader is gone fails with an error instead of ending the
// process: a child that exits without reading its input, or a peer that hangs up, must not take
// the agent down. Call before any thread starts. Children still start with every signal at its
// default (ChildProcess resets them).
void IgnoreBrokenPipeSignal();

}  // namespace tarnix::platform
