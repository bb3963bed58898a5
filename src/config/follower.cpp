// Following the configuration file from a running process.
#include "config/follower.h"

#include "console/console.h"

namespace tarnix::config {

ConfigFollower::ConfigFollower(std::shared_ptr<SharedConfig> config) : config_(std::move(config)) {
  std::lock_guard lock(mutex_);
  if (auto path = GetConfigPath()) {
    path_ = *path;
    stamp_ = platform::StampOf(*path_);
  }
}

void ConfigFollower::RefreshLocked() {
  if (!path_) return;
  std::optional<platform::FileStamp> now = platform::StampOf(*path_);
  if (!now || now == stamp_) return;
  // The stamp is taken before the load: a change during the load shows as another change next
  // time, so nothing is missed.
  stamp_ = now;
  (void)config_->Locked([](Config& record) -> Status {
    auto loaded = LoadConfig(console::SilentConsole());
    if (!loaded) return Ok();
    // The link token lives only in memory.
    loaded->link_token = record.link_token;
    record = std::move(*loaded);
    return Ok();
  });
}

Config ConfigFollower::Current() {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return config_->Get();
}

void ConfigFollower::Refresh() {
  std::lock_guard lock(mutex_);
  RefreshLocked();
}

}  // namespace tarnix::config
