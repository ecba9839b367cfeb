// One WorkBuddy connection road through the test harness, as the application's local command runs it:
// detect, preview, apply (with the applied snapshot in the backup), an edit by the user, and the restore
// that merges it back, or refuses when the connection's own entry was changed.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "local/crash/driver_session.hpp"
#include "support/fake_clients.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using crash_support::DriverSession;
using testing_support::read_file;
using testing_support::TempDir;

// Builds a throwaway machine for each test: a fake application bundle, a launcher that just
// succeeds, and a platform file that points the driver at both. The tests then talk to the driver
// only through requests and check the files it leaves under home and data.
class WorkBuddyRoad : public ::testing::Test {
 protected:
  WorkBuddyRoad() {
    fs::create_directories(home);
    fs::create_directories(fresh_home);
    // The version given here is the one detect has to report later.
    testing_support::write_bundle(root / "Applications", "WorkBuddy.app",
                                  {{"CFBundleIdentifier", "com.tencent.workbuddy.mac"},
                                   {"CFBundleExecutable", "WorkBuddy"},
                                   {"CFBundleShortVersionString", "1.4.0"}});
    const fs::path launcher = testing_support::write_tool(root / "bin", "launcher", "exit 0");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test starts a driver that reads the file.
    std::ofstream(platform_file) << Json{{"home", (root / "user").string()},
                                         {"applicationDirs", {(root / "Applications").string()}},
                                         {"cliDirs", Json::array()},
                                         {"launcher", launcher.string()},
                                         {"bundleReader", ""}}
                                        .dump();
  }

  Json ask(DriverSession& driver, const std::string& operation, Json payload) {
    auto answer = driver.ask(operation, payload);
    EXPECT_TRUE(answer) << operation;
    return answer ? *answer : Json(nullptr);
  }
  Json connect_payload(const fs::path& where, const std::string& key) const {
    // The two model names form a JSON array: a braced list becomes an object only if each element
    // is itself a pair. The default model is deliberately second, while the preview and the
    // written file put it first.
    return Json{{"agentId", "workbuddy"}, {"home", where.string()}, {"model", "zeptu-chat"},
                {"models", {"zeptu-fast", "zeptu-chat"}}, {"apiKey", key}};
  }
  std::string models() const { return read_file(home / "models.json"); }
  // Writes compact JSON without a final line feed, so a file the driver has formatted differs in
  // bytes from one written here.
  void write_models(const Json& document) const { std::ofstream(home / "models.json") << document.dump(); }

  // Declaration order matters: root needs dir, and the other paths need root. The constructor body
  // runs after all of them are set, and dir is destroyed last.
  TempDir dir;
  // Resolves symbolic links in the temporary path, as on macOS where /var leads to /private/var,
  // so that paths compare equal in one form.
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "workbuddy";
  const fs::path fresh_home = root / "fresh";
  const fs::path data = root / "data";
  const fs::path platform_file = root / "platform.json";
  const Json user_entry{{"id", "local-llm"}, {"url", "http://127.0.0.1:8080/v1/chat/completions"}};
};

TEST_F(WorkBuddyRoad, ConnectEditAndRestore) {
  // The plain zeptu-chat entry collides with a model about to be connected. Its contextWindow has
  // to survive the connection, and the entry itself has to return on restore.
  const Json before{{"models", Json::array({user_entry, Json{{"id", "zeptu-chat"}, {"contextWindow", 64000}}})}};
  write_models(before);
  DriverSession driver(data, platform_file);

  const Json detect{{"agentId", "workbuddy"}, {"home", home.string()}};
  Json first = DriverSession::ok(driver.ask("detect", detect));
  EXPECT_EQ(first["connected"], false);
  EXPECT_EQ(first["restoreBackupId"], nullptr);
  EXPECT_EQ(first["available"], true);
  EXPECT_EQ(first["version"], "1.4.0");

  // A home without the file previews a new file; the plan is dropped again.
  Json fresh = DriverSession::ok(driver.ask("connection_preview", connect_payload(fresh_home, "sk-road")));
  EXPECT_EQ(fresh["changes"][0]["before"], "(new file)");
  // Cancelling answers true while the plan is still pending; the same request after an apply
  // answers false, because the plan has been used up.
  EXPECT_EQ(DriverSession::ok(driver.ask("connection_cancel", {{"planId", fresh["planId"]}}))["cancelled"], true);

  Json preview = DriverSession::ok(driver.ask("connection_preview", connect_payload(home, "sk-road")));
  ASSERT_EQ(preview["changes"].size(), 1u);
  EXPECT_EQ(preview["changes"][0]["before"], "(WorkBuddy configuration hidden)");
  EXPECT_EQ(preview["changes"][0]["after"], "Zeptu Chat Completions models: zeptu-chat, zeptu-fast");
  // Searches the whole answer, not just the change texts, so the key cannot slip out through
  // another field.
  EXPECT_EQ(preview.dump().find("sk-road"), std::string::npos);

  // Only the plan id is sent, so the models and key written below come from what the preview
  // stored.
  Json applied = DriverSession::ok(driver.ask("connection_apply", {{"planId", preview["planId"]}}));
  const std::string backup_id = applied["backupId"].get<std::string>();
  EXPECT_EQ(DriverSession::ok(driver.ask("connection_cancel", {{"planId", preview["planId"]}}))["cancelled"], false);

  const std::string written = models();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(written.ends_with("}\n") && !written.ends_with("\n\n")) << written;
  // The snapshot must match the written file byte for byte.
  EXPECT_EQ(read_file(data / "native-backups" / backup_id / "workbuddy-applied.json"), written);
  const Json document = Json::parse(written);
  // One user entry plus two connected ones: the old zeptu-chat was replaced, not kept beside the
  // new entry.
  ASSERT_EQ(document["models"].size(), 3u);
  EXPECT_EQ(document["models"][0], user_entry);
  EXPECT_EQ(document["models"][1]["id"], "zeptu-chat");
  EXPECT_EQ(document["models"][1]["contextWindow"], 64000);
  EXPECT_EQ(document["models"][1]["apiKey"], "sk-road");
  EXPECT_EQ(document["models"][1]["zeptuConnectProviderId"], zeptu::build::app_identifier);

  Json connected = DriverSession::ok(driver.ask("detect", detect));
  EXPECT_EQ(connected["connected"], true);
  EXPECT_EQ(connected["configuredModel"], "zeptu-chat");
  EXPECT_EQ(connected["restoreBackupId"], backup_id);

  // The user adds a model and WorkBuddy tunes a capability of a connected one.
  Json edited = document;
  // Index 2 is zeptu-fast. A changed capability does not block the restore, whereas a changed
  // apiKey or name does in the tests below.
  edited["models"][2]["maxOutputTokens"] = 4096;
  edited["models"].push_back(Json{{"id", "added-later"}});
  write_models(edited);

  Json restored = DriverSession::ok(driver.ask("connection_restore", {{"backupId", backup_id}}));
  EXPECT_EQ(restored["restored"], true);
  // From local-llm, zeptu-chat, zeptu-fast and added-later, the merge drops both connected
  // entries, puts the original zeptu-chat back with its 64000, and keeps added-later at the end.
  Json expected = before;
  expected["models"].push_back(Json{{"id", "added-later"}});
  // A merged restore writes formatted text with one line feed, although the original file was
  // compact.
  EXPECT_EQ(models(), common::to_pretty(expected).value() + "\n");
  EXPECT_EQ(DriverSession::ok(driver.ask("detect", detect))["connected"], false);
  EXPECT_EQ(driver.finish(), 0);
}

TEST_F(WorkBuddyRoad, ChangedConnectionEntryIsAConflict) {
  write_models(Json{{"models", Json::array({user_entry})}});
  DriverSession driver(data, platform_file);
  Json preview = DriverSession::ok(driver.ask("connection_preview", connect_payload(home, "sk-1")));
  const std::string backup_id =
      DriverSession::ok(driver.ask("connection_apply", {{"planId", preview["planId"]}}))["backupId"].get<std::string>();

  Json document = Json::parse(models());
  // Index 0 is the user's entry, so index 1 is the first one the connection wrote.
  document["models"][1]["apiKey"] = "typed-by-hand";
  write_models(document);
  // Kept as raw bytes to show that a refused restore does not even reformat the file.
  const std::string changed = models();

  // The refusal arrives as an ordinary answer with an error field, so the raw answer is compared
  // here, and the session stays usable for the next request.
  auto answer = driver.ask("connection_restore", {{"backupId", backup_id}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"error", "restore_conflict: WorkBuddy model settings changed after connection"}}));
  EXPECT_EQ(models(), changed);

  // A deleted snapshot is rebuilt only while the connection's entries are intact: here it is not.
  fs::remove(data / "native-backups" / backup_id / "workbuddy-applied.json");
  answer = driver.ask("connection_restore", {{"backupId", backup_id}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"error", "restore_conflict: WorkBuddy model settings changed after connection"}}));
  EXPECT_EQ(models(), changed);
  EXPECT_EQ(driver.finish(), 0);
}

TEST_F(WorkBuddyRoad, DisconnectReviewsAConflictAndRestoresOnConfirmation) {
  write_models(Json{{"models", Json::array({user_entry})}});
  // Read back as bytes, since the confirmed restore is held to the exact original text.
  const std::string before = models();
  DriverSession driver(data, platform_file);
  Json preview = DriverSession::ok(driver.ask("connection_preview", connect_payload(home, "sk-1")));
  const std::string backup_id =
      DriverSession::ok(driver.ask("connection_apply", {{"planId", preview["planId"]}}))["backupId"].get<std::string>();

  // The user renamed a connected model: the merge cannot take it back by itself.
  Json document = Json::parse(models());
  document["models"][1]["name"] = "My model";
  write_models(document);

  // With reviewConflicts set, a conflict comes back as a normal answer holding a token and the
  // affected file names, with restored false, and not as an error.
  Json request{{"agentId", "workbuddy"}, {"home", home.string()}, {"backupId", backup_id}, {"reviewConflicts", true}};
  Json review = DriverSession::ok(driver.ask("agent_disconnect", request));
  EXPECT_EQ(review["restored"], false);
  // Fatal on failure, because the second request is built from this token.
  ASSERT_TRUE(review["conflict"]["token"].is_string()) << review.dump();
  EXPECT_EQ(review["conflict"]["files"], Json::array({"models.json"})) << review.dump();

  // The same request is repeated with the token added, which confirms the restore that was just
  // reviewed.
  request["conflictToken"] = review["conflict"]["token"];
  Json done = DriverSession::ok(driver.ask("agent_disconnect", request));
  EXPECT_EQ(done["restored"], true) << done.dump();
  // The compact original returns unchanged, without the formatting a merge would give it, and the
  // renamed entry is gone.
  EXPECT_EQ(models(), before);
  EXPECT_EQ(DriverSession::ok(driver.ask("detect", {{"agentId", "workbuddy"}, {"home", home.string()}}))["connected"], false);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
