// The shared configuration record: copies out, changes and saves under one lock.
#include "config/shared_config.h"

#include <utility>

namespace tarnix::config {

SharedConfig::SharedConfig(Config config) : config_(std::move(config)) {}

Config SharedConfig::Get() const {
  std::lock_guard lock(mutex_);
  return config_;
}

Status SharedConfig::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mutex_);
  change(config_);
  return config_.Save();
}

Status SharedConfig::Locked(const std::function<Status(Config&)>& step) {
  std::lock_guard lock(mutex_);
  return step(config_);
}

}  // namespace tarnix::config
