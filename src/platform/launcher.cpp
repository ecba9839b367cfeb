/*
 * Builds a process request for one target, waits for it to end and turns each failure into a
 * single error text. The checks go in order: no launcher, process not run, deadline passed, then
 * an unsuccessful end. `open_url` makes the same call with the launcher of the process-wide paths.
 */
#include "platform/launcher.hpp"

#include <fmt/format.h>

#include "common/process.hpp"
#include "platform/paths.hpp"

namespace platform {

namespace {

// The first line of what the launcher wrote, without trailing blanks.
std::string first_line(std::string_view text) {
  // Without a newline `find` gives npos and `substr` keeps the whole text; "no display\r\nhint"
  // ends as "no display".
  const std::size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

}  // namespace

common::Result<void> open_with_launcher(const std::filesystem::path& launcher, std::string_view target,
                                        std::chrono::milliseconds deadline) {
  if (launcher.empty()) return common::fail("No default-handler launcher is available on this system");
  common::ProcessRequest request;
  request.program = launcher;
  request.args = {std::string(target)};
  request.deadline = deadline;
  request.max_stdout = 16 * 1024;
  request.max_stderr = 16 * 1024;
  auto outcome = common::run_process(request);
  if (!outcome) return common::fail(fmt::format("Failed to run {}: {}", launcher.string(), outcome.error()));
  // Tested before the exit status, so that a late launcher is reported by its deadline and not by
  // how it ended.
  if (outcome->timed_out) {
    return common::fail(fmt::format("{} did not finish within {} seconds", launcher.filename().string(),
                                    deadline.count() / 1000));
  }
  if (!outcome->exited || outcome->exit_code != 0) {
    const std::string detail = first_line(outcome->err);
    // `exit_code` is used only when `exited` holds; otherwise the text names the signal.
    const std::string how = outcome->exited ? fmt::format("exit status {}", outcome->exit_code)
                                            : fmt::format("signal {}", outcome->term_signal);
    return common::fail(detail.empty() ? fmt::format("{} failed with {}", launcher.filename().string(), how)
                                       : fmt::format("{} failed with {}: {}", launcher.filename().string(), how, detail));
  }
  return {};
}

// The temporary shared pointer lives until the call returns, so the launcher path stays valid even
// if other paths are installed meanwhile.
common::Result<void> open_url(std::string_view url) { return open_with_launcher(paths()->launcher, url); }

}  // namespace platform
