// The configuration record that the threads of one process share: the node loop, the welcome
// server, the tunnel watcher, and a flow such as the registration wizard that edits a copy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/error.h"
#include "config/config.h"

namespace tarnix::config {

// How many fields of Config the record tracks (every one).
inline constexpr size_t kConfigFieldCount = 20;

// One record behind one mutex. Readers get copies, never a reference into the record, so no
// reader can see a half-made change. A change and the save that follows it happen under the lock:
// the saves of this process are thereby ordered, and one thread's save can never write back a
// record older than what another thread saved just before (a renewed token, say). Other
// processes still load, change and save the file on their own; between processes the last writer
// wins. Safe to use from any thread.
//
// Each field carries the version of the change that last set it, so that the flow working on a
// copy of its own (Sync) can tell what other threads changed since it last looked.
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

  // Grows with every change of the record, from any thread: what was computed from the record
  // stays valid while it stays.
  uint64_t Version() const;

  // For the one flow of a process that edits a copy of the record on its own thread beside the
  // threads that share it (the registration wizard beside the heartbeat loop it started, whose
  // token renewal must not be lost to the wizard's later saves).
  //
  // Adopt makes `copy` (the record the flow has just loaded) the record, without saving.
  void Adopt(Config copy);
  // Sync brings the flow's copy and the record together. A field the flow changed since its last
  // Adopt or Sync goes into the record: the flow acted on what it saw last. A field it left alone
  // that another thread changed meanwhile is taken into the copy. Afterwards both hold the same.
  // When the copy took anything in, the record is saved, so the file holds it even where the flow
  // saved an older copy meanwhile; the save's error is returned.
  Status Sync(Config& copy);

 private:
  // Marks the fields in which the record differs from `before` as changed by a new version.
  void Bump(const Config& before);  // under mutex_

  mutable std::mutex mutex_;
  Config config_;                                       // guarded by mutex_
  uint64_t version_ = 0;                                // guarded by mutex_
  std::array<uint64_t, kConfigFieldCount> versions_{};  // guarded by mutex_, by field
  uint64_t flow_seen_ = 0;  // guarded by mutex_; the version the flow's copy last took in
  Config flow_base_;        // guarded by mutex_; the flow's copy as of its last Adopt or Sync
};

}  // namespace tarnix::config
