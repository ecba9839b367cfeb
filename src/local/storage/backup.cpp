/*
 * Saves the state a plan's targets have before the apply changes them, in a new folder named by a
 * fresh UUID. create_backup() drives everything: it saves a "preparing" manifest, copies the files
 * in parallel, snapshots the databases one after another, and saves the manifest again as
 * "prepared" with all entries. File copies must hash to what the plan recorded, so a target that
 * changed since the preview stops the apply here. An error returns at once and leaves the folder
 * as it stands, with its manifest still at "preparing".
 */
#include "local/storage/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <variant>

#include "common/fd.hpp"
#include "common/parallel.hpp"
#include "common/path.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/listing.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/stores.hpp"

namespace storage {
namespace {

using common::fail;
using common::Result;

constexpr std::size_t kCopyBuffer = 8192;

// Creates a folder with its missing parents and sets its mode to 0700.
Result<void> private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(local::error("backup_failed", system_text(ec)));
  // create_directories() accepts a folder that already exists, so the mode is set each time and
  // also narrows an existing one. Parents created on the way keep their default mode.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(local::os_error("permission_denied", errno));
  return {};
}

// Repeats write() until everything is taken, because one call may accept only part of the buffer;
// a call interrupted by a signal is tried again.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(local::os_error("backup_failed", errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies source to a new file `copy` (which must not exist), restricted to 0600 before any byte is
// written, and flushes it to the device.
Result<void> copy_exclusive(const fs::path& source, const fs::path& copy) {
  // A target swapped for a FIFO or a link must not stall the apply: it is a source that changed.
  ZEPTU_ASSIGN_OR_RETURN(const common::RegularFile source_file,
                         open_regular(source, "plan_stale: Source changed during backup", "backup_failed"));
  const common::UniqueFd& in = source_file.fd;
  common::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail(local::os_error("backup_failed", errno));
  if (::fchmod(out.get(), 0600) != 0) return fail(local::os_error("permission_denied", errno));
  char buffer[kCopyBuffer];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(local::os_error("backup_failed", errno));
    }
    if (n == 0) break;
    ZEPTU_TRY(write_all(out.get(), buffer, static_cast<std::size_t>(n)));
  }
  if (::fdatasync(out.get()) != 0) return fail(local::os_error("backup_failed", errno));
  return {};
}

// The copy of one target, compared with the hash the plan recorded for it.
Result<void> copy_checked(const fs::path& source, const fs::path& copy, const std::string& hash_before) {
  ZEPTU_TRY(copy_exclusive(source, copy));
  // The copy is hashed, not the source, so the check covers the very bytes a restore would use,
  // including a source that changed in the middle of the copying.
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> hash, file_hash(copy));
  if (!hash || *hash != hash_before) return fail("plan_stale: Source changed during backup");
  return {};
}

// A path as UTF-8 text for SQLite; bytes that are not UTF-8 become U+FFFD.
std::string lossy_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (common::is_valid_utf8(bytes)) return bytes;
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length = 0;
    // Finds the shortest valid sequence at i, one character of 1 to 4 bytes. For C3 A9 the length
    // 1 fails and 2 passes, so both bytes are kept; for FF no length passes, so one replacement is
    // written and the scan moves on by a single byte.
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (common::is_valid_utf8(std::string_view(bytes).substr(i, n))) {
        length = n;
        break;
      }
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The message comes from the connection when there is one; a failed open can leave no handle, and
// then only the code can be turned into text.
std::string sqlite_text(sqlite3* db, int code) {
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
}

// Writes a compacted copy of the database to snapshot with "VACUUM INTO" from a read-only connection.
Result<void> snapshot_database(const fs::path& database, const fs::path& snapshot) {
  ZEPTU_TRY(check_database_companions(database));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before rc is checked, because SQLite can hand out a connection even when the open fails,
  // and that one must be closed too.
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) return fail(local::error("backup_failed", sqlite_text(raw, rc)));
  // Waits up to 1000 milliseconds for a lock held by another connection before the snapshot fails
  // as busy.
  rc = sqlite3_busy_timeout(db.get(), 1000);
  if (rc != SQLITE_OK) return fail(local::error("db_busy", sqlite_text(db.get(), rc)));
  sqlite3_stmt* raw_statement = nullptr;
  // The target is a bound parameter, so quotes in the path need no escaping.
  rc = sqlite3_prepare_v2(db.get(), "VACUUM INTO ?1", -1, &raw_statement, nullptr);
  // Declared after db and therefore destroyed before it, so the statement is finalized before its
  // connection is closed.
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(raw_statement);
  if (rc != SQLITE_OK) return fail(local::error("backup_failed", sqlite_text(db.get(), rc)));
  const std::string target = lossy_text(snapshot);
  rc = sqlite3_bind_text(statement.get(), 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(local::error("backup_failed", sqlite_text(db.get(), rc)));
  rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE) return fail(local::error("backup_failed", sqlite_text(db.get(), rc)));
  return {};
}

// Restricts a snapshot that SQLite made to 0600 and flushes it.
Result<void> seal_snapshot(const fs::path& snapshot) {
  common::UniqueFd fd(::open(snapshot.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(local::os_error("backup_failed", errno));
  if (::fchmod(fd.get(), 0600) != 0) return fail(local::os_error("permission_denied", errno));
  if (::fdatasync(fd.get()) != 0) return fail(local::os_error("backup_failed", errno));
  return {};
}

// True for the one edit whose new content is also kept in the backup folder. The last condition
// matters to create_backup(), which takes the WholeBytes out with std::get, and that throws for
// line patches.
bool is_workbuddy_applied(const Plan& plan, const FileEdit& edit) {
  return plan.agent_id && *plan.agent_id == "workbuddy" &&
         same_path_components(edit.path, plan.home / "models.json") &&
         std::holds_alternative<WholeBytes>(edit.content);
}

}  // namespace

// Files and databases are numbered separately, each by position in its own list in the plan: two
// files and one database give "file-0.backup", "file-1.backup" and "database-0.sqlite".
std::string file_backup_name(std::size_t index) { return fmt::format("file-{}.backup", index); }
std::string database_backup_name(std::size_t index) { return fmt::format("database-{}.sqlite", index); }

fs::path backup_folder(const fs::path& data_dir, std::string_view backup_id) {
  return backups_dir(data_dir) / std::string(backup_id);
}

Result<BackupFolder> create_backup(const Plan& plan, const fs::path& data_dir) {
  const std::string id = common::uuid_v4();
  const fs::path folder = backup_folder(data_dir, id);
  ZEPTU_TRY(private_folder(backups_dir(data_dir)));
  ZEPTU_TRY(private_folder(folder));

  Manifest manifest;
  manifest.version = kManifestVersion;
  manifest.backup_id = id;
  manifest.plan_id = plan.id;
  manifest.kind = plan.kind;
  manifest.home = plan.home;
  manifest.created_at = common::rfc3339_now();
  manifest.agent_id = plan.agent_id;
  manifest.status = std::string(backup_status::preparing);
  manifest.restored = false;
  manifest.stats = plan.stats;
  // Saved before any copy starts and still without entries, so an interrupted backup can be told
  // by its status from a finished one.
  ZEPTU_TRY(save_manifest(folder, manifest));

  // The copies are made side by side, each flushed on its own (the file system joins the flushes up), and
  // their outcomes read in plan order, so that the first failing copy is the one reported.
  auto copies = common::run_ordered<void>(plan.file_edits.size(), common::default_threads(),
                                          [&](std::size_t i) -> Result<void> {
                                            const FileEdit& edit = plan.file_edits[i];
                                            // A target without a recorded hash has nothing to
                                            // copy; its entry below still carries the backup name,
                                            // but no hash.
                                            if (!edit.hash_before) return {};
                                            return copy_checked(edit.path, folder / file_backup_name(i),
                                                                *edit.hash_before);
                                          });
  for (auto& copied : copies) {
    // A slot may hold no outcome at all, so it is tested before the result inside it is read.
    if (copied && !*copied) return fail(copied->error());
  }
  std::vector<BackupEntry> entries;
  for (std::size_t i = 0; i < plan.file_edits.size(); ++i) {
    const FileEdit& edit = plan.file_edits[i];
    if (is_workbuddy_applied(plan, edit)) {
      const auto& bytes = std::get<WholeBytes>(edit.content);
      ZEPTU_TRY(atomic_bytes(folder / kWorkbuddyAppliedFile, bytes));
    }
    // Every file edit gets an entry, copied or not, so that entry i belongs to file edit i. The
    // databases follow: with two files, database 0 is entry 2, which is where write_loop() looks
    // for it.
    entries.push_back(BackupEntry{edit.path, file_backup_name(i), edit.hash_before, edit.hash_after,
                                  edit.hash_before.has_value(), false, std::string(entry_state::prepared),
                                  edit.hash_before});
  }
  for (std::size_t j = 0; j < plan.db_edits.size(); ++j) {
    const DbEdit& edit = plan.db_edits[j];
    const std::string name = database_backup_name(j);
    const fs::path snapshot = folder / name;
    ZEPTU_TRY(snapshot_database(edit.path, snapshot));
    ZEPTU_TRY(seal_snapshot(snapshot));
    ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> hash, file_hash(snapshot));
    if (!hash) return fail("backup_failed: Database snapshot disappeared");
    // Two different hashes are kept: that of the snapshot file, and the one the plan recorded for
    // the live database, which a compacted copy need not match byte for byte. The hash after the
    // change stays empty until write_loop() has written the database and can compute it.
    entries.push_back(BackupEntry{edit.path, name, *hash, std::nullopt, true, true,
                                  std::string(entry_state::prepared), edit.hash_before});
  }

  // Entries and status reach the disk in one save, so the manifest says "prepared" only when every
  // copy it lists has been made, flushed and hashed.
  manifest.files = std::move(entries);
  manifest.status = std::string(backup_status::prepared);
  ZEPTU_TRY(save_manifest(folder, manifest));
  return BackupFolder{folder, std::move(manifest)};
}

}  // namespace storage
