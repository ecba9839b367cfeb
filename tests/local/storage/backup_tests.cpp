/*
 * Checks that creating a backup from a plan copies the files about to be edited, snapshots the
 * databases and records both in a manifest, without changing anything in the home folder. The
 * fixture supplies a temporary home, a data folder path and a base plan. Tests add file or
 * database edits to the plan, call create_backup, then compare the returned manifest with the
 * folder on disk. The hashes in an edit state what the source held when the plan was made, so they
 * must be taken before the backup runs, and a mismatch makes it fail.
 */
#include "local/storage/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using storage::DbEdit;
using storage::FileEdit;
using storage::Plan;
using testing_support::read_file;
using testing_support::TempDir;

// Uses lstat, so a symbolic link would report its own mode and not that of the file it points to.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A failing ASSERT here returns from this helper only. The calling test is marked as failed but
// carries on.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
}

// Rows of "SELECT id FROM threads ORDER BY id" in a database file, or an error text.
std::string thread_ids(const fs::path& file) {
  sqlite3* db = nullptr;
  // Read-only, so a missing file gives an error and is not created empty. SQLite can hand back a
  // handle even when opening fails, which is why it is closed on that path too.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "open failed";
  }
  std::string out;
  sqlite3_stmt* st = nullptr;
  // Run before the rows are read, so a damaged file puts "corrupt;" in front of the result and
  // cannot match a plain list of ids. Each id is followed by a comma, as in "t1,t2,t3,".
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  if (sqlite3_step(st) != SQLITE_ROW || std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) != "ok")
    out = "corrupt;";
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db, "SELECT id FROM threads ORDER BY id", -1, &st, nullptr) != SQLITE_OK) {
    out += sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + ",";
  }
  // A failed prepare sets the statement to null, and finalizing null does nothing, so this call
  // serves both branches.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The hash after is derived from the content, so the two agree. The hash before comes from the
// caller: nullopt for a file that does not exist yet, or a deliberately different hash to imitate
// a stale plan.
FileEdit whole_edit(const fs::path& path, std::optional<std::string> before, const std::string& content) {
  FileEdit e;
  e.path = path;
  e.content = storage::WholeBytes(content);
  e.hash_before = std::move(before);
  e.hash_after = storage::sha(content);
  return e;
}

// Only the home folder is made in SetUp. The data folder is left missing, so in most tests
// create_backup has to make it itself.
class BackupCreation : public testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    data_ = tmp_.path() / "data";
    fs::create_directories(home_);
  }
  // Carries no edits; the tests add their own. The changedFiles figure is a fixed 2, not counted
  // from them.
  Plan plan(std::optional<std::string> agent = "codex-cli") const {
    Plan p;
    p.id = common::uuid_v4();
    p.kind = "connection";
    p.home = home_;
    p.agent_id = std::move(agent);
    p.stats = local::empty_stats();
    p.stats["changedFiles"] = 2u;
    return p;
  }
  // The one backup folder in the data directory.
  fs::path only_backup() const {
    // Needed after a failed backup, whose result holds an error and no folder path. Finding
    // several folders, or none, is recorded as a failure, and with none an empty path is returned.
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data_ / "native-backups")) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }
  TempDir tmp_;
  fs::path home_, data_;
};

TEST_F(BackupCreation, CopiesFilesAndSnapshotsDatabases) {
  const fs::path existing = tmp_.write("home/config.toml", "model = \"old\"\n");
  const fs::path created = home_ / "auth.json";
  const fs::path database = home_ / "state_5.sqlite";

  // A WAL database whose last rows are still only in its log: the snapshot must hold them.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &writer), SQLITE_OK);
  // With automatic checkpoints off, committed rows stay in the log file and are not moved into the
  // main database file.
  exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
               "CREATE TABLE threads(id TEXT PRIMARY KEY, provider TEXT);"
               "INSERT INTO threads VALUES('t1','openai'),('t2','zeptu');");
  exec(writer, "INSERT INTO threads VALUES('t3','openai');");
  // Proves the setup: with an empty log, the snapshot check below would not show that the log is
  // read.
  ASSERT_GT(fs::file_size(storage::wal_path(database)), 0u);
  // Taken after the last insert, because it goes into the plan as the expected state of the
  // database.
  auto fingerprint = storage::db_hash(database);
  ASSERT_TRUE(fingerprint) << fingerprint.error();

  // An older "native-backups" with a looser mode is tightened again.
  fs::create_directories(data_ / "native-backups");
  fs::permissions(data_ / "native-backups", fs::perms(0755));

  Plan p = plan();
  p.file_edits.push_back(whole_edit(existing, storage::sha("model = \"old\"\n"), "model = \"new\"\n"));
  p.file_edits.push_back(whole_edit(created, std::nullopt, "{}"));
  // Names t1 and t3, the two rows whose provider is openai. The snapshot must still hold t2 as
  // well, since it covers the whole database and not just the rows to be edited.
  p.db_edits.push_back(DbEdit{database, *fingerprint, {"threads"}, {"t1", "t3"}, 2});

  auto made = storage::create_backup(p, data_);
  // Kept open until the backup is done: closing the last connection to a WAL database normally
  // checkpoints the log and deletes it, which would remove the condition under test.
  sqlite3_close(writer);
  ASSERT_TRUE(made) << made.error();
  const auto& m = made->manifest;

  // Parsing must give back the identical text, so the id is already in the parser's normal form.
  EXPECT_EQ(common::parse_uuid(m.backup_id), m.backup_id);
  EXPECT_EQ(made->dir, data_ / "native-backups" / m.backup_id);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.plan_id, p.id);
  EXPECT_EQ(m.kind, "connection");
  EXPECT_EQ(m.home, home_);
  EXPECT_EQ(m.agent_id, "codex-cli");
  EXPECT_EQ(m.status, "prepared");
  EXPECT_FALSE(m.restored);
  EXPECT_EQ(m.stats, p.stats);
  EXPECT_THAT(m.created_at, testing::EndsWith("+00:00"));
  EXPECT_TRUE(common::parse_rfc3339(m.created_at));

  using storage::BackupEntry;
  // Two file edits and one database edit. File entries come first in plan order, then the
  // database, and numbering starts again at 0 for databases.
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0], (BackupEntry{existing, "file-0.backup", p.file_edits[0].hash_before, p.file_edits[0].hash_after,
                                     true, false, "prepared", p.file_edits[0].hash_before}));
  // An entry for a file that does not exist yet still gets a backup name, file-1.backup, though
  // nothing is stored under it. The missing hash and the false flag after the hashes mark that
  // case.
  EXPECT_EQ(m.files[1], (BackupEntry{created, "file-1.backup", std::nullopt, p.file_edits[1].hash_after, false, false,
                                     "prepared", std::nullopt}));
  const fs::path snapshot = made->dir / "database-0.sqlite";
  auto snapshot_hash = storage::file_hash(snapshot);
  // Two levels to check: whether hashing succeeded, then whether it gave a hash. The double
  // dereference below relies on both.
  ASSERT_TRUE(snapshot_hash && *snapshot_hash);
  // The two hashes differ in meaning: the first is of the snapshot file in the backup folder, the
  // last is the fingerprint of the live database from the plan. No hash after the edit is recorded
  // for a database.
  EXPECT_EQ(m.files[2], (BackupEntry{database, "database-0.sqlite", **snapshot_hash, std::nullopt, true, true,
                                     "prepared", *fingerprint}));

  // The folder: the copy of the existing file, none for the new one, a complete snapshot.
  EXPECT_EQ(read_file(made->dir / "file-0.backup"), "model = \"old\"\n");
  EXPECT_FALSE(fs::exists(made->dir / "file-1.backup"));
  EXPECT_EQ(thread_ids(snapshot), "t1,t2,t3,");
  EXPECT_FALSE(fs::exists(made->dir / "workbuddy-applied.json"));
  // The folder was set to 0755 above, so 0700 here shows that an existing folder is corrected and
  // not just a new one created privately.
  EXPECT_EQ(mode_of(data_ / "native-backups"), 0700u);
  EXPECT_EQ(mode_of(made->dir), 0700u);
  for (const char* name : {"file-0.backup", "database-0.sqlite", "manifest.json"}) {
    EXPECT_EQ(mode_of(made->dir / name), 0600u) << name;
  }

  // The manifest on disk is the one answered.
  auto back = storage::manifest_in_directory(m.backup_id, made->dir);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->manifest, m);
  // The client files are untouched.
  EXPECT_EQ(read_file(existing), "model = \"old\"\n");
  EXPECT_FALSE(fs::exists(created));
}

// The same plan object is used twice, so both backups share a plan id. The folder name must
// therefore come from something new in each call.
TEST_F(BackupCreation, TwoBackupsGetTheirOwnFolders) {
  const fs::path existing = tmp_.write("home/settings.json", "{}");
  Plan p = plan("claude-cli");
  p.file_edits.push_back(whole_edit(existing, storage::sha("{}"), "{\"a\":1}"));
  auto first = storage::create_backup(p, data_);
  auto second = storage::create_backup(p, data_);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->dir, second->dir);
  EXPECT_EQ(read_file(second->dir / "file-0.backup"), "{}");
}

// The applied copy is written only when three things hold together: the agent is workbuddy, the
// target is models.json in the home folder, and the edit carries whole content. The four negative
// cases break one condition at a time.
TEST_F(BackupCreation, WorkbuddyAppliedSnapshot) {
  struct Case {
    const char* name;
    std::optional<std::string> agent;
    const char* file;
    bool patches;
    bool written;
  };
  const Case cases[] = {
      {"new model list", "workbuddy", "models.json", false, true},
      {"model list given with a trailing separator", "workbuddy", "./models.json", false, true},
      {"model list as line patches", "workbuddy", "models.json", true, false},
      {"another client", "codex-cli", "models.json", false, false},
      {"another file", "workbuddy", "settings.json", false, false},
      {"no client", std::nullopt, "models.json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = plan(c.agent);
    const std::string content = "{\n  \"models\": []\n}\n";
    // For "./models.json" this gives home/./models.json, which differs from home/models.json in a
    // plain path comparison, yet the copy is expected there too.
    FileEdit edit = whole_edit(home_ / c.file, std::nullopt, content);
    // Replaces the whole content with patches, so the edit no longer carries the full text of the
    // resulting file.
    if (c.patches) edit.content = storage::LinePatches{{"x", 0, 0}};
    p.file_edits.push_back(edit);
    auto made = storage::create_backup(p, data_);
    ASSERT_TRUE(made) << made.error();
    // Looked up through the returned folder, because all six cases share one data directory and
    // its backups pile up.
    const fs::path applied = made->dir / "workbuddy-applied.json";
    EXPECT_EQ(fs::exists(applied), c.written);
    if (c.written) {
      EXPECT_EQ(read_file(applied), content);
      EXPECT_EQ(mode_of(applied), 0600u);
    }
    EXPECT_FALSE(fs::exists(home_ / "models.json"));
  }
}

TEST_F(BackupCreation, SourceChangedSinceThePlanFails) {
  const fs::path existing = tmp_.write("home/config.toml", "changed by someone else");
  Plan p = plan();
  // The hash belongs to a different text from the one on disk, as if the file had been edited
  // between preview and backup.
  p.file_edits.push_back(whole_edit(existing, storage::sha("what the preview read"), "new"));
  auto made = storage::create_backup(p, data_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "plan_stale: Source changed during backup");

  // The folder stays as far as it got: the first manifest, with no entries.
  const fs::path folder = only_backup();
  auto left = storage::manifest_in_directory(folder.filename().string(), folder);
  ASSERT_TRUE(left) << left.error();
  // "preparing" marks a backup that never finished; a complete one says "prepared". The entry list
  // is empty although the plan holds one edit, as that edit's copy failed.
  EXPECT_EQ(left->manifest.status, "preparing");
  EXPECT_TRUE(left->manifest.files.empty());
  EXPECT_FALSE(left->manifest.restored);
  EXPECT_EQ(read_file(existing), "changed by someone else");
}

TEST_F(BackupCreation, FailuresGiveTheirCodes) {
  // A database that does not exist is never created.
  {
    Plan p = plan();
    // The home folder exists, so a plain sqlite3_open would create an empty state_9.sqlite there.
    // The check below guards against that.
    p.db_edits.push_back(DbEdit{home_ / "state_9.sqlite", "x", {"threads"}, {}, 0});
    auto made = storage::create_backup(p, data_);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error(), testing::StartsWith("backup_failed: "));
    EXPECT_FALSE(fs::exists(home_ / "state_9.sqlite"));
  }
  // A target that vanished after the plan was verified cannot be opened.
  {
    Plan p = plan();
    // Giving a hash before the edit says the file should exist. With nullopt the same missing path
    // would be a new file and no error.
    p.file_edits.push_back(whole_edit(home_ / "gone.toml", storage::sha("x"), "y"));
    auto made = storage::create_backup(p, data_);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error(), testing::StartsWith("backup_failed: No such file or directory"));
  }
  // A target swapped for a FIFO does not block the backup.
  {
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
    // blocking open would hang the test. The expected answer is plan_stale, as for changed
    // content, not an I/O failure.
    const fs::path fifo = home_ / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Plan p = plan();
    p.file_edits.push_back(whole_edit(fifo, storage::sha("x"), "y"));
    auto made = storage::create_backup(p, data_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "plan_stale: Source changed during backup");
  }
  // A data directory that is a file cannot hold backups.
  {
    // The plan passed here has no edits, so the error can come only from setting up the backup
    // folder.
    const fs::path file = tmp_.write("plain-file", "");
    auto made = storage::create_backup(plan(), file);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error(), testing::StartsWith("backup_failed: "));
  }
}

}  // namespace
