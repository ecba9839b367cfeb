// Routing of local operations: families chosen by agentId, required identifiers, the detect completion,
// empty slots and unknown names; the installed-client guard.
#include "local/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Result;

// Used only as a value to pass through: the fakes hand it back or record it, and the tests compare
// it. No file is opened under it here.
const fs::path kDataDir = "/data/com.zeptu.connect";

// A family whose every operation answers which family and operation ran, with the payload it got.
local::Family fake_family(const std::string& name) {
  // Both captures are by value because the returned functions outlive this call: they sit in the
  // installed services until the table is replaced. The operation pointer may be kept as it is,
  // since it points at a string literal.
  auto op = [name](const char* operation) {
    return [name, operation](const Json& payload) -> Result<Json> {
      return Json{{"family", name}, {"operation", operation}, {"payload", payload}};
    };
  };
  // The initialiser is positional, so this order has to follow the member order of Family. If the
  // two drift apart, agent_launch would answer with "preview" and the operation check in the
  // routing test would fail.
  return {op("detect"), op("preview"), op("launch"), op("diagnose"), op("download")};
}

// Every slot filled with fakes that answer what they were given.
local::Services fake_services() {
  // The lookups behind the installed-client guard (path_command, require_cli, installed_desktop)
  // are left empty here; the RequireInstalled test brings its own.
  local::Services s;
  s.config = fake_family("config");
  s.harness = fake_family("harness");
  s.workbuddy = fake_family("workbuddy");
  s.capabilities = [](const Json& p) -> Result<Json> { return Json{{"slot", "capabilities"}, {"payload", p}}; };
  s.history_preview = [](const Json& p) -> Result<Json> { return Json{{"slot", "history_preview"}, {"payload", p}}; };
  // The fakes that take a data directory echo it as a string, so a test can see that dispatch
  // handed its third argument to the slot.
  s.apply_plan = [](const std::string& id, const fs::path& d) -> Result<Json> {
    return Json{{"slot", "apply_plan"}, {"id", id}, {"dataDir", d.string()}};
  };
  s.cancel_plan = [](const std::string& id) -> Result<Json> { return Json{{"slot", "cancel_plan"}, {"id", id}}; };
  s.restore_backup = [](const std::string& id, const fs::path& d) -> Result<Json> {
    return Json{{"slot", "restore_backup"}, {"id", id}, {"dataDir", d.string()}};
  };
  s.list_backups = [](const fs::path& d) -> Result<Json> { return Json{{"slot", "list_backups"}, {"dataDir", d.string()}}; };
  s.disconnect = [](const Json& p, const fs::path& d) -> Result<Json> {
    return Json{{"slot", "disconnect"}, {"payload", p}, {"dataDir", d.string()}};
  };
  // An empty list is a success meaning that there is nothing to restore, which is different from a
  // failed lookup. Tests that need backups replace this slot.
  s.connection_backups = [](const std::string&, const fs::path&, const fs::path&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  return s;
}

// Installed services are shared by the whole process, so each test starts from the full set of
// fakes and leaves an empty table behind. A test may install another table in its body; the
// installation replaces the one made in SetUp.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { local::install_services(fake_services()); }
  // Runs even when an ASSERT ends the test body early, so the fakes of a failed test do not leak
  // into the next one.
  void TearDown() override { local::install_services({}); }
};

// The family is picked by an exact match of a string: no trimming and no case folding. "workbuddy"
// goes to its own family, while "WorkBuddy", " workbuddy", a number, null, an array holding the
// name and a missing key all end in config. An unknown client is therefore not refused at this
// stage; config gets it like its own clients.
TEST_F(Dispatch, ClientOperationsGoToTheFamilyOfTheAgentId) {
  struct Case {
    Json payload;
    std::string family;
  } cases[] = {
      {Json{{"agentId", "deepseek-harness"}}, "harness"},
      {Json{{"agentId", "workbuddy"}}, "workbuddy"},
      {Json{{"agentId", "codex-cli"}}, "config"},
      {Json{{"agentId", "claude-desktop"}}, "config"},
      {Json{{"agentId", "WorkBuddy"}}, "config"},
      {Json{{"agentId", "Deepseek-Harness"}}, "config"},
      {Json{{"agentId", " workbuddy"}}, "config"},
      {Json{{"agentId", "deepseek-harness "}}, "config"},
      {Json{{"agentId", 7}}, "config"},
      {Json{{"agentId", nullptr}}, "config"},
      {Json{{"agentId", Json::array({"workbuddy"})}}, "config"},
      {Json::object(), "config"},
      {Json{{"agentId", "no-such-client"}}, "config"},
  };
  // Pairs the public operation name with the family member that has to run. The two differ in
  // wording, so a mix-up between members shows in the echoed operation. With 13 payloads this
  // makes 52 dispatches.
  const std::pair<const char*, const char*> operations[] = {{"agent_launch", "launch"},
                                                            {"agent_download", "download"},
                                                            {"agent_diagnose", "diagnose"},
                                                            {"connection_preview", "preview"}};
  for (const auto& c : cases) {
    for (const auto& [name, op] : operations) {
      // The case is const and is reused for all four operations, so the extra key goes into a
      // copy.
      Json payload = c.payload;
      payload["home"] = "/h";
      auto got = local::dispatch(name, payload, kDataDir);
      // The streamed text is evaluated only when the assertion fails, so error() is read only from
      // a failed result.
      ASSERT_TRUE(got) << name << " " << c.payload.dump() << ": " << got.error();
      EXPECT_EQ((*got)["family"], c.family) << name << " " << c.payload.dump();
      EXPECT_EQ((*got)["operation"], op);
      // For the empty-object case this means the family sees just {"home": "/h"}: choosing config
      // as the default does not write an agentId into the payload.
      EXPECT_EQ((*got)["payload"], payload) << "the payload is passed on whole";
    }
  }
}

// Covers the operations that do not depend on a client. Blankness is judged on the trimmed
// identifier, but the original text is what the slot receives: " p1 " arrives with its blanks,
// while "   " is refused. The ideographic space U+3000 counts as blank too. A number, null or the
// other identifier's key is answered like a missing one.
TEST_F(Dispatch, StoreOperationsAndRequiredIdentifiers) {
  struct Case {
    const char* operation;
    Json payload;
    // The expected objects hold kDataDir as a path and the fakes answer d.string(); the two
    // compare equal because a path turns into a JSON string.
    Json expected;  // the slot's answer, or the error text as a string
  } cases[] = {
      {"connection_apply", Json{{"planId", "p1"}}, Json{{"slot", "apply_plan"}, {"id", "p1"}, {"dataDir", kDataDir}}},
      // The history apply shares the handler: a plan's kind is not compared with the operation.
      {"history_apply", Json{{"planId", "p2"}}, Json{{"slot", "apply_plan"}, {"id", "p2"}, {"dataDir", kDataDir}}},
      // Identifiers are handed on exactly, blanks included.
      {"connection_apply", Json{{"planId", " p1 "}}, Json{{"slot", "apply_plan"}, {"id", " p1 "}, {"dataDir", kDataDir}}},
      {"connection_cancel", Json{{"planId", "p3"}}, Json{{"slot", "cancel_plan"}, {"id", "p3"}}},
      {"connection_restore", Json{{"backupId", "b1"}},
       Json{{"slot", "restore_backup"}, {"id", "b1"}, {"dataDir", kDataDir}}},
      {"history_restore", Json{{"backupId", "b2"}},
       Json{{"slot", "restore_backup"}, {"id", "b2"}, {"dataDir", kDataDir}}},
      {"backups_list", Json::object(), Json{{"slot", "list_backups"}, {"dataDir", kDataDir}}},
      {"agent_disconnect", Json{{"backupId", "b3"}},
       Json{{"slot", "disconnect"}, {"payload", {{"backupId", "b3"}}}, {"dataDir", kDataDir}}},
      {"history_preview", Json{{"home", "/h"}}, Json{{"slot", "history_preview"}, {"payload", {{"home", "/h"}}}}},
      {"codex_capabilities", Json{{"x", 1}}, Json{{"slot", "capabilities"}, {"payload", {{"x", 1}}}}},
      {"connection_apply", Json{{"planId", "   "}}, "invalid_input: planId is required"},
      {"connection_apply", Json{{"planId", "\u3000\t"}}, "invalid_input: planId is required"},
      {"history_apply", Json::object(), "invalid_input: planId is required"},
      {"connection_cancel", Json{{"planId", 12}}, "invalid_input: planId is required"},
      {"connection_cancel", Json{{"backupId", "b"}}, "invalid_input: planId is required"},
      {"connection_restore", Json{{"backupId", ""}}, "invalid_input: backupId is required"},
      {"history_restore", Json{{"planId", "p"}}, "invalid_input: backupId is required"},
      {"connection_restore", Json{{"backupId", nullptr}}, "invalid_input: backupId is required"},
  };
  for (const auto& c : cases) {
    auto got = local::dispatch(c.operation, c.payload, kDataDir);
    // Telling the two kinds apart by type works because each successful answer in the table is an
    // object, never a bare string.
    if (c.expected.is_string()) {
      ASSERT_FALSE(got) << c.operation << " " << c.payload.dump();
      EXPECT_EQ(got.error(), c.expected.get<std::string>());
    } else {
      ASSERT_TRUE(got) << c.operation << " " << c.payload.dump() << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.operation;
    }
  }
}

// Names are matched exactly, as agent ids are: case, blanks and the underscore all count.
// history_cancel is in the list because history plans have an apply and a restore but no cancel of
// their own.
TEST_F(Dispatch, UnknownOperationNames) {
  for (const char* name : {"nope", "", "Detect", "detect ", " detect", "CONNECTION_APPLY", "agent_latest_version",
                           "connection-apply", "history_cancel"}) {
    // A planId and a known agentId are supplied so that the refusal comes from the name and not
    // from a missing identifier.
    auto got = local::dispatch(name, Json{{"planId", "p"}, {"agentId", "codex-cli"}}, kDataDir);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "unknown_operation: Unsupported local operation") << name;
  }
}

// The text before the colon is the error code, so dispatch must neither wrap nor reword what a
// slot or a family returns. One store slot and one family member stand for the two routes.
TEST_F(Dispatch, ErrorsOfRoutedFunctionsPassUnchanged) {
  auto s = fake_services();
  s.apply_plan = [](const std::string&, const fs::path&) -> Result<Json> { return common::fail("plan_missing: Preview again"); };
  s.workbuddy.launch = [](const Json&) -> Result<Json> { return common::fail("agent_not_found: x"); };
  // Replaces the table from SetUp as a whole. Starting from fake_services() keeps the other slots
  // filled.
  local::install_services(s);
  EXPECT_EQ(local::dispatch("connection_apply", Json{{"planId", "p"}}, kDataDir).error(), "plan_missing: Preview again");
  EXPECT_EQ(local::dispatch("agent_launch", Json{{"agentId", "workbuddy"}}, kDataDir).error(), "agent_not_found: x");
}

// Through dispatch, detect is a two-step operation: the family makes the record, then the backup
// lookup for that record's client and home decides restoreBackupId. The first entry of the list
// counts as the newest.
TEST_F(Dispatch, DetectAddsTheNewestRestorableBackup) {
  struct Seen {
    std::string agent_id;
    fs::path home, data_dir;
  };
  // Shared ownership lets the installed lookup, which is a copy, write where the test can read. It
  // also keeps the target alive while the table still holds the function after the body has ended.
  auto seen = std::make_shared<Seen>();
  // Installs a fresh table whose lookup answers the given list. The record deliberately carries
  // the id "stale", so it shows whether dispatch overwrites the field.
  auto with_chain = [seen](std::vector<std::string> chain) {
    auto s = fake_services();
    s.config.detect = [](const Json& payload) -> Result<Json> {
      // The record names its own client and home; they are what the lookup gets.
      return Json{{"agentId", "codex-cli"}, {"home", "/resolved/.codex"}, {"restoreBackupId", "stale"},
                  {"connected", true}, {"asked", payload}};
    };
    s.connection_backups = [seen, chain](const std::string& agent, const fs::path& home,
                                         const fs::path& data_dir) -> Result<std::vector<std::string>> {
      *seen = {agent, home, data_dir};
      return chain;
    };
    local::install_services(s);
  };

  with_chain({});
  auto none = local::dispatch("detect", Json{{"home", "/given"}}, kDataDir);
  ASSERT_TRUE(none) << none.error();
  // An empty list must clear the field: "stale" becomes null and does not survive as a backup that
  // cannot be found.
  EXPECT_TRUE((*none)["restoreBackupId"].is_null());
  EXPECT_EQ(seen->agent_id, "codex-cli");
  // The request said "/given"; the lookup gets the home the family resolved. Searching under the
  // requested home could miss the backups of the real one.
  EXPECT_EQ(seen->home, fs::path("/resolved/.codex"));
  EXPECT_EQ(seen->data_dir, kDataDir);

  with_chain({"newest", "older"});
  auto some = local::dispatch("detect", Json{{"home", "/given"}}, kDataDir);
  ASSERT_TRUE(some) << some.error();
  // Of "newest" and "older" only the first is taken; the list is not sorted again here.
  EXPECT_EQ((*some)["restoreBackupId"], "newest");
  // The other fields of the record survive the completion.
  EXPECT_EQ((*some)["connected"], true);

  // local::detect answers the family's record unchanged, without the lookup.
  auto plain = local::detect(Json{{"home", "/given"}});
  ASSERT_TRUE(plain);
  // The lookup installed last would answer "newest", so "stale" shows that it was not consulted.
  EXPECT_EQ((*plain)["restoreBackupId"], "stale");
}

// A detect fails whole if either step fails; no partial record comes back. The lookup needs a
// usable home and agentId from the record, so a missing, blank or non-string one is an error even
// though the family itself succeeded.
TEST_F(Dispatch, DetectFailures) {
  struct Case {
    std::function<Result<Json>(const Json&)> detect;
    // Same signature as the connection_backups slot, so that a case can be assigned to it
    // directly.
    std::function<Result<std::vector<std::string>>(const std::string&, const fs::path&, const fs::path&)> backups;
    std::string error;
  };
  // A lookup that succeeds, so that in the cases using it only the family's answer can be the
  // cause of the error.
  auto ok_backups = [](const std::string&, const fs::path&, const fs::path&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"b"};
  };
  // Builds a detect function that ignores its payload and answers a fixed record. The record is
  // captured by value because the parameter is gone by the time the function is called.
  auto record = [](Json r) { return [r](const Json&) -> Result<Json> { return r; }; };
  Case cases[] = {
      {[](const Json&) -> Result<Json> { return common::fail("read_failed: boom"); }, ok_backups, "read_failed: boom"},
      {record(Json{{"agentId", "codex-cli"}}), ok_backups, "invalid_input: home is required"},
      {record(Json{{"agentId", "codex-cli"}, {"home", " "}}), ok_backups, "invalid_input: home is required"},
      {record(Json{{"home", "/h"}}), ok_backups, "invalid_input: agentId is required"},
      {record(Json{{"home", "/h"}, {"agentId", 3}}), ok_backups, "invalid_input: agentId is required"},
      {record(Json{{"home", "/h"}, {"agentId", "codex-cli"}}),
       [](const std::string&, const fs::path&, const fs::path&) -> Result<std::vector<std::string>> {
         return common::fail("backup_corrupt: bad manifest");
       },
       "backup_corrupt: bad manifest"},
  };
  for (const auto& c : cases) {
    auto s = fake_services();
    s.config.detect = c.detect;
    s.connection_backups = c.backups;
    local::install_services(s);
    // The request names codex-cli, yet the records without a usable agentId still fail: the
    // request's value is not used to fill the gap.
    auto got = local::dispatch("detect", Json{{"agentId", "codex-cli"}}, kDataDir);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

// A plain TEST under another suite name, because GoogleTest does not allow TEST and TEST_F to
// share one. It needs the table empty, not filled with fakes. The message names the requested
// operation, not the slot: connection_apply and history_apply share apply_plan but are reported
// under their own names.
TEST(DispatchSlots, EmptySlotsAnswerNotAvailable) {
  local::install_services({});
  struct Case {
    const char* operation;
    Json payload;
    std::string error;
  } cases[] = {
      {"detect", Json::object(), "internal_error: detect is not available in this build"},
      {"agent_launch", Json{{"agentId", "workbuddy"}}, "internal_error: agent_launch is not available in this build"},
      {"connection_preview", Json::object(), "internal_error: connection_preview is not available in this build"},
      {"connection_apply", Json{{"planId", "p"}}, "internal_error: connection_apply is not available in this build"},
      {"history_apply", Json{{"planId", "p"}}, "internal_error: history_apply is not available in this build"},
      {"connection_cancel", Json{{"planId", "p"}}, "internal_error: connection_cancel is not available in this build"},
      {"history_restore", Json{{"backupId", "b"}}, "internal_error: history_restore is not available in this build"},
      {"backups_list", Json::object(), "internal_error: backups_list is not available in this build"},
      {"agent_disconnect", Json::object(), "internal_error: agent_disconnect is not available in this build"},
      {"history_preview", Json::object(), "internal_error: history_preview is not available in this build"},
      {"codex_capabilities", Json::object(), "internal_error: codex_capabilities is not available in this build"},
      // The required-key rule comes first.
      {"connection_apply", Json::object(), "invalid_input: planId is required"},
  };
  for (const auto& c : cases) {
    auto got = local::dispatch(c.operation, c.payload, kDataDir);
    ASSERT_FALSE(got) << c.operation;
    EXPECT_EQ(got.error(), c.error);
  }
  // A detect whose family answers but whose backup lookup is missing fails whole.
  local::Services s;
  // Only the family's detect is filled. The record is complete, so the identifiers pass and the
  // missing lookup is the one thing left to fail; its message names the lookup and not the
  // operation.
  s.config.detect = [](const Json&) -> Result<Json> { return Json{{"agentId", "codex-cli"}, {"home", "/h"}}; };
  local::install_services(s);
  EXPECT_EQ(local::dispatch("detect", Json::object(), kDataDir).error(),
            "internal_error: restorable backup lookup is not available in this build");
  // There is no TearDown here, so the table is emptied by hand.
  local::install_services({});
}

// Command-line clients go through path_command and then require_cli; desktop clients go through
// installed_desktop. The harness accepts either: its application, or else the "dsh" command, and
// with neither the error is that of the command check. The agentId must match exactly, and here an
// unknown one is an error, unlike in the routing of operations.
TEST(RequireInstalled, ChecksEachClientKind) {
  // Installed: the "codex" and "dsh" tools (dsh only when asked for "has-dsh"), "claude" is found but fails
  // to start; the Claude desktop application.
  struct Fixture {
    std::set<std::string> tools;
    std::set<std::string> desktops;
  };
  // Turns a fixture into the three lookups. Each function keeps its own copy of the sets, so they
  // stay valid after this call returns.
  auto install = [](Fixture f) {
    local::Services s;
    s.path_command = [f](const std::string& tool) -> std::optional<fs::path> {
      if (f.tools.contains(tool)) return fs::path("/bin") / tool;
      return std::nullopt;
    };
    // Receives the result of path_command, found or not, so both failures of a command-line client
    // come from here. With only "claude" installed the path is /bin/claude, which is found but
    // refused as not starting.
    s.require_cli = [](const std::optional<fs::path>& tool) -> Result<void> {
      if (!tool) return common::fail("agent_not_found: Install the CLI before connecting");
      if (tool->filename() == "claude") return common::fail("cli_unavailable: CLI failed to start or returned an error");
      return {};
    };
    // Answers only found or not found. The text "Install codex-desktop before connecting" is
    // therefore made by the guard from the agentId.
    s.installed_desktop = [f](const std::string& id) -> std::optional<fs::path> {
      if (f.desktops.contains(id)) return fs::path("/Applications/x.app");
      return std::nullopt;
    };
    local::install_services(s);
  };
  struct Case {
    Fixture fixture;
    Json payload;
    std::string error;  // "" for success
  } cases[] = {
      {{{"codex"}, {}}, Json{{"agentId", "codex-cli"}}, ""},
      {{{}, {}}, Json{{"agentId", "codex-cli"}}, "agent_not_found: Install the CLI before connecting"},
      {{{"claude"}, {}}, Json{{"agentId", "claude-cli"}}, "cli_unavailable: CLI failed to start or returned an error"},
      {{{"codex"}, {}}, Json{{"agentId", "kimi-code"}}, "agent_not_found: Install the CLI before connecting"},
      {{{}, {"claude-desktop"}}, Json{{"agentId", "claude-desktop"}}, ""},
      {{{"codex"}, {}}, Json{{"agentId", "codex-desktop"}}, "agent_not_found: Install codex-desktop before connecting"},
      {{{}, {}}, Json{{"agentId", "workbuddy"}}, "agent_not_found: Install workbuddy before connecting"},
      {{{}, {"deepseek-harness"}}, Json{{"agentId", "deepseek-harness"}}, ""},
      // No harness application, but its command on the search path.
      {{{"dsh"}, {}}, Json{{"agentId", "deepseek-harness"}}, ""},
      {{{}, {}}, Json{{"agentId", "deepseek-harness"}}, "agent_not_found: Install the CLI before connecting"},
      {{{"codex"}, {}}, Json{{"agentId", "Codex-CLI"}}, "unsupported_agent: Unknown client"},
      {{{"codex"}, {}}, Json{{"agentId", " codex-cli"}}, "unsupported_agent: Unknown client"},
      {{{"codex"}, {}}, Json{{"agentId", "   "}}, "invalid_input: agentId is required"},
      {{{"codex"}, {}}, Json::object(), "invalid_input: agentId is required"},
  };
  for (const auto& c : cases) {
    // Replaces the whole table, so tools of an earlier case do not count in the next one.
    install(c.fixture);
    auto got = local::require_installed(c.payload);
    // Success is mapped to the empty string, which lets one comparison serve both outcomes.
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.payload.dump();
  }
  local::install_services({});
  // The agentId is valid, so the error comes from the empty lookups and not from the checks on the
  // identifier.
  EXPECT_EQ(local::require_installed(Json{{"agentId", "codex-cli"}}).error(),
            "internal_error: installed-client lookup is not available in this build");
}

}  // namespace
