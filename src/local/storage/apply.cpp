#include "local/storage/apply.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <set>
#include <variant>

#include "common/fd.hpp"
#include "common/parallel.hpp"
#include "local/error.hpp"
#include "local/services.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/backup.hpp"
#include "local/storage/fault.hpp"
#include "local/storage/locks.hpp"
#include "local/storage/manifest.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/registry.hpp"
#include "local/storage/restore.hpp"
#include "local/storage/stream.hpp"

namespace storage {
namespace {

using common::fail;
using common::Json;
using common::Result;

// The provider every migrated thread row gets.
constexpr const char* kProvider = "openai";

bool is_harness(const Plan& plan) { return plan.agent_id && *plan.agent_id == kHarnessAgent; }

Result<void> set_state(const fs::path& folder, Manifest& manifest, std::size_t index, std::string_view state) {
  manifest.files.at(index).state = std::string(state);
  return save_manifest(folder, manifest);
}

// The manifest saved before the first file write: status "applying" and every file entry "pending" at
// once, so that the file loop saves nothing per file (a save rewrites the whole manifest, and one per file
// made the apply quadratic in the number of files). A pending entry that was never written still holds its
// source hash and is passed over by a restore; a written one holds its hash after and is put back, so a
// restore after a crash anywhere in the loop reaches the answers of a save per file. The manifest kept in
// memory records only what was really started and done, for the rollback and the final save.
Result<void> save_applying(const fs::path& folder, const Plan& plan, Manifest& manifest) {
  manifest.status = std::string(backup_status::applying);
  Manifest on_disk = manifest;
  for (std::size_t i = 0; i < plan.file_edits.size(); ++i) on_disk.files.at(i).state = std::string(entry_state::pending);
  return save_manifest(folder, on_disk);
}

// Fills the temporary file with the target's bytes, the patched ranges replaced, copying the rest in a
// stream so that a large session log is never held whole.
Result<void> fill_patched(TempFile& temp, const fs::path& target, const LinePatches& patches) {
  ZEPTU_ASSIGN_OR_RETURN(const common::RegularFile source,
                         open_regular(target, "plan_stale: Session changed while copying", "read_failed"));
  const common::UniqueFd& in = source.fd;
  std::uint64_t position = 0;
  long index = 0;
  for (const LinePatch& patch : patches) {
    if (patch.start < position || patch.end < patch.start)
      return fail("plan_stale: Session changed while copying");
    const std::uint64_t gap = patch.start - position;
    ZEPTU_ASSIGN_OR_RETURN(const std::uint64_t copied, copy_stream(in.get(), temp.fd(), gap, "write_failed"));
    if (copied < gap) return fail("plan_stale: Session changed while copying");
    if (::lseek(in.get(), static_cast<off_t>(patch.end), SEEK_SET) < 0)
      return fail(local::os_error("read_failed", errno));
    ZEPTU_TRY(temp.write(patch.replacement));
    position = patch.end;
    ZEPTU_TRY(fault::point("apply_file_streaming", index++));
  }
  ZEPTU_TRY(copy_stream(in.get(), temp.fd(), std::nullopt, "write_failed"));
  return {};
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

std::string sqlite_text(sqlite3* db) { return sqlite3_errmsg(db); }

Result<void> exec(sqlite3* db, const char* sql, std::string_view code) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : sqlite_text(db);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(local::error(code, text));
  return {};
}

// Rolls an open transaction back when the object goes away; its error is ignored.
struct TransactionGuard {
  sqlite3* db;
  ~TransactionGuard() {
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

// The provider updates of one database edit, in one "BEGIN IMMEDIATE" transaction.
Result<void> update_rows(sqlite3* db, const DbEdit& edit, long index) {
  ZEPTU_TRY(exec(db, "BEGIN IMMEDIATE", "db_busy"));
  TransactionGuard transaction{db};
  std::uint64_t changed = 0;
  for (const std::string& table : edit.tables) {
    if (table != "threads" && table != "local_thread_catalog")
      return fail("unsupported_schema: Unknown provider table");
    const std::string sql = fmt::format(
        "UPDATE \"{}\" SET model_provider = ?1 WHERE id = ?2 AND model_provider IS NOT NULL AND "
        "TRIM(model_provider) != '' AND model_provider != ?1",
        table);
    for (const std::string& id : edit.ids) {
      sqlite3_stmt* raw = nullptr;
      int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
      std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(raw);
      if (rc != SQLITE_OK) return fail(local::error("write_failed", sqlite_text(db)));
      if (sqlite3_bind_text(statement.get(), 1, kProvider, -1, SQLITE_STATIC) != SQLITE_OK ||
          sqlite3_bind_text(statement.get(), 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT) !=
              SQLITE_OK)
        return fail(local::error("write_failed", sqlite_text(db)));
      if (sqlite3_step(statement.get()) != SQLITE_DONE) return fail(local::error("write_failed", sqlite_text(db)));
      changed += static_cast<std::uint64_t>(sqlite3_changes64(db));
    }
  }
  ZEPTU_TRY(fault::point("apply_db_in_transaction", index));
  if (fault::armed("apply_db_spilled", index)) (void)sqlite3_db_cacheflush(db);
  ZEPTU_TRY(fault::point("apply_db_spilled", index));
  if (changed != edit.expected_rows) return fail("plan_stale: Database row count changed");
  int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::string text = sqlite_text(db);
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  transaction.db = nullptr;
  if (rc != SQLITE_OK) return fail(local::error("write_failed", text));
  return {};
}

Result<void> check_integrity(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(raw);
  if (rc != SQLITE_OK) return fail(local::error("verification_failed", sqlite_text(db)));
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return fail(local::error("verification_failed", sqlite_text(db)));
  const unsigned char* value = sqlite3_column_text(statement.get(), 0);
  if (value == nullptr) return fail(local::error("verification_failed", sqlite_text(db)));
  if (std::string_view(reinterpret_cast<const char*>(value)) != "ok")
    return fail("verification_failed: SQLite integrity check failed");
  return {};
}

// Steps 4 to 9 of a database edit; the connection is closed on every way out.
Result<void> write_database(const DbEdit& edit, long index) {
  ZEPTU_TRY(check_database_companions(edit.path));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(edit.path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK)
    return fail(local::error("db_busy", raw != nullptr ? sqlite_text(raw) : std::string(sqlite3_errstr(rc))));
  if (sqlite3_busy_timeout(db.get(), 1000) != SQLITE_OK) return fail(local::error("db_busy", sqlite_text(db.get())));
  ZEPTU_TRY(update_rows(db.get(), edit, index));
  ZEPTU_TRY(fault::point("apply_db_committed", index));
  ZEPTU_TRY(check_integrity(db.get()));
  return exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE);", "db_busy");
}

// True when the name shows the sealed temporary file itself, unwritten since. The rename moves that very
// file and changes its change time, so the change time is not compared.
bool shows_sealed(const Status& now, const struct ::stat& sealed) {
  return now && now->st_dev == sealed.st_dev && now->st_ino == sealed.st_ino && now->st_size == sealed.st_size &&
         now->st_mtim.tv_sec == sealed.st_mtim.tv_sec && now->st_mtim.tv_nsec == sealed.st_mtim.tv_nsec;
}

// A file's new bytes, made beside it and flushed, not yet visible, and the status of the target they were
// made from.
struct Prepared {
  TempFile temp;
  Status source;
};

// The first half of a file write (steps 4 to 6 and the hash check of step 9, done on the temporary file
// before anything is visible): the target is checked against its previewed hash, its new bytes are made in
// a temporary file beside it and flushed, and they must hash to what the plan promised. The target must
// show the same status before and after, so that the bytes are made from what was checked.
Result<Prepared> prepare_file(const Plan& plan, const FileEdit& edit, long index) {
  ZEPTU_TRY(validate_restore_path(edit.path, plan.home));
  ZEPTU_ASSIGN_OR_RETURN(const Status seen, status_of(edit.path));
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> hash, file_hash(edit.path));
  if (hash != edit.hash_before) return fail("plan_stale: File changed before write");
  ZEPTU_ASSIGN_OR_RETURN(TempFile temp, TempFile::create(edit.path));
  if (const auto* whole = std::get_if<WholeBytes>(&edit.content)) {
    ZEPTU_TRY(temp.write(*whole));
  } else {
    ZEPTU_TRY(fill_patched(temp, edit.path, std::get<LinePatches>(edit.content)));
  }
  ZEPTU_TRY(fault::point("apply_file_write", index));
  ZEPTU_TRY(temp.seal());
  ZEPTU_ASSIGN_OR_RETURN(const Status still, status_of(edit.path));
  if (!unchanged(still, seen)) return fail("plan_stale: File changed before write");
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> made, file_hash(temp.path()));
  if (!made || *made != edit.hash_after) return fail("verification_failed: Written file hash mismatch");
  return Prepared{std::move(temp), seen};
}

// Writes every file edit, then every database edit. The files' progress is on disk as "pending" from
// save_applying on and recorded in memory here; each database's is saved before and after its write.
//
// The files' new bytes are made side by side first (their flushes are joined by the file system, where one
// after the other each would wait for the device), then each target is checked again and replaced in plan
// order, and at the end every folder that got a new name is flushed once. A stop before a folder's flush
// can lose a rename: the target then still holds its old bytes, which a restore of the "pending" entry
// takes as never written. The manifest says "completed" only after the flushes. A failure removes every
// temporary file that was not renamed.
Result<void> write_loop(const Plan& plan, const fs::path& folder, Manifest& manifest, TemporarySweep& temporaries) {
  const std::size_t files = plan.file_edits.size();
  for (const FileEdit& edit : plan.file_edits) temporaries.sweep(edit.path);
  auto made = common::run_ordered<Prepared>(files, common::default_threads(), [&](std::size_t i) {
    return prepare_file(plan, plan.file_edits[i], static_cast<long>(i));
  });
  for (auto& slot : made) {
    if (slot && !*slot) return fail(slot->error());
  }
  std::set<fs::path> renamed_in;
  for (std::size_t i = 0; i < files; ++i) {
    const FileEdit& edit = plan.file_edits[i];
    const long index = static_cast<long>(i);
    Prepared& prepared = **made[i];
    ZEPTU_TRY(fault::point("apply_file_pending", index));
    ZEPTU_ASSIGN_OR_RETURN(const Status now, status_of(edit.path));
    if (!unchanged(now, prepared.source)) return fail("plan_stale: File changed before write");
    manifest.files.at(i).state = std::string(entry_state::pending);
    ZEPTU_TRY(prepared.temp.publish());
    renamed_in.insert(edit.path.parent_path());
    ZEPTU_TRY(fault::point("apply_file_renamed", index));
    ZEPTU_ASSIGN_OR_RETURN(const Status written, status_of(edit.path));
    if (!shows_sealed(written, prepared.temp.sealed())) return fail("verification_failed: Written file hash mismatch");
    manifest.files.at(i).state = std::string(entry_state::applied);
    ZEPTU_TRY(fault::point("apply_file_written", index));
  }
  // As in the one atomic writer, a folder that cannot be flushed does not undo the write.
  for (const fs::path& renamed : renamed_in) sync_folder(renamed);
  for (std::size_t k = 0; k < plan.db_edits.size(); ++k) {
    const DbEdit& edit = plan.db_edits[k];
    const std::size_t m = files + k;
    const long index = static_cast<long>(k);
    ZEPTU_TRY(validate_restore_path(edit.path, plan.home));
    temporaries.sweep(edit.path);
    ZEPTU_ASSIGN_OR_RETURN(const std::string hash, db_hash(edit.path));
    if (hash != edit.hash_before) return fail("plan_stale: Database changed before write");
    ZEPTU_TRY(set_state(folder, manifest, m, entry_state::pending));
    ZEPTU_TRY(fault::point("apply_db_pending", index));
    ZEPTU_TRY(write_database(edit, index));
    ZEPTU_ASSIGN_OR_RETURN(manifest.files.at(m).after_hash, db_hash(edit.path));
    ZEPTU_TRY(set_state(folder, manifest, m, entry_state::applied));
    ZEPTU_TRY(fault::point("apply_db_written", index));
  }
  return {};
}

// Puts back what the failed write loop changed and answers the apply's error text.
std::string roll_back(const fs::path& folder, Manifest& manifest, const std::string& failure) {
  auto restored = restore_entries(folder, manifest, RestoreOptions{});
  if (restored && !*restored) {
    manifest.status = std::string(backup_status::rolled_back);
    (void)save_manifest(folder, manifest);
    return fmt::format("operation_rolled_back: {}; backupId={}", failure, manifest.backup_id);
  }
  const std::string reason = restored ? "restore_conflict: Rollback reported a conflict" : restored.error();
  manifest.status = std::string(backup_status::restore_required);
  (void)save_manifest(folder, manifest);
  return fmt::format("restore_required: {}; {}; backupId={}", failure, reason, manifest.backup_id);
}

Result<Json> apply_unguarded(const std::string& plan_id, const fs::path& data_dir) {
  TemporarySweep temporaries;
  ZEPTU_ASSIGN_OR_RETURN(auto write, write_lock().lock());
  {
    ZEPTU_ASSIGN_OR_RETURN(auto completed, applied_results().lock());
    if (auto found = completed->find(plan_id); found != completed->end()) return Json(found->second);
  }

  ZEPTU_ASSIGN_OR_RETURN(auto plans, plan_registry().lock());
  auto registered = plans->find(plan_id);
  if (registered == plans->end()) return fail("plan_missing: Preview again");
  const Plan& plan = registered->second;

  ZEPTU_ASSIGN_OR_RETURN(const HomeLocks home_locks, lock_home(plan.home, data_dir));
  ZEPTU_TRY(verify_plan(plan));
  if (plan.file_edits.empty() && plan.db_edits.empty()) return fail("empty_import: No changes to apply");

  NativeLocks harness_locks;
  if (is_harness(plan)) {
    std::vector<fs::path> paths;
    for (const auto& edit : plan.file_edits) paths.push_back(edit.path);
    paths.push_back(plan.home / kHarnessHomePatch);
    for (const auto& related : plan.related_files) paths.push_back(related.path);
    for (const auto& path : paths) {
      ZEPTU_TRY(validate_restore_path(path, plan.home));
    }
    auto hooks = change_hooks();
    if (!hooks->verify_home_patch) return fail(local::unavailable("harness home patch check"));
    ZEPTU_ASSIGN_OR_RETURN(harness_locks, lock_harness_files(paths));
    ZEPTU_TRY(hooks->verify_home_patch(plan.home));
    ZEPTU_TRY(verify_plan(plan));
  }

  ZEPTU_ASSIGN_OR_RETURN(BackupFolder backup, create_backup(plan, data_dir));
  const fs::path& folder = backup.dir;
  Manifest& manifest = backup.manifest;
  ZEPTU_TRY(fault::point("apply_after_backup"));
  ZEPTU_TRY(verify_plan(plan));

  ZEPTU_TRY(save_applying(folder, plan, manifest));
  if (auto loop = write_loop(plan, folder, manifest, temporaries); !loop) return fail(roll_back(folder, manifest, loop.error()));

  ZEPTU_TRY(fault::point("apply_before_complete"));
  manifest.status = std::string(backup_status::completed);
  ZEPTU_TRY(save_manifest(folder, manifest));

  Json result{{"backupId", manifest.backup_id},
              {"changedFiles", plan.file_edits.size()},
              {"restartRequired", true},
              {"runId", manifest.backup_id},
              {"stats", plan.stats},
              {"warnings", plan.warnings}};
  plans->erase(registered);
  {
    ZEPTU_ASSIGN_OR_RETURN(auto completed, applied_results().lock());
    completed->insert_or_assign(plan_id, result);
  }
  return result;
}

}  // namespace

Result<Json> apply_plan(const std::string& plan_id, const fs::path& data_dir) {
  try {
    return apply_unguarded(plan_id, data_dir);
  } catch (const std::exception& e) {
    return fail(local::error("internal_error", e.what()));
  }
}

}  // namespace storage
