// The tarnix-devapi program: serves the local Device API until interrupted.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devapi/devapi.h"
#include "platform/signals.h"

// Exits with 2 when the command line does not parse. Exits with 1 when subscribing to termination
// signals, creating or starting the server, or issuing a link token fails. Exits with 0 after
// printing help, or once a termination signal arrives.
int main(int argc, char** argv) {
  using namespace tarnix;
  platform::IgnoreBrokenPipeSignal();
  auto line = devapi::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line) {
    fmt::print(stderr, "Error: {}\nRun 'tarnix-devapi --help' for usage.\n",
               line.error().message());
    return 2;
  }
  if (line->help) {
    fmt::print("{}", devapi::HelpText());
    return 0;
  }
  // Subscribed before the server's threads exist, so no thread sees the default dispositions.
  auto signals = platform::TerminationSignals::Subscribe();
  if (!signals) {
    fmt::print(stderr, "Error: {}\n", signals.error().message());
    return 1;
  }
  auto api = devapi::DevApi::Create(line->options);
  if (!api) {
    fmt::print(stderr, "Error: {}\n", api.error().message());
    return 1;
  }
  if (auto started = (*api)->Start(); !started) {
    fmt::print(stderr, "Error: {}\n", started.error().message());
    return 1;
  }
  fmt::print("listening on {}\n", (*api)->url());
  // Link tokens are issued only after Start succeeds, one per wallet named on the command line and
  // in that order. The first failure exits with 1, and tokens already printed stay on stdout.
  for (const std::string& wallet : line->link_token_wallets) {
    auto token = (*api)->IssueLinkToken(wallet);
    if (!token) {
      fmt::print(stderr, "Error: {}\n", token.error().message());
      return 1;
    }
    fmt::print("link token for {}: {}\n", wallet, *token);
  }
  // Flushes so that a reader of piped stdout sees the URL and tokens now, not when the buffer
  // fills or the process exits.
  std::fflush(stdout);
  // The deadline is the largest time point, so the wait has no timeout. Any wake reason other than
  // kSignal waits again, which means only a termination signal ends the loop.
  while (platform::WaitForWake(std::chrono::steady_clock::time_point::max(), {}, signals->get()) !=
         platform::WakeReason::kSignal) {
  }
  return 0;
}
