#include "local/storage/guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/path.hpp"
#include "common/process.hpp"
#include "local/homes.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace storage {
namespace {

constexpr std::string_view kTargetsOpen = "agent_running: Target data files are open; close the owning app and retry";
constexpr std::string_view kUnverified = "process_check_failed: Unable to verify target data files";
constexpr std::string_view kNoLsof = "process_check_failed: lsof is unavailable";
constexpr std::string_view kCodexRuns = "agent_running: Close Codex before changing its default data directory";

// Bytes of argument text one lsof run may carry. The kernel counts arguments and environment together
// (each string, its NUL and its pointer); a batch takes at most half of what the environment leaves.
std::size_t argument_budget() {
  long limit = ::sysconf(_SC_ARG_MAX);
  if (limit <= 0) limit = 128 * 1024;
  std::size_t environment = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment += std::strlen(*e) + 1 + sizeof(char*);
  const std::size_t room = static_cast<std::size_t>(limit) > environment ? static_cast<std::size_t>(limit) - environment : 0;
  return std::clamp<std::size_t>(room / 2, 16 * 1024, 1024 * 1024);
}

std::size_t argument_cost(const std::string& arg) { return arg.size() + 1 + sizeof(char*); }

// One lsof run over a batch; success means no process holds any of them open.
common::Result<void> check_batch(const GuardTools& tools, std::vector<std::string> batch) {
  if (tools.lsof.empty()) return common::fail(std::string(kNoLsof));
  common::ProcessRequest request;
  request.program = tools.lsof;
  request.args.reserve(batch.size() + 2);
  request.args.push_back("-t");
  request.args.push_back("--");
  std::move(batch.begin(), batch.end(), std::back_inserter(request.args));
  request.deadline = tools.deadline;
  auto outcome = common::run_process(request);
  if (!outcome) return common::fail(std::string(kNoLsof));
  if (!outcome->out.empty()) return common::fail(std::string(kTargetsOpen));
  if (!outcome->timed_out && outcome->exited && (outcome->exit_code == 0 || outcome->exit_code == 1)) return {};
  return common::fail(std::string(kUnverified));
}

common::Result<void> check_open_targets(const std::vector<fs::path>& targets, const GuardTools& tools) {
  const std::size_t budget = argument_budget();
  const std::size_t fixed = argument_cost(tools.lsof.native()) + argument_cost("-t") + argument_cost("--");
  std::vector<std::string> batch;
  std::size_t used = fixed;
  for (const auto& target : targets) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) continue;  // not there (yet): nobody holds it open
    const std::string& arg = target.native();
    if (!batch.empty() && used + argument_cost(arg) > budget) {
      ZEPTU_TRY(check_batch(tools, std::move(batch)));
      batch.clear();
      used = fixed;
    }
    used += argument_cost(arg);
    batch.push_back(arg);
  }
  if (!batch.empty()) return check_batch(tools, std::move(batch));
  return {};
}

bool process_named(const GuardTools& tools, const char* name) {
  if (tools.pgrep.empty()) return false;
  common::ProcessRequest request;
  request.program = tools.pgrep;
  request.args = {"-x", name};
  request.deadline = tools.deadline;
  auto outcome = common::run_process(request);
  return outcome && outcome->exited && outcome->exit_code == 0 && !outcome->out.empty();
}

}  // namespace

GuardTools guard_tools() {
  auto paths = platform::paths();
  GuardTools tools;
  tools.lsof = paths->lsof;
  tools.pgrep = paths->pgrep;
  tools.default_codex_home = local::default_codex_home(paths->home);
  return tools;
}

common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets,
                                   const GuardTools& tools) {
  ZEPTU_TRY(check_open_targets(targets, tools));
  if (tools.default_codex_home && common::same_components(*tools.default_codex_home, home)) {
    for (const char* name : {"Codex", "codex", "ChatGPT"}) {
      if (process_named(tools, name)) return common::fail(std::string(kCodexRuns));
    }
  }
  return {};
}

common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets) {
  return guard_process(home, targets, guard_tools());
}

}  // namespace storage
