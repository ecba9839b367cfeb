#include "local/storage/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "change_fixture.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/locks.hpp"
#include "local/storage/manifest.hpp"
#include "support/sync_recorder.hpp"

namespace {

using namespace change_fixture;
using testing::HasSubstr;
using testing::StartsWith;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Apply : public ChangeTest {
 public:
  // A history-like plan: a rewritten configuration file, a file created in a missing folder, a streamed
  // session log with patches at its start, middle and end (CR LF kept), and a provider-row database edit.
  void SetUp() override {
    ChangeTest::SetUp();
    config = write("config.json", config_old);
    log = write("sessions/2026/rollout.jsonl", log_old);
    created = home / "new" / "folder" / "created.json";
    database = make_db("state_5.sqlite");
    rows_before = rows(database);
  }
  Plan full_plan() {
    Plan p = plan();
    p.warnings = {"first warning"};
    p.stats["changedFiles"] = 3;
    p.file_edits.push_back(whole_edit(config, config_old, config_new));
    p.file_edits.push_back(whole_edit(created, std::nullopt, "{\"a\":1}"));
    p.file_edits.push_back(patch_edit(log, log_old,
                                      {patch_of(log_old, line1, line1_new), patch_of(log_old, line3, line3_new),
                                       patch_of(log_old, line5, line5_new)}));
    p.db_edits.push_back(db_edit(database, {"threads", "local_thread_catalog"}, 3));
    return p;
  }

  const std::string config_old = "{\"model\":\"old\"}";
  const std::string config_new = "{\n  \"model\": \"new\"\n}";
  const std::string line1 = "{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"zeptu\",\"id\":\"s1\"}}\n";
  const std::string line1_new = "{\"payload\":{\"id\":\"s1\",\"model_provider\":\"openai\"},\"type\":\"session_meta\"}\n";
  const std::string line3 = "{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"x\",\"id\":\"s3\"}}\r\n";
  const std::string line3_new = "{\"payload\":{\"id\":\"s3\",\"model_provider\":\"openai\"},\"type\":\"session_meta\"}\r\n";
  const std::string line5 = "{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"y\"}}";
  const std::string line5_new = "{\"payload\":{\"model_provider\":\"openai\"},\"type\":\"session_meta\"}";
  const std::string middle = std::string(20000, 'm') + "\n";  // longer than any copy buffer
  const std::string log_old = line1 + "{\"type\":\"message\"}\n" + line3 + middle + "\n" + line5;
  fs::path config, log, created, database;
  std::string rows_before;
  sqlite3* holder = nullptr;  // a connection of "another client"
  std::ifstream held_open;    // a target that "another client" holds open
};

TEST_F(Apply, WritesEveryEditAndAnswersTheStoredResultAgain) {
  Plan p = full_plan();
  const std::string id = add(std::move(p));
  auto result = apply(id);
  ASSERT_TRUE(result) << result.error();

  const std::string backup_id = (*result)["backupId"];
  EXPECT_EQ(*result, (Json{{"backupId", backup_id},
                           {"changedFiles", 3},
                           {"restartRequired", true},
                           {"runId", backup_id},
                           {"stats", (*result)["stats"]},
                           {"warnings", {"first warning"}}}));
  EXPECT_EQ((*result)["stats"]["changedFiles"], 3);

  EXPECT_EQ(read(config), config_new);
  EXPECT_EQ(read(created), "{\"a\":1}");
  EXPECT_EQ(mode_of(created), 0600u);
  EXPECT_EQ(digest(log), storage::sha(line1_new + "{\"type\":\"message\"}\n" + line3_new + middle + "\n" + line5_new));
  EXPECT_EQ(rows(database),
            "threads:s1=openai;threads:s2=openai;threads:s3=openai;"
            "local_thread_catalog:s1=openai;local_thread_catalog:s3=  ;");
  EXPECT_FALSE(fs::exists(storage::wal_path(database)) && fs::file_size(storage::wal_path(database)) > 0);

  const auto folder = backup(backup_id);
  EXPECT_EQ(folder.manifest.status, "completed");
  EXPECT_EQ(folder.manifest.plan_id, id);
  ASSERT_EQ(folder.manifest.files.size(), 4u);
  for (const auto& entry : folder.manifest.files) EXPECT_EQ(entry.state, "applied") << entry.path;
  EXPECT_EQ(folder.manifest.files[3].after_hash, storage::db_hash(database).value());
  EXPECT_FALSE(registered(id));

  // Repeated: the same answer, no second backup, even after the change was restored.
  ASSERT_TRUE(restore(backup_id)) << error_of(restore(backup_id));
  auto again = apply(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *result);
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(read(config), config_old);
}

TEST_F(Apply, RefusalsBeforeTheBackupChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string(Apply&)> prepare;  // answers the plan id to apply
    std::string error;
    bool stays_registered;
  };
  const std::vector<Case> cases = {
      {"unknown plan", [](Apply&) { return std::string("5d0a3f9e-6a39-4f1e-9a53-6f1f0c0b6f33"); },
       "plan_missing: Preview again", false},
      {"cancelled plan",
       [](Apply& t) {
         std::string id = t.add(t.full_plan());
         EXPECT_TRUE(storage::cancel_plan(id));
         return id;
       },
       "plan_missing: Preview again", false},
      {"plan without edits", [](Apply& t) { return t.add(t.plan()); }, "empty_import: No changes to apply", true},
      {"file edited after the preview",
       [](Apply& t) {
         std::string id = t.add(t.full_plan());
         t.write("sessions/2026/rollout.jsonl", t.log_old + "\n");
         return id;
       },
       "plan_stale: A source file changed; preview again", true},
      {"database changed after the preview",
       [](Apply& t) {
         std::string id = t.add(t.full_plan());
         exec_sql(t.database, "UPDATE threads SET title='changed' WHERE id='s2'");
         return id;
       },
       "plan_stale: A source database changed; preview again", true},
      {"a client holds a target open",
       [](Apply& t) {
         std::string id = t.add(t.full_plan());
         t.held_open.open(t.log);  // as the client would, from the preview on to the apply
         EXPECT_TRUE(t.held_open.is_open());
         return id;
       },
       "agent_running: Target data files are open; close the owning app and retry", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.prepare(*this);
    const std::string log_now = read(log);
    EXPECT_EQ(error_of(apply(id)), c.error);
    EXPECT_EQ(registered(id), c.stays_registered);
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(read(config), config_old);
    EXPECT_EQ(digest(log), storage::sha(log_now));
    write("sessions/2026/rollout.jsonl", log_old);
    held_open.close();
    clear();
  }
}

TEST_F(Apply, BusyHomeIsRefusedWithoutBackup) {
  const std::string id = add(full_plan());
  auto held = storage::lock_home(home, data);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(error_of(apply(id)), "operation_busy: Another Zeptu process is changing this data directory");
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(registered(id));
  held->clear();
  EXPECT_TRUE(apply(id));
}

// A failing write loop puts back everything it wrote: the answer names the failure and the backup, the
// files and rows are as before, the manifest says "rolled_back" and the plan can be applied again.
TEST_F(Apply, FailuresInTheWriteLoopAreRolledBack) {
  struct Case {
    const char* name;
    std::function<void(Apply&, Plan&)> prepare;
    std::string failure;  // text between "operation_rolled_back: " and "; backupId="
  };
  const std::vector<Case> cases = {
      {"a created file whose folder is a regular file",
       [](Apply& t, Plan& p) {
         t.write("blocker", "x");
         p.file_edits.push_back(whole_edit(t.home / "blocker" / "inside.json", std::nullopt, "{}"));
       },
       "write_failed: "},
      {"an injected write failure of the streamed log",
       [](Apply&, Plan&) { ::setenv("ZEPTU_FAULT_FAIL", "apply_file_write:2", 1); },
       "write_failed: Injected fault at apply_file_write"},
      {"a row count other than the previewed one",
       [](Apply&, Plan& p) { p.db_edits[0].expected_rows = 7; }, "plan_stale: Database row count changed"},
      {"an unknown provider table after a known one",
       [](Apply&, Plan& p) { p.db_edits[0].tables = {"threads", "sessions"}; },
       "unsupported_schema: Unknown provider table"},
      {"a failure inside the database transaction",
       [](Apply&, Plan&) { ::setenv("ZEPTU_FAULT_FAIL", "apply_db_in_transaction", 1); },
       "write_failed: Injected fault at apply_db_in_transaction"},
      {"a failure after the last write",
       [](Apply&, Plan&) { ::setenv("ZEPTU_FAULT_FAIL", "apply_db_written", 1); },
       "write_failed: Injected fault at apply_db_written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!kFaultPoints && c.failure.find("Injected") != std::string::npos) continue;
    Plan p = full_plan();
    c.prepare(*this, p);
    const std::string id = add(std::move(p));
    auto result = apply(id);
    ::unsetenv("ZEPTU_FAULT_FAIL");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("operation_rolled_back: " + c.failure));
    const std::string backup_id = backup_id_in(result.error());
    EXPECT_EQ(result.error().substr(result.error().size() - backup_id.size() - 11), "; backupId=" + backup_id);
    EXPECT_EQ(backup(backup_id).manifest.status, "rolled_back");
    EXPECT_EQ(read(config), config_old);
    EXPECT_EQ(digest(log), storage::sha(log_old));
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(rows(database), rows_before);
    EXPECT_TRUE(registered(id));
    // No temporary file is left beside a target.
    for (const auto& e : fs::recursive_directory_iterator(home))
      EXPECT_FALSE(storage::is_temporary_name(e.path().filename().string())) << e.path();
    clear();
  }
}

// Temporaries that a killed write left beside the targets are removed by the next apply and the next
// restore: only regular files named exactly like the engine's own and older than the operation's start.
TEST_F(Apply, StaleTemporariesBesideTheTargetsAreRemoved) {
  const std::string uuid = "0b7e2c1a-5d3f-4a8e-9c21-7f00d1e2a3b4";
  const auto age = [](const fs::path& path, long seconds) {
    const struct timespec when[2] = {{::time(nullptr) + seconds, 0}, {::time(nullptr) + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  struct Leftover {
    std::string relative;
    enum { file, folder, link } kind;
    long seconds;  // modification time relative to now
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {".zeptu-" + uuid + ".tmp", Leftover::file, -3600, true},  // beside config.json
      {"sessions/2026/.zeptu-" + uuid + ".tmp", Leftover::file, -60, true},
      {"sessions/2026/.zeptu-1b7e2c1a-5d3f-4a8e-9c21-7f00d1e2a3b4.tmp", Leftover::file, 3600, false},  // newer
      {".zeptu-" + std::string("0B7E2C1A-5D3F-4A8E-9C21-7F00D1E2A3B4") + ".tmp", Leftover::file, -3600, false},
      {".zeptu-0b7e2c1a-5d3f-1a8e-9c21-7f00d1e2a3b4.tmp", Leftover::file, -3600, false},  // not version 4
      {".zeptu-" + uuid + ".tmp.part", Leftover::file, -3600, false},
      {".zeptu-" + uuid + "-copy.tmp", Leftover::file, -3600, false},  // a user's file, named only alike
      {"threads/.zeptu-" + uuid + ".tmp", Leftover::file, -3600, true},  // beside a database alone there
      {".zeptu-" + uuid + "tmp", Leftover::file, -3600, false},
      {"zeptu-" + uuid + ".tmp", Leftover::file, -3600, false},
      {"sessions/.zeptu-" + uuid + ".tmp", Leftover::file, -3600, false},  // no target in that folder
      {"new/.zeptu-1b7e2c1a-5d3f-4a8e-9c21-7f00d1e2a3b4.tmp", Leftover::folder, -3600, false},
      {"new/folder/.zeptu-" + uuid + ".tmp", Leftover::link, -3600, false},
  };
  write("keep.txt", "kept");
  for (const auto& l : leftovers) {
    const fs::path path = home / l.relative;
    fs::create_directories(path.parent_path());
    if (l.kind == Leftover::file) write(l.relative, std::string(1000, 'x'));
    if (l.kind == Leftover::folder) fs::create_directory(path);
    if (l.kind == Leftover::link) fs::create_symlink(home / "keep.txt", path);
    age(path, l.seconds);
  }

  // A second database, in a folder that holds no file target.
  Plan with_second = full_plan();
  fs::create_directories(home / "threads");
  with_second.db_edits.push_back(db_edit(make_db("threads/state_6.sqlite"), {"threads", "local_thread_catalog"}, 3));
  auto applied = apply(add(std::move(with_second)));
  ASSERT_TRUE(applied) << applied.error();
  for (const auto& l : leftovers)
    EXPECT_EQ(fs::exists(fs::symlink_status(home / l.relative)), !l.removed) << l.relative;
  EXPECT_EQ(read(home / "keep.txt"), "kept");

  const fs::path left = write("sessions/2026/.zeptu-" + uuid + ".tmp", "left by a killed restore");
  age(left, -60);
  ASSERT_TRUE(restore((*applied)["backupId"])) << error_of(restore((*applied)["backupId"]));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(read(config), config_old);
}

// Changes made by someone else while the apply runs: the loop's own checks catch them before the write,
// and the rollback never overwrites them.
TEST_F(Apply, ChangesDuringTheWriteLoopAreCaught) {
  REQUIRE_FAULT_POINTS();
  struct Case {
    const char* name;
    const char* pause_at;
    std::function<void(Apply&)> change;
    std::string error_prefix;
    std::function<void(Apply&)> check;
  };
  // The backup is made, nothing is written yet: the plan is verified again before the first write, and
  // the backup is left as "prepared".
  auto untouched_after_backup = [](Apply& t) {
    EXPECT_EQ(t.read(t.config), t.config_old);
    EXPECT_FALSE(fs::exists(t.created));
    EXPECT_EQ(rows(t.database), t.rows_before);
    const auto folders = t.backups();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(t.backup(folders[0].filename().string()).manifest.status, "prepared");
    fs::remove_all(folders[0]);
  };
  const std::vector<Case> cases = {
      {"a source file after the backup", "apply_after_backup",
       [](Apply& t) { t.write("sessions/2026/rollout.jsonl", t.log_old + "\n"); },
       "plan_stale: A source file changed; preview again",
       [&](Apply& t) {
         EXPECT_EQ(t.digest(t.log), storage::sha(t.log_old + "\n"));
         untouched_after_backup(t);
       }},
      {"a client opens a target after the backup", "apply_after_backup",
       [](Apply& t) { t.held_open.open(t.database); },
       "agent_running: Target data files are open; close the owning app and retry",
       [&](Apply& t) {
         t.held_open.close();
         EXPECT_EQ(t.digest(t.log), storage::sha(t.log_old));
         untouched_after_backup(t);
       }},
      {"the next file", "apply_file_written:0", [](Apply& t) { t.write("new/folder/created.json", "mine"); },
       "operation_rolled_back: plan_stale: File changed before write; backupId=",
       [](Apply& t) {
         EXPECT_EQ(t.read(t.created), "mine");
         EXPECT_EQ(t.digest(t.log), storage::sha(t.log_old));
       }},
      {"the database", "apply_file_written:2",
       [](Apply& t) { exec_sql(t.database, "UPDATE threads SET title='mine' WHERE id='s2'"); },
       "operation_rolled_back: plan_stale: Database changed before write; backupId=",
       [](Apply& t) {
         EXPECT_FALSE(fs::exists(t.created));
         EXPECT_EQ(t.digest(t.log), storage::sha(t.log_old));
         EXPECT_EQ(rows(t.database), t.rows_before);
       }},
      {"a client holds the database's write lock", "apply_file_written:2",
       [](Apply& t) {
         ASSERT_EQ(sqlite3_open(t.database.c_str(), &t.holder), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(t.holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
       },
       "operation_rolled_back: db_busy: database is locked; backupId=",
       [](Apply& t) {
         sqlite3_close(std::exchange(t.holder, nullptr));
         EXPECT_EQ(t.digest(t.log), storage::sha(t.log_old));
         EXPECT_EQ(rows(t.database), t.rows_before);
       }},
      // The copy finds the log shorter than the plan: the half-made file is dropped, and the log, which
      // the apply never touched, keeps the bytes it was given.
      {"the session log shrinks while it is copied", "apply_file_streaming:0",
       [](Apply& t) { t.write("sessions/2026/rollout.jsonl", t.line1); },
       "operation_rolled_back: plan_stale: Session changed while copying; backupId=",
       [](Apply& t) { EXPECT_EQ(t.digest(t.log), storage::sha(t.line1)); }},
      // The new bytes are made and flushed, then the log changes just before they would replace it: the
      // change is seen and kept.
      {"the session log changes after its new bytes were made", "apply_file_pending:2",
       [](Apply& t) { t.write("sessions/2026/rollout.jsonl", t.line1); },
       "operation_rolled_back: plan_stale: File changed before write; backupId=",
       [](Apply& t) {
         EXPECT_EQ(t.digest(t.log), storage::sha(t.line1));
         EXPECT_FALSE(fs::exists(t.created));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add(full_plan());
    Paused running(*this, [this, id] { return apply(id); }, c.pause_at);
    ASSERT_TRUE(running.paused());
    c.change(*this);
    auto result = running.resume();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.error_prefix));
    if (c.error_prefix.starts_with("operation_rolled_back")) {
      EXPECT_EQ(read(config), config_old);
    }
    c.check(*this);
    for (const auto& e : fs::recursive_directory_iterator(home))
      EXPECT_FALSE(storage::is_temporary_name(e.path().filename().string())) << e.path();

    fs::remove(created);
    write("config.json", config_old);
    write("sessions/2026/rollout.jsonl", log_old);
    clear();
    database = make_db("state_" + std::to_string(10 + (&c - cases.data())) + ".sqlite");
    rows_before = rows(database);
  }
}

TEST_F(Apply, RollbackThatCannotFinishAsksForARestore) {
  REQUIRE_FAULT_POINTS();
  // The first file is changed again by someone after the apply wrote it, then the apply fails: the
  // rollback must not overwrite that change.
  const std::string id = add(full_plan());
  Paused running(*this, [this, id] { return apply(id); }, "apply_file_written:0");
  ASSERT_TRUE(running.paused());
  write("config.json", "someone else");
  write("new/folder/created.json", "mine");
  auto result = running.resume();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(),
              StartsWith("restore_required: plan_stale: File changed before write; "
                         "restore_conflict: Configuration differs from the applied backup; backupId="));
  EXPECT_EQ(backup(backup_id_in(result.error())).manifest.status, "restore_required");
  EXPECT_EQ(read(config), "someone else");
  EXPECT_TRUE(registered(id));
}

// Each target's new bytes reach the device under their temporary name before the rename, and each
// target's folder after it, all before the manifest says the apply is complete.
TEST_F(Apply, EveryWriteIsDurableBeforeTheManifestSaysCompleted) {
  using testing_support::SyncCall;
  testing_support::SyncRecorder recorder;
  auto result = apply(add(full_plan()));
  ASSERT_TRUE(result) << result.error();
  const std::vector<SyncCall> calls = recorder.calls();
  const std::string manifest =
      (backup((*result)["backupId"].get<std::string>()).dir / std::string(storage::kManifestFile)).string();
  const auto last = [&](const std::string& function, const std::string& path, const std::string& to = "") {
    for (std::size_t k = calls.size(); k-- > 0;)
      if (calls[k].function == function && (to.empty() ? calls[k].path == path : calls[k].to == to)) return k;
    return calls.size();
  };
  const std::size_t completed = last("rename", "", manifest);
  ASSERT_LT(completed, calls.size()) << testing::PrintToString(calls);
  for (const fs::path& target : {config, created, log}) {
    SCOPED_TRACE(target.string());
    const std::size_t renamed = last("rename", "", target.string());
    ASSERT_LT(renamed, calls.size());
    const std::string temporary = calls[renamed].path;
    EXPECT_LT(last("fdatasync", temporary), renamed);
    const std::size_t folder = last("fdatasync", target.parent_path().string());
    EXPECT_GT(folder, renamed);
    EXPECT_LT(folder, completed);
  }
}

TEST_F(Apply, WriteWithoutThePromisedHashIsNeverPublished) {
  // The new bytes are not what the plan promised: that is seen in their temporary file, before the rename,
  // so the target keeps its bytes and the backup's entry was never started.
  Plan p = full_plan();
  p.file_edits[0].hash_after = storage::sha("something else");
  auto result = apply(add(std::move(p)));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(),
              StartsWith("operation_rolled_back: verification_failed: Written file hash mismatch; backupId="));
  const auto folder = backup(backup_id_in(result.error()));
  EXPECT_EQ(folder.manifest.status, "rolled_back");
  EXPECT_EQ(folder.manifest.files[0].state, "prepared");
  EXPECT_EQ(read(config), config_old);
  EXPECT_EQ(digest(log), storage::sha(log_old));
  for (const auto& e : fs::recursive_directory_iterator(home))
    EXPECT_FALSE(storage::is_temporary_name(e.path().filename().string())) << e.path();
}

TEST_F(Apply, InterruptedDatabaseChangeIsLeftForReview) {
  REQUIRE_FAULT_POINTS();
  // Committed but not yet confirmed: the rollback cannot know the database's state and keeps its snapshot.
  const std::string id = add(full_plan());
  ::setenv("ZEPTU_FAULT_FAIL", "apply_db_committed", 1);
  auto result = apply(id);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("restore_required: write_failed: Injected fault at apply_db_committed; "
                                         "recovery_review_required: Interrupted database state is unknown"));
  EXPECT_EQ(read(config), config_new);  // nothing was put back: the examination failed first
  const auto folder = backup(backup_id_in(result.error()));
  EXPECT_EQ(folder.manifest.status, "restore_required");
  EXPECT_EQ(folder.manifest.files[3].state, "pending");
  EXPECT_EQ(rows(folder.dir / folder.manifest.files[3].backup_name), rows_before);
}

// A database that fails SQLite's check after the commit (here a page of a table the updates never touch
// is damaged in between): the apply does not call it a success, and keeps the snapshot for review.
TEST_F(Apply, DatabaseFailingItsIntegrityCheckIsLeftForReview) {
  REQUIRE_FAULT_POINTS();
  exec_sql(database,
           "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
           "INSERT INTO notes SELECT i, printf('%.200c', 'x') FROM n;");
  Plan p = plan();
  p.db_edits.push_back(db_edit(database, {"threads", "local_thread_catalog"}, 3));
  const std::string id = add(std::move(p));
  Paused running(*this, [this, id] { return apply(id); }, "apply_db_committed:0");
  ASSERT_TRUE(running.paused());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'notes'", -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const long root = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root - 1) * 4096);
    file.write(std::string(4096, '\x7f').data(), 4096);
  }
  auto result = running.resume();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(),
              StartsWith("restore_required: verification_failed: SQLite integrity check failed; "));
  EXPECT_THAT(result.error(), HasSubstr("; recovery_review_required: Interrupted database state is unknown"));
  const auto folder = backup(backup_id_in(result.error()));
  EXPECT_EQ(folder.manifest.status, "restore_required");
  EXPECT_EQ(folder.manifest.files[0].state, "pending");
  EXPECT_EQ(rows(folder.dir / folder.manifest.files[0].backup_name), rows_before);
  EXPECT_TRUE(registered(id));
}

// An exception escaping from inside the apply is answered as an error and leaves the locks it held broken
// for the rest of the process. Run in a child process, since the locks are process-wide.
TEST_F(Apply, ExceptionInsideTheApplyBreaksItsLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string id = add(full_plan());
  auto scenario = [&] {
    storage::ChangeHooks hooks;
    hooks.verify_home_patch = [](const fs::path&) -> common::Result<void> { return {}; };
    hooks.lock_files = [](const std::vector<fs::path>&) -> common::Result<storage::NativeLocks> {
      throw std::runtime_error("lock file table damaged");
    };
    storage::install_change_hooks(hooks);
    Plan harness = plan("connection", "deepseek-harness");
    harness.file_edits.push_back(whole_edit(config, config_old, config_new));
    const std::string harness_id = add(std::move(harness));
    const bool ok = error_of(apply(harness_id)) == "internal_error: lock file table damaged" &&
                    error_of(apply(id)) == "internal_error: Write lock" &&
                    error_of(restore("5d0a3f9e-6a39-4f1e-9a53-6f1f0c0b6f33")) == "internal_error: Write lock" &&
                    error_of(storage::cancel_plan(id)) == "internal_error: Write lock" && read(config) == config_old;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
  // This process's locks are whole.
  EXPECT_TRUE(apply(id)) << error_of(apply(id));
}

TEST_F(Apply, HarnessPlansNeedTheirLockFilesAndHomePatchCheck) {
  auto harness_plan = [&] {
    Plan p = plan("connection", "deepseek-harness");
    p.file_edits.push_back(whole_edit(config, config_old, config_new));
    p.related_files.push_back({home / "related.yml", std::nullopt});
    return p;
  };
  // This build has no harness integration installed.
  std::string id = add(harness_plan());
  EXPECT_EQ(error_of(apply(id)), "internal_error: harness home patch check is not available in this build");
  EXPECT_TRUE(backups().empty());

  std::vector<fs::path> locked;
  bool released = false;
  std::string patch_error;
  storage::ChangeHooks hooks;
  hooks.lock_files = [&](const std::vector<fs::path>& paths) -> common::Result<storage::NativeLocks> {
    if (!patch_error.empty() && patch_error == "busy") return common::fail("operation_busy: DeepSeek Harness is saving this configuration");
    locked = paths;
    return storage::NativeLocks(new int(0), [&](void* p) {
      released = true;
      delete static_cast<int*>(p);
    });
  };
  hooks.verify_home_patch = [&](const fs::path&) -> common::Result<void> {
    if (patch_error == "conflict") return common::fail("connection_changed: Harness home patch conflicts");
    return {};
  };
  storage::install_change_hooks(hooks);

  patch_error = "busy";
  EXPECT_EQ(error_of(apply(id)), "operation_busy: DeepSeek Harness is saving this configuration");
  patch_error = "conflict";
  EXPECT_EQ(error_of(apply(id)), "connection_changed: Harness home patch conflicts");
  EXPECT_TRUE(released);
  EXPECT_TRUE(backups().empty());

  patch_error.clear();
  released = false;
  ASSERT_TRUE(apply(id)) << error_of(apply(id));
  EXPECT_EQ(locked, (std::vector<fs::path>{config, home / "cordis.patch.yml", home / "related.yml"}));
  EXPECT_TRUE(released);
  EXPECT_EQ(read(config), config_new);
}

}  // namespace
