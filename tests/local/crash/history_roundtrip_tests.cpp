// The history migration end to end through the test harness, as the application's local command runs it:
// preview, apply, a repeated apply, restore and a repeated restore in one harness process.
#include <gtest/gtest.h>

#include "codex_home.hpp"
#include "driver_session.hpp"

namespace {

using namespace crash_support;

// Lines of a file with their terminators.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    end = end == std::string::npos ? bytes.size() : end + 1;
    out.push_back(bytes.substr(at, end - at));
    at = end;
  }
  return out;
}

// Every session record now names "openai"; every other byte of the log is as it was.
void expect_migrated(const std::string& before, const std::string& after) {
  const auto old_lines = lines_of(before), new_lines = lines_of(after);
  ASSERT_EQ(old_lines.size(), new_lines.size());
  for (std::size_t i = 0; i < old_lines.size(); ++i) {
    auto parsed = Json::parse(old_lines[i], nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.value("type", "") != "session_meta" ||
        parsed["payload"]["model_provider"] == "openai") {
      EXPECT_EQ(new_lines[i], old_lines[i]) << "line " << i;
      continue;
    }
    const std::string& line = old_lines[i];
    const std::string terminator = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
    ASSERT_TRUE(new_lines[i].ends_with(terminator));
    parsed["payload"]["model_provider"] = "openai";
    EXPECT_EQ(Json::parse(new_lines[i].substr(0, new_lines[i].size() - terminator.size())), parsed) << "line " << i;
  }
}

TEST(HistoryRoundTrip, PreviewApplyRestoreInOneHarness) {
  testing_support::TempDir dir("zeptu-roundtrip");
  CodexHome codex(dir.path());
  const auto files_before = codex.files();
  std::map<fs::path, std::string> logs_before;
  for (const auto& log : codex.logs()) logs_before[log] = testing_support::read_file(log);
  const std::string rows_before = codex.rows();

  DriverSession driver(codex.data(), codex.platform());
  const Json preview = DriverSession::ok(driver.ask("history_preview", {{"home", codex.home().string()}}));
  EXPECT_EQ(preview["stats"], (Json{{"candidateSessions", 4}, {"changedFiles", 3}, {"scannedFiles", 4},
                                    {"skippedFiles", 0}, {"sqliteRows", 4}}));
  EXPECT_EQ(preview["changes"].size(), 4u);
  const std::string plan_id = preview["planId"];

  const Json applied = DriverSession::ok(driver.ask("history_apply", {{"planId", plan_id}}));
  const std::string backup_id = applied["backupId"];
  EXPECT_EQ(applied["runId"], backup_id);
  EXPECT_EQ(applied["changedFiles"], 3);
  EXPECT_EQ(applied["restartRequired"], true);
  EXPECT_EQ(applied["stats"], preview["stats"]);
  for (const auto& [log, bytes] : logs_before) {
    SCOPED_TRACE(log.string());
    expect_migrated(bytes, testing_support::read_file(log));
  }
  // The rows of the migrated sessions name "openai"; the others are untouched.
  std::string rows_after = rows_before;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"threads|s-a|custom|", "threads|s-a|openai|"},
           {"threads|s-b|zeptu|", "threads|s-b|openai|"},
           {"threads|s-old|custom|", "threads|s-old|openai|"},
           {"catalog|s-a|x|", "catalog|s-a|openai|"}}) {
    ASSERT_NE(rows_after.find(from), std::string::npos) << from;
    rows_after.replace(rows_after.find(from), from.size(), to);
  }
  EXPECT_EQ(codex.rows(), rows_after);
  const Json manifest = codex.manifest(backup_id);
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_EQ(manifest["kind"], "history");
  EXPECT_EQ(manifest["planId"], plan_id);

  // A repeated apply answers the stored result and writes nothing.
  EXPECT_EQ(DriverSession::ok(driver.ask("history_apply", {{"planId", plan_id}})), applied);
  EXPECT_EQ(codex.backups().size(), 1u);

  const Json restored = DriverSession::ok(driver.ask("history_restore", {{"backupId", backup_id}}));
  EXPECT_EQ(restored, (Json{{"backupId", backup_id}, {"restartRequired", true}, {"restored", true},
                            {"stats", preview["stats"]}}));
  EXPECT_EQ(codex.files(), files_before);
  EXPECT_EQ(codex.rows(), rows_before);
  EXPECT_EQ(codex.manifest(backup_id)["status"], "restored");
  EXPECT_EQ(codex.manifest(backup_id)["restored"], true);

  // The backup is restored already: the same answer again.
  EXPECT_EQ(DriverSession::ok(driver.ask("history_restore", {{"backupId", backup_id}})), restored);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
