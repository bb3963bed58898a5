// The configuration as a long-running server sees it: the shared record, brought in step with
// "config.json" whenever another process saved it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/shared_config.h"
#include "console/console.h"
#include "platform/file_stamp.h"

namespace tarnix::web {

// A console that prints nothing and reads nothing: for the configuration look-ups a server makes
// per request, which would otherwise repeat their notes ("Using Device API URL ...") each time.
console::Console& SilentConsole();

// The host of an http or https URL ("box.tunnel.example" for "https://box.tunnel.example/"), in
// lower case; "" for anything else.
std::string UrlHost(std::string_view url);

// Follows "config.json" for a process that keeps running while other commands change the file
// (a tunnel allocated, tokens renewed): before each use the file's stamp is compared with the one
// last read, and on a change the shared record is loaded afresh from the file.
// Thread-safe; the shared record's lock is taken under mutex_.
class ConfigFollower {
 public:
  // `config` is taken to hold what the file holds now.
  explicit ConfigFollower(std::shared_ptr<config::SharedConfig> config);

  // The record, reloaded first when the file changed. A file that cannot be read or decoded
  // leaves the record as it was.
  config::Config Current();

  // Reloads the record when the file changed, like Current, and returns how many times it was
  // loaded so far: what was computed from the record stays valid while this number stays.
  uint64_t Refresh();

  // The tunnel's public host as of the last look; "" when there is none.
  std::string TunnelHost();

 private:
  void RefreshLocked();                         // under mutex_
  void Remember(const config::Config& config);  // under mutex_

  const std::shared_ptr<config::SharedConfig> config_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;  // guarded by mutex_
  std::optional<platform::FileStamp> stamp_;   // guarded by mutex_
  std::string tunnel_host_;                    // guarded by mutex_
  uint64_t generation_ = 0;                    // guarded by mutex_
};

}  // namespace tarnix::web
