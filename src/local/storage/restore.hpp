#pragma once
// Backup restore and rollback: puts the files and databases that a backup guards back into their state
// before the change. A file still as the change left it gets its copy back (a file the change created is
// deleted); a file already back in its state before is left alone; a file that someone changed after the
// change is merged by the merger of its client, or reported as a conflict. With conflict review the caller
// gets a confirmation token, and the confirmed call first saves the changed files in a recovery snapshot
// folder inside the backup.
//
// restore_entries decides and writes (no lock, manifest unchanged); restore_locked checks the backup's
// status, takes the harness lock files and marks the backup restored; restore_backup adds the write lock
// and the home lock files around them.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local/storage/manifest.hpp"

namespace storage {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

struct RestoreOptions {
  bool review = false;               // answer reviewable conflicts as a RestoreConflict
  std::optional<std::string> token;  // the token of a RestoreConflict that the caller confirms
};

// The success answer: {"backupId","restartRequired":true,"restored":true,"stats"}.
struct RestoreResult {
  std::string backup_id;
  Json stats;

  Json to_json() const;
};

// The review answer: {"conflict":{"backupId","files","snapshotPath","token"},"restored":false}.
struct RestoreConflict {
  std::string backup_id;
  std::string token;          // SHA-256 of the conflict document text
  std::string snapshot_path;  // where a confirmed review saves the changed files (not created yet)
  std::vector<std::string> files;  // home-relative paths of the conflicting files, in planning order

  Json to_json() const;
};

using RestoreAnswer = std::variant<RestoreResult, RestoreConflict>;
Json to_json(const RestoreAnswer& answer);

// What a merger answers for one changed file.
struct MergeOutcome {
  bool applies = true;                 // false: no merger takes this file (it is a conflict)
  std::optional<std::string> content;  // merged bytes; none: put the backup copy back
};

// The harness lock files held during a change; dropping the value releases (deletes) them.
using NativeLocks = std::shared_ptr<void>;

// Operations of the client integrations that the apply and the restore call. Installed once at start by
// the wiring; an empty merger counts as "no merger applies", an empty harness slot fails every harness
// plan and backup with "internal_error: … is not available in this build".
struct ChangeHooks {
  // Takes the harness lock files for the paths.
  std::function<Result<NativeLocks>(const std::vector<fs::path>& paths)> lock_files;
  // Fails when the harness home-level patch conflicts with the connection.
  std::function<Result<void>(const fs::path& home)> verify_home_patch;

  // WorkBuddy "models.json": (backup folder, backup bytes or none, current bytes, afterHash).
  std::function<Result<MergeOutcome>(const fs::path&, const std::optional<std::string>&, const std::string&,
                                     const std::optional<std::string>&)>
      workbuddy_merge;
  // Harness ".credentials.yaml": (backup bytes or none, current bytes, afterHash).
  std::function<Result<MergeOutcome>(const std::optional<std::string>&, const std::string&,
                                     const std::optional<std::string>&)>
      harness_credential;
  // Harness profile "profiles/…/cordis.patch.yml": (backup bytes or none, current bytes, afterHash, headless).
  std::function<Result<MergeOutcome>(const std::optional<std::string>&, const std::string&,
                                     const std::optional<std::string>&, bool)>
      harness_profile;
  // Every other file: (backup folder, manifest, entry, observed hash); applies=false when it takes none.
  std::function<Result<MergeOutcome>(const fs::path&, const Manifest&, const BackupEntry&,
                                     const std::optional<std::string>&)>
      claude_desktop;
};

void install_change_hooks(ChangeHooks hooks);
std::shared_ptr<const ChangeHooks> change_hooks();

// The client identifier of harness plans and backups.
inline constexpr std::string_view kHarnessAgent = "deepseek-harness";

// Takes the harness lock files through the installed hook, or fails when this build has none.
Result<NativeLocks> lock_harness_files(const std::vector<fs::path>& paths);

// Restores one backup by its identifier under the write lock and the home lock files (connection_restore
// and history_restore). Answers the RestoreResult as JSON.
Result<Json> restore_backup(const std::string& backup_id, const fs::path& data_dir);

// Restores a backup read by read_manifest; the caller holds the write lock and the home lock files. A
// manifest already restored is answered at once; on success the manifest is marked restored and saved.
Result<RestoreAnswer> restore_locked(const fs::path& backup_dir, Manifest& manifest, const RestoreOptions& options);

// Examines every entry, settles reviewed conflicts (recovery snapshot), then writes the actions in reverse
// order. None on success; a RestoreConflict only with the review flag.
Result<std::optional<RestoreConflict>> restore_entries(const fs::path& backup_dir, const Manifest& manifest,
                                                       const RestoreOptions& options);

// The merge of one changed file of a completed connection backup: merged bytes, none (put the backup copy
// back), or an error ("restore_conflict: …" errors are reviewable).
Result<std::optional<std::string>> merge_changed_config(const fs::path& backup_dir, const Manifest& manifest,
                                                        const BackupEntry& entry,
                                                        const std::optional<std::string>& observed);

}  // namespace storage
