#pragma once
// The running-process guard: refuses a change while another process holds one of its target files open
// (asked of lsof) and, for the default Codex home, while a Codex or ChatGPT process runs at all (asked of
// pgrep). It changes nothing.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;

struct GuardTools {
  // The process table to walk for open targets (see guard_process); empty: lsof is asked instead.
  fs::path proc;
  fs::path lsof;
  fs::path pgrep;
  // The default Codex home in canonical form when it can be obtained; none skips the pgrep checks.
  std::optional<fs::path> default_codex_home;
  // Each run of either tool; a run past it counts as a failed check.
  std::chrono::milliseconds deadline{30'000};
};

// The tools of the process-wide platform paths, and the default Codex home of their user's home (the
// codex-cli home rule, links resolved).
GuardTools guard_tools();

// Finds whether a process holds a target open, then, when home is the default Codex home, pgrep ("-x" and
// "Codex", "codex", "ChatGPT") whether such a process runs. Only targets that exist (their status read with
// links followed) are looked for. With a process table (`GuardTools::proc`), one walk over the open
// descriptors of every process compares the files they refer to with the targets by device and inode;
// processes that vanish or whose descriptors this user may not read are passed over, as lsof passes them.
// Without one, lsof is asked ("-t", "--", then the existing targets, in batches well under the argument
// limit). Errors:
//   "agent_running: Target data files are open; close the owning app and retry" (a process holds one;
//     lsof printed ids),
//   "process_check_failed: lsof is unavailable" (it cannot be started),
//   "process_check_failed: Unable to verify target data files" (the process table cannot be read; lsof
//     ended with another status, a signal, the deadline),
//   "agent_running: Close Codex before changing its default data directory".
common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets);
common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets,
                                   const GuardTools& tools);
// The same with the targets as native path texts (a large home's session logs are listed so).
common::Result<void> guard_process_native(const fs::path& home, const std::vector<std::string>& targets,
                                          const GuardTools& tools);

}  // namespace storage
