#pragma once
// The one bounded child-process runner: every child runs in its own process group with standard input on
// the null device, its output read under poll() up to fixed caps, and a deadline after which the whole
// group is killed. The group is also killed when the run ends, so a child cannot leave helpers behind.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace common {

struct ProcessRequest {
  std::filesystem::path program;           // absolute path, run without a PATH search
  std::vector<std::string> args;           // arguments after the program name
  std::map<std::string, std::string> set_env;  // added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;      // removed from the inherited environment
  bool clear_env = false;                  // start from an empty environment instead of the inherited one
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds deadline{30'000};   // from the start
  std::chrono::milliseconds drain{200};         // reading after the child's exit (never past the deadline)
  std::size_t max_stdout = 64 * 1024;
  std::size_t max_stderr = 64 * 1024;
  // spawn_detached only: false leaves the child in the caller's process group. run_process always gives
  // its child a group of its own, since it kills that group when the run ends.
  bool detached_own_group = true;
  // run_process only: the child leads a session of its own (and so a group of its own), without a
  // controlling terminal, so that it cannot open or write to the terminal of this process.
  bool own_session = false;
};

struct ProcessOutcome {
  bool exited = false;        // ended normally with an exit status
  int exit_code = -1;         // valid when exited
  int term_signal = 0;        // the signal that ended it, when not exited
  bool timed_out = false;     // the deadline passed and the group was killed
  std::string out;            // at most max_stdout bytes
  std::string err;            // at most max_stderr bytes
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs the child to its end or deadline. The error branch means the child could not be started (its text
// is the system's error text).
Result<ProcessOutcome> run_process(const ProcessRequest& request);

// Starts a child in its own process group (unless detached_own_group is false) with all standard streams
// on the null device and does not wait for it; answers its process id. The caller owns reaping it (wait_process).
Result<int> spawn_detached(const ProcessRequest& request);
// Waits for a child started by spawn_detached; answers its exit status (or 128 + signal).
int wait_process(int pid);

}  // namespace common
