// Running a child program to completion, built on ChildProcess.
#include "platform/process.h"

#include "platform/child_process.h"

namespace tarnix::platform {

Result<ProcessResult> RunProcess(const ProcessOptions& options) {
  // Standard output is always captured. Standard error is captured apart, or joins the output
  // stream when merging is asked for.
  auto child = ChildProcess::Spawn({
      .argv = options.argv,
      .environment = options.environment,
      .extra_environment = options.extra_environment,
      .working_directory = options.working_directory,
      .input = options.input,
      .output = OutputTarget::Capture(),
      .error =
          options.merge_error_into_output ? OutputTarget::SameAsOutput() : OutputTarget::Capture(),
  });
  if (!child) return std::unexpected(child.error());
  // An empty status means the wait ended before the child did, by time-out or stop.
  std::optional<ExitStatus> status =
      options.timeout ? child->WaitFor(*options.timeout, options.stop) : child->Wait(options.stop);
  ProcessResult result;
  if (!status) {
    // When a stop was requested, the result counts as stopped even if the time-out also passed.
    if (options.stop.stop_requested()) {
      result.stopped = true;
    } else {
      result.timed_out = true;
    }
    // The killed child's status takes the place of the missing one, so the fields below are always
    // read from a status.
    status = child->Kill();
  }
  result.exit_code = status->exit_code;
  result.signal = status->signal;
  result.output = child->TakeCapturedOutput();
  result.error = child->TakeCapturedError();
  return result;
}

}  // namespace tarnix::platform
