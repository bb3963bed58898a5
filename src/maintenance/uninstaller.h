// `tarnix uninstall`: the plan, the confirmation, the stages in order and the verification.
#pragma once

#include "common/error.h"
#include "console/console.h"
#include "maintenance/uninstall_system.h"

namespace tarnix::maintenance {

struct UninstallOptions {
  bool force = false;        // no question
  bool keep_config = false;  // the configuration directory stays
  bool keep_logs = false;    // accepted; the logs live in the configuration directory
  bool dry_run = false;      // the plan only
};

// Runs one uninstall command on the caller's thread. Prints everything on the console it is
// given and reads its one answer from it. Changes nothing before the confirmation, and nothing
// at all with dry_run (not even a missing configuration directory is created).
class Uninstaller {
 public:
  Uninstaller(console::Console& console, UninstallOptions options, UninstallSystem system);

  // The whole flow. Succeeds once started: stage failures are printed as warnings, and the
  // closing message comes whatever the verification found.
  Status Run();
  void ShowPlan();
  bool Confirm();
  void Verify();

 private:
  void ShowConfigContents(const std::filesystem::path& directory);
  void ShowDockerContainers();
  void ShowPlatformItems();

  console::Console& console_;
  UninstallOptions options_;
  UninstallSystem system_;
};

}  // namespace tarnix::maintenance
