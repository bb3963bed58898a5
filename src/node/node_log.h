// "~/.tarnix/node.log": what the background node says, kept where its owner can read it. The node
// runs detached with its standard streams on the null device, so without this log nobody could
// see why a deployment or the server failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "console/console.h"
#include "http/log.h"

namespace tarnix::node {

// "node.log" is renamed to "node.log.1" when a line would take it past this size.
inline constexpr uint64_t kNodeLogLimit = 10 * 1024 * 1024;

// The node's log file: whole lines appended (one write each, so threads never interleave), capped
// with one older copy. Safe from any thread.
class NodeLog {
 public:
  explicit NodeLog(std::filesystem::path path, uint64_t limit = kNodeLogLimit);

  // Appends the text, which ends with a line break; a failed write is dropped.
  void Append(std::string_view text) const;

  // A console that writes what it is given to `target` (uncoloured) and to this log; it reads no
  // input. `target` and the log outlive it.
  std::unique_ptr<console::Console> Tee(console::Console& target) const;
  // A diagnostic sink that writes to standard error and to this log, each line behind the date
  // and time (http::LogPrefix).
  http::LogSink Diagnostics() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  const uint64_t limit_;
};

}  // namespace tarnix::node
