// The road of a local command to the dispatcher: the payload made ready (null becomes an object with its
// home, other non-objects are refused), and the installed-client guard only before connection_preview.
#include "local/command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "local/services.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [this](const char* operation) {
      return [this, operation](const Json& payload) -> Result<Json> {
        ++family_calls_;
        // What detect must answer: the record with its home and agentId.
        Json record = payload;
        record["operation"] = operation;
        if (!record.contains("agentId")) record["agentId"] = "codex-desktop";
        return record;
      };
    };
    local::Services s;
    local::Family family{echo("detect"), echo("preview"), echo("launch"), echo("diagnose"), echo("download")};
    s.config = family;
    s.harness = family;
    s.workbuddy = family;
    s.list_backups = [](const fs::path& dir) -> Result<Json> { return Json{{"dataDir", dir.string()}}; };
    s.connection_backups = [](const std::string&, const fs::path&, const fs::path&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
    // Installed: the codex tool and the Claude desktop application; nothing else.
    s.path_command = [](const std::string& tool) -> std::optional<fs::path> {
      if (tool == "codex") return fs::path("/bin/codex");
      return std::nullopt;
    };
    s.require_cli = [](const std::optional<fs::path>& tool) -> Result<void> {
      if (!tool) return common::fail("cli_unavailable: CLI failed to start or returned an error");
      return {};
    };
    s.installed_desktop = [](const std::string& id) -> std::optional<fs::path> {
      if (id == "claude-desktop") return fs::path("/Applications/Claude.app");
      return std::nullopt;
    };
    local::install_services(std::move(s));
  }
  void TearDown() override { local::install_services({}); }

  Result<Json> run(const std::string& operation, Json payload) {
    auto prepared = local::prepare_command(operation, std::move(payload), user_);
    if (!prepared) return common::fail(prepared.error());
    return local::run_prepared(*prepared, "/data/com.zeptu.test");
  }

  testing_support::TempDir tmp_;
  fs::path user_ = tmp_.path();
  std::atomic<int> family_calls_{0};
};

TEST_F(Road, PayloadIsMadeReadyBeforeTheDispatcher) {
  // A null payload becomes an object holding only the default home.
  auto prepared = local::prepare_command("backups_list", nullptr, user_);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->payload.size(), 1u);
  EXPECT_TRUE(prepared->payload.contains("home"));
  EXPECT_EQ(*run("backups_list", nullptr), (Json{{"dataDir", "/data/com.zeptu.test"}}));

  // The client's default home is filled; a given one, blanks around it or not, is left alone.
  EXPECT_EQ((*run("detect", {{"agentId", "claude-cli"}}))["home"], (user_ / ".claude").string());
  EXPECT_EQ((*run("detect", {{"agentId", "claude-cli"}, {"home", " \t"}}))["home"], (user_ / ".claude").string());
  EXPECT_EQ((*run("detect", {{"agentId", "claude-cli"}, {"home", " /given "}}))["home"], " /given ");

  for (const Json& bad : {Json(3), Json("text"), Json::array({1}), Json(true)}) {
    EXPECT_EQ(run("detect", bad).error(), "invalid_input: payload must be an object") << bad.dump();
  }
  EXPECT_EQ(local::prepare_command("detect", Json::object(), std::nullopt).error(), "home_unavailable");
  // A payload that has its home needs no user home.
  EXPECT_TRUE(local::prepare_command("detect", {{"home", "/h"}}, std::nullopt));
  EXPECT_EQ(family_calls_, 3);
}

TEST_F(Road, TheGuardRunsOnlyBeforeConnectionPreview) {
  struct Case {
    const char* operation;
    Json payload;
    std::string error;  // empty: the family answered
  };
  const Case cases[] = {
      {"connection_preview", {{"agentId", "workbuddy"}}, "agent_not_found: Install workbuddy before connecting"},
      {"connection_preview", {{"agentId", "claude-cli"}}, "cli_unavailable: CLI failed to start or returned an error"},
      {"connection_preview", Json::object(), "invalid_input: agentId is required"},
      {"connection_preview", {{"agentId", "other"}}, "unsupported_agent: Unknown client"},
      {"connection_preview", {{"agentId", "codex-cli"}}, ""},
      {"connection_preview", {{"agentId", "claude-desktop"}}, ""},
      // The same clients reach their family for every other operation.
      {"agent_launch", {{"agentId", "workbuddy"}}, ""},
      {"agent_diagnose", {{"agentId", "claude-cli"}}, ""},
      {"detect", Json::object(), ""},
      {"agent_download", {{"agentId", "other"}}, ""},
  };
  for (const Case& c : cases) {
    const int before = family_calls_;
    auto answer = run(c.operation, c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.operation << " " << c.payload.dump() << ": " << answer.error();
      EXPECT_EQ(family_calls_, before + 1);
    } else {
      ASSERT_FALSE(answer) << c.operation << " " << c.payload.dump();
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(family_calls_, before) << "the dispatcher ran after a failed guard";
    }
  }
  EXPECT_EQ(run("Connection_preview", {{"agentId", "workbuddy"}}).error(), "unknown_operation: Unsupported local operation");
}

}  // namespace
