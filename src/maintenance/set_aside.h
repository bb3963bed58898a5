// The old program an update on Windows moves aside, and its removal at a later start.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tarnix::maintenance {

// Where an update on Windows moves the executable before the new one takes its name:
// "<executable>.old" ("tarnix.exe.old"). Windows lets a running .exe be renamed, but neither
// written nor removed, so the program that runs the update can only be removed once it has ended.
std::filesystem::path SetAsidePath(const std::filesystem::path& executable);

// Removes what an earlier update set aside beside `executable`, when it is there and no longer
// runs; any failure is of no interest (the next start, or the next update's rename, deals with it).
void RemoveSetAside(const std::filesystem::path& executable);

// Has Windows remove `path` at its next restart (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT,
// which only an administrator may ask for): how uninstall ends a running executable it moved aside,
// as nothing is left to start and remove it. Elsewhere a running program's file can be removed at
// once, and this fails.
Status RemoveAtRestart(const std::filesystem::path& path);

// Called first thing at every start. On Windows: RemoveSetAside for the running executable, one
// attempt to remove a known path, which fails at once in the usual case that there is nothing.
// Elsewhere nothing, as nothing is ever set aside there.
void RemoveSetAsideAtStart();

}  // namespace tarnix::maintenance
