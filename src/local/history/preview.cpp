#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "common/unicode.hpp"
#include "local/error.hpp"
#include "local/history/collect.hpp"
#include "local/history/database.hpp"
#include "local/history/history.hpp"
#include "common/parallel.hpp"
#include "local/history/scan.hpp"
#include "local/storage/guard.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/plan.hpp"
#include "local/storage/registry.hpp"

namespace history {
namespace {

// Targets of one lsof run of the guard: large homes hold tens of thousands of logs, and lsof spends
// most of a run on each named file, so the list is checked in slices side by side.
constexpr std::size_t kGuardSlice = 512;

// Logs scanned side by side before their results are merged.
constexpr std::size_t kScanBlock = 2048;

// The running-process guard over every target. The slices run in parallel and are read in order, then
// the default-home check runs once, so the answer is the one a single guard run over the whole list
// gives.
common::Result<void> guard(const fs::path& home, const std::vector<std::string>& targets) {
  storage::GuardTools tools = storage::guard_tools();
  storage::GuardTools files_only = tools;
  files_only.default_codex_home.reset();
  if (!tools.proc.empty()) return storage::guard_process_native(home, targets, tools);  // one walk over all
  std::size_t slices = std::min(common::default_threads(), (targets.size() + kGuardSlice - 1) / kGuardSlice);
  if (slices > 1) {
    std::size_t per = (targets.size() + slices - 1) / slices;
    auto checked = common::run_ordered<void>(slices, slices, [&](std::size_t i) {
      auto first = targets.begin() + static_cast<std::ptrdiff_t>(std::min(targets.size(), i * per));
      auto last = targets.begin() + static_cast<std::ptrdiff_t>(std::min(targets.size(), (i + 1) * per));
      return storage::guard_process_native(home, std::vector<std::string>(first, last), files_only);
    });
    for (auto& slot : checked)
      if (!*slot) return common::fail(slot->error());
    return storage::guard_process_native(home, {}, tools);
  }
  return storage::guard_process_native(home, targets, tools);
}

}  // namespace

common::Result<common::Json> preview(const common::Json& payload) {
  ZEPTU_ASSIGN_OR_RETURN(const fs::path home, storage::home_path(payload));
  bool include_archived = common::bool_member(payload, "includeArchived").value_or(true);

  ZEPTU_ASSIGN_OR_RETURN(SessionLogs sessions, collect_session_logs(home, include_archived));
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<fs::path> databases, collect_state_databases(home));

  // The logs are lent to the target list and taken back, never copied.
  std::vector<std::string> targets;
  targets.reserve(databases.size() + sessions.logs.size());
  for (const fs::path& database : databases) targets.push_back(database.native());
  std::move(sessions.logs.begin(), sessions.logs.end(), std::back_inserter(targets));
  auto guarded = guard(home, targets);
  std::move(targets.begin() + static_cast<std::ptrdiff_t>(databases.size()), targets.end(), sessions.logs.begin());
  std::vector<std::string>().swap(targets);
  if (!guarded) return common::fail(guarded.error());

  std::vector<storage::FileEdit> file_edits;
  std::vector<storage::DbEdit> db_edits;
  std::vector<std::string> warnings = std::move(sessions.warnings);
  std::uint64_t skipped = sessions.symlinks;
  std::set<std::string> candidates;

  // The logs are scanned side by side a block at a time and merged in order, so that the per-log results
  // held at once, and the path texts (released once their block is merged), do not grow with the home.
  std::vector<std::string>& logs = sessions.logs;
  const std::size_t scanned = logs.size();
  for (std::size_t first = 0; first < scanned; first += kScanBlock) {
    const std::size_t count = std::min(kScanBlock, scanned - first);
    auto scans = common::run_ordered<SessionScan>(count, common::default_threads(),
                                                  [&](std::size_t k) { return scan_session(logs[first + k]); });
    for (std::size_t k = 0; k < count; ++k) {
      std::string log = std::move(logs[first + k]);
      common::Result<SessionScan>& scan = *scans[k];
      if (!scan) return common::fail(scan.error());
      if (scan->skipped) {
        warnings.push_back("Skipped invalid JSONL file: " + common::utf8_lossy(log));
        ++skipped;
        continue;
      }
      for (std::string& id : scan->ids) candidates.insert(std::move(id));
      if (scan->patches.empty()) continue;
      storage::FileEdit edit;
      edit.path = std::move(log);
      edit.before = fmt::format("{} non-OpenAI session_meta records", scan->patches.size());
      edit.after = "session_meta.payload.model_provider \u2192 openai; all message bytes preserved";
      edit.hash_before = std::move(scan->hash_before);
      edit.hash_after = std::move(scan->hash_after);
      edit.content = std::move(scan->patches);
      file_edits.push_back(std::move(edit));
    }
  }
  std::vector<std::string>().swap(logs);

  std::vector<std::string> ids(candidates.begin(), candidates.end());
  std::uint64_t rows = 0;
  for (const fs::path& database : databases) {
    ZEPTU_ASSIGN_OR_RETURN(std::optional<storage::DbEdit> edit, database_plan(database, ids));
    if (!edit) continue;
    rows += edit->expected_rows;
    db_edits.push_back(std::move(*edit));
  }

  // Built once the scan is done: the plan's age counts from here.
  storage::Plan plan = storage::new_plan("history", home);
  plan.agent_id = kAgentId;
  plan.file_edits = std::move(file_edits);
  plan.db_edits = std::move(db_edits);
  plan.stats = local::empty_stats();
  plan.stats["scannedFiles"] = scanned;
  plan.stats["candidateSessions"] = ids.size();
  plan.stats["changedFiles"] = plan.file_edits.size();
  plan.stats["sqliteRows"] = rows;
  plan.stats["skippedFiles"] = skipped;
  if (plan.file_edits.empty() && rows == 0) warnings.emplace_back("No non-OpenAI history providers were found");
  if (skipped > 0) warnings.emplace_back("Some files were skipped; this plan does not claim complete migration coverage");
  plan.warnings = std::move(warnings);
  return storage::register_plan(std::move(plan));
}

}  // namespace history
