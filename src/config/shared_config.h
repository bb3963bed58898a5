// The configuration record that the threads of one process share: the node loop, the welcome
// server and the tunnel watcher.
#pragma once

#include <functional>
#include <mutex>

#include "common/error.h"
#include "config/config.h"

namespace tarnix::config {

// One record behind one mutex. Readers get copies, never a reference into the record, so no
// reader can see a half-made change. A change and the save that follows it happen under the lock:
// the saves of this process are thereby ordered, and one thread's save can never write back a
// record older than what another thread saved just before (a renewed token, say). Other
// processes still load, change and save the file on their own; between processes the last writer
// wins. Safe to use from any thread.
//
// Lock order: the record's lock is taken before the console's output lock (a load may print), and
// never while holding any other lock of the node.
class SharedConfig {
 public:
  explicit SharedConfig(Config config);
  SharedConfig(const SharedConfig&) = delete;
  SharedConfig& operator=(const SharedConfig&) = delete;

  // A copy of the record as it is now.
  Config Get() const;

  // Applies `change` to the record and saves it (Config::Save) before the lock is released.
  // The record keeps the change also when the save fails; the save's error is returned.
  Status Update(const std::function<void(Config&)>& change);

  // Runs `step` with the record while holding the lock, for a step that must not overlap another
  // thread's save, such as loading the file afresh, changing and saving it, and then bringing the
  // record in step with what it saved. `step` must not call back into this object.
  Status Locked(const std::function<Status(Config&)>& step);

 private:
  mutable std::mutex mutex_;
  Config config_;  // guarded by mutex_
};

}  // namespace tarnix::config
