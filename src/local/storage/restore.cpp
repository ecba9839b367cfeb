#include "local/storage/restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <system_error>

#include "common/fd.hpp"
#include "common/installed.hpp"
#include "common/parallel.hpp"
#include "common/path.hpp"
#include "common/sha256.hpp"
#include "local/error.hpp"
#include "local/services.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/fault.hpp"
#include "local/storage/guard.hpp"
#include "local/storage/locks.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"
#include "local/storage/stream.hpp"

namespace storage {
namespace {

using common::fail;
using Hash = std::optional<std::string>;

constexpr std::string_view kConflictText = "restore_conflict: Configuration differs from the applied backup";
constexpr std::string_view kSnapshotPrefix = "before-disconnect-";
constexpr std::string_view kCopyCorrupt = "backup_corrupt: Backup hash mismatch";

common::Installed<ChangeHooks>& hook_table() {
  static common::Installed<ChangeHooks> instance;
  return instance;
}

struct RestoreAction {
  const BackupEntry* entry;
  Hash observed;
  std::optional<std::string> content;
  // A file entry still as the change left it: the status its name showed before it was hashed, which
  // must show again right before the write (any write or replacement since changes it), and, for a file
  // that existed, its backup copy already made and flushed beside it, not yet visible.
  std::optional<Status> seen;
  std::optional<TempFile> copy;
};

struct Conflict {
  const BackupEntry* entry;
  Hash observed;
};

// The entry's hash now: the database fingerprint of a database, else the content hash.
Result<Hash> observe(const BackupEntry& entry) {
  if (entry.database) {
    ZEPTU_ASSIGN_OR_RETURN(std::string hash, db_hash(entry.path));
    return Hash(std::move(hash));
  }
  return file_hash(entry.path);
}

// Whether the entry is already in its state before the change: a file with its hash before (a file the
// change created: absent), a database whose fingerprint is that of its snapshot put back in place.
bool already_before(const BackupEntry& entry, const Hash& observed) {
  if (!entry.database) return observed == entry.before_hash;
  if (!entry.before_hash || !observed) return false;
  return *observed == sha(db_fingerprint_text(*entry.before_hash, std::nullopt));
}

Result<std::string> home_relative(const fs::path& path, const fs::path& home) {
  if (!common::starts_with_components(path, home))
    return fail(local::error("unsafe_backup", "path is not inside the backup home"));
  fs::path relative = path.lexically_relative(home);
  if (relative.empty()) return fail(local::error("unsafe_backup", "path is the backup home itself"));
  auto text = path_to_text(relative);
  if (!text) return fail(local::error("unsafe_backup", text.error()));
  return *text;
}

Json optional_json(const Hash& value) { return value ? Json(*value) : Json(nullptr); }

// The conflict document: {"backupId","files":[{"afterHash","beforeHash","currentHash","path"}…]}.
Result<Json> conflict_document(const Manifest& manifest, const std::vector<Conflict>& conflicts,
                               std::vector<std::string>& relative_paths) {
  Json files = Json::array();
  for (const auto& conflict : conflicts) {
    ZEPTU_ASSIGN_OR_RETURN(const std::string relative, home_relative(conflict.entry->path, manifest.home));
    relative_paths.push_back(relative);
    files.push_back(Json{{"afterHash", optional_json(conflict.entry->after_hash)},
                         {"beforeHash", optional_json(conflict.entry->before_hash)},
                         {"currentHash", optional_json(conflict.observed)},
                         {"path", relative}});
  }
  return Json{{"backupId", manifest.backup_id}, {"files", std::move(files)}};
}

// Saves a byte-for-byte copy of each conflicting file and the conflict document in the snapshot folder.
Result<void> write_recovery_snapshot(const fs::path& backup_dir, const Manifest& manifest, const fs::path& folder,
                                     const std::vector<Conflict>& conflicts, const std::string& document) {
  ZEPTU_TRY(validate_restore_path(folder, backup_dir));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(local::error("backup_failed", system_text(ec)));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(local::os_error("permission_denied", errno));

  for (const auto& conflict : conflicts) {
    const BackupEntry& entry = *conflict.entry;
    ZEPTU_TRY(validate_restore_path(entry.path, manifest.home));
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, read_small(entry.path));
    if (!bytes) {
      if (!conflict.observed) continue;
      return fail("connection_changed: Configuration changed since confirmation");
    }
    if (!conflict.observed || sha(*bytes) != *conflict.observed)
      return fail("connection_changed: Configuration changed since confirmation");
    ZEPTU_ASSIGN_OR_RETURN(const std::string relative, home_relative(entry.path, manifest.home));
    const fs::path copy = folder / "files" / fs::path(relative);
    ZEPTU_TRY(validate_restore_path(copy, backup_dir));
    ZEPTU_TRY(atomic_bytes(copy, *bytes));
    ZEPTU_ASSIGN_OR_RETURN(const Hash written, file_hash(copy));
    if (written != conflict.observed) return fail("backup_failed: Recovery copy verification failed");
  }
  return atomic_bytes(folder / std::string(kManifestFile), document);
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

std::string sqlite_text(sqlite3* db, int code) { return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code); }

// Moves the live database's write-ahead log into its main file before the main file is replaced.
Result<void> checkpoint_live_database(const fs::path& path) {
  ZEPTU_TRY(check_database_companions(path));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) return fail(local::error("restore_failed", sqlite_text(raw, rc)));
  char* message = nullptr;
  rc = sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : sqlite_text(db.get(), rc);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(local::error("restore_failed", text));
  return {};
}

// Deletes path when a status query on it succeeds.
Result<void> remove_if_present(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return fail(local::os_error("restore_failed", errno));
  return {};
}

// The backup copy check: the copy of a file that existed must hash to its hash before.
Result<void> check_copy(const fs::path& backup_dir, const BackupEntry& entry) {
  if (!entry.existed) return {};
  auto copy = entry.before_hash ? file_hash(backup_dir / entry.backup_name) : Result<Hash>(Hash{});
  // A copy that is no longer a regular file is as damaged as one with other bytes.
  if (!copy) return fail(copy.error() == kHashedNotRegular ? std::string(kCopyCorrupt) : copy.error());
  if (!entry.before_hash || *copy != entry.before_hash) return fail(std::string(kCopyCorrupt));
  return {};
}

// The backup copy made beside the target and flushed, hashed in the same read that copies it: the bytes
// that will be renamed over the target are the bytes checked against the hash before.
Result<TempFile> prepare_copy(const fs::path& backup_dir, const BackupEntry& entry) {
  if (!entry.before_hash) return fail(std::string(kCopyCorrupt));
  const fs::path copy = backup_dir / entry.backup_name;
  ZEPTU_TRY(check_no_nul(copy));
  auto source = common::open_regular_file(copy, common::FollowLinks::no);
  if (!source) {
    // Whatever keeps the copy from being opened, the check answers as it does for any damaged copy.
    ZEPTU_TRY(check_copy(backup_dir, entry));
    return fail(local::os_error("restore_failed", source.error().error));
  }
  ZEPTU_ASSIGN_OR_RETURN(TempFile temp, TempFile::create(entry.path));
  common::Sha256 hash;
  ZEPTU_TRY(copy_stream(source->fd.get(), temp.fd(), std::nullopt, "restore_failed", &hash));
  if (hash.final_hex() != *entry.before_hash) return fail(std::string(kCopyCorrupt));
  ZEPTU_TRY(temp.seal());
  return temp;
}

// Streams the backup copy over the target through a temporary file in the target's folder.
Result<void> copy_back(const fs::path& copy, const fs::path& target) {
  ZEPTU_ASSIGN_OR_RETURN(TempFile temp, TempFile::create(target));
  ZEPTU_ASSIGN_OR_RETURN(const common::RegularFile source, open_regular(copy, kCopyCorrupt, "restore_failed"));
  ZEPTU_TRY(copy_stream(source.fd.get(), temp.fd(), std::nullopt, "restore_failed"));
  return temp.commit();
}

// One write. A file entry examined on the quick way is checked by its status and gets its prepared copy
// renamed over it (or is deleted); its folder is flushed by the caller, once for all its files.
Result<void> write_action(const fs::path& backup_dir, const Manifest& manifest, RestoreAction& action,
                          std::set<fs::path>& folders) {
  const BackupEntry& entry = *action.entry;
  ZEPTU_TRY(validate_restore_path(entry.path, manifest.home));
  if (action.seen) {
    ZEPTU_ASSIGN_OR_RETURN(const Status now, status_of(entry.path));
    if (!unchanged(now, *action.seen)) return fail("restore_conflict: Source changed immediately before recovery");
    if (action.copy) {
      ZEPTU_TRY(action.copy->publish());
    } else if (now && ::unlink(entry.path.c_str()) != 0) {
      return fail(local::os_error("restore_failed", errno));
    }
    folders.insert(entry.path.parent_path());
    return {};
  }
  ZEPTU_ASSIGN_OR_RETURN(const Hash now, observe(entry));
  if (now != action.observed) return fail("restore_conflict: Source changed immediately before recovery");

  if (!entry.existed && !action.content) {
    struct stat st{};
    if (::lstat(entry.path.c_str(), &st) == 0 && ::unlink(entry.path.c_str()) != 0)
      return fail(local::os_error("restore_failed", errno));
    return {};
  }
  if (entry.database) {
    ZEPTU_TRY(checkpoint_live_database(entry.path));
  }
  if (action.content) {
    ZEPTU_TRY(atomic_bytes(entry.path, *action.content));
  } else {
    ZEPTU_TRY(copy_back(backup_dir / entry.backup_name, entry.path));
  }
  if (entry.database) {
    ZEPTU_TRY(remove_if_present(wal_path(entry.path)));
    fs::path shm = entry.path;
    shm += "-shm";
    ZEPTU_TRY(remove_if_present(shm));
  }
  return {};
}

bool reviewable(const Manifest& manifest, const BackupEntry& entry, const RestoreOptions& options,
                std::string_view error) {
  return options.review && manifest.kind == "connection" && manifest.status == backup_status::completed &&
         !entry.database && error.starts_with("restore_conflict:");
}

// The quick examination of a selected file entry, side by side with the others: its path check, its
// status, its hash, and when it is still as the change left it, its planned action (with its backup copy
// made beside it). Without an action and not passed over, the entry takes the one-by-one way (a file
// changed since the change, to merge or report); databases always do.
struct Examined {
  Hash observed;
  bool passed_over = false;
  std::optional<RestoreAction> action;
};

bool selected(const Manifest& manifest, const BackupEntry& entry) {
  return entry.state == entry_state::pending || entry.state == entry_state::applied ||
         (entry.state.empty() && manifest.status == backup_status::completed);
}

// Steps of the examination that need only the entry's hash now; the same for both ways.
bool pass_over(const BackupEntry& entry, const Hash& observed) {
  if (entry.state == entry_state::pending && observed == entry.source_hash) return true;
  // Back in its state before: passed over for every kind of backup, so that a restore that stopped
  // part way can be run again to its end.
  return already_before(entry, observed);
}

constexpr std::string_view kUnknownDatabase =
    "recovery_review_required: Interrupted database state is unknown; snapshot is preserved for manual review";

Result<Examined> examine_file(const fs::path& backup_dir, const Manifest& manifest, const BackupEntry& entry,
                              long index) {
  ZEPTU_TRY(validate_restore_path(entry.path, manifest.home));
  Examined out;
  ZEPTU_ASSIGN_OR_RETURN(const Status seen, status_of(entry.path));
  ZEPTU_ASSIGN_OR_RETURN(out.observed, file_hash(entry.path));
  if (pass_over(entry, out.observed)) {
    out.passed_over = true;
    return out;
  }
  if (!entry.after_hash) return fail(std::string(kUnknownDatabase));
  if (!out.observed || out.observed != entry.after_hash) return out;  // changed since: one by one
  RestoreAction action{&entry, out.observed, std::nullopt, seen, std::nullopt};
  if (entry.existed) {
    ZEPTU_ASSIGN_OR_RETURN(TempFile copy, prepare_copy(backup_dir, entry));
    action.copy.emplace(std::move(copy));
    ZEPTU_TRY(fault::point("restore_copy_made", index));
  }
  out.action.emplace(std::move(action));
  return out;
}

Result<std::optional<RestoreConflict>> restore_entries_unguarded(const fs::path& backup_dir, const Manifest& manifest,
                                                                 const RestoreOptions& options) {
  TemporarySweep temporaries;
  std::vector<const BackupEntry*> examined;
  std::vector<RestoreAction> actions;
  std::vector<Conflict> conflicts;

  // Examination: nothing is written until every entry has been checked. The files are hashed and their
  // backup copies made side by side (a copy is only a temporary file beside its target until the writing);
  // the results are then taken in order, with the databases and the changed files one by one, so the
  // first error is the one of the first entry that fails.
  std::vector<std::size_t> quick;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const BackupEntry& entry = manifest.files[i];
    if (!entry.database && selected(manifest, entry)) quick.push_back(i);
  }
  auto results = common::run_ordered<Examined>(quick.size(), common::default_threads(), [&](std::size_t k) {
    return examine_file(backup_dir, manifest, manifest.files[quick[k]], static_cast<long>(quick[k]));
  });
  std::size_t next_quick = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const BackupEntry& entry = manifest.files[i];
    const bool quick_entry = next_quick < quick.size() && quick[next_quick] == i;
    if (!quick_entry) {
      ZEPTU_TRY(validate_restore_path(entry.path, manifest.home));  // else checked above
      if (!selected(manifest, entry)) continue;
    }
    examined.push_back(&entry);
    Hash observed;
    if (quick_entry) {
      Result<Examined>& result = *results[next_quick++];
      if (!result) return fail(result.error());
      if (result->passed_over) continue;
      if (result->action) {
        actions.push_back(std::move(*result->action));
        continue;
      }
      observed = std::move(result->observed);
    } else {
      ZEPTU_ASSIGN_OR_RETURN(observed, observe(entry));
      if (pass_over(entry, observed)) continue;
      // No result recorded for the entry (a database whose change was interrupted): nothing tells what
      // the file holds now, so it is left for review.
      if (!entry.after_hash) return fail(std::string(kUnknownDatabase));
    }
    ZEPTU_TRY(check_copy(backup_dir, entry));
    if (observed && observed == entry.after_hash) {
      actions.push_back({&entry, observed, std::nullopt});
      continue;
    }
    std::string error(kConflictText);
    if (manifest.kind == "connection" && manifest.status == backup_status::completed && !entry.database) {
      auto merged = merge_changed_config(backup_dir, manifest, entry, observed);
      if (merged) {
        actions.push_back({&entry, observed, std::move(*merged)});
        continue;
      }
      error = merged.error();
    }
    if (!reviewable(manifest, entry, options, error)) return fail(error);
    conflicts.push_back({&entry, observed});
    actions.push_back({&entry, observed, std::nullopt});
  }

  // Review.
  if (options.review && !conflicts.empty()) {
    std::vector<std::string> files;
    ZEPTU_ASSIGN_OR_RETURN(const Json document, conflict_document(manifest, conflicts, files));
    auto text = common::to_pretty(document);
    if (!text) return fail(local::error("backup_failed", text.error()));
    const std::string token = common::sha256_hex(*text);
    const fs::path folder = backup_dir / (std::string(kSnapshotPrefix) + token);
    if (!options.token || *options.token != token) {
      auto snapshot = path_to_text(folder);
      if (!snapshot) return fail(local::error("unsafe_backup", snapshot.error()));
      return std::optional<RestoreConflict>(RestoreConflict{manifest.backup_id, token, *snapshot, std::move(files)});
    }
    ZEPTU_TRY(write_recovery_snapshot(backup_dir, manifest, folder, conflicts, *text));
  }

  // Temporaries of the stopped writes of the change or of an earlier restore beside its targets (a target
  // found already as before included; the copies made above are newer and stay), then the writing, last
  // planned first. The folders that got a new name or lost one are flushed once each at the end, on the
  // way out of a failure too: a stop before a flush can lose a rename, and the target then still shows the
  // bytes the change left, which a restore run again puts back.
  for (const BackupEntry* entry : examined) temporaries.sweep(entry->path);
  std::set<fs::path> folders;
  auto write_all = [&]() -> Result<void> {
    long written = 0;
    for (auto it = actions.rbegin(); it != actions.rend(); ++it, ++written) {
      ZEPTU_TRY(write_action(backup_dir, manifest, *it, folders));
      ZEPTU_TRY(fault::point("restore_action_written", written));
    }
    return {};
  };
  auto outcome = write_all();
  for (const fs::path& folder : folders) sync_folder(folder);
  if (!outcome) return fail(outcome.error());
  return std::optional<RestoreConflict>{};
}

std::string internal(const std::exception& e) { return local::error("internal_error", e.what()); }

}  // namespace

Json RestoreResult::to_json() const {
  return Json{{"backupId", backup_id}, {"restartRequired", true}, {"restored", true}, {"stats", stats}};
}

Json RestoreConflict::to_json() const {
  return Json{{"conflict", {{"backupId", backup_id}, {"files", files}, {"snapshotPath", snapshot_path}, {"token", token}}},
              {"restored", false}};
}

Json to_json(const RestoreAnswer& answer) {
  return std::visit([](const auto& value) { return value.to_json(); }, answer);
}

void install_change_hooks(ChangeHooks hooks) { hook_table().install(std::move(hooks)); }

std::shared_ptr<const ChangeHooks> change_hooks() { return hook_table().get(); }

Result<NativeLocks> lock_harness_files(const std::vector<fs::path>& paths) {
  auto hooks = change_hooks();
  if (!hooks->lock_files) return fail(local::unavailable("harness lock files"));
  return hooks->lock_files(paths);
}

Result<std::optional<std::string>> merge_changed_config(const fs::path& backup_dir, const Manifest& manifest,
                                                        const BackupEntry& entry, const Hash& observed) {
  try {
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> current, read_small(entry.path));
    if (!current) return fail(std::string(kConflictText));
    if (!observed || sha(*current) != *observed)
      return fail("connection_changed: File changed during restore preparation");

    // A JSON file that only was laid out differently still holds the applied configuration.
    if (entry.path.extension() == ".json") {
      if (auto parsed = common::parse_json(*current)) {
        auto pretty = common::to_pretty(*parsed);
        if (!pretty) return fail(local::error("restore_failed", pretty.error()));
        if (entry.after_hash && sha(*pretty) == *entry.after_hash) return std::optional<std::string>{};
      }
    }

    auto read_backup = [&]() -> Result<std::optional<std::string>> {
      return read_small(backup_dir / entry.backup_name);
    };
    auto answer = [](Result<MergeOutcome> outcome) -> Result<std::optional<std::string>> {
      if (!outcome) return fail(outcome.error());
      if (!outcome->applies) return fail(std::string(kConflictText));
      return std::move(outcome->content);
    };

    auto hooks = change_hooks();
    const fs::path& home = manifest.home;
    const std::string agent = manifest.agent_id.value_or("");
    if (agent == "workbuddy" && common::same_components(entry.path, home / "models.json")) {
      if (!hooks->workbuddy_merge) return fail(std::string(kConflictText));
      ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> backup, read_backup());
      return answer(hooks->workbuddy_merge(backup_dir, backup, *current, entry.after_hash));
    }
    if (agent == kHarnessAgent && common::same_components(entry.path, home / ".credentials.yaml")) {
      if (!hooks->harness_credential) return fail(std::string(kConflictText));
      ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> backup, read_backup());
      return answer(hooks->harness_credential(backup, *current, entry.after_hash));
    }
    if (agent == kHarnessAgent && common::starts_with_components(entry.path, home / "profiles") &&
        entry.path.filename() == "cordis.patch.yml") {
      if (!hooks->harness_profile) return fail(std::string(kConflictText));
      ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> backup, read_backup());
      const bool headless = common::same_components(entry.path, home / "profiles" / "headless" / "cordis.patch.yml");
      return answer(hooks->harness_profile(backup, *current, entry.after_hash, headless));
    }
    if (!hooks->claude_desktop) return fail(std::string(kConflictText));
    return answer(hooks->claude_desktop(backup_dir, manifest, entry, observed));
  } catch (const std::exception& e) {
    return fail(internal(e));
  }
}

Result<std::optional<RestoreConflict>> restore_entries(const fs::path& backup_dir, const Manifest& manifest,
                                                       const RestoreOptions& options) {
  try {
    return restore_entries_unguarded(backup_dir, manifest, options);
  } catch (const std::exception& e) {
    return fail(internal(e));
  }
}

Result<RestoreAnswer> restore_locked(const fs::path& backup_dir, Manifest& manifest, const RestoreOptions& options) {
  try {
    if (manifest.restored) return RestoreAnswer(RestoreResult{manifest.backup_id, manifest.stats});
    if (!restorable_status(manifest.status)) return fail("backup_not_restorable: Backup has no committed changes");

    std::vector<fs::path> paths;
    paths.reserve(manifest.files.size());
    for (const auto& entry : manifest.files) paths.push_back(entry.path);
    for (const auto& path : paths) {
      ZEPTU_TRY(validate_restore_path(path, manifest.home));
    }
    ZEPTU_TRY(guard_process(manifest.home, paths));

    NativeLocks harness_locks;
    if (manifest.agent_id && *manifest.agent_id == kHarnessAgent) {
      ZEPTU_ASSIGN_OR_RETURN(harness_locks, lock_harness_files(paths));
    }

    ZEPTU_ASSIGN_OR_RETURN(std::optional<RestoreConflict> outcome,
                           restore_entries(backup_dir, manifest, options));
    if (outcome) return RestoreAnswer(std::move(*outcome));

    manifest.restored = true;
    manifest.status = std::string(backup_status::restored);
    ZEPTU_TRY(save_manifest(backup_dir, manifest));
    return RestoreAnswer(RestoreResult{manifest.backup_id, manifest.stats});
  } catch (const std::exception& e) {
    return fail(internal(e));
  }
}

Result<Json> restore_backup(const std::string& backup_id, const fs::path& data_dir) {
  try {
    ZEPTU_ASSIGN_OR_RETURN(auto write, write_lock().lock());
    ZEPTU_ASSIGN_OR_RETURN(const BackupFolder first, read_manifest(backup_id, data_dir));
    ZEPTU_ASSIGN_OR_RETURN(const HomeLocks home_locks, lock_home(first.manifest.home, data_dir));
    ZEPTU_ASSIGN_OR_RETURN(BackupFolder second, read_manifest(backup_id, data_dir));
    if (!common::same_components(first.manifest.home, second.manifest.home))
      return fail("connection_changed: Backup home changed");
    ZEPTU_ASSIGN_OR_RETURN(const RestoreAnswer answer,
                           restore_locked(second.dir, second.manifest, RestoreOptions{}));
    return to_json(answer);
  } catch (const std::exception& e) {
    return fail(internal(e));
  }
}

}  // namespace storage
