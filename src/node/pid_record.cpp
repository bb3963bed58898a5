// Reading and writing "node.pid".
#include "node/pid_record.h"

#include <fmt/format.h>

#include <charconv>

#include "common/strings.h"
#include "config/paths.h"
#include "platform/detached_process.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process_table.h"

namespace tarnix::node {

std::filesystem::path NodePidPath() { return config::AgentPath(config::kNodePidFile); }

// The expected text is "<pid> <start>" with outer whitespace trimmed, so "1234 567890\n" gives
// {1234, 567890}. The split is at the first space, and a bare pid with no space counts as
// malformed.
std::optional<NodePidRecord> ReadNodePid(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  std::string_view rest = Trim(*text);
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view pid_text = rest.substr(0, blank);
  std::string_view start_text = Trim(rest.substr(blank + 1));
  NodePidRecord record;
  auto [pid_end, pid_error] =
      std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), record.pid);
  auto [start_end, start_error] =
      std::from_chars(start_text.data(), start_text.data() + start_text.size(), record.start_time);
  // Each number must use its whole text, so "12x 5" and "12 5 6" fail. A pid of zero or below is
  // rejected.
  if (pid_error != std::errc() || pid_end != pid_text.data() + pid_text.size() ||
      start_error != std::errc() || start_end != start_text.data() + start_text.size() ||
      record.pid <= 0) {
    return std::nullopt;
  }
  return record;
}

Status WriteNodePid(const std::filesystem::path& path, const NodePidRecord& record) {
  // The text uses the same "<pid> <start>" form that ReadNodePid parses, and ReadNodePid trims the
  // trailing line break.
  return platform::WriteFileAtomic(
      path, fmt::format("{} {}\n", record.pid, record.start_time),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

NodePidRecord OwnNodePidRecord() {
  const int pid = platform::CurrentProcessId();
  return NodePidRecord{.pid = pid, .start_time = platform::ProcessStartTime(pid).value_or(0)};
}

bool NodePidRecordLive(const NodePidRecord& record) {
  // A process that is gone gives no start time, so the record is not live. A pid reused by another
  // process has a different start time, so it is not live either.
  std::optional<uint64_t> start = platform::ProcessStartTime(record.pid);
  return start && *start == record.start_time;
}

void RemoveOwnNodePid() {
  const std::filesystem::path path = NodePidPath();
  // The whole record must match. A missing or malformed file reads as nullopt, equals nothing, and
  // is left in place.
  if (ReadNodePid(path) == OwnNodePidRecord()) (void)platform::RemoveFile(path);
}

}  // namespace tarnix::node
