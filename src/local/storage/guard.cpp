#include "local/storage/guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/fd.hpp"
#include "common/parallel.hpp"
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

using common::DirHandle;

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Errors that mean the process or the descriptor went away, or belongs to someone this user may not look
// at: passed over.
bool passed_over(int error) { return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM; }

using FileId = std::pair<dev_t, ino_t>;

// True when a descriptor in the directory of one process's descriptors refers to one of the files.
common::Result<bool> holds_one(int fd_dir, const std::vector<FileId>& files) {
  DirHandle dir(::fdopendir(fd_dir));
  if (!dir) {
    int error = errno;
    ::close(fd_dir);
    if (passed_over(error)) return false;
    return common::fail(std::string(kUnverified));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno == 0 || passed_over(errno)) return false;
      return common::fail(std::string(kUnverified));
    }
    if (!all_digits(entry->d_name)) continue;
    struct stat st{};
    // The descriptor's link is followed to the open file itself, whatever its name now.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;  // closed meanwhile, or not ours
    if (std::binary_search(files.begin(), files.end(), FileId{st.st_dev, st.st_ino})) return true;
  }
}

// One walk over the open descriptors of every process, this one included (as lsof reports it).
common::Result<void> check_proc(const fs::path& proc, std::vector<FileId> files) {
  std::sort(files.begin(), files.end());
  DirHandle table(::opendir(proc.c_str()));
  if (!table) return common::fail(std::string(kUnverified));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(table.get());
    if (entry == nullptr) {
      if (errno != 0) return common::fail(std::string(kUnverified));
      return {};
    }
    if (!all_digits(entry->d_name)) continue;
    const std::string fd_dir = std::string(entry->d_name) + "/fd";
    int fd = ::openat(::dirfd(table.get()), fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (passed_over(errno)) continue;
      return common::fail(std::string(kUnverified));
    }
    ZEPTU_ASSIGN_OR_RETURN(const bool held, holds_one(fd, files));
    if (held) return common::fail(std::string(kTargetsOpen));
  }
}

const std::string& native_text(const fs::path& path) { return path.native(); }
const std::string& native_text(const std::string& path) { return path; }

template <class Target>
common::Result<void> check_open_targets(const std::vector<Target>& targets, const GuardTools& tools) {
  if (!tools.proc.empty()) {
    // The targets' identities are looked up side by side, a slice of them per task: a history plan names
    // a hundred thousand logs, and their lookups would otherwise take most of the guard's time.
    constexpr std::size_t kSlice = 1024;
    const std::size_t slices = (targets.size() + kSlice - 1) / kSlice;
    auto found = common::run_ordered<std::vector<FileId>>(
        slices, common::default_threads(), [&](std::size_t k) -> common::Result<std::vector<FileId>> {
          std::vector<FileId> ids;
          const std::size_t end = std::min(targets.size(), (k + 1) * kSlice);
          for (std::size_t i = k * kSlice; i < end; ++i) {
            struct stat st;
            if (::stat(native_text(targets[i]).c_str(), &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
          }
          return ids;
        });
    std::vector<FileId> files;
    for (auto& slot : found) {
      if (!slot) return common::fail(std::string(kUnverified));
      if (!*slot) return common::fail(slot->error());
      files.insert(files.end(), (*slot)->begin(), (*slot)->end());
    }
    if (files.empty()) return {};
    return check_proc(tools.proc, std::move(files));
  }
  const std::size_t budget = argument_budget();
  const std::size_t fixed = argument_cost(tools.lsof.native()) + argument_cost("-t") + argument_cost("--");
  std::vector<std::string> batch;
  std::size_t used = fixed;
  for (const auto& target : targets) {
    struct stat st;
    const std::string& arg = native_text(target);
    if (::stat(arg.c_str(), &st) != 0) continue;  // not there (yet): nobody holds it open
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
  tools.proc = paths->proc;
  tools.lsof = paths->lsof;
  tools.pgrep = paths->pgrep;
  tools.default_codex_home = local::default_codex_home(paths->home);
  return tools;
}

namespace {

template <class Target>
common::Result<void> guard_targets(const fs::path& home, const std::vector<Target>& targets, const GuardTools& tools) {
  ZEPTU_TRY(check_open_targets(targets, tools));
  if (tools.default_codex_home && common::same_components(*tools.default_codex_home, home)) {
    for (const char* name : {"Codex", "codex", "ChatGPT"}) {
      if (process_named(tools, name)) return common::fail(std::string(kCodexRuns));
    }
  }
  return {};
}

}  // namespace

common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets,
                                   const GuardTools& tools) {
  return guard_targets(home, targets, tools);
}

common::Result<void> guard_process_native(const fs::path& home, const std::vector<std::string>& targets,
                                          const GuardTools& tools) {
  return guard_targets(home, targets, tools);
}

common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets) {
  return guard_process(home, targets, guard_tools());
}

}  // namespace storage
