// "~/.tarnix/node.pid": the running node process's record, by which other commands reach it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace tarnix::node {

// The node process's process ID and start time, so that a stale record whose ID was reused by
// another process is told apart.
struct NodePidRecord {
  int pid = 0;
  uint64_t start_time = 0;

  bool operator==(const NodePidRecord&) const = default;
};

// ~/.tarnix/node.pid.
std::filesystem::path NodePidPath();
// The record in `path`; nullopt when there is none or it is malformed.
std::optional<NodePidRecord> ReadNodePid(const std::filesystem::path& path);
// Writes the record with mode 0600, atomically.
Status WriteNodePid(const std::filesystem::path& path, const NodePidRecord& record);
// This process's record.
NodePidRecord OwnNodePidRecord();
// Whether the record names a process that runs now: the same ID and the same start time.
bool NodePidRecordLive(const NodePidRecord& record);
// Removes the record when it still names this process: a node that lost its record to a newer
// one must not remove the newer one's.
void RemoveOwnNodePid();

}  // namespace tarnix::node
