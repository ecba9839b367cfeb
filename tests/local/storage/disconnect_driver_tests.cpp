// The disconnect on the road of the application's local command, through the test harness: the real
// wiring resolves the Claude desktop home, lists the chain, restores the backup and merges the changed
// settings file with the Claude desktop merger.
#include <gtest/gtest.h>

#include <fstream>

#include "change_fixture.hpp"
#include "common/uuid.hpp"
#include "local/crash/driver_session.hpp"

namespace {

using namespace change_fixture;
using crash_support::DriverSession;

class DisconnectDriver : public ChangeTest {};

TEST_F(DisconnectDriver, ClaudeDesktopDisconnectMergesTheChangedSettings) {
  // The connection went to the folder of the app's gateway mode; the caller names the app's usual folder.
  const fs::path claude = dir.path() / "Claude";
  const fs::path gateway_home = dir.path() / "Claude-3p";
  fs::create_directories(claude);
  const fs::path settings = dir.write("Claude-3p/claude_desktop_config.json", "{\"deploymentMode\":\"1p\",\"a\":1}");
  const fs::path index = dir.write("Claude-3p/configLibrary/_meta.json", "{\"entries\":[]}");
  const std::string profile_id = common::uuid_v4();
  const fs::path profile = gateway_home / "configLibrary" / (profile_id + ".json");

  Plan p = storage::new_plan("connection", gateway_home);
  p.agent_id = "claude-desktop";
  p.stats = local::empty_stats();
  p.file_edits.push_back(
      whole_edit(settings, read(settings), common::to_pretty(Json{{"a", 1}, {"deploymentMode", "3p"}}).value()));
  p.file_edits.push_back(whole_edit(profile, std::nullopt, "{}"));
  p.file_edits.push_back(whole_edit(
      index, read(index),
      common::to_pretty(Json{{"appliedId", profile_id}, {"entries", {{{"id", profile_id}, {"name", "Zeptu"}}}}}).value()));
  auto applied = apply(add(std::move(p)));
  ASSERT_TRUE(applied) << applied.error();
  const std::string backup_id = (*applied)["backupId"].get<std::string>();

  // The user adds a setting after connecting; the library index stays as the connection wrote it.
  dir.write("Claude-3p/claude_desktop_config.json", "{\"a\":1,\"b\":true,\"deploymentMode\":\"3p\"}");

  const fs::path platform_file = dir.path() / "platform.json";
  std::ofstream(platform_file) << Json{{"home", (dir.path() / "user").string()}}.dump();
  DriverSession driver(data, platform_file);
  const Json request{{"agentId", "claude-desktop"}, {"home", claude.string()}, {"backupId", backup_id}};
  const Json answer = DriverSession::ok(driver.ask("agent_disconnect", request));
  EXPECT_EQ(answer, (Json{{"backupId", backup_id}, {"restartRequired", true}, {"restored", true}, {"restoredCount", 1}}));

  EXPECT_EQ(read(settings), common::to_pretty(Json{{"a", 1}, {"b", true}, {"deploymentMode", "1p"}}).value());
  EXPECT_EQ(read(index), "{\"entries\":[]}");
  EXPECT_FALSE(fs::exists(profile));

  const auto again = driver.ask("agent_disconnect", request);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Json{{"error", "connection_changed: Refresh this Agent before disconnecting"}}));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
