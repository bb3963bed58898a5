// Child processes on Windows: CreateProcessW with a quoted command line, only the intended handles
// inherited, the child in a job object of its own, and a pump thread on overlapped pipes for
// captured output and text input.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/windows_shared.h"
#include "platform/windows_spawn.h"

namespace tarnix::platform {
namespace {

using windows::AppendQuoted;
using windows::EnvironmentBlock;
using windows::ErrorText;
using windows::Handle;
using windows::kKilledExitCode;
using windows::NameOf;
using windows::Narrow;
using windows::SameName;
using windows::Widen;

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadChunk = 64 * 1024;

// Windows has no signals: a child this program killed or asked to end is reported as a kill or
// terminate signal would be on POSIX systems, so callers see one form on both.
constexpr int kKillSignal = 9;
constexpr int kTerminateSignal = 15;
// What the default console handler exits with on a break event.
constexpr DWORD kControlExitCode = 0xC000013A;

std::atomic<bool> watch_by_polling{false};

// Milliseconds left until `deadline` as a wait time-out, rounded up so a wait never ends early.
DWORD WaitTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // Beyond a century is as good as never, and adding more would overflow the clock.
  constexpr std::chrono::hours kCentury{24 * 365 * 100};
  if (timeout >= kCentury) return Clock::time_point::max();
  return Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
}

// An event set by a stop callback, for waits that must end when a stop is requested. get() is null
// when no stop can come.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event_.valid()) callback_.emplace(stop, SetIt{event_.get()});
  }
  ~StopWake() {
    // The callback goes first: its destructor waits for a callback running on another thread,
    // which must not set a closed handle.
    callback_.reset();
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  HANDLE get() const { return event_.valid() ? event_.get() : nullptr; }

 private:
  struct SetIt {
    HANDLE event;
    void operator()() const noexcept { ::SetEvent(event); }
  };
  Handle event_;
  std::optional<std::stop_callback<SetIt>> callback_;
};

std::vector<std::string> ChildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> environment =
      options.environment ? *options.environment : CurrentEnvironment();
  for (const std::string& extra : options.extra_environment) {
    std::erase_if(environment,
                  [&](const std::string& entry) { return SameName(NameOf(entry), NameOf(extra)); });
    environment.push_back(extra);
  }
  return environment;
}

std::string SearchPathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (SameName(NameOf(entry), "PATH")) return entry.substr(5);
  }
  wchar_t directory[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  return Narrow(std::wstring_view(directory, length));
}

SECURITY_ATTRIBUTES Inheritable() {
  return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
}

Result<Handle> OpenNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit = Inheritable();
  Handle null(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return windows::FailWith("open", "NUL", ::GetLastError());
  return null;
}

// Both ends of a pipe: `child` inheritable and synchronous, as programs expect their standard
// streams; `parent` overlapped, so one thread can wait on several pipes and on a stop at once.
struct PipeEnds {
  Handle child;
  Handle parent;
};

Result<PipeEnds> OpenPipe(bool parent_reads) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = Widen(
      fmt::format(R"(\\.\pipe\tarnix-child-{}-{})", ::GetCurrentProcessId(), serial.fetch_add(1)));
  PipeEnds ends;
  ends.parent.reset(::CreateNamedPipeW(
      name.c_str(),
      (parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kReadChunk,
      kReadChunk, 0, nullptr));
  if (!ends.parent.valid()) return Fail("pipe: {}", ErrorText(::GetLastError()));
  SECURITY_ATTRIBUTES inherit = Inheritable();
  ends.child.reset(::CreateFileW(
      name.c_str(),
      parent_reads ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0,
      &inherit, OPEN_EXISTING, 0, nullptr));
  if (!ends.child.valid()) return Fail("pipe: {}", ErrorText(::GetLastError()));
  return ends;
}

// One output stream being set up: the handle the child gets and, for a pipe, the end this process
// keeps.
struct OutputEnds {
  Handle child;
  Handle parent;
};

Result<Handle> InheritableCopy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    // A standard handle that cannot be copied (a closed console) is as good as none.
    return Handle();
  }
  return Handle(copy);
}

Result<OutputEnds> OpenOutput(const OutputTarget& target, DWORD standard) {
  using Kind = OutputTarget::Kind;
  switch (target.kind) {
    case Kind::kNull: {
      auto null = OpenNull(GENERIC_WRITE);
      if (!null) return std::unexpected(null.error());
      return OutputEnds{std::move(*null), Handle()};
    }
    case Kind::kFile: {
      SECURITY_ATTRIBUTES inherit = Inheritable();
      // Appending: the handle may only add at the end, so every write lands there even when
      // another writer moved the end meanwhile.
      const DWORD access = target.append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
      Handle file(::CreateFileW(
          target.path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          &inherit, target.append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file.valid()) return windows::FailWith("open", target.path, ::GetLastError());
      return OutputEnds{std::move(file), Handle()};
    }
    case Kind::kPipe:
    case Kind::kCapture: {
      auto pipe = OpenPipe(true);
      if (!pipe) return std::unexpected(pipe.error());
      return OutputEnds{std::move(pipe->child), std::move(pipe->parent)};
    }
    case Kind::kInherit: {
      auto copy = InheritableCopy(::GetStdHandle(standard));
      if (!copy) return std::unexpected(copy.error());
      return OutputEnds{std::move(*copy), Handle()};
    }
    case Kind::kSameAsOutput:
      break;
  }
  return OutputEnds{};
}

// One overlapped transfer at a time on a pipe end this process keeps. The event is set when the
// transfer finished; Finish then collects it.
class OverlappedPipe {
 public:
  explicit OverlappedPipe(Handle pipe)
      : pipe_(std::move(pipe)), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  OverlappedPipe(const OverlappedPipe&) = delete;
  OverlappedPipe& operator=(const OverlappedPipe&) = delete;
  ~OverlappedPipe() { Close(); }

  bool open() const { return pipe_.valid(); }
  HANDLE event() const { return event_.get(); }
  bool pending() const { return pending_; }

  // Starts a read into the buffer; false when the stream ended or failed (the pipe is closed).
  bool StartRead() {
    if (pending_) return true;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    buffer_.resize(kReadChunk);
    if (!::ReadFile(pipe_.get(), buffer_.data(), kReadChunk, nullptr, &overlapped_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      Close();
      return false;
    }
    pending_ = true;
    return true;
  }

  // Starts writing `data` (at most one chunk of it is taken); false when the pipe failed.
  bool StartWrite(std::string_view data) {
    if (pending_) return true;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    buffer_.assign(data.substr(0, kReadChunk));
    if (!::WriteFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                     &overlapped_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      Close();
      return false;
    }
    pending_ = true;
    return true;
  }

  // Whether the transfer started last has finished.
  bool Done() const { return pending_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

  // Collects the finished transfer: the bytes moved, and for a read, they are appended to `sink`.
  // A read of nothing or a failure ends the stream and closes the pipe.
  DWORD Finish(std::string* sink, bool wait = false) {
    if (!pending_) return 0;
    DWORD moved = 0;
    const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &moved, wait ? TRUE : FALSE);
    pending_ = false;
    if (!ok) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_OPERATION_ABORTED || moved == 0) {
        if (error != ERROR_OPERATION_ABORTED) Close();
        return 0;
      }
    }
    if (sink != nullptr) {
      if (moved == 0) {
        Close();
        return 0;
      }
      sink->append(buffer_.data(), moved);
    }
    return moved;
  }

  // Cancels a transfer still running, keeping what it moved before the cancel took effect.
  DWORD Cancel(std::string* sink) {
    if (!pending_) return 0;
    ::CancelIoEx(pipe_.get(), &overlapped_);
    return Finish(sink, true);
  }

  void Close() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  std::string buffer_;
  bool pending_ = false;
};

class PipeLineReader final : public LineReader {
 public:
  explicit PipeLineReader(Handle pipe) : pipe_(std::move(pipe)) {}

  std::optional<std::string> ReadLine(std::stop_token stop) override {
    std::optional<StopWake> wake;
    for (;;) {
      const size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos && newline <= kMaxLineBytes) {
        return TakeFront(newline, newline + 1);
      }
      scanned_ = buffer_.size();
      if (buffer_.size() >= kMaxLineBytes) return TakeFront(kMaxLineBytes, kMaxLineBytes);
      if (!pipe_.open()) {
        if (buffer_.empty()) return std::nullopt;
        return TakeFront(buffer_.size(), buffer_.size());
      }
      if (stop.stop_requested()) return std::nullopt;
      if (!wake) wake.emplace(stop);
      if (!pipe_.StartRead()) continue;
      HANDLE handles[2] = {pipe_.event(), wake->get()};
      const DWORD count = handles[1] != nullptr ? 2 : 1;
      const DWORD timeout =
          stop.stop_possible() && handles[1] == nullptr ? kExitPollInterval.count() : INFINITE;
      const DWORD ready = ::WaitForMultipleObjects(count, handles, FALSE, timeout);
      if (ready == WAIT_OBJECT_0) {
        pipe_.Finish(&buffer_);
      } else if (ready == WAIT_FAILED) {
        pipe_.Close();
      }
      // A stop leaves the read running: what it brings is kept for the next call.
    }
  }

 private:
  std::string TakeFront(size_t length, size_t consumed) {
    std::string line = buffer_.substr(0, length);
    buffer_.erase(0, consumed);
    scanned_ = 0;
    return line;
  }

  OverlappedPipe pipe_;  // closed at the end of the stream
  std::string buffer_;   // read but not yet handed out
  size_t scanned_ = 0;   // the front of buffer_ already known to hold no line feed
};

// Whether this process has a console a child can share, so that a break event can reach it.
bool HasConsole() { return ::GetConsoleCP() != 0; }

}  // namespace

struct ChildProcess::State {
  DWORD pid = 0;
  Handle process;
  Handle job;  // null when the child could not be put in a job: signals reach the child alone
  bool console = false;  // shares this process's console, so a break event reaches its group

  std::mutex mutex;
  std::optional<ExitStatus> status;  // guarded by mutex: set once, when the child is seen ended
  bool group_gone = false;           // guarded by mutex: no process of the group is left
  bool break_sent = false;           // guarded by mutex

  std::unique_ptr<LineReader> output_lines;  // kPipe streams until handed over
  std::unique_ptr<LineReader> error_lines;

  // The pump moves text input and captured output while the child runs. captured_* belong to the
  // pump until it is joined; pump_mutex makes the join happen once.
  std::mutex pump_mutex;
  std::jthread pump;
  std::string captured_output;
  std::string captured_error;

  std::optional<ExitStatus> Reaped() {
    std::lock_guard lock(mutex);
    return ReapLocked();
  }

  std::optional<ExitStatus> ReapLocked() {
    if (status) return status;
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      status = ExitStatus{};
    } else if (code == kKilledExitCode) {
      // Ended at once by this program, here or through another process (SignalProcess, a second
      // copy's stop), which ends processes with this code.
      status = ExitStatus{.exit_code = -1, .signal = kKillSignal};
    } else if (code == windows::kTerminatedExitCode) {
      // Ended by a termination request it had no listener for.
      status = ExitStatus{.exit_code = -1, .signal = kTerminateSignal};
    } else if (break_sent && code == kControlExitCode) {
      status = ExitStatus{.exit_code = -1, .signal = kTerminateSignal};
    } else {
      status = ExitStatus{.exit_code = static_cast<int>(code), .signal = 0};
    }
    return status;
  }

  // Whether a process of the group (the job) is still running. Locks mutex.
  bool GroupAliveLocked() {
    if (group_gone) return false;
    bool alive;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (job.valid() && ::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation,
                                                   &accounting, sizeof accounting, nullptr)) {
      alive = accounting.ActiveProcesses > 0;
    } else {
      alive = ::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
    }
    if (!alive) group_gone = true;
    return alive;
  }

  // Asks the group to end with a break event; false when that cannot reach it.
  bool SendBreak() {
    std::lock_guard lock(mutex);
    if (!console || !GroupAliveLocked()) return false;
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) return false;
    break_sent = true;
    return true;
  }

  // Ends every process of the group at once; 0 or the system's error code.
  DWORD KillGroup() {
    std::lock_guard lock(mutex);
    if (!GroupAliveLocked()) return ERROR_INVALID_HANDLE;
    const BOOL ok = job.valid() ? ::TerminateJobObject(job.get(), kKilledExitCode)
                                : ::TerminateProcess(process.get(), kKilledExitCode);
    return ok ? 0 : ::GetLastError();
  }

  bool WaitForEmptyGroup(Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!GroupAliveLocked()) return true;
      }
      const auto now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kExitPollInterval));
    }
  }

  void JoinPump() {
    std::lock_guard lock(pump_mutex);
    if (pump.joinable()) pump.join();
  }

  void Pump(Handle input, std::string text, Handle output, Handle error);
};

void ChildProcess::State::Pump(Handle input_handle, std::string text, Handle output_handle,
                               Handle error_handle) {
  OverlappedPipe input(std::move(input_handle));
  OverlappedPipe output(std::move(output_handle));
  OverlappedPipe error(std::move(error_handle));
  size_t written = 0;
  std::optional<Clock::time_point> quiet_until;  // set once the child has ended
  std::optional<Clock::time_point> drain_limit;
  auto collect = [&](OverlappedPipe& pipe, std::string& sink) {
    if (pipe.Finish(&sink) > 0 && quiet_until) {
      quiet_until = std::min(Clock::now() + kDrainQuietAfterExit, *drain_limit);
    }
  };

  while (input.open() || output.open() || error.open()) {
    if (input.open() && !input.pending()) {
      if (written == text.size()) {
        input.Close();
      } else {
        input.StartWrite(std::string_view(text).substr(written));
      }
    }
    if (output.open()) output.StartRead();
    if (error.open()) error.StartRead();
    HANDLE handles[4];
    DWORD count = 0;
    for (OverlappedPipe* pipe : {&input, &output, &error}) {
      if (pipe->open() && pipe->pending()) handles[count++] = pipe->event();
    }
    const bool watching = !quiet_until && !watch_by_polling.load();
    if (watching) handles[count++] = process.get();
    DWORD timeout = INFINITE;
    if (quiet_until) {
      timeout = WaitTimeout(*quiet_until);
    } else if (!watching) {
      timeout = static_cast<DWORD>(kExitPollInterval.count());
    }
    if (count == 0) break;
    const DWORD ready = ::WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (ready == WAIT_FAILED) break;
    if (input.Done()) {
      const DWORD sent = input.Finish(nullptr);
      written += sent;
      if (sent == 0) input.Close();
    }
    if (output.Done()) collect(output, captured_output);
    if (error.Done()) collect(error, captured_error);
    if (!quiet_until) {
      if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
        const auto now = Clock::now();
        drain_limit = now + kDrainLimitAfterExit;
        quiet_until = now + kDrainQuietAfterExit;
        // Input nobody will read any more: a grandchild that inherited it gets its end of file.
        input.Close();
      }
    } else if (Clock::now() >= *quiet_until) {
      break;
    }
  }
  output.Cancel(&captured_output);
  error.Cancel(&captured_error);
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
  // A child that ended on its own leaves what it started running, as on POSIX systems; the job
  // would otherwise end them as its last handle closes.
  if (state_->job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
  }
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

  Handle child_input, input_writer;
  if (options.input.empty()) {
    auto null = OpenNull(GENERIC_READ);
    if (!null) return std::unexpected(null.error());
    child_input = std::move(*null);
  } else {
    auto pipe = OpenPipe(false);
    if (!pipe) return std::unexpected(pipe.error());
    child_input = std::move(pipe->child);
    input_writer = std::move(pipe->parent);
  }
  auto output = OpenOutput(options.output, STD_OUTPUT_HANDLE);
  if (!output) return std::unexpected(output.error());
  auto error = OpenOutput(options.error, STD_ERROR_HANDLE);
  if (!error) return std::unexpected(error.error());
  HANDLE error_handle =
      options.error.kind == Kind::kSameAsOutput ? output->child.get() : error->child.get();

  // Only these handles reach the child, whatever else this process holds open as inheritable.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {child_input.get(), output->child.get(), error_handle}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  SIZE_T attributes_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
  std::vector<char> attributes_memory(attributes_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size)) {
    return Fail("fork/exec {}: {}", Narrow(program->native()), ErrorText(::GetLastError()));
  }
  struct AttributesCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributesCleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!inherited.empty() && !::UpdateProcThreadAttribute(
                                attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail("fork/exec {}: {}", Narrow(program->native()), ErrorText(::GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_input.get();
  startup.StartupInfo.hStdOutput = output->child.get();
  startup.StartupInfo.hStdError = error_handle;
  startup.lpAttributeList = attributes;

  std::wstring command_line;
  for (const std::string& argument : options.argv) AppendQuoted(command_line, Widen(argument));
  std::wstring block = EnvironmentBlock(environment);
  const std::wstring application = program->wstring();
  const std::wstring directory = options.working_directory.wstring();
  const bool console = HasConsole();
  // In a group of its own, so a break event for it does not reach this process; suspended until
  // it is in its job, so nothing it starts can escape the job.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  if (!console) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, flags, block.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                        &info)) {
    return Fail("fork/exec {}: {}", Narrow(program->native()), ErrorText(::GetLastError()));
  }
  Handle thread(info.hThread);
  auto state = std::make_unique<State>();
  state->pid = info.dwProcessId;
  state->process.reset(info.hProcess);
  state->console = console;
  state->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (state->job.valid()) {
    // Should this process die without ending its children, closing its last handle to the job
    // ends them.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) ||
        !::AssignProcessToJobObject(state->job.get(), state->process.get())) {
      state->job.reset();
    }
  }
  ::ResumeThread(thread.get());
  // The pipes end for this process only once the child's copies are its alone.
  child_input.reset();
  output->child.reset();
  error->child.reset();

  Handle captured_output, captured_error;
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
  if (input_writer.valid() || captured_output.valid() || captured_error.valid()) {
    State* raw = state.get();
    state->pump =
        std::jthread([raw, input = std::move(input_writer), text = options.input,
                      out = std::move(captured_output), err = std::move(captured_error)]() mutable {
          raw->Pump(std::move(input), std::move(text), std::move(out), std::move(err));
        });
  }
  return ChildProcess(std::move(state));
}

int ChildProcess::pid() const { return static_cast<int>(state_->pid); }

int ChildProcess::Release() {
  const int pid = static_cast<int>(state_->pid);
  state_->JoinPump();
  if (state_->job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
  }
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
  const bool polling = watch_by_polling.load() || (stop.stop_possible() && wake.get() == nullptr);
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    HANDLE handles[2];
    DWORD count = 0;
    if (!watch_by_polling.load()) handles[count++] = state.process.get();
    if (wake.get() != nullptr) handles[count++] = wake.get();
    DWORD timeout = WaitTimeout(deadline);
    if (polling) timeout = std::min<DWORD>(timeout, kExitPollInterval.count());
    if (count == 0) {
      ::Sleep(timeout);
    } else {
      ::WaitForMultipleObjects(count, handles, FALSE, timeout);
    }
    if (auto status = state.Reaped()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

Status ChildProcess::Signal(ProcessSignal signal) {
  State& state = *state_;
  switch (signal) {
    case ProcessSignal::kKill: {
      const DWORD error = state.KillGroup();
      if (error != 0) {
        if (error == ERROR_INVALID_HANDLE) return Fail("signal {}: no such process", state.pid);
        return Fail("signal {}: {}", state.pid, ErrorText(error));
      }
      return Ok();
    }
    case ProcessSignal::kInterrupt:
    case ProcessSignal::kTerminate: {
      {
        std::lock_guard lock(state.mutex);
        if (!state.GroupAliveLocked()) return Fail("signal {}: no such process", state.pid);
      }
      // A child without a console (started detached) may still listen for termination requests.
      if (!state.SendBreak() && !windows::RequestTermination(static_cast<DWORD>(state.pid))) {
        return Fail("signal {}: the child has no console to receive a break", state.pid);
      }
      return Ok();
    }
    case ProcessSignal::kHangUp:
      break;
  }
  return Fail("signal {}: not supported by windows", state.pid);
}

ExitStatus ChildProcess::Terminate(std::chrono::milliseconds grace) {
  State& state = *state_;
  const auto deadline = DeadlineAfter(grace);
  if (state.SendBreak() || windows::RequestTermination(static_cast<DWORD>(state.pid))) {
    std::optional<ExitStatus> status = WaitUntil(deadline);
    if (status && state.WaitForEmptyGroup(deadline)) return *status;
  }
  state.KillGroup();
  return *Wait();
}

ExitStatus ChildProcess::Kill() {
  state_->KillGroup();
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
