// Child processes: start a program from an argument vector, route its standard streams, then probe,
// signal, terminate and wait for it, so that no child is ever left unreaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnix::platform {

// A child still running when its ChildProcess is destroyed gets this long to end after the
// terminate signal before it is killed.
inline constexpr std::chrono::milliseconds kDestructorGrace{1000};

// Captured output after the child ended: what the pipes still hold is read until they stay quiet
// this long, and never for longer than the limit, so a grandchild that inherited the pipe and
// keeps it open (or keeps writing) cannot hold up the end of the child.
inline constexpr std::chrono::milliseconds kDrainQuietAfterExit{100};
inline constexpr std::chrono::milliseconds kDrainLimitAfterExit{2000};

// Where the system cannot tell when a child ends (no process handles), waits look this often.
inline constexpr std::chrono::milliseconds kExitPollInterval{20};

// A pipe line longer than this is handed out in pieces of this size, so a child that never writes
// a line feed cannot make the reader hold unbounded memory.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Where one of the child's output streams goes.
struct OutputTarget {
  enum class Kind {
    kNull,          // the null device
    kFile,          // the file at `path`
    kPipe,          // a pipe the caller reads line by line (ChildProcess::TakeOutputLines)
    kCapture,       // collected whole in memory (ChildProcess::TakeCapturedOutput)
    kInherit,       // this process's own stream
    kSameAsOutput,  // standard error only: the very same destination as standard output
  };
  Kind kind = Kind::kNull;
  std::filesystem::path path;  // kFile
  bool append = true;          // kFile: append to the file, else truncate it first
  std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read |
                                std::filesystem::perms::others_read;  // kFile, when created

  static OutputTarget Null() { return {}; }
  static OutputTarget AppendToFile(std::filesystem::path path) {
    return {.kind = Kind::kFile, .path = std::move(path)};
  }
  static OutputTarget WriteToFile(std::filesystem::path path) {
    return {.kind = Kind::kFile, .path = std::move(path), .append = false};
  }
  static OutputTarget Pipe() { return {.kind = Kind::kPipe}; }
  static OutputTarget Capture() { return {.kind = Kind::kCapture}; }
  static OutputTarget Inherit() { return {.kind = Kind::kInherit}; }
  static OutputTarget SameAsOutput() { return {.kind = Kind::kSameAsOutput}; }
};

struct SpawnOptions {
  // The program and its arguments; no shell is involved. A program name without a slash is looked
  // up in the PATH of the child's environment ("/usr/bin:/bin" when that has none).
  std::vector<std::string> argv;
  // The child's whole environment as NAME=value entries; nullopt inherits this process's.
  std::optional<std::vector<std::string>> environment;
  // NAME=value entries added to that environment, each replacing an entry of the same name.
  std::vector<std::string> extra_environment;
  // Where the child starts; empty keeps this process's working directory.
  std::filesystem::path working_directory;
  // Written to the child's standard input, which is then closed; empty gives the null device.
  std::string input;
  // Standard output and standard error. For both in one file, give the file to `output` and
  // SameAsOutput() to `error`: two targets naming one file would each truncate and overwrite it.
  OutputTarget output;
  OutputTarget error;
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended the child, or 0

  bool Succeeded() const { return exit_code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// The signals a caller may send, named for what they ask of the program.
enum class ProcessSignal {
  kHangUp,     // reload the configuration (on POSIX systems SIGHUP)
  kInterrupt,  // as the interrupt key would (SIGINT)
  kTerminate,  // end cleanly (SIGTERM)
  kKill,       // end at once, without a chance to clean up (SIGKILL)
};

// Whole lines from an output pipe of a child. Used by one thread at a time, which need not be the
// thread that owns the child; it stays usable after the child is gone.
class LineReader {
 public:
  virtual ~LineReader() = default;
  // The next line without its line feed, and at the end of the stream the last line even when no
  // line feed ends it. nullopt at the end of the stream, after a read error, or when `stop` is
  // requested before a whole line came (the part read so far is kept for the next call). The
  // stream ends only when every process holding the pipe's other end has closed it,
  // grandchildren included.
  virtual std::optional<std::string> ReadLine(std::stop_token stop = {}) = 0;
};

// A started child process in a process group of its own, with default signal handling and an
// empty signal mask whatever this process set, and no open descriptor of this process other than
// its three standard streams. Every child is reaped: by Wait, by a probe that sees it gone, or by
// the destructor, which terminates a child still running (kDestructorGrace) and reaps it.
//
// Threads: Running, Wait*, Signal, Terminate and Kill may be called from several threads at once
// (a watcher may wait while another thread probes or stops the child); each TakeOutputLines,
// TakeErrorLines and TakeCaptured* is called once, from one thread. Moving and destroying must
// not overlap any other call; a moved-from ChildProcess may only be destroyed or assigned to.
//
// Signals go to the whole group, the child's own children included, also after the child ended,
// until the group was seen empty; never after, so a recycled process id is never signalled. A
// child that ended on its own and is not terminated or killed leaves what it started running.
// Being in its own group, the child does not get the interrupt key's signal from a terminal: the
// program ends its children itself.
//
// Waits sleep on the child's process handle (pidfd) and on a wake-up written by a stop callback;
// on a system without process handles they look every kExitPollInterval instead.
class ChildProcess {
 public:
  // Starts the program. Fails with "exec: "name": executable file not found in $PATH" when a
  // name without a slash is not on the search path, "fork/exec <program>: <cause>" when the
  // system cannot start it (missing working directory, not executable), "open <path>: <cause>"
  // for an output file. After a failure nothing was started and nothing stays open.
  static Result<ChildProcess> Spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  int pid() const;

  // Lets the child run on after this object: nothing terminates, signals or waits for it any
  // more, and this object is left as if moved from. For a command that starts a program meant to
  // outlive it and ends soon after; the child's end is then reaped by the system. Its output
  // streams must go to files or the null device. Returns the child's process ID.
  int Release();

  // Whether the child is still running, without disturbing it; a child found ended is reaped and
  // its status kept for Wait.
  bool Running();

  // The child's status once it has ended; nullopt when `stop` was requested or the time ran out
  // first (the child is left as it is). Captured streams may still be draining when these
  // return; TakeCaptured* waits for that.
  std::optional<ExitStatus> Wait(std::stop_token stop = {});
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout, std::stop_token stop = {});
  std::optional<ExitStatus> WaitUntil(std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop = {});

  // Sends the signal to the child's group. Fails with "signal <pid>: <cause>", for example when
  // no process of the group is left.
  Status Signal(ProcessSignal signal);

  // Asks the group to end (terminate signal), gives the child and then the rest of its group
  // `grace` to go, then kills whatever is left of the group; returns the child's status once it
  // is reaped. Not interruptible: it takes at most `grace` plus the time a killed child needs.
  ExitStatus Terminate(std::chrono::milliseconds grace);

  // Kills the group at once and returns the child's status once it is reaped.
  ExitStatus Kill();

  // The reading end of a kPipe stream, handed over to the caller; null for any other target or
  // when already taken. A pipe nobody reads fills up and then stalls the child's writes.
  std::unique_ptr<LineReader> TakeOutputLines();
  std::unique_ptr<LineReader> TakeErrorLines();

  // Everything a kCapture stream received (for SameAsOutput both streams in the order written).
  // Call once the child has ended: it waits until the stream is closed or drained
  // (kDrainQuietAfterExit, at most kDrainLimitAfterExit after the exit). Empty for other targets.
  std::string TakeCapturedOutput();
  std::string TakeCapturedError();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Tests only: children spawned after this call are watched as on a system without process
// handles (pidfd), by looking every kExitPollInterval. Call while no child is being spawned.
void WatchChildrenByPollingForTesting(bool polling);

}  // namespace tarnix::platform
