#pragma once
// Backup creation: before a plan's first write, a new folder in the current data directory receives a
// copy of every file the plan changes, a snapshot of every database it changes, the applied snapshot of
// a WorkBuddy connection, and the manifest that records them.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local/storage/manifest.hpp"
#include "local/storage/plan.hpp"

namespace storage {

namespace fs = std::filesystem;

// Name of the applied snapshot of a WorkBuddy connection inside its backup folder.
inline constexpr std::string_view kWorkbuddyAppliedFile = "workbuddy-applied.json";

// Names of the copies inside a backup folder: "file-<i>.backup" for the i-th file edit,
// "database-<j>.sqlite" for the j-th database edit, both counted from 0.
std::string file_backup_name(std::size_t index);
std::string database_backup_name(std::size_t index);

// The folder of a backup in a data directory: data_dir/native-backups/<backup_id>.
fs::path backup_folder(const fs::path& data_dir, std::string_view backup_id);

// Backs the plan up in a new folder of data_dir (mode 0700, as is "native-backups"): saves the manifest
// with status "preparing" and no entries, copies each existing target (created exclusively, mode 0600
// before any byte, flushed, checked against the edit's hash before), snapshots each database with
// "VACUUM INTO" from a read-only connection (mode 0600, flushed), writes "workbuddy-applied.json" for a
// WorkBuddy connection whose "models.json" edit has whole content, then saves the manifest with status
// "prepared" and one entry per file edit and per database edit. Answers the folder and that manifest.
// On failure the folder keeps what was made so far.
common::Result<BackupFolder> create_backup(const Plan& plan, const fs::path& data_dir);

}  // namespace storage
