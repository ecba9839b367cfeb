/*
 * Splits the configured command into program and arguments, runs it through the shared process
 * runner and reduces the outcome to one boolean.
 */
#include "platform/terminal.hpp"

#include "common/process.hpp"

namespace platform {

common::Result<bool> open_terminal(const Paths& paths, std::chrono::milliseconds deadline) {
  // Also guards the begin() + 1 below, which needs at least one element.
  if (paths.terminal.empty() || paths.terminal.front().empty()) {
    return common::fail("No terminal application is configured on this system");
  }
  common::ProcessRequest request;
  request.program = paths.terminal.front();
  request.args.assign(paths.terminal.begin() + 1, paths.terminal.end());
  request.deadline = deadline;
  request.max_stdout = 16 * 1024;
  request.max_stderr = 16 * 1024;
  ZEPTU_ASSIGN_OR_RETURN(const common::ProcessOutcome outcome, common::run_process(request));
  // The exit code counts only after a normal exit within the deadline.
  return !outcome.timed_out && outcome.exited && outcome.exit_code == 0;
}

}  // namespace platform
