// Process discovery for both families and the stop sequence.
#include "maintenance/processes.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>

#include "common/strings.h"
#include "platform/detached_process.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace tarnix::maintenance {
namespace {

using console::Color;

// Accepts only text that is a number from start to end: "42" gives 42, while "", "42 " and "4x"
// give nothing, and a value beyond int's range fails in from_chars and gives nothing too.
std::optional<int> ParseDecimal(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Yields one more part than there are newlines: "a\nb\n" gives "a", "b" and "", and empty text
// gives one empty line; the `<=` lets the part after the last newline through.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Text without the separator comes back as one part; the separator is taken to be non-empty, since
// each match must move `start` forward.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// The owner must be the rules' user; then a match on file identity catches the program's file
// reached under another path, and the path match covers the rest, an empty path never matching.
bool IsProgramProcess(const platform::ProcessEntry& entry, const LinuxDiscoveryRules& rules) {
  if (entry.uid != rules.uid) return false;
  if (entry.executable_identity &&
      std::ranges::find(rules.identities, *entry.executable_identity) != rules.identities.end()) {
    return true;
  }
  return entry.executable && !entry.executable->empty() &&
         std::ranges::find(rules.executables, *entry.executable) != rules.executables.end();
}

ProcessInfo InfoOf(const platform::ProcessEntry& entry) {
  return {.pid = entry.pid,
          .name = entry.name,
          .command = entry.command_line.empty() ? entry.name : entry.command_line};
}

// Runs a tool to its end; the failure as "exit status 1" or why it could not start.
Status RunTool(std::vector<std::string> argv, std::string* output = nullptr,
               std::optional<milliseconds> timeout = std::chrono::seconds(60)) {
  // Standard error joins the output only when the caller discards it, so a caller reading `output`
  // gets standard output alone; the output is handed over before the exit check, so it is there
  // even when the tool failed.
  auto result = platform::RunProcess(
      {.argv = std::move(argv), .timeout = timeout, .merge_error_into_output = output == nullptr});
  if (!result) return std::unexpected(result.error());
  if (output != nullptr) *output = std::move(result->output);
  if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
  return Ok();
}

// Holds a handle on each copy found by the last List and signals only through those handles, so an
// ID that passed to another process after a copy ended is not signalled.
class LinuxProcessControl : public ProcessControl {
 public:
  LinuxProcessControl(LinuxDiscoveryRules rules, std::filesystem::path proc_root,
                      bool system_handles)
      : rules_(std::move(rules)),
        proc_root_(std::move(proc_root)),
        system_handles_(system_handles) {}

  // Takes hold of each copy as it is listed; copies that ended meanwhile are left out. A copy
  // listed before keeps its handle, so it is still told apart from a newcomer with its ID.
  Result<std::vector<ProcessInfo>> List() override {
    auto table = platform::ListProcesses(proc_root_);
    if (!table) return std::unexpected(table.error());
    std::vector<ProcessInfo> listed;
    std::map<int, platform::ProcessHandle> held;
    for (const platform::ProcessEntry& entry : *table) {
      if (!IsProgramProcess(entry, rules_)) continue;
      auto known = handles_.find(entry.pid);
      // The same ID with the same start time is the same process, so its handle carries over; a
      // different start time means the ID passed to a newcomer, which gets a fresh handle.
      if (known != handles_.end() && known->second.start_time() == entry.start_time) {
        held.emplace(entry.pid, std::move(known->second));
      } else {
        auto handle = platform::ProcessHandle::Open(entry.pid, entry.start_time, system_handles_);
        if (handle) {
          held.emplace(entry.pid, std::move(*handle));
        } else if (platform::ProcessStartTime(entry.pid) != entry.start_time) {
          continue;  // ended since the table was read
        }
        // A copy that runs but cannot be held (no descriptor left) is still listed, so the
        // verification names it, but never signalled by its ID.
      }
      listed.push_back(InfoOf(entry));
    }
    // Copies absent from this listing lose their handles, and with them IsRunning and every
    // signal.
    handles_ = std::move(held);
    return listed;
  }
  // Interrupt sends the terminate signal; Terminate and KillWithSystemCommand both send the kill
  // signal, as there is no separate system command here.
  Status Interrupt(int pid) override { return Signal(pid, platform::ProcessSignal::kTerminate); }
  Status Terminate(int pid) override { return Signal(pid, platform::ProcessSignal::kKill); }
  Status KillWithSystemCommand(int pid) override {
    return Signal(pid, platform::ProcessSignal::kKill);
  }
  // An ID without a held handle counts as not running, including one never listed.
  bool IsRunning(int pid) override {
    auto handle = handles_.find(pid);
    return handle != handles_.end() && handle->second.Running();
  }

 private:
  Status Signal(int pid, platform::ProcessSignal signal) {
    auto handle = handles_.find(pid);
    if (handle == handles_.end()) return Fail("signal {}: not a listed copy of the program", pid);
    return handle->second.Signal(signal);
  }

  LinuxDiscoveryRules rules_;
  std::filesystem::path proc_root_;
  bool system_handles_;
  std::map<int, platform::ProcessHandle> handles_;  // the copies of the last List, by ID
};

// Lists through tasklist, merged with the process table when one is supplied, and acts through the
// given access functions, except that the system kill runs taskkill.
class WindowsProcessControl : public ProcessControl {
 public:
  explicit WindowsProcessControl(WindowsProcessAccess access) : access_(std::move(access)) {}

  Result<std::vector<ProcessInfo>> List() override {
    std::string output;
    if (auto listed = RunTool({"tasklist", "/fo", "csv"}, &output); !listed) {
      return Wrap(listed.error(), "failed to run tasklist command");
    }
    std::vector<ProcessInfo> processes = ParseTasklist(output);
    // tasklist leaves out processes it cannot read (another session's, on some systems); the
    // table sees every process by its image.
    if (access_.table) {
      // A failing table read is dropped and the tasklist result stands alone.
      if (auto table = access_.table()) AddTableProcesses(*table, processes);
    }
    return processes;
  }
  Status Interrupt(int pid) override {
    return access_.signal(pid, platform::ProcessSignal::kInterrupt);
  }
  Status Terminate(int pid) override { return access_.signal(pid, platform::ProcessSignal::kKill); }
  Status KillWithSystemCommand(int pid) override {
    std::string output;
    return RunTool({"taskkill", "/F", "/PID", std::to_string(pid)}, &output);
  }
  bool IsRunning(int pid) override { return access_.running(pid); }

 private:
  WindowsProcessAccess access_;
};

}  // namespace

// Skips the header line and reads each row's first two quoted fields, split on `","`: the row
// "tarnix.exe","1234","Console" gives name tarnix.exe and ID 1234; rows with an unreadable ID, or
// whose lower-cased name lacks "tarnix", are skipped.
std::vector<ProcessInfo> ParseTasklist(std::string_view output) {
  std::vector<ProcessInfo> processes;
  std::vector<std::string_view> lines = SplitLines(output);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty()) continue;
    std::vector<std::string_view> parts = Split(line, "\",\"");
    if (parts.size() < 2) continue;
    const std::string name(Trim(parts[0], "\""));
    std::optional<int> pid = ParseDecimal(Trim(parts[1], "\""));
    if (!pid || AsciiLower(name).find("tarnix") == std::string::npos) continue;
    processes.push_back({.pid = *pid, .name = name, .command = name});
  }
  return processes;
}

// Adds table entries whose lower-cased name contains "tarnix", skipping any ID already listed.
void AddTableProcesses(const std::vector<platform::ProcessEntry>& table,
                       std::vector<ProcessInfo>& processes) {
  for (const platform::ProcessEntry& entry : table) {
    if (AsciiLower(entry.name).find("tarnix") == std::string::npos) continue;
    if (std::ranges::any_of(processes, [&](const ProcessInfo& p) { return p.pid == entry.pid; })) {
      continue;
    }
    processes.push_back({.pid = entry.pid, .name = entry.name, .command = entry.name});
  }
}

// Empty paths are skipped; each path becomes its symlink target when that resolves and stays as
// given otherwise, and is added once; an identity is added only when one could be taken, so a
// missing file contributes its path alone.
LinuxDiscoveryRules LinuxDiscoveryRules::ForFiles(const std::vector<std::filesystem::path>& files) {
  LinuxDiscoveryRules rules;
  for (const std::filesystem::path& file : files) {
    if (file.empty()) continue;
    auto resolved = platform::ResolveSymlinks(file);
    const std::filesystem::path path = resolved ? *resolved : file;
    if (std::ranges::find(rules.executables, path) == rules.executables.end()) {
      rules.executables.push_back(path);
    }
    auto identity = platform::IdentityOf(path);
    if (identity && std::ranges::find(rules.identities, *identity) == rules.identities.end()) {
      rules.identities.push_back(*identity);
    }
  }
  return rules;
}

// The same selection List makes, on a given table and without taking handles.
std::vector<ProcessInfo> SelectProgramProcesses(const std::vector<platform::ProcessEntry>& table,
                                                const LinuxDiscoveryRules& rules) {
  std::vector<ProcessInfo> processes;
  for (const platform::ProcessEntry& entry : table) {
    if (IsProgramProcess(entry, rules)) processes.push_back(InfoOf(entry));
  }
  return processes;
}

std::unique_ptr<ProcessControl> MakeLinuxProcessControl(LinuxDiscoveryRules rules,
                                                        std::filesystem::path proc_root,
                                                        bool system_handles) {
  return std::make_unique<LinuxProcessControl>(std::move(rules), std::move(proc_root),
                                               system_handles);
}

WindowsProcessAccess SystemWindowsProcessAccess() {
  return {
      .signal = [](int pid,
                   platform::ProcessSignal signal) { return platform::SignalProcess(pid, signal); },
      .running = [](int pid) { return platform::ProcessRunning(pid); },
      .table = [] { return platform::ListProcesses(); }};
}

std::unique_ptr<ProcessControl> MakeWindowsProcessControl(WindowsProcessAccess access) {
  return std::make_unique<WindowsProcessControl>(std::move(access));
}

// Polls every `look` until none of the IDs runs (true) or `limit` has passed (false); the last
// sleep is cut to the deadline, so limit 100ms with look 30ms checks at about 0, 30, 60, 90 and
// 100ms, and a zero limit checks once.
bool WaitUntilGone(ProcessControl& control, const std::vector<ProcessInfo>& processes,
                   milliseconds limit, milliseconds look) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::ranges::none_of(processes,
                             [&](const ProcessInfo& p) { return control.IsRunning(p.pid); })) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, look));
  }
}

ProcessStopper::ProcessStopper(console::Console& console, ProcessControl& control, int self_pid,
                               std::filesystem::path executable, StopTimings timings,
                               std::function<void()> before_graceful)
    : console_(console),
      control_(control),
      self_pid_(self_pid),
      executable_(std::move(executable)),
      timings_(timings),
      before_graceful_(std::move(before_graceful)) {}

// Leaves out the uninstalling process itself, so no stage signals or waits for it.
std::vector<ProcessInfo> ProcessStopper::Others(const std::vector<ProcessInfo>& processes) const {
  std::vector<ProcessInfo> others;
  for (const ProcessInfo& process : processes) {
    if (process.pid != self_pid_) others.push_back(process);
  }
  return others;
}

Status ProcessStopper::StopAllProcesses() {
  console_.Line(Color::kCyan, "🛑 Stopping Tarnix processes...");
  auto processes = control_.List();
  if (!processes) return Wrap(processes.error(), "failed to get running processes");
  // With nothing running, the heartbeat stop and all signals are skipped.
  if (processes->empty()) {
    console_.Line(Color::kGreen, "   No running processes found");
    return Ok();
  }
  // The copies this stage is to end; the node among them ends on its stop command.
  const std::vector<ProcessInfo> targets = Others(*processes);
  // The hook runs after the first listing and before the heartbeat stop command.
  if (before_graceful_) before_graceful_();
  // A failed heartbeat stop is only a warning; the signals that follow still end the copies.
  if (auto stopped = StopHeartbeatServiceGracefully(); !stopped) {
    console_.Line(Color::kYellow, "   Warning: Failed to stop heartbeat service gracefully: {}",
                  stopped.error());
  } else {
    console_.Line(Color::kGreen, "   ✅ Heartbeat service stopped gracefully");
  }
  // The waits' results are unused: they only give copies time to end before the next step,
  // returning early once all are gone.
  WaitUntilGone(control_, targets, timings_.after_heartbeat_stop, timings_.look);
  if (auto killed = KillAllTarnixProcesses(); !killed) {
    return Wrap(killed.error(), "failed to stop processes");
  }
  WaitUntilGone(control_, targets, timings_.after_kill_all, timings_.look);

  // A failed or non-empty verification listing is only a warning and the stage still succeeds;
  // only a failure from KillAllTarnixProcesses fails it.
  auto remaining = control_.List();
  if (!remaining) {
    console_.Line(Color::kYellow, "   Warning: Could not verify process cleanup: {}",
                  remaining.error());
    return Ok();
  }
  std::vector<ProcessInfo> others = Others(*remaining);
  if (!others.empty()) {
    console_.Line(Color::kYellow, "   Warning: Some processes may still be running:");
    for (const ProcessInfo& process : others) {
      console_.Line(Color::kYellow, "     • PID {}: {}", process.pid, process.name);
    }
    return Ok();
  }
  console_.Line(Color::kGreen, "   ✅ All processes stopped");
  return Ok();
}

// Runs the executable with "device heartbeat stop" under kHeartbeatStopTimeout; a failure carries
// the merged output, empty when the command could not run.
Status ProcessStopper::StopHeartbeatServiceGracefully() {
  if (executable_.empty()) return Fail("cannot determine executable path");
  auto result = platform::RunProcess({.argv = {executable_.string(), "device", "heartbeat", "stop"},
                                      .timeout = kHeartbeatStopTimeout,
                                      .merge_error_into_output = true});
  if (!result) {
    return Fail("failed to stop heartbeat service: {} (output: {})", result.error(), "");
  }
  if (auto failure = platform::ExitFailure(*result)) {
    return Fail("failed to stop heartbeat service: {} (output: {})", *failure, result->output);
  }
  return Ok();
}

// Escalates in three rounds, each after a fresh listing so only copies still present are touched:
// the interrupt to all, then Terminate with the system kill as fallback, then up to
// kSystemKillAttempts system kills per survivor.
Status ProcessStopper::KillAllTarnixProcesses() {
  auto processes = control_.List();
  if (!processes) return Wrap(processes.error(), "failed to get running processes");
  if (processes->empty()) return Ok();

  std::vector<ProcessInfo> targets = Others(*processes);
  // Failures are ignored here; the next listing decides who still needs force.
  for (const ProcessInfo& process : targets) (void)control_.Interrupt(process.pid);
  WaitUntilGone(control_, targets, timings_.after_graceful, timings_.look);

  auto remaining = control_.List();
  if (!remaining) return Wrap(remaining.error(), "failed to check remaining processes");
  std::optional<Error> last_error;
  targets = Others(*remaining);
  for (const ProcessInfo& process : targets) {
    // A copy the direct kill reached needs no system command.
    if (control_.Terminate(process.pid)) continue;
    if (auto killed = control_.KillWithSystemCommand(process.pid); !killed) {
      last_error = Error(fmt::format("failed to kill process {}: {}", process.pid, killed.error()));
    }
  }
  WaitUntilGone(control_, targets, timings_.after_force, timings_.look);

  auto last = control_.List();
  // Without a final listing no survivor can be named, so only a kill failure from the previous
  // round is returned.
  if (!last) {
    if (last_error) return std::unexpected(*last_error);
    return Ok();
  }
  for (const ProcessInfo& process : Others(*last)) {
    // Retries stop at the first successful system kill, pausing between_system_kills after each
    // failure.
    for (int attempt = 0; attempt < kSystemKillAttempts; ++attempt) {
      if (control_.KillWithSystemCommand(process.pid)) break;
      std::this_thread::sleep_for(timings_.between_system_kills);
    }
    // Only a copy still running after its retries is an error; with several, the last one's
    // message is returned.
    if (control_.IsRunning(process.pid)) {
      last_error =
          Error(fmt::format("process {} is still running after all kill attempts", process.pid));
    }
  }
  if (last_error) return std::unexpected(*last_error);
  return Ok();
}

}  // namespace tarnix::maintenance
