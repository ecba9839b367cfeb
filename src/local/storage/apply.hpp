#pragma once
// The apply of a registered plan: the only place where planned changes reach client files and databases.
// Under the write lock, the plan registry and the home lock files (and, for a harness plan, the harness
// lock files) it verifies the plan again, backs every target up under a manifest, writes each file
// atomically (whole, or streamed with its line patches) and each database in its own transaction, checks
// every result against the promised hash, and rolls the whole change back from the backup when a step
// fails. A successful apply is remembered for the rest of the process: applying the same plan again
// answers the same result without writing.
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;

// The file the harness keeps its home-level patch in, locked and re-checked with a harness plan.
inline constexpr const char* kHarnessHomePatch = "cordis.patch.yml";

// Applies the plan of exactly plan_id and answers its ApplyResult
// {"backupId","changedFiles","restartRequired","runId","stats","warnings"}, or a local error text.
common::Result<common::Json> apply_plan(const std::string& plan_id, const fs::path& data_dir);

}  // namespace storage
