#pragma once
// The backup listing (every readable backup of every store, newest first) and the connection chain of a
// client: the backups that can still undo its connection in one home, newest first.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/storage/manifest.hpp"

namespace storage {

namespace fs = std::filesystem;

// One listed backup, built from its manifest. JSON keys (sorted): agentId, backupId, createdAt,
// filesCount, home, kind, restored, status.
struct BackupSummary {
  std::optional<std::string> agent_id;
  std::string backup_id;
  std::string created_at;
  std::uint64_t files_count = 0;
  fs::path home;
  std::string kind;
  bool restored = false;
  std::string status;

  static BackupSummary of(const Manifest& manifest);
  common::Json to_json() const;
};

// Every backup of every store of data_dir whose folder is named by a UUID and whose manifest reads
// back, each identifier once (the first store that has it decides), newest createdAt first; equal
// times keep the order in which they were found.
common::Result<std::vector<BackupSummary>> backup_summaries(const fs::path& data_dir);
// backup_summaries as the JSON array that answers backups_list.
common::Result<common::Json> list_backups(const fs::path& data_dir);

// Equal as paths component by component: repeated and trailing separators and "." components after the
// first do not matter; letter case and symbolic links do.
bool same_path_components(const fs::path& a, const fs::path& b);

// The scope whose connections share one chain: "codex" for both Codex clients, the identifier itself
// for the other known clients, none for anything else (compared exactly).
std::optional<std::string> connection_scope(std::string_view agent_id);

// The identifiers of the backups that can undo the connection of agent_id in home, newest first: kind
// "connection", not restored, status applying, restore_required or completed, the same home (by
// components) and an agentId of the same scope. "unsupported_agent: Unknown connection scope" for a
// client without a scope.
common::Result<std::vector<std::string>> connection_backups(std::string_view agent_id, const fs::path& home,
                                                            const fs::path& data_dir);

}  // namespace storage
