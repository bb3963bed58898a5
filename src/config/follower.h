// The configuration as a long-running process sees it: the shared record, brought in step with
// "config.json" whenever another process saved it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "config/shared_config.h"
#include "platform/file_stamp.h"

namespace tarnix::config {

// Follows "config.json" for a process that keeps running while other commands change the file (a
// tunnel allocated, tokens renewed): before each use the file's stamp is compared with the one
// last read, and on a change the shared record is loaded afresh from the file (the link token,
// which lives only in memory, is kept). Thread-safe; the shared record's lock is taken under
// mutex_.
class ConfigFollower {
 public:
  // `config` is taken to hold what the file holds now.
  explicit ConfigFollower(std::shared_ptr<SharedConfig> config);

  // The record, reloaded first when the file changed. A file that cannot be read or decoded
  // leaves the record as it was.
  Config Current();

  // Reloads the record when the file changed, like Current.
  void Refresh();

 private:
  void RefreshLocked();  // under mutex_

  const std::shared_ptr<SharedConfig> config_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;  // guarded by mutex_
  std::optional<platform::FileStamp> stamp_;   // guarded by mutex_
};

}  // namespace tarnix::config
