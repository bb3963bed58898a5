// The one posix_spawn set-up behind child processes and detached programs.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/posix_shared.h"

namespace tarnix::platform::posix {
namespace {

std::vector<char*> PointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Result<int> Spawn(SpawnRequest request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int setup = 0;
  if (request.input >= 0) {
    setup = posix_spawn_file_actions_adddup2(&actions, request.input, STDIN_FILENO);
  }
  if (request.output >= 0 && setup == 0) {
    setup = posix_spawn_file_actions_adddup2(&actions, request.output, STDOUT_FILENO);
  }
  if (request.error_to_output) {
    // After the line above, the child's standard output is that destination, inherited or not.
    if (setup == 0) {
      setup = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
  } else if (request.error >= 0 && setup == 0) {
    setup = posix_spawn_file_actions_adddup2(&actions, request.error, STDERR_FILENO);
  }
  // Descriptors of this process that are not close-on-exec (a listening socket, say) must not
  // outlive it in a program that may run for days.
  if (setup == 0) setup = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!request.working_directory.empty() && setup == 0) {
    setup = posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling whatever this process ignores or blocks.
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  auto argv = PointersTo(request.argv);
  auto envp = PointersTo(request.environment);
  pid_t pid = -1;
  int spawned = setup;
  if (spawned == 0) {
    spawned = ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(),
                            envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return Fail("fork/exec {}: {}", request.program, ErrnoText(spawned));
  return static_cast<int>(pid);
}

}  // namespace tarnix::platform::posix
