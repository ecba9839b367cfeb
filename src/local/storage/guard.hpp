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

// Refuses with "agent_running: ..." or "process_check_failed: ..." (see the .cpp), else succeeds.
common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets);
common::Result<void> guard_process(const fs::path& home, const std::vector<fs::path>& targets,
                                   const GuardTools& tools);

}  // namespace storage
