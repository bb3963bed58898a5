// The end-to-end harness.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace tarnix::e2e {

// TARNIX_BINARY is a path fixed when the tests are compiled.
std::filesystem::path TarnixBinary() { return TARNIX_BINARY; }

// The working directory is created here, so every RunCommand can start in it. insert keeps any
// name already in the map, and a later Set replaces these addresses.
Machine::Machine() {
  std::filesystem::create_directories(WorkDir());
  env_ = SystemEnvironment(home());
  env_.insert({
      // Nothing leaves the machine: every outside service is a closed local port.
      {"TARNIX_PRODUCTION_DEVICE_API_URL", "http://127.0.0.1:9/production"},
      {"TARNIX_DEVELOPMENT_DEVICE_API_URL", "http://127.0.0.1:9/development"},
      {"TARNIX_LISK_MAINNET_RPC_URL", "http://127.0.0.1:9/mainnet-rpc"},
      {"TARNIX_LISK_SEPOLIA_RPC_URL", "http://127.0.0.1:9/sepolia-rpc"},
      {"TARNIX_LISK_MAINNET_EXPLORER_URL", "http://127.0.0.1:9/mainnet-explorer"},
      {"TARNIX_LISK_SEPOLIA_EXPLORER_URL", "http://127.0.0.1:9/sepolia-explorer"},
      {"TARNIX_DASHBOARD_URL", "http://127.0.0.1:9/dashboard"},
      {"TARNIX_DOCS_URL", "http://127.0.0.1:9/docs"},
      {"TARNIX_RELEASES_URL", "http://127.0.0.1:9/releases"},
  });
}

// The binary's path goes first, in UTF-8, followed by the caller's arguments.
Outcome Machine::Run(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {PathToUtf8(TarnixBinary())};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, input);
}

// Entries come out in the map's order, sorted by name.
std::vector<std::string> Machine::Environment() const {
  std::vector<std::string> environment;
  for (const auto& [name, value] : env_) environment.push_back(name + "=" + value);
  return environment;
}

// A program that cannot start records a test failure and returns a default Outcome with status -1.
// A timeout records a non-fatal failure, but what was captured is still returned.
Outcome Machine::RunCommand(const std::vector<std::string>& argv, const std::string& input) const {
  platform::ProcessOptions options;
  options.argv = argv;
  options.environment = Environment();
  options.input = input;
  options.working_directory = WorkDir();
  options.timeout = std::chrono::seconds(60);
  auto result = platform::RunProcess(options);
  if (!result) {
    ADD_FAILURE() << "cannot run tarnix: " << result.error().message();
    return {};
  }
  EXPECT_FALSE(result->timed_out) << "tarnix did not finish within a minute";
  return Outcome{result->exit_code, result->output, result->error};
}

}  // namespace tarnix::e2e
