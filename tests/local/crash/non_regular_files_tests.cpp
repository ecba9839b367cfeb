// Special files through the test harness: a FIFO where the history migration hashes or reads a file (a
// state database or a file beside it that SQLite opens, a session log swapped in after the preview, a
// backup copy) is answered at once, and the home lock is free again afterwards, so that another process
// can take it.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codex_home.hpp"
#include "driver_session.hpp"
#include "local/storage/locks.hpp"

namespace {

using namespace crash_support;
using testing::HasSubstr;

constexpr auto kAtOnce = std::chrono::seconds(1);

void make_fifo(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Another process (this test) takes the home lock of every store of the data directory.
void expect_home_lock_free(const CodexHome& codex) {
  auto home = storage::home_path_of(codex.home());
  ASSERT_TRUE(home) << home.error();
  auto locks = storage::lock_home(*home, codex.data());
  EXPECT_TRUE(locks) << locks.error();
}

std::string error_of(const std::optional<Json>& answer) {
  if (!answer) return "no answer within a second";
  return answer->value("error", "ok: " + answer->dump());
}

// A fresh Codex home with the harness started on it and a history preview made.
struct Previewed {
  testing_support::TempDir dir{"zeptu-special"};
  CodexHome codex{dir.path()};
  DriverSession driver{codex.data(), codex.platform()};
  Json preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
};

// A FIFO as the database or as one of the files SQLite opens beside it (which it opens itself, waiting
// for a writer): the preview refuses at once.
TEST(SpecialFiles, FifoDatabaseOrCompanionIsRefusedAtPreview) {
  for (const char* name : {"state_1.sqlite", "state_5.sqlite-journal", "state_5.sqlite-wal", "state_5.sqlite-shm"}) {
    SCOPED_TRACE(name);
    testing_support::TempDir dir("zeptu-special");
    CodexHome codex(dir.path());
    make_fifo(codex.home() / name);
    DriverSession driver(codex.data(), codex.platform());
    EXPECT_EQ(error_of(driver.ask("history_preview", {{"home", codex.home().string()}}, kAtOnce)),
              "unsafe_path: Hashed targets must be regular files");
    expect_home_lock_free(codex);
    EXPECT_EQ(driver.finish(), 0);
  }
}

// A FIFO named like a session log is no log: the preview passes over it and counts only the real ones.
TEST(SpecialFiles, FifoNamedLikeALogIsPassedOverAtPreview) {
  testing_support::TempDir dir("zeptu-special");
  CodexHome codex(dir.path());
  const std::size_t logs = codex.logs().size();
  make_fifo(codex.home() / "sessions" / "2026" / "01" / "fifo.jsonl");
  DriverSession driver(codex.data(), codex.platform());
  auto preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}, kAtOnce));
  EXPECT_EQ(preview["stats"]["scannedFiles"], logs);
  EXPECT_EQ(driver.finish(), 0);
}

// A target of the plan swapped for a FIFO between the preview and the apply: the plan is stale, nothing is
// written and every lock is released with the answer.
TEST(SpecialFiles, TargetSwappedForAFifoMakesTheApplyStale) {
  struct Case {
    const char* name;
    std::function<fs::path(const CodexHome&)> target;
    const char* error;
  };
  std::vector<Case> cases = {
      {"log", [](const CodexHome& c) { return c.logs()[1]; }, "plan_stale: A source file changed; preview again"},
      {"database", [](const CodexHome& c) { return c.database(); },
       "plan_stale: A source database changed; preview again"},
  };
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    cases.push_back({suffix, [suffix](const CodexHome& c) { return fs::path(c.database().string() + suffix); },
                     "plan_stale: A source database changed; preview again"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Previewed p;
    auto& [dir, codex, driver, preview] = p;
    make_fifo(c.target(codex));
    EXPECT_EQ(error_of(driver.ask("history_apply", {{"planId", preview["planId"]}}, kAtOnce)), c.error);
    EXPECT_TRUE(codex.backups().empty());
    expect_home_lock_free(codex);
    EXPECT_EQ(driver.finish(), 0);
  }
}

// A backup copy or a target swapped for a FIFO after the apply: the restore refuses at once, writes
// nothing and frees the home lock.
TEST(SpecialFiles, FifoAtRestoreIsRefusedAtOnce) {
  struct Case {
    const char* name;
    fs::path (*fifo)(CodexHome&, const fs::path& backup_folder, const Json& manifest);
    const char* error;
  };
  const Case cases[] = {
      {"backup copy",
       [](CodexHome&, const fs::path& folder, const Json& manifest) {
         return folder / manifest["files"][0]["backupName"].get<std::string>();
       },
       "backup_corrupt: Backup hash mismatch"},
      {"target", [](CodexHome& codex, const fs::path&, const Json&) { return codex.logs()[1]; },
       "unsafe_path: Hashed targets must be regular files"},
      {"database", [](CodexHome& codex, const fs::path&, const Json&) { return codex.database(); },
       "unsafe_path: Hashed targets must be regular files"},
      {"journal",
       [](CodexHome& codex, const fs::path&, const Json&) { return fs::path(codex.database().string() + "-journal"); },
       "unsafe_path: Hashed targets must be regular files"},
      {"log of the database",
       [](CodexHome& codex, const fs::path&, const Json&) { return fs::path(codex.database().string() + "-wal"); },
       "unsafe_path: Hashed targets must be regular files"},
      {"shared memory",
       [](CodexHome& codex, const fs::path&, const Json&) { return fs::path(codex.database().string() + "-shm"); },
       "unsafe_path: Hashed targets must be regular files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Previewed p;
    auto& [dir, codex, driver, preview] = p;
    const std::string backup_id =
        DriverSession::ok(driver.ask("history_apply", {{"planId", preview["planId"]}}))["backupId"];
    make_fifo(c.fifo(codex, codex.data() / "native-backups" / backup_id, codex.manifest(backup_id)));
    const auto after = codex.files();
    EXPECT_EQ(error_of(driver.ask("history_restore", {{"backupId", backup_id}}, kAtOnce)), c.error);
    EXPECT_EQ(codex.files(), after);
    expect_home_lock_free(codex);
    EXPECT_EQ(driver.finish(), 0);
  }
}

}  // namespace
