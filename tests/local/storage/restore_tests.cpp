/*
 * Checks that a restore puts files and database rows back as they were before a plan was applied,
 * and that a refused restore says why. A test builds a plan, applies it to get a backup id, may
 * then disturb the targets, the manifest or the hooks, and restores by that id. A history plan
 * refuses a target that was changed since, while a connection plan can have the change merged, or
 * reviewed and confirmed with a token. The fixture's helpers share one set of paths and contents,
 * and entries go back in reverse order, which the interruption tests count on.
 */
#include "local/storage/restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "change_fixture.hpp"
#include "common/sha256.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/locks.hpp"

namespace {

using namespace change_fixture;
using storage::MergeOutcome;
using storage::RestoreConflict;
using storage::RestoreOptions;
using storage::RestoreResult;
using testing::StartsWith;

// Holds the four targets of a history backup: a file to rewrite, one to create, a log to patch and
// a database. The constants and rows_before describe the state that expect_originals demands after
// a restore.
class Restore : public ChangeTest {
 public:
  // The base class goes first, because the lines after it use its home folder and its write and
  // make_db helpers.
  void SetUp() override {
    ChangeTest::SetUp();
    config = write("config.json", config_old);
    log = write("sessions/rollout.jsonl", log_old);
    // Only the path is set. The file must not exist yet, since the plans declare it as absent
    // before the change.
    created = home / "made" / "new.json";
    database = make_db("state_5.sqlite");
    // Recorded before a plan is applied, so a later comparison is against the untouched rows.
    rows_before = rows(database);
  }

  // Applies a history plan over the four kinds of entries and answers its backup id.
  std::string apply_history() {
    Plan p = plan();
    p.stats["changedFiles"] = 3;
    // The order of the edits is the order of the manifest's entries: tests take files[0] for the
    // configuration and files[3] for the database.
    p.file_edits.push_back(whole_edit(config, config_old, config_new));
    // No text before means that the file did not exist, so restoring this entry deletes the file
    // instead of writing one.
    p.file_edits.push_back(whole_edit(created, std::nullopt, "{}"));
    p.file_edits.push_back(patch_edit(log, log_old, {patch_of(log_old, "\"zeptu\"", "\"openai\"")}));
    p.db_edits.push_back(db_edit(database, {"threads", "local_thread_catalog"}, 3));
    return applied(std::move(p));
  }
  // Applies a connection plan of a client: a rewritten configuration file and a created one.
  std::string apply_connection(std::string agent = "codex-cli", const std::string& name = "config.json") {
    const fs::path target = home / name;
    // The plan names config_old as the state before, so a target under another name is first given
    // that text. The default target already has it from SetUp, or from a restore that ran before.
    if (target != config) write(name, config_old);
    Plan p = plan("connection", std::move(agent));
    p.file_edits.push_back(whole_edit(target, config_old, config_new));
    p.file_edits.push_back(whole_edit(created, std::nullopt, "{}"));
    return applied(std::move(p));
  }
  // Adds and applies the plan. A failure is reported with EXPECT, because ASSERT returns without a
  // value and cannot be used in a function that returns a string. The caller then gets an empty
  // id.
  std::string applied(Plan p) {
    auto result = apply(add(std::move(p)));
    EXPECT_TRUE(result) << result.error();
    return result ? (*result)["backupId"].get<std::string>() : "";
  }
  void expect_originals() {
    EXPECT_EQ(read(config), config_old);
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(digest(log), storage::sha(log_old));
    EXPECT_EQ(rows(database), rows_before);
  }
  // Calls the inner restore directly with the manifest as it is on disk now. This way a test can
  // pass review options and see the typed answer, a result or a conflict, which restore(id) does
  // not offer here.
  common::Result<storage::RestoreAnswer> restore_locked(const std::string& backup_id, RestoreOptions options) {
    auto folder = backup(backup_id);
    return storage::restore_locked(folder.dir, folder.manifest, options);
  }

  const std::string config_old = "{\"model\":\"old\"}";
  // Differs from config_old in both value and layout, so a file that was only re-indented can be
  // told from one that was really changed.
  const std::string config_new = "{\n  \"model\": \"new\"\n}";
  const std::string log_old =
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"s1\",\"model_provider\":\"zeptu\"}}\n{\"type\":\"x\"}\n";
  fs::path config, log, created, database;
  std::string rows_before;
  std::ifstream held_open;  // a target that "another client" holds open
};

TEST_F(Restore, HistoryBackupComesBackByteForByte) {
  const std::string id = apply_history();
  // Without this check the test would also pass if the plan had changed nothing.
  ASSERT_NE(read(config), config_old);
  // Read before the restore, so that the entries can be compared afterwards: a restore changes the
  // flag and the status but not the recorded hashes.
  const auto before = backup(id).manifest;

  auto answer = restore(id);
  ASSERT_TRUE(answer) << answer.error();
  const Json expected{{"backupId", id}, {"restartRequired", true}, {"restored", true}, {"stats", before.stats}};
  EXPECT_EQ(*answer, expected);
  expect_originals();
  // The database is its snapshot again, with no log of the applied state beside it.
  EXPECT_EQ(storage::file_hash(database).value(), before.files[3].before_hash);
  EXPECT_FALSE(fs::exists(storage::wal_path(database)));
  EXPECT_FALSE(fs::exists(home / "state_5.sqlite-shm"));

  const auto after = backup(id).manifest;
  EXPECT_TRUE(after.restored);
  EXPECT_EQ(after.status, "restored");
  EXPECT_EQ(after.files, before.files);

  // Restored already: the same answer, and nothing is examined or written.
  write("config.json", "changed since");
  // This text matches neither the state before nor the applied one. If the second restore examined
  // the file, it would answer with a conflict.
  auto again = restore(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(read(config), "changed since");
}

// The cases share one backup and run in order, each starting from what the last one left. The
// status stays "prepared" until the fifth case sets "completed", and the damaged copy and the
// missing hash stay to the end. Moving a case can therefore change which error is met first.
TEST_F(Restore, RefusalsTouchNothing) {
  const std::string id = apply_history();
  // Kept so that a later case can undo the log change of the case before it. Otherwise the
  // conflict would hide the damaged copy.
  const std::string applied_log = read(log);
  struct Case {
    const char* name;
    std::function<std::string(Restore&)> prepare;  // answers the backup id to restore
    std::string error;
  };
  auto with_status = [&](const char* status) {
    // The returned function runs after with_status has returned, so it keeps its own copies of the
    // status and the id.
    return [status, id](Restore& t) {
      auto folder = t.backup(id);
      folder.manifest.status = status;
      EXPECT_TRUE(storage::save_manifest(folder.dir, folder.manifest));
      return id;
    };
  };
  const std::vector<Case> cases = {
      {"not an identifier", [](Restore&) { return std::string("../x"); }, "invalid_input: Invalid backup identifier"},
      {"unknown backup", [](Restore&) { return std::string("0f9b0c4e-2f9a-4c57-8a63-0ad1d3a1e5d1"); },
       "backup_missing: Backup not found"},
      {"rolled back", with_status("rolled_back"), "backup_not_restorable: Backup has no committed changes"},
      {"prepared", with_status("prepared"), "backup_not_restorable: Backup has no committed changes"},
      {"history file changed after the apply",
       [&](Restore& t) {
         with_status("completed")(t);
         t.write("sessions/rollout.jsonl", "mine\n");
         return id;
       },
       "restore_conflict: Configuration differs from the applied backup"},
      {"backup copy damaged",
       [&](Restore& t) {
         t.write("sessions/rollout.jsonl", applied_log);
         auto folder = t.backup(id);
         // The path is made relative to the temporary folder because dir.write is given names
         // below that folder.
         t.dir.write(fs::relative(folder.dir / folder.manifest.files[0].backup_name, t.dir.path()), "bad");
         return id;
       },
       "backup_corrupt: Backup hash mismatch"},
      {"file entry without a result hash",
       [&](Restore& t) {
         auto folder = t.backup(id);
         // The copy damaged in the case before is still there, yet the expected error is about the
         // unknown state: a missing result hash is noticed before the copy's hash is compared.
         folder.manifest.files[0].after_hash.reset();
         EXPECT_TRUE(storage::save_manifest(folder.dir, folder.manifest));
         return id;
       },
       "recovery_review_required: Interrupted database state is unknown; snapshot is preserved for manual review"},
      // The guard runs before anything is examined, so it answers whatever state the backup is in.
      {"a client holds a target open",
       [&](Restore& t) {
         t.held_open.open(t.log);
         EXPECT_TRUE(t.held_open.is_open());
         return id;
       },
       "agent_running: Target data files are open; close the owning app and retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.prepare(*this);
    // Taken after the preparation, which may itself change the files. Only what the restore does
    // is compared.
    const std::string config_now = read(config), log_now = digest(log), rows_now = rows(database);
    EXPECT_EQ(error_of(restore(target)), c.error);
    // Ends the hold of the last case. On a stream that was not open this only sets the fail bit,
    // which a later successful open clears.
    held_open.close();
    EXPECT_EQ(read(config), config_now);
    EXPECT_EQ(digest(log), log_now);
    EXPECT_EQ(rows(database), rows_now);
    EXPECT_TRUE(fs::exists(created));
    // Asks for the real backup's id and not for the target, because the first two targets name no
    // backup.
    EXPECT_FALSE(backup(id).manifest.restored);
    // Backup copies already made beside their targets go with the failure.
    for (const auto& e : fs::recursive_directory_iterator(home))
      EXPECT_FALSE(storage::is_temporary_name(e.path().filename().string())) << e.path();
  }
  // Another process working on the home.
  auto held = storage::lock_home(home, data);
  // The lock stays in scope during the restore below. The backup still lacks a result hash, so the
  // busy answer also shows that the lock is tried before the entries are examined.
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(restore(id)), "operation_busy: Another Zeptu process is changing this data directory");
}

// A database entry that lost its snapshot's hash cannot be shown to be back in its state before: it is
// reported as damaged, not passed over as restored.
TEST_F(Restore, DatabaseEntryWithoutABeforeHashIsNotTakenAsRestored) {
  const std::string id = apply_history();
  auto folder = backup(id);
  // Kept so that the same backup can be made whole again in the second half of the test.
  const auto before_hash = folder.manifest.files[3].before_hash;
  ASSERT_TRUE(folder.manifest.files[3].database);
  folder.manifest.files[3].before_hash.reset();
  ASSERT_TRUE(storage::save_manifest(folder.dir, folder.manifest));
  const std::string rows_applied = rows(database);

  EXPECT_EQ(error_of(restore(id)), "backup_corrupt: Backup hash mismatch");
  EXPECT_EQ(rows(database), rows_applied);
  // The configuration entry is intact, but one bad entry refuses the whole restore, so this file
  // stays as applied.
  EXPECT_EQ(read(config), config_new);
  EXPECT_FALSE(backup(id).manifest.restored);

  folder.manifest.files[3].before_hash = before_hash;
  ASSERT_TRUE(storage::save_manifest(folder.dir, folder.manifest));
  // The restore in the message runs only when the assertion has failed, because googletest
  // evaluates the streamed part only then.
  ASSERT_TRUE(restore(id)) << error_of(restore(id));
  expect_originals();
}

// A restore that stopped part way (entries are written last first: the database, the log, …) can be run
// again: what is already back in its state before is passed over, the rest is restored.
TEST_F(Restore, InterruptedRestoreCanBeRunAgainToItsEnd) {
  REQUIRE_FAULT_POINTS();
  const std::string id = apply_history();
  ::setenv("ZEPTU_FAULT_FAIL", "restore_action_written:1", 1);
  // Actions are counted from 0 in reverse entry order: the database is 0, the log 1, the created
  // file 2 and the configuration 3. The fault comes after action 1 is written, so the first two
  // are back and the other two are still as applied.
  EXPECT_EQ(error_of(restore(id)), "write_failed: Injected fault at restore_action_written");
  ::unsetenv("ZEPTU_FAULT_FAIL");
  EXPECT_EQ(rows(database), rows_before);
  EXPECT_EQ(digest(log), storage::sha(log_old));
  EXPECT_TRUE(fs::exists(created));
  EXPECT_EQ(read(config), config_new);
  EXPECT_FALSE(backup(id).manifest.restored);

  auto answer = restore(id);
  ASSERT_TRUE(answer) << answer.error();
  expect_originals();
  EXPECT_TRUE(backup(id).manifest.restored);
}

TEST_F(Restore, FileChangedBetweenExaminationAndWriteIsNotOverwritten) {
  REQUIRE_FAULT_POINTS();
  const std::string id = apply_history();
  // Stops the restore after action 0, the database. By then all entries were examined, and the log
  // is the next one to be written.
  Paused running(*this, [this, id] { return restore(id); }, "restore_action_written:0");
  ASSERT_TRUE(running.paused());
  // The examination has already accepted the log, so only a second check right before the write
  // can notice this change.
  write("sessions/rollout.jsonl", "written meanwhile\n");
  EXPECT_EQ(error_of(running.resume()), "restore_conflict: Source changed immediately before recovery");
  EXPECT_EQ(read(log), "written meanwhile\n");
  EXPECT_EQ(rows(database), rows_before);  // written before the pause
  // The log stops the run, and the configuration would come after it, so it is not reached.
  EXPECT_EQ(read(config), config_new);
  EXPECT_FALSE(backup(id).manifest.restored);
}

TEST_F(Restore, ConnectionFilesAlreadyBackOrOnlyReformattedNeedNoReview) {
  struct Case {
    const char* name;
    std::function<void(Restore&)> change;
  };
  const std::vector<Case> cases = {
      {"put back by hand",
       [](Restore& t) {
         t.write("config.json", t.config_old);
         fs::remove(t.created);
       }},
      {"re-indented with keys reordered", [](Restore& t) { t.write("config.json", "{ \"model\" :\n\"new\" }\n"); }},
  };
  // Each round makes a new backup and ends with both files in their original state, which the next
  // apply_connection starts from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = apply_connection();
    c.change(*this);
    // No merge or review is needed here. In the second case the bytes differ from the applied
    // ones, but the JSON value is equal, and that counts as unchanged for a connection file.
    auto answer = restore(id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(read(config), config_old);
    EXPECT_FALSE(fs::exists(created));
    EXPECT_TRUE(backup(id).manifest.restored);
  }
}

TEST_F(Restore, ChangedConnectionFileIsReviewedThenSavedInARecoverySnapshot) {
  const std::string id = apply_connection();
  write("config.json", "{\"model\":\"mine\"}");
  // A plain restore has nobody to ask, so the conflict is an error. The review below gets the same
  // conflict as an answer.
  EXPECT_EQ(error_of(restore(id)), "restore_conflict: Configuration differs from the applied backup");

  auto review = [&](std::optional<std::string> token) {
    auto answer = restore_locked(id, RestoreOptions{true, std::move(token)});
    EXPECT_TRUE(answer) << error_of(answer);
    return answer ? *answer : storage::RestoreAnswer{};
  };
  auto first = review(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<RestoreConflict>(first));
  const auto conflict = std::get<RestoreConflict>(first);
  const fs::path folder = backup(id).dir;
  // The conflict only announces this path. The folder is made when the restore is confirmed, as
  // the checks further down show.
  const fs::path snapshot = folder / ("before-disconnect-" + conflict.token);
  // Only the changed file is listed. The created file still has its applied content and needs no
  // decision.
  EXPECT_EQ(storage::to_json(first),
            (Json{{"conflict",
                   {{"backupId", id}, {"files", {"config.json"}}, {"snapshotPath", snapshot.string()}, {"token", conflict.token}}},
                  {"restored", false}}));
  EXPECT_EQ(conflict.token.size(), 64u);
  EXPECT_FALSE(fs::exists(snapshot));

  // The token follows the conflicting file: the same again, another after a change, and a stale token
  // only answers the new conflict.
  EXPECT_EQ(std::get<RestoreConflict>(review(std::nullopt)).token, conflict.token);
  write("config.json", "{\"model\":\"mine, again\"}");
  // The token was issued for the earlier text. Accepting it would overwrite an edit that the user
  // had not been shown.
  auto changed = review(conflict.token);
  ASSERT_TRUE(std::holds_alternative<RestoreConflict>(changed));
  const std::string token = std::get<RestoreConflict>(changed).token;
  EXPECT_NE(token, conflict.token);
  EXPECT_EQ(read(config), "{\"model\":\"mine, again\"}");
  EXPECT_TRUE(fs::exists(created));
  EXPECT_FALSE(fs::exists(snapshot));

  auto confirmed = review(token);
  ASSERT_TRUE(std::holds_alternative<RestoreResult>(confirmed));
  EXPECT_EQ(read(config), config_old);
  EXPECT_FALSE(fs::exists(created));
  const fs::path saved = folder / ("before-disconnect-" + token);
  // The text that the restore replaced is kept here, so the confirmed step does not lose the
  // user's version.
  EXPECT_EQ(read(saved / "files" / "config.json"), "{\"model\":\"mine, again\"}");
  const Json document{{"backupId", id},
                      {"files",
                       {{{"afterHash", storage::sha(config_new)},
                         {"beforeHash", storage::sha(config_old)},
                         {"currentHash", storage::sha("{\"model\":\"mine, again\"}")},
                         {"path", "config.json"}}}}};
  EXPECT_EQ(read(saved / "manifest.json"), common::to_pretty(document).value());
  // The token is the SHA-256 of this manifest, 64 hex digits. The manifest contains currentHash,
  // so any change of the file gives another token and makes the old one stale.
  EXPECT_EQ(common::sha256_hex(read(saved / "manifest.json")), token);
  EXPECT_TRUE(backup(id).manifest.restored);
}

// A deleted file is a change like any other: it needs a confirmation too. As there is nothing to
// save, the snapshot has no copy of it and its currentHash is null.
TEST_F(Restore, DeletedConnectionFileIsReviewedAndPutBack) {
  const std::string id = apply_connection();
  fs::remove(config);
  auto first = restore_locked(id, RestoreOptions{true, std::nullopt});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<RestoreConflict>(*first));
  const std::string token = std::get<RestoreConflict>(*first).token;

  auto confirmed = restore_locked(id, RestoreOptions{true, token});
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_TRUE(std::holds_alternative<RestoreResult>(*confirmed));
  EXPECT_EQ(read(config), config_old);
  EXPECT_FALSE(fs::exists(created));
  const fs::path saved = backup(id).dir / ("before-disconnect-" + token);
  EXPECT_FALSE(fs::exists(saved / "files" / "config.json"));
  EXPECT_EQ(common::parse_json(read(saved / "manifest.json")).value()["files"][0]["currentHash"], nullptr);
}

TEST_F(Restore, ChangedFilesGoToTheMergerOfTheirClient) {
  std::vector<std::string> calls;
  storage::ChangeHooks hooks;
  hooks.workbuddy_merge = [&](const fs::path&, const std::optional<std::string>& backup, const std::string& current,
                              const std::optional<std::string>&) -> common::Result<MergeOutcome> {
    calls.push_back("workbuddy:" + backup.value_or("none") + ":" + current);
    // A positive outcome carries the text to write in place of the backup's copy, which is why the
    // file later reads "merged".
    return MergeOutcome{true, std::string("merged")};
  };
  hooks.claude_desktop = [&](const fs::path&, const storage::Manifest&, const storage::BackupEntry& entry,
                             const std::optional<std::string>&) -> common::Result<MergeOutcome> {
    calls.push_back("desktop:" + entry.path.filename().string());
    // A negative outcome without text means that the merger could not settle the change, and the
    // restore falls back to the conflict error.
    return MergeOutcome{false, std::nullopt};
  };
  storage::install_change_hooks(hooks);

  const std::string merged_id = apply_connection("workbuddy", "models.json");
  // Matches neither the state before nor the applied one, which is what sends the file to the
  // merger.
  write("models.json", "{\"user\":1}");
  ASSERT_TRUE(restore(merged_id)) << error_of(restore(merged_id));
  EXPECT_EQ(read(home / "models.json"), "merged");

  const std::string conflict_id = apply_connection("claude-desktop");
  write("config.json", "{\"user\":2}");
  EXPECT_EQ(error_of(restore(conflict_id)), "restore_conflict: Configuration differs from the applied backup");
  // One call per backup: the created file was unchanged and was not offered to a merger. The first
  // merger also gets the text before the change, so it can compare the two.
  EXPECT_EQ(calls, (std::vector<std::string>{"workbuddy:" + config_old + ":{\"user\":1}", "desktop:config.json"}));
}

TEST_F(Restore, HarnessBackupsHoldTheHarnessLockFiles) {
  storage::ChangeHooks hooks;
  std::vector<fs::path> locked;
  hooks.lock_files = [&](const std::vector<fs::path>& paths) -> common::Result<storage::NativeLocks> {
    locked = paths;
    // The handle holds nothing but a number, because the test only looks at which paths were asked
    // for.
    return storage::NativeLocks(std::make_shared<int>(0));
  };
  hooks.verify_home_patch = [](const fs::path&) -> common::Result<void> { return {}; };
  storage::install_change_hooks(hooks);
  const std::string harness_id = apply_connection("deepseek-harness");
  // With an empty id the next restore would fail for another reason and prove nothing about the
  // locks.
  ASSERT_FALSE(harness_id.empty());

  // Without the hook the restore must refuse before writing, and not go on without the lock files.
  storage::install_change_hooks({});
  EXPECT_EQ(error_of(restore(harness_id)), "internal_error: harness lock files is not available in this build");
  EXPECT_EQ(read(config), config_new);

  storage::install_change_hooks(hooks);
  // Applying the plan may have recorded paths as well. After clearing, the list can only come from
  // the restore.
  locked.clear();
  ASSERT_TRUE(restore(harness_id)) << error_of(restore(harness_id));
  EXPECT_EQ(locked, (std::vector<fs::path>{config, created}));
  EXPECT_EQ(read(config), config_old);
}

}  // namespace
