// Child processes on POSIX systems: posix_spawn into a new process group, a pidfd to learn of the
// exit without reaping, and a pump thread for captured output and text input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/posix_shared.h"
#include "platform/process.h"

namespace tarnix::platform {
namespace {

using posix::SignalNumber;

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

std::atomic<bool> watch_by_polling{false};

// A file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a new descriptor above the standard three: one that landed on 0, 1 or 2 (this process
// started with a standard stream closed) would be overwritten by the child's own redirections.
Fd AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return Fd(moved);
}

struct PipeEnds {
  Fd read;
  Fd write;
};

Result<PipeEnds> OpenPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: {}", ErrnoText(errno));
  PipeEnds ends{AboveStandardStreams(fds[0]), AboveStandardStreams(fds[1])};
  if (!ends.read || !ends.write) return Fail("pipe: {}", ErrnoText(errno));
  return ends;
}

Result<Fd> OpenFile(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  Fd fd = AboveStandardStreams(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return Fail("open {}: {}", path.string(), ErrnoText(errno));
  return fd;
}

// Milliseconds left until `deadline` as a poll time-out, rounded up so a wait never ends early;
// -1 waits without end.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// The shorter of two poll time-outs, where -1 is the longest.
int ShorterTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // Beyond a century is as good as never, and adding more would overflow the clock.
  constexpr std::chrono::hours kCentury{24 * 365 * 100};
  if (timeout >= kCentury) return Clock::time_point::max();
  return Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
}

// Makes a poll wake when a stop is requested: a stop callback writes to an eventfd that the poll
// watches. fd() is -1 when no stop can come, or when no eventfd could be made; in the latter case
// the caller must look at the token every kExitPollInterval.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_) callback_.emplace(stop, Signal{fd_.get()});
  }
  ~StopWake() {
    // The callback goes first: its destructor waits for a callback running on another thread,
    // which must not write to a closed (or reused) descriptor.
    callback_.reset();
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  int fd() const { return fd_.get(); }
  // Whether the poll must wake up now and then to look at the token itself.
  bool NeedsLooking(const std::stop_token& stop) const { return stop.stop_possible() && !fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  Fd fd_;
  std::optional<std::stop_callback<Signal>> callback_;
};

ExitStatus Decode(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{.exit_code = WEXITSTATUS(raw), .signal = 0};
  if (WIFSIGNALED(raw)) return ExitStatus{.exit_code = -1, .signal = WTERMSIG(raw)};
  return ExitStatus{};
}

// The part of a NAME=value entry before the equals sign (the whole entry when it has none).
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> ChildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> environment =
      options.environment ? *options.environment : CurrentEnvironment();
  for (const std::string& extra : options.extra_environment) {
    std::erase_if(environment,
                  [&](const std::string& entry) { return NameOf(entry) == NameOf(extra); });
    environment.push_back(extra);
  }
  return environment;
}

std::string SearchPathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "/usr/bin:/bin";
}

// One output stream being set up: the descriptor the child gets (none for kInherit) and, for a
// pipe, the end this process keeps.
struct OutputEnds {
  Fd child;
  Fd parent;
};

Result<OutputEnds> OpenOutput(const OutputTarget& target) {
  using Kind = OutputTarget::Kind;
  switch (target.kind) {
    case Kind::kNull: {
      auto null = OpenFile("/dev/null", O_WRONLY);
      if (!null) return std::unexpected(null.error());
      return OutputEnds{std::move(*null), Fd()};
    }
    case Kind::kFile: {
      const int flags = O_WRONLY | O_CREAT | (target.append ? O_APPEND : O_TRUNC);
      auto file = OpenFile(target.path, flags, static_cast<mode_t>(target.mode));
      if (!file) return std::unexpected(file.error());
      return OutputEnds{std::move(*file), Fd()};
    }
    case Kind::kPipe:
    case Kind::kCapture: {
      auto pipe = OpenPipe();
      if (!pipe) return std::unexpected(pipe.error());
      return OutputEnds{std::move(pipe->write), std::move(pipe->read)};
    }
    case Kind::kInherit:
    case Kind::kSameAsOutput:
      break;
  }
  return OutputEnds{};
}

class PipeLineReader final : public LineReader {
 public:
  explicit PipeLineReader(Fd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> ReadLine(std::stop_token stop) override {
    std::optional<StopWake> wake;
    for (;;) {
      const size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos && newline <= kMaxLineBytes) {
        return TakeFront(newline, newline + 1);
      }
      scanned_ = buffer_.size();
      if (buffer_.size() >= kMaxLineBytes) return TakeFront(kMaxLineBytes, kMaxLineBytes);
      if (!fd_) {
        if (buffer_.empty()) return std::nullopt;
        return TakeFront(buffer_.size(), buffer_.size());
      }
      if (stop.stop_requested()) return std::nullopt;
      if (!wake) wake.emplace(stop);
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake->fd(), POLLIN, 0}};
      const int timeout =
          wake->NeedsLooking(stop) ? static_cast<int>(kExitPollInterval.count()) : -1;
      const int ready = ::poll(fds, wake->fd() >= 0 ? 2 : 1, timeout);
      if (ready < 0 && errno != EINTR) fd_.Reset();
      if (ready <= 0 || fds[0].revents == 0) continue;
      char chunk[16 * 1024];
      const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
      if (got > 0) {
        buffer_.append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd_.Reset();
      }
    }
  }

 private:
  std::string TakeFront(size_t length, size_t consumed) {
    std::string line = buffer_.substr(0, length);
    buffer_.erase(0, consumed);
    scanned_ = 0;
    return line;
  }

  Fd fd_;               // closed at the end of the stream
  std::string buffer_;  // read but not yet handed out
  size_t scanned_ = 0;  // the front of buffer_ already known to hold no line feed
};

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  Fd pidfd;  // readable once the child has ended; closed: ends are found by looking

  std::mutex mutex;
  std::optional<ExitStatus> status;  // guarded by mutex: set once, when the child is reaped
  bool group_gone = false;           // guarded by mutex: no process of the group is left

  std::unique_ptr<LineReader> output_lines;  // kPipe streams until handed over
  std::unique_ptr<LineReader> error_lines;

  // The pump moves text input and captured output while the child runs. captured_* belong to the
  // pump until it is joined; pump_mutex makes the join happen once.
  std::mutex pump_mutex;
  std::jthread pump;
  std::string captured_output;
  std::string captured_error;

  // The status if the child has ended, reaping it the first time. Locks mutex.
  std::optional<ExitStatus> Reaped() {
    std::lock_guard lock(mutex);
    return ReapLocked();
  }

  std::optional<ExitStatus> ReapLocked() {
    if (status) return status;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
      status = Decode(raw);
    } else if (got < 0) {
      // Someone else reaped it (a wait for any child elsewhere): ended, how is lost.
      status = ExitStatus{};
    }
    return status;
  }

  // Sends `number` to the group; 0 or the errno. Never once the group was seen empty: its id may
  // then belong to another process.
  int SignalGroup(int number) {
    std::lock_guard lock(mutex);
    if (group_gone) return ESRCH;
    if (::kill(-pid, number) == 0) return 0;
    const int error = errno;
    // The unreaped child keeps its group alive, so the group can only be empty once reaped.
    if (error == ESRCH && status) group_gone = true;
    return error;
  }

  // Waits until no process of the group is left or the deadline; call once the child is reaped.
  bool WaitForEmptyGroup(Clock::time_point deadline) {
    for (;;) {
      if (SignalGroup(0) == ESRCH) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kExitPollInterval));
    }
  }

  void JoinPump() {
    std::lock_guard lock(pump_mutex);
    if (pump.joinable()) pump.join();
  }

  // The pump thread: writes `text` to `input`, reads `output` and `error` into captured_*, until
  // the streams end, or for a bounded moment after the child has ended.
  void Pump(Fd input, std::string text, Fd output, Fd error);
};

void ChildProcess::State::Pump(Fd input, std::string text, Fd output, Fd error) {
  // A child that exits without reading its input makes the write fail; the broken-pipe signal
  // that comes with it stays pending on this thread instead of ending a process that left
  // SIGPIPE at its default, and is dropped with the thread.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);

  size_t written = 0;
  std::optional<Clock::time_point> quiet_until;  // set once the child has ended
  std::optional<Clock::time_point> drain_limit;
  std::string buffer(kReadChunk, '\0');
  auto read_into = [&](Fd& fd, std::string& sink) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      sink.append(buffer.data(), static_cast<size_t>(got));
      if (quiet_until) quiet_until = std::min(Clock::now() + kDrainQuietAfterExit, *drain_limit);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.Reset();
    }
  };

  while (input || output || error) {
    pollfd fds[4];
    nfds_t count = 0;
    int input_at = -1, output_at = -1, error_at = -1, pidfd_at = -1;
    if (input) {
      input_at = static_cast<int>(count);
      fds[count++] = {input.get(), POLLOUT, 0};
    }
    if (output) {
      output_at = static_cast<int>(count);
      fds[count++] = {output.get(), POLLIN, 0};
    }
    if (error) {
      error_at = static_cast<int>(count);
      fds[count++] = {error.get(), POLLIN, 0};
    }
    if (!quiet_until && pidfd) {
      pidfd_at = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int timeout = -1;
    if (quiet_until) {
      timeout = PollTimeout(*quiet_until);
    } else if (!pidfd) {
      timeout = static_cast<int>(kExitPollInterval.count());
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (input_at >= 0 && fds[input_at].revents != 0) {
        const size_t left = std::min(text.size() - written, kReadChunk);
        const ssize_t sent = ::write(input.get(), text.data() + written, left);
        if (sent > 0) written += static_cast<size_t>(sent);
        if ((sent < 0 && errno != EINTR && errno != EAGAIN) || written == text.size()) {
          input.Reset();
        }
      }
      if (output_at >= 0 && fds[output_at].revents != 0) read_into(output, captured_output);
      if (error_at >= 0 && fds[error_at].revents != 0) read_into(error, captured_error);
    }
    if (!quiet_until) {
      const bool ended =
          pidfd ? (pidfd_at >= 0 && ready > 0 && fds[pidfd_at].revents != 0) : Reaped().has_value();
      if (ended) {
        const auto now = Clock::now();
        drain_limit = now + kDrainLimitAfterExit;
        quiet_until = now + kDrainQuietAfterExit;
        // Input nobody will read any more: a grandchild that inherited it gets its end of file.
        input.Reset();
      }
    } else if (Clock::now() >= *quiet_until) {
      break;
    }
  }
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  if (!state_->Reaped()) Terminate(kDestructorGrace);
  state_->JoinPump();
}

Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& options) {
  using Kind = OutputTarget::Kind;
  if (options.argv.empty()) return Fail("exec: no command");
  if (options.output.kind == Kind::kSameAsOutput) {
    return Fail("exec: standard output cannot share its own destination");
  }
  std::vector<std::string> environment = ChildEnvironment(options);
  auto program = FindExecutable(options.argv[0], SearchPathOf(environment));
  if (!program) return std::unexpected(program.error());

  Fd child_input, input_writer;
  if (options.input.empty()) {
    auto null = OpenFile("/dev/null", O_RDONLY);
    if (!null) return std::unexpected(null.error());
    child_input = std::move(*null);
  } else {
    auto pipe = OpenPipe();
    if (!pipe) return std::unexpected(pipe.error());
    child_input = std::move(pipe->read);
    input_writer = std::move(pipe->write);
    ::fcntl(input_writer.get(), F_SETFL, O_NONBLOCK);
  }
  auto output = OpenOutput(options.output);
  if (!output) return std::unexpected(output.error());
  auto error = OpenOutput(options.error);
  if (!error) return std::unexpected(error.error());

  auto spawned = posix::Spawn({
      .program = program->string(),
      .argv = options.argv,
      .environment = std::move(environment),
      .input = child_input.get(),
      .output = output->child.get(),
      .error = error->child.get(),
      .error_to_output = options.error.kind == Kind::kSameAsOutput,
      .working_directory = options.working_directory,
  });
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // The pipes end for this process only once the child's copies are its alone.
  child_input.Reset();
  output->child.Reset();
  error->child.Reset();

  auto state = std::make_unique<State>();
  state->pid = pid;
#ifdef SYS_pidfd_open
  if (!watch_by_polling.load())
    state->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  Fd captured_output, captured_error;
  if (options.output.kind == Kind::kPipe) {
    state->output_lines = std::make_unique<PipeLineReader>(std::move(output->parent));
  } else {
    captured_output = std::move(output->parent);
  }
  if (options.error.kind == Kind::kPipe) {
    state->error_lines = std::make_unique<PipeLineReader>(std::move(error->parent));
  } else {
    captured_error = std::move(error->parent);
  }
  if (input_writer || captured_output || captured_error) {
    State* raw = state.get();
    state->pump =
        std::jthread([raw, input = std::move(input_writer), text = options.input,
                      out = std::move(captured_output), err = std::move(captured_error)]() mutable {
          raw->Pump(std::move(input), std::move(text), std::move(out), std::move(err));
        });
  }
  return ChildProcess(std::move(state));
}

int ChildProcess::pid() const { return state_->pid; }

int ChildProcess::Release() {
  const int pid = state_->pid;
  state_->JoinPump();
  state_.reset();
  return pid;
}

bool ChildProcess::Running() { return !state_->Reaped().has_value(); }

std::optional<ExitStatus> ChildProcess::Wait(std::stop_token stop) {
  return WaitUntil(Clock::time_point::max(), std::move(stop));
}

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::milliseconds timeout,
                                                std::stop_token stop) {
  return WaitUntil(DeadlineAfter(timeout), std::move(stop));
}

std::optional<ExitStatus> ChildProcess::WaitUntil(Clock::time_point deadline,
                                                  std::stop_token stop) {
  State& state = *state_;
  if (auto status = state.Reaped()) return status;
  StopWake wake(stop);
  // Set when the pidfd said "ended" but the reap found nothing yet: look again shortly instead of
  // spinning on a descriptor that stays readable.
  bool look_shortly = !state.pidfd || wake.NeedsLooking(stop);
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    pollfd fds[2];
    nfds_t count = 0;
    if (state.pidfd) fds[count++] = {state.pidfd.get(), POLLIN, 0};
    if (wake.fd() >= 0) fds[count++] = {wake.fd(), POLLIN, 0};
    int timeout = PollTimeout(deadline);
    if (look_shortly)
      timeout = ShorterTimeout(timeout, static_cast<int>(kExitPollInterval.count()));
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) look_shortly = true;
    if (auto status = state.Reaped()) return status;
    if (ready > 0 && state.pidfd && fds[0].revents != 0) look_shortly = true;
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

Status ChildProcess::Signal(ProcessSignal signal) {
  const int error = state_->SignalGroup(SignalNumber(signal));
  if (error != 0) return Fail("signal {}: {}", state_->pid, ErrnoText(error));
  return Ok();
}

ExitStatus ChildProcess::Terminate(std::chrono::milliseconds grace) {
  State& state = *state_;
  const auto deadline = DeadlineAfter(grace);
  state.SignalGroup(SIGTERM);
  std::optional<ExitStatus> status = WaitUntil(deadline);
  if (status && state.WaitForEmptyGroup(deadline)) return *status;
  state.SignalGroup(SIGKILL);
  if (!status) status = Wait();
  return *status;
}

ExitStatus ChildProcess::Kill() {
  state_->SignalGroup(SIGKILL);
  return *Wait();
}

std::unique_ptr<LineReader> ChildProcess::TakeOutputLines() {
  return std::move(state_->output_lines);
}

std::unique_ptr<LineReader> ChildProcess::TakeErrorLines() {
  return std::move(state_->error_lines);
}

std::string ChildProcess::TakeCapturedOutput() {
  state_->JoinPump();
  return std::move(state_->captured_output);
}

std::string ChildProcess::TakeCapturedError() {
  state_->JoinPump();
  return std::move(state_->captured_error);
}

void WatchChildrenByPollingForTesting(bool polling) { watch_by_polling.store(polling); }

}  // namespace tarnix::platform
