// The local development Device API: every endpoint the agent calls, served from memory (and
// optionally a state file) on the server core, for trying the product on one machine and for
// tests that want a service with real behaviour rather than scripted answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "http/log.h"

namespace tarnix::devapi {

// The address and port the agent uses with NODE_ENV=local.
inline constexpr const char* kDefaultAddress = "127.0.0.1";
inline constexpr int kDefaultPort = 3443;
// A link token printed for the dashboard's part may be used once, within this time.
inline constexpr std::chrono::minutes kLinkTokenLifetime{15};
// The domain under which allocated tunnels are named; such a tunnel exists only here.
inline constexpr const char* kDefaultTunnelDomain = "tunnel.localhost";

using Clock = std::chrono::system_clock;

struct Options {
  std::string address = kDefaultAddress;
  // 0 picks a free port (tests); DevApi::port() tells which.
  int port = kDefaultPort;
  // Where the state is kept between runs; empty keeps it in memory only. The file is read at
  // start (a missing one is an empty state) and replaced atomically after every change.
  std::filesystem::path state_file;
  // Access tokens are refused (401) this long after they were issued; nullopt: never. A short
  // lifetime exercises the agent's re-login.
  std::optional<std::chrono::seconds> token_lifetime;
  // false: the two on-chain endpoints answer 404, as a service without them does.
  bool chain_endpoints = true;
  std::string tunnel_domain = kDefaultTunnelDomain;
  // One line per request; empty means http::StandardErrorLog().
  http::LogSink log;
  // The time tokens are issued and checked at; tests move it.
  std::function<Clock::time_point()> now;
};

// What the service knows about one device, for tests and the demo's checks.
struct DeviceView {
  std::string device_id;
  std::string name;
  std::string wallet_address;
  std::string tunnel_id;
  int64_t heartbeats = 0;
  json::Json last_heartbeat;  // the last accepted payload; null before the first
};

// The service on its own threads from Start until destruction. The state is one record behind
// one mutex, so handlers (which run on the server's handler threads, several at once) and the
// owner's calls (IssueLinkToken, Device, Devices) may come from any thread.
class DevApi {
 public:
  // Reads the state file when one is named; fails with "failed to read state %s: %v" for a file
  // that exists but is not a state this program wrote.
  static Result<std::unique_ptr<DevApi>> Create(Options options);
  ~DevApi();
  DevApi(const DevApi&) = delete;
  DevApi& operator=(const DevApi&) = delete;

  // Binds and serves; the server core's error when the port cannot be bound.
  Status Start();
  int port() const;
  // "http://<address>:<port>".
  std::string url() const;

  // A one-time link token that links a device to `wallet_address` (what the dashboard would hand
  // its user). Fails when the state cannot be saved.
  Result<std::string> IssueLinkToken(const std::string& wallet_address);

  std::optional<DeviceView> Device(const std::string& device_id) const;
  std::vector<DeviceView> Devices() const;

 private:
  struct State;
  explicit DevApi(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The program's command line: `tarnix-devapi [--port N] [--address A] [--state FILE]
// [--token-lifetime SECONDS] [--no-chain] [--tunnel-domain D] [--link-token WALLET]...`.
struct CommandLine {
  Options options;
  std::vector<std::string> link_token_wallets;
  bool help = false;
};

// Parses the arguments after the program's name; errors name the offending argument.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The text --help prints.
std::string HelpText();

}  // namespace tarnix::devapi
