// The root command: assembles the command groups and runs the command line.
#include "cli/root.h"

#include <fmt/format.h>

#include "cli/completion.h"
#include "cli/groups.h"
#include "config/settings.h"

namespace tarnix::cli {
namespace {

// The function-local static is made on first use, so GetVersionInfo and SetVersionInfo share one
// instance whichever runs first.
VersionInfo& MutableVersionInfo() {
  static VersionInfo info;
  return info;
}

}  // namespace

const VersionInfo& GetVersionInfo() { return MutableVersionInfo(); }

void SetVersionInfo(const std::string& version, const std::string& build_time,
                    const std::string& commit_hash) {
  // All three fields are replaced together, so a build time from an earlier call never survives a
  // new version.
  MutableVersionInfo() = VersionInfo{version, build_time, commit_hash};
}

std::unique_ptr<Command> BuildRootCommand() {
  auto root = std::make_unique<Command>(
      "tarnix", "Tarnix Node CLI",
      "Tarnix Node CLI - Manage your Tarnix node and devices.\n\t\t\nFor more information, "
      "visit: " +
          config::AddressOf(config::Address::kDocs),
      ArgsRule::kNone);
  root->Add(NetworkCommand());
  root->Add(ReferralCommand());
  root->Add(DeviceCommand());
  root->Add(ServiceCommand());
  root->Add(UninstallCommand());
  root->Add(UpdateCommand());
  // Help is handed the root after the root exists. It looks commands up only when it runs, so
  // groups added after it, such as completion, are still found.
  root->Add(HelpCommand(*root));
  root->Add(CompletionCommand());

  // The version text is fixed when the tree is built. SetVersionInfo must therefore run before
  // BuildRootCommand or Execute for its strings to appear.
  const VersionInfo& info = GetVersionInfo();
  root->SetVersion(info.version, fmt::format("Tarnix CLI {}\nBuild Time: {}\nCommit: {}\n",
                                             info.version, info.build_time, info.commit_hash));
  return root;
}

// A fresh tree is built on every call.
int Execute(const std::vector<std::string>& words, console::Console& console) {
  auto root = BuildRootCommand();
  // When the first word is the completion request, the normal run is bypassed. The remaining words
  // go to the completion handler.
  if (!words.empty() && words.front() == kCompleteRequest) {
    return RunCompletionRequest(*root, {words.begin() + 1, words.end()}, console);
  }
  return Run(*root, words, console);
}

}  // namespace tarnix::cli
