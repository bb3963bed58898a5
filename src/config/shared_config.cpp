// The shared configuration record: copies out, changes and saves under one lock, and the field
// versions a flow's copy is merged by.
#include "config/shared_config.h"

#include <tuple>
#include <utility>

namespace tarnix::config {
namespace {

// Every field of Config, in record order. A field added to Config goes here too, and the count in
// the header with it.
constexpr auto kFields = std::make_tuple(
    &Config::selected_network, &Config::networks, &Config::device_id, &Config::access_token,
    &Config::refresh_token, &Config::last_registration, &Config::registration_count, &Config::user,
    &Config::node, &Config::tunnel_id, &Config::tunnel_subdomain, &Config::tunnel_public_url,
    &Config::tunnel_port, &Config::heartbeat_enabled, &Config::node_start_time,
    &Config::referral_code, &Config::wallet_address, &Config::link_token, &Config::environment,
    &Config::version);
// Catches a field added to the tuple without raising kConfigFieldCount, which sizes versions_.
static_assert(std::tuple_size_v<decltype(kFields)> == kConfigFieldCount);

template <typename F>
void ForEachField(F&& visit) {
  // Expands at compile time into one visit per field, in tuple order, with the field's index (its
  // slot in versions_) and its member pointer.
  [&]<size_t... I>(std::index_sequence<I...>) { (visit(I, std::get<I>(kFields)), ...); }
  (std::make_index_sequence<std::tuple_size_v<decltype(kFields)>>{});
}

}  // namespace

SharedConfig::SharedConfig(Config config) : config_(std::move(config)) {}

Config SharedConfig::Get() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void SharedConfig::Bump(const Config& before) {
  bool changed = false;
  // Only the first differing field raises version_, so fields changed together share one version:
  // renewing both tokens at version 3 stamps both with 4.
  ForEachField([&](size_t index, auto member) {
    if (config_.*member == before.*member) return;
    if (!changed) ++version_;
    changed = true;
    versions_[index] = version_;
  });
}

Status SharedConfig::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mutex_);
  const Config before = config_;
  change(config_);
  Bump(before);
  return config_.Save();
}

Status SharedConfig::Locked(const std::function<Status(Config&)>& step) {
  std::lock_guard lock(mutex_);
  const Config before = config_;
  Status result = step(config_);
  Bump(before);
  return result;
}

uint64_t SharedConfig::Version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void SharedConfig::Adopt(Config copy) {
  std::lock_guard lock(mutex_);
  flow_base_ = copy;
  // Fields the loaded copy changes get a new version, and flow_seen_ takes it, so Sync treats them
  // as already seen by the flow.
  const Config before = std::exchange(config_, std::move(copy));
  Bump(before);
  flow_seen_ = version_;
}

Status SharedConfig::Sync(Config& copy) {
  std::lock_guard lock(mutex_);
  const Config before = config_;
  bool took = false;
  ForEachField([&](size_t index, auto member) {
    if (copy.*member == config_.*member) return;
    // The copy wins when the flow changed the field since flow_base_, or when no change reached it
    // after flow_seen_. Example: flow_seen_ is 2, Update set access_token at 3, and the copy's
    // token still equals flow_base_'s, so the copy takes the record's token.
    if (!(copy.*member == flow_base_.*member) || versions_[index] <= flow_seen_) {
      config_.*member = copy.*member;
    } else {
      copy.*member = config_.*member;
      took = true;
    }
  });
  Bump(before);
  flow_seen_ = version_;
  flow_base_ = copy;
  // A Sync that only moved the copy's fields into the record does not save.
  return took ? config_.Save() : Ok();
}

}  // namespace tarnix::config
