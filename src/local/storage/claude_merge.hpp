#pragma once
// Restore mergers of the Claude desktop connection. The connection sets "deploymentMode" to "3p" in
// "claude_desktop_config.json", selects a new gateway profile in the configuration library index
// "configLibrary/_meta.json" (its "appliedId" and its managed entry in "entries") and creates that profile.
// When the user changed one of the two files afterwards, these mergers take back exactly what the
// connection changed and keep the rest, or decline, and the restore reports a conflict.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/storage/manifest.hpp"
#include "local/storage/restore.hpp"

namespace storage {

namespace fs = std::filesystem;

// The configuration library operations of the Claude desktop client, installed by the wiring from the
// client configuration. With a slot empty, an index merge that needs it declines (a conflict).
struct ClaudeLibrary {
  // Changes a library index the way a connection does: appliedId set to the profile identifier, the
  // managed entry {"id", "name": "Zeptu"} in place of every entry named "Zeptu". An error text when the
  // index is not an object or its entries are not an array.
  std::function<common::Result<void>(common::Json& index, const std::string& profile_id)> select_profile;
  // The library profile that the index in home selects, or none.
  std::function<common::Result<std::optional<common::Json>>(const fs::path& home)> active_profile;
};

void install_claude_library(ClaudeLibrary library);
std::shared_ptr<const ClaudeLibrary> claude_library();

// The merger of last resort of a changed file of a completed connection backup: for a "claude-desktop"
// backup it merges "claude_desktop_config.json" and hands "configLibrary/_meta.json" to the index merger;
// every other file, client or backup state answers applies=false. Arguments: the backup folder, its
// manifest, the entry restored and the content hash observed when the restore examined the file.
// Errors: "backup_corrupt: Missing Claude Desktop configuration backup", "backup_corrupt: Backup hash
// mismatch", "restore_failed: …", and the bounded reader's errors.
common::Result<MergeOutcome> claude_desktop_field_restore(const fs::path& backup_dir, const Manifest& manifest,
                                                          const BackupEntry& entry,
                                                          const std::optional<std::string>& observed);

// The library index: the connection's profile selection is taken back (appliedId as before, the managed
// entry removed, earlier managed entries put back at their former positions) when the user's later
// changes allow it. Errors: "backup_corrupt: Profile index hash mismatch", "backup_corrupt: …" for a
// backup copy that is not JSON, "restore_failed: …", and the errors of the reader and of the library.
common::Result<MergeOutcome> claude_profile_index_restore(const fs::path& backup_dir, const Manifest& manifest,
                                                          const BackupEntry& entry,
                                                          const std::optional<std::string>& observed);

}  // namespace storage
