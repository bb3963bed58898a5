// One deployment as the handler and its pipeline share it; private to the deployment files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "web/deployment_handler.h"
#include "web/deployment_records.h"

namespace tarnix::web {

// The fields of `record` other than status, container_id and updated_at are fixed at creation and
// read without a lock.
//
// Lock order: control_mu, then persist_mu, then mu; pipeline_mu, log_mu and log_write_mu are taken
// alone. The handler's registry lock comes before all of them, and is not taken while one of them
// is held.
struct DeploymentHandler::Deployment {
  std::filesystem::path dir;
  std::filesystem::path log_path;

  // Held by a stop and a removal of this deployment for their whole work, so they never run at
  // once, and neither acts on a deployment the other removed.
  std::mutex control_mu;

  // Serialises writes of the registry file, so the last one written holds the newest state.
  std::mutex persist_mu;

  mutable std::shared_mutex mu;
  DeploymentRecord record;      // status, container_id, updated_at guarded by mu
  bool stop_requested = false;  // guarded by mu: a stop came; the pipeline changes no status
  // guarded by mu, set under persist_mu too: the deployment was removed; nothing of it is written
  // again.
  bool removed = false;

  // Requested by a stop of this deployment or by the handler's shutdown: the clone or build ends.
  std::stop_source pipeline_stop;
  std::mutex pipeline_mu;
  std::condition_variable_any pipeline_changed;
  bool pipeline_running = false;  // guarded by pipeline_mu

  // Wakes log followers when the log grew or the status changed.
  std::mutex log_mu;
  std::condition_variable_any log_changed;
  uint64_t log_version = 0;  // guarded by log_mu

  // Serialises appends to the log, so its size is known without asking the file system each time.
  std::mutex log_write_mu;
  std::optional<uint64_t> log_size;  // guarded by log_write_mu: known after the first append
  bool log_cut = false;              // guarded by log_write_mu: the limit was reached

  bool Removed() const {
    std::shared_lock lock(mu);
    return removed;
  }

  std::string Status() const {
    std::shared_lock lock(mu);
    return record.status;
  }

  DeploymentRecord Snapshot() const {
    std::shared_lock lock(mu);
    return record;
  }

  void NotifyFollowers() {
    std::lock_guard lock(log_mu);
    ++log_version;
    log_changed.notify_all();
  }

  uint64_t LogVersion() {
    std::lock_guard lock(log_mu);
    return log_version;
  }

  // Until the log changed after `seen`, `timeout` passed or `stop` was requested.
  void WaitForLogChange(uint64_t seen, std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(log_mu);
    log_changed.wait_for(lock, stop, timeout, [&] { return log_version != seen; });
  }

  void SetPipelineRunning(bool running) {
    {
      std::lock_guard lock(pipeline_mu);
      pipeline_running = running;
      pipeline_changed.notify_all();
    }
    NotifyFollowers();
  }

  bool PipelineRunning() {
    std::lock_guard lock(pipeline_mu);
    return pipeline_running;
  }

  // False when `stop` was requested first.
  bool WaitForPipelineEnd(std::stop_token stop) {
    std::unique_lock lock(pipeline_mu);
    return pipeline_changed.wait(lock, stop, [&] { return !pipeline_running; });
  }
};

}  // namespace tarnix::web
