// Following the configuration file from a running server.
#include "web/welcome_config.h"

#include <boost/url/parse.hpp>

#include "common/strings.h"

namespace tarnix::web {
namespace {

// Drops all output and reports no input, so any prompt gets an empty answer.
class NoStreams : public console::Streams {
 public:
  void Out(std::string_view) override {}
  void Err(std::string_view) override {}
  std::optional<std::string> ReadLine() override { return std::nullopt; }
};

}  // namespace

console::Console& SilentConsole() {
  // Never deleted, so the reference stays valid even during static destruction.
  static console::Console* console = new console::Console(std::make_unique<NoStreams>(), false);
  return *console;
}

std::string UrlHost(std::string_view url) {
  // Requires a scheme, so relative references yield "".
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "";
  std::string scheme = AsciiLower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https") return "";
  return AsciiLower(std::string(parsed->encoded_host()));
}

ConfigFollower::ConfigFollower(std::shared_ptr<config::SharedConfig> config)
    : config_(std::move(config)) {
  std::lock_guard lock(mutex_);
  // Without a config path, path_ stays empty and RefreshLocked never reloads.
  if (auto path = config::GetConfigPath()) {
    path_ = *path;
    stamp_ = platform::StampOf(*path_);
  }
  Remember(config_->Get());
}

void ConfigFollower::RefreshLocked() {
  if (!path_) return;
  std::optional<platform::FileStamp> now = platform::StampOf(*path_);
  // A file that cannot be stat'ed, or one with an unchanged stamp, leaves everything as it is.
  if (!now || now == stamp_) return;
  // The stamp is taken before the load: a change during the load shows as another change next
  // time, so nothing is missed.
  stamp_ = now;
  (void)config_->Locked([](config::Config& record) -> Status {
    auto loaded = config::LoadConfig(SilentConsole());
    // A failed load keeps the record, yet the stamp has already advanced, so the same file is not
    // retried until it changes again.
    if (!loaded) return Ok();
    // The link token lives only in memory.
    loaded->link_token = record.link_token;
    record = std::move(*loaded);
    return Ok();
  });
  // The generation counts every changed stamp, whether or not the load succeeded.
  ++generation_;
  Remember(config_->Get());
}

config::Config ConfigFollower::Current() {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return config_->Get();
}

uint64_t ConfigFollower::Refresh() {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return generation_;
}

std::string ConfigFollower::TunnelHost() {
  std::lock_guard lock(mutex_);
  return tunnel_host_;
}

void ConfigFollower::Remember(const config::Config& config) {
  tunnel_host_ = UrlHost(config.tunnel_public_url);
}

}  // namespace tarnix::web
