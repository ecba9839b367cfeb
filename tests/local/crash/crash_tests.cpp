// Crash tests: a harness process applying the history migration is stopped dead at each step of the apply
// (test-build fault points). Whatever the step, every file is either as before or as after, never torn,
// and the restore in a new process brings back the original logs byte for byte and the original rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codex_home.hpp"
#include "driver_session.hpp"
#include "local/storage/fault.hpp"

namespace {

using namespace crash_support;
using testing::StartsWith;

// A second copy of the fixture home, migrated without interruption: the "after" state.
struct Reference {
  explicit Reference(const fs::path& root) : codex(root) {
    DriverSession driver(codex.data(), codex.platform());
    auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
    DriverSession::ok(driver.ask("history_apply", {{"planId", preview["planId"]}}));
  }
  CodexHome codex;
};

// The relative files of a home mapped to "before" or "after" (or "torn").
std::map<std::string, std::string> states(const CodexHome& now, const std::map<std::string, std::string>& before,
                                          const std::map<std::string, std::string>& after) {
  std::map<std::string, std::string> out;
  for (const auto& [path, hash] : now.files()) {
    const bool was = before.contains(path) && before.at(path) == hash;
    const bool will = after.contains(path) && after.at(path) == hash;
    out[path] = was ? "before" : will ? "after" : "torn";
  }
  return out;
}

enum class Expect { untouched, restorable, review };

struct KillPoint {
  const char* point;
  const char* status;  // the manifest's status after the kill
  Expect expect;
};

void PrintTo(const KillPoint& kill, std::ostream* out) { *out << kill.point; }

class ApplyKilled : public testing::TestWithParam<KillPoint> {};

TEST_P(ApplyKilled, NothingIsLost) {
  const KillPoint& kill = GetParam();
  testing_support::TempDir dir("zeptu-crash");
  const Reference reference(dir.path() / "reference");
  CodexHome codex(dir.path() / "live");
  const auto before = codex.files();
  const auto after = reference.codex.files();
  const std::string rows_before = codex.rows(), rows_after = reference.codex.rows();
  ASSERT_NE(rows_before, rows_after);

  {
    DriverSession driver(codex.data(), codex.platform(), {{"ZEPTU_FAULT_AT", kill.point}});
    auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
    EXPECT_EQ(driver.ask("history_apply", {{"planId", preview["planId"]}}), std::nullopt);
    EXPECT_EQ(driver.finish(), storage::fault::kFaultExitCode);
  }

  // Stopped: no file is torn, the database holds one of its two states, the manifest tells how far it got.
  for (const auto& [path, state] : states(codex, before, after)) EXPECT_NE(state, "torn") << path;
  const std::string rows_now = codex.rows();
  EXPECT_TRUE(rows_now == rows_before || rows_now == rows_after) << rows_now;
  const auto backups = codex.backups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup_id = backups.front();
  const Json manifest = codex.manifest(backup_id);
  EXPECT_EQ(manifest["status"], kill.status);

  DriverSession driver(codex.data(), codex.platform());
  const Json listed = DriverSession::ok(driver.ask("backups_list", Json::object()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["backupId"], backup_id);
  auto restored = driver.ask("history_restore", {{"backupId", backup_id}});
  ASSERT_TRUE(restored);

  switch (kill.expect) {
    case Expect::untouched: {
      // Stopped before the first write: nothing to restore, and a new apply goes through.
      EXPECT_EQ(*restored, (Json{{"error", "backup_not_restorable: Backup has no committed changes"}}));
      EXPECT_EQ(codex.files(), before);
      EXPECT_EQ(codex.rows(), rows_before);
      auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
      auto applied = DriverSession::ok(driver.ask("history_apply", {{"planId", preview["planId"]}}));
      EXPECT_EQ(codex.files(), after);
      EXPECT_EQ(codex.rows(), rows_after);
      DriverSession::ok(driver.ask("history_restore", {{"backupId", applied["backupId"]}}));
      break;
    }
    case Expect::restorable:
      EXPECT_EQ(DriverSession::ok(restored)["restored"], true);
      break;
    case Expect::review: {
      // The database's change was committed but not recorded: its state is not trusted to the restore,
      // and its snapshot, with the original rows, stays in the backup.
      EXPECT_THAT((*restored)["error"].get<std::string>(),
                  StartsWith("recovery_review_required: Interrupted database state is unknown"));
      EXPECT_EQ(dump(codex.data() / "native-backups" / backup_id / "database-0.sqlite"), rows_before);
      EXPECT_EQ(codex.files(), after);
      EXPECT_EQ(codex.rows(), rows_after);
      return;
    }
  }
  EXPECT_EQ(codex.files(), before);
  EXPECT_EQ(codex.rows(), rows_before);
  // A temporary file that the kill left beside a target is gone with the restore.
  for (const auto& e : fs::recursive_directory_iterator(codex.home()))
    EXPECT_FALSE(storage::is_temporary_name(e.path().filename().string())) << e.path();
  EXPECT_EQ(driver.finish(), 0);
}

// The plan writes the archived log (0), rollout-a (1), rollout-b with two patches (2), then the database.
INSTANTIATE_TEST_SUITE_P(
    Steps, ApplyKilled,
    testing::Values(KillPoint{"apply_after_backup", "prepared", Expect::untouched},
                    KillPoint{"apply_file_pending:0", "applying", Expect::restorable},
                    KillPoint{"apply_file_renamed:0", "applying", Expect::restorable},
                    KillPoint{"apply_file_written:0", "applying", Expect::restorable},
                    KillPoint{"apply_file_streaming:1", "applying", Expect::restorable},
                    KillPoint{"apply_file_written:2", "applying", Expect::restorable},
                    KillPoint{"apply_db_in_transaction:0", "applying", Expect::restorable},
                    KillPoint{"apply_db_committed:0", "applying", Expect::review},
                    KillPoint{"apply_db_written:0", "applying", Expect::restorable},
                    KillPoint{"apply_before_complete", "applying", Expect::restorable}),
    [](const testing::TestParamInfo<KillPoint>& info) {
      std::string name = info.param.point;
      for (char& c : name)
        if (c == ':') c = '_';
      return name;
    });

// A database with a rollback journal, the apply stopped inside its transaction after SQLite wrote changed
// pages to the main file: the journal is left hot. Whichever comes first, the preview or the restore lets
// SQLite roll it back before reading, and finds the original rows.
class KilledInTransaction : public testing::TestWithParam<const char*> {};

TEST_P(KilledInTransaction, HotJournalIsRolledBackFirst) {
  testing_support::TempDir dir("zeptu-crash");
  CodexHome codex(dir.path(), "DELETE");
  const auto before = codex.files();
  const std::string rows_before = codex.rows();
  {
    DriverSession driver(codex.data(), codex.platform(), {{"ZEPTU_FAULT_AT", "apply_db_spilled:0"}});
    auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
    EXPECT_EQ(driver.ask("history_apply", {{"planId", preview["planId"]}}), std::nullopt);
    EXPECT_EQ(driver.finish(), storage::fault::kFaultExitCode);
  }
  ASSERT_TRUE(fs::exists(codex.database().string() + "-journal"));
  const auto backups = codex.backups();
  ASSERT_EQ(backups.size(), 1u);

  DriverSession driver(codex.data(), codex.platform());
  if (GetParam() == std::string("preview")) {
    // The logs are migrated already: nothing left to count, but the database is read.
    auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
    EXPECT_EQ(preview["stats"]["sqliteRows"], 0);
    EXPECT_EQ(codex.rows(), rows_before);
  }
  EXPECT_EQ(DriverSession::ok(driver.ask("history_restore", {{"backupId", backups.front()}}))["restored"], true);
  EXPECT_EQ(codex.files(), before);
  EXPECT_EQ(codex.rows(), rows_before);
  EXPECT_FALSE(fs::exists(codex.database().string() + "-journal"));
  auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
  EXPECT_EQ(preview["stats"]["sqliteRows"], 4);
  EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(FirstAfterTheKill, KilledInTransaction, testing::Values("preview", "restore"));

// A restore stopped part way is run again in a new process and finishes.
TEST(RestoreKilled, RunAgainToItsEnd) {
  testing_support::TempDir dir("zeptu-crash");
  CodexHome codex(dir.path());
  const auto before = codex.files();
  const std::string rows_before = codex.rows();
  std::string backup_id;
  {
    DriverSession driver(codex.data(), codex.platform());
    auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
    backup_id = DriverSession::ok(driver.ask("history_apply", {{"planId", preview["planId"]}}))["backupId"];
  }
  {
    // Written last first: the database, then rollout-b; stopped after that.
    DriverSession driver(codex.data(), codex.platform(), {{"ZEPTU_FAULT_AT", "restore_action_written:1"}});
    EXPECT_EQ(driver.ask("history_restore", {{"backupId", backup_id}}), std::nullopt);
    EXPECT_EQ(driver.finish(), storage::fault::kFaultExitCode);
  }
  EXPECT_EQ(codex.rows(), rows_before);
  EXPECT_NE(codex.files(), before);
  EXPECT_EQ(codex.manifest(backup_id)["restored"], false);

  DriverSession driver(codex.data(), codex.platform());
  EXPECT_EQ(DriverSession::ok(driver.ask("history_restore", {{"backupId", backup_id}}))["restored"], true);
  EXPECT_EQ(codex.files(), before);
  EXPECT_EQ(codex.rows(), rows_before);
}

// A restore stopped dead at any step, while the backup copies are made beside their targets or between
// two writes, is run again in a new process: every original byte and row comes back, and no temporary
// file stays behind.
class RestoreKilledAt : public testing::TestWithParam<const char*> {};

TEST_P(RestoreKilledAt, RunAgainGivesEveryOriginalByte) {
  testing_support::TempDir dir("zeptu-crash");
  CodexHome codex(dir.path());
  const auto before = codex.files();
  const std::string rows_before = codex.rows();
  std::string backup_id;
  {
    DriverSession driver(codex.data(), codex.platform());
    auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
    backup_id = DriverSession::ok(driver.ask("history_apply", {{"planId", preview["planId"]}}))["backupId"];
  }
  {
    DriverSession driver(codex.data(), codex.platform(), {{"ZEPTU_FAULT_AT", GetParam()}});
    EXPECT_EQ(driver.ask("history_restore", {{"backupId", backup_id}}), std::nullopt);
    EXPECT_EQ(driver.finish(), storage::fault::kFaultExitCode);
  }
  EXPECT_EQ(codex.manifest(backup_id)["restored"], false);

  DriverSession driver(codex.data(), codex.platform());
  EXPECT_EQ(DriverSession::ok(driver.ask("history_restore", {{"backupId", backup_id}}))["restored"], true);
  EXPECT_EQ(codex.files(), before);
  EXPECT_EQ(codex.rows(), rows_before);
  for (const auto& e : fs::recursive_directory_iterator(codex.home()))
    EXPECT_FALSE(storage::is_temporary_name(e.path().filename().string())) << e.path();
  EXPECT_EQ(driver.finish(), 0);
}

// Entries 0 to 2 are the logs, 3 the database; the writes go database, rollout-b, rollout-a, archived log.
INSTANTIATE_TEST_SUITE_P(Steps, RestoreKilledAt,
                         testing::Values("restore_copy_made:0", "restore_copy_made:2", "restore_action_written:0",
                                         "restore_action_written:2", "restore_action_written:3"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == ':') c = '_';
                           return name;
                         });

// A second process applying on the same home while the first is at work is refused and changes nothing.
TEST(SecondProcess, IsRefusedWhileTheHomeIsBeingChanged) {
  testing_support::TempDir dir("zeptu-crash");
  CodexHome codex(dir.path());
  const auto before = codex.files();
  const fs::path reached = dir.path() / "reached", release = dir.path() / "release";

  DriverSession first(codex.data(), codex.platform(),
                      {{"ZEPTU_FAULT_PAUSE", "apply_after_backup"},
                       {"ZEPTU_FAULT_REACHED", reached.string()},
                       {"ZEPTU_FAULT_RELEASE", release.string()}});
  auto first_plan = DriverSession::ok(first.ask("history_preview", {{"home", codex.home().string()}}));
  DriverSession second(codex.data(), codex.platform());
  auto second_plan = DriverSession::ok(second.ask("history_preview", {{"home", codex.home().string()}}));

  // The first apply holds the home: ask for it, then wait until it stands at its pause.
  std::optional<Json> first_answer;
  std::thread running([&] { first_answer = first.ask("history_apply", {{"planId", first_plan["planId"]}}); });
  struct Release {  // lets the first apply go on and waits for it, also when an assertion ends the test
    std::thread& thread;
    fs::path file;
    ~Release() {
      std::ofstream(file.string()) << "go";
      if (thread.joinable()) thread.join();
    }
  } release_on_exit{running, release};
  for (int i = 0; i < 3000 && !fs::exists(reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(reached));

  EXPECT_EQ(second.ask("history_apply", {{"planId", second_plan["planId"]}}),
            (Json{{"error", "operation_busy: Another Zeptu process is changing this data directory"}}));
  EXPECT_EQ(codex.backups().size(), 1u);  // the first apply's only
  EXPECT_EQ(codex.files(), before);

  std::ofstream(release.string()) << "go";
  running.join();
  ASSERT_TRUE(first_answer);
  EXPECT_TRUE(first_answer->contains("ok")) << first_answer->dump();
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
