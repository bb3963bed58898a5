// Child processes on POSIX systems: posix_spawn with pipes, drained by poll so no stream blocks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace tarnix::platform {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

bool OpenPipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = fds[0];
  pipe.write = fds[1];
  return true;
}

std::string PathOf(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "";
}

std::vector<char*> PointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<std::filesystem::path> FindExecutable(const std::string& name,
                                             const std::string& search_path) {
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string directory = search_path.substr(start, end - start);
    if (directory.empty()) directory = ".";
    std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  return Fail("exec: \"{}\": executable file not found in $PATH", name);
}

Result<ProcessResult> RunProcess(const ProcessOptions& options) {
  if (options.argv.empty()) return Fail("exec: no command");
  // A child that exits without reading its input must not kill this process with SIGPIPE.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  std::vector<std::string> environment = options.environment.value_or(CurrentEnvironment());
  std::string search_path =
      options.environment ? PathOf(environment) : GetEnvOr("PATH", "/usr/bin:/bin");
  auto program = FindExecutable(options.argv[0], search_path);
  if (!program) return std::unexpected(program.error());

  Pipe input, output, error;
  if (!OpenPipe(input) || !OpenPipe(output) || !OpenPipe(error)) {
    return Fail("pipe: {}", ErrnoText(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error.write, STDERR_FILENO);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling whatever this process ignores or blocks.
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> arguments = options.argv;
  auto argv = PointersTo(arguments);
  auto envp = PointersTo(environment);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(),
                              envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return Fail("fork/exec {}: {}", program->string(), ErrnoText(spawned));
  input.CloseRead();
  output.CloseWrite();
  error.CloseWrite();
  ::fcntl(input.write, F_SETFL, O_NONBLOCK);

  ProcessResult result;
  size_t input_written = 0;
  if (options.input.empty()) input.CloseWrite();
  const auto deadline =
      options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                      : std::chrono::steady_clock::time_point::max();
  while (output.read >= 0 || error.read >= 0) {
    pollfd fds[3];
    int count = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    watch(output.read, POLLIN);
    watch(error.read, POLLIN);
    watch(input.write, POLLOUT);
    int wait_ms = -1;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input.write) {
        ssize_t n = ::write(input.write, options.input.data() + input_written,
                            options.input.size() - input_written);
        if (n > 0) input_written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) input.CloseWrite();
        if (input_written == options.input.size()) input.CloseWrite();
        continue;
      }
      char buffer[16384];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      Pipe& source = fds[i].fd == output.read ? output : error;
      std::string& sink = fds[i].fd == output.read ? result.output : result.error;
      if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        source.CloseRead();
      }
    }
  }
  input.CloseWrite();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace tarnix::platform
