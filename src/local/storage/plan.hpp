#pragma once
// A plan: one previewed change set of a client home. Previews build it, the registry keeps it until it is
// applied, cancelled or too old, and the apply carries it out after verifying it again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace storage {

namespace fs = std::filesystem;
using common::Json;

// The registry's clock. Plans record their creation on it and their age is measured on it; tests replace
// it (see set_plan_clock in registry.hpp).
using PlanClock = std::chrono::steady_clock;

// One range of an existing file replaced while it is copied: bytes [start, end) become `replacement`.
// The patches of one edit are ordered by start and do not overlap.
struct LinePatch {
  std::string replacement;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The new content of a file edit: the whole new file, or patches applied to the existing file.
using WholeBytes = std::string;
using LinePatches = std::vector<LinePatch>;
using Content = std::variant<WholeBytes, LinePatches>;

// One planned file write.
struct FileEdit {
  fs::path path;                           // absolute target inside the home
  Content content;
  std::optional<std::string> hash_before;  // none: the target did not exist (the edit creates it)
  std::string hash_after;                  // content hash the file must have after the write
  std::string before;                      // preview text of the old content
  std::string after;                       // preview text of the new content
};

// One planned SQLite database change (provider rows of the history migration).
struct DbEdit {
  fs::path path;                    // the database's main file inside the home
  std::string hash_before;          // database fingerprint when the preview read it
  std::vector<std::string> tables;  // "threads" and/or "local_thread_catalog"
  std::vector<std::string> ids;     // row identifiers updated in each table
  std::uint64_t expected_rows = 0;  // total rows the updates must change
};

// A file the plan reads but does not write; it must be unchanged (or still absent) at apply time.
struct RelatedFile {
  fs::path path;
  std::optional<std::string> hash;
};

// Plan statistics: {"candidateSessions","changedFiles","scannedFiles","skippedFiles","sqliteRows"}, all
// unsigned numbers; start from local::empty_stats().
using PlanStats = Json;

struct Plan {
  std::string id;    // version-4 UUID, hyphenated lower case: the planId
  std::string kind;  // "connection" or "history"
  fs::path home;     // the resolved client home
  std::vector<FileEdit> file_edits;  // in backup and write order
  std::vector<DbEdit> db_edits;      // after all file edits
  std::vector<RelatedFile> related_files;
  std::vector<std::string> warnings;
  std::optional<std::string> agent_id;
  PlanClock::time_point created{};
  PlanStats stats;
};

// A plan with a fresh id, the given kind and home, empty statistics and the registry clock's present
// moment as its creation time. Previews start from this.
Plan new_plan(std::string kind, fs::path home);

// The paths the plan writes, in order: its file edits', then its databases'.
std::vector<fs::path> plan_targets(const Plan& plan);

// One entry of a preview's "changes".
struct PlanChange {
  std::string path;
  std::string kind;  // "create", "update" or "database"
  std::string before;
  std::string after;

  Json to_json() &&;  // {"after","before","kind","path"}, the texts moved into it
};

// The answer of every preview.
struct PlanPreview {
  std::optional<std::string> agent_id;
  std::vector<PlanChange> changes;
  std::string home;
  std::string kind;
  std::string plan_id;
  PlanStats stats;
  std::vector<std::string> warnings;

  Json to_json() &&;  // {"agentId","changes","home","kind","planId","stats","warnings"}, the texts moved
};

// The preview of a plan: one change per file edit, then one per database edit. The edits' before and
// after texts are moved into it (they can be megabytes; the plan is applied from its contents and
// hashes), so the plan's are empty afterwards. A path of the plan that cannot be shown as text (not
// UTF-8, or holding a NUL byte) refuses the preview with "unsafe_path: …", leaving the plan as it was.
common::Result<PlanPreview> take_plan_preview(Plan& plan);

// The answer of connection_cancel.
struct CancelResult {
  bool cancelled = false;
  std::string plan_id;  // exactly as the caller gave it

  Json to_json() const;  // {"cancelled","planId"}
};

}  // namespace storage
