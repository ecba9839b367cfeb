/*
 * Runs launch, download, agent_check and diagnose against a Machine whose launcher and terminal
 * programs record their arguments in log files. Each test puts tools, app bundles or settings on
 * that Machine and makes its paths current through ScopedPaths, after any change to m.paths. The
 * answer is then compared with the expected JSON or error text, and the logs tell which program
 * was started and with what. The table tests keep going through one function with many payloads,
 * so the expected texts also fix which check speaks first.
 */
#include "local/config/launch.hpp"

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "local/config/preview.hpp"

namespace {

using namespace config_fixture;
using testing_support::ScopedPaths;
using testing_support::write_bundle;

// The identifier ties a bundle to its agent: the tests pair com.anthropic.claudefordesktop with
// claude-desktop and com.openai.codex with codex-desktop.
void write_app(const Machine& m, const std::string& name, const std::string& bundle_id) {
  write_bundle(m.apps, name, {{"CFBundleIdentifier", bundle_id}, {"CFBundleExecutable", "App"}});
}

TEST(Launch, DesktopApplicationsOpenTheirBundle) {
  Machine m;
  write_app(m, "Claude.app", "com.anthropic.claudefordesktop");
  ScopedPaths scoped(m.paths);
  auto answer = config::launch(m.payload("claude-desktop"));
  ASSERT_TRUE(answer) << answer.error();
  const std::string bundle = (m.apps / "Claude.app").string();
  EXPECT_EQ(*answer, (Json{{"agentId", "claude-desktop"}, {"installPath", bundle}, {"launched", true}}));
  // The log holds one argument per line, so equality with a single line proves that the launcher
  // got the bundle path and nothing else.
  EXPECT_EQ(read_file(m.launcher_log), bundle + "\n");
  EXPECT_FALSE(fs::exists(m.terminal_log));

  // Only Claude.app was written, so this lookup finds no bundle. The message names the agentId
  // here, while for command line clients it names the tool, as in "Install kimi first".
  auto missing = config::launch(m.payload("codex-desktop"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "agent_not_found: Install codex-desktop first");
}

TEST(Launch, ALauncherFailureIsReported) {
  Machine m;
  write_app(m, "Codex.app", "com.openai.codex");
  // Exits with status 4 after writing to stderr; the error has to carry that stderr text on to the
  // user. It replaces the launcher before ScopedPaths is built.
  m.paths.launcher = write_tool(m.fakes, "bad-open", "echo 'no handler for this file' >&2; exit 4");
  ScopedPaths scoped(m.paths);
  auto answer = config::launch(m.payload("codex-desktop"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("launch_failed: ")) << answer.error();
  EXPECT_NE(answer.error().find("no handler for this file"), std::string::npos) << answer.error();
  // Given the bundle path directly, launch_desktop must fail with the identical text, so launch
  // passes the error on without adding to it.
  auto direct = config::launch_desktop(m.apps / "Codex.app");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), answer.error());
}

TEST(Launch, CommandLineClientsOpenATerminal) {
  Machine m;
  // The tool only has to exist in m.tools to be found; its path comes back as installPath.
  write_tool(m.tools, "kimi", "exit 0");
  ScopedPaths scoped(m.paths);
  auto answer = config::launch(m.payload("kimi-code"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"agentId", "kimi-code"}, {"installPath", (m.tools / "kimi").string()}, {"launched", true}}));
  EXPECT_EQ(read_file(m.terminal_log), "-a\nTerminal\n") << "the client's path is not handed to the terminal";
  EXPECT_FALSE(fs::exists(m.launcher_log));
}

TEST(Launch, Errors) {
  struct Case {
    const char* name;
    Json payload;
    std::vector<std::string> terminal;  // empty: the fixture's recording terminal
    std::string error;
  };
  Machine m;
  // claude is the sole client installed. The kimi and codex cases therefore stop at the lookup,
  // while the claude cases get past it and fail at the terminal.
  write_tool(m.tools, "claude", "exit 0");
  const std::string failing = write_tool(m.fakes, "failing-terminal", "exit 1").string();
  // A blank agentId such as " \t" counts as absent, but blanks around a name are not stripped: "
  // codex-cli" is looked up as it stands and matches no client. A terminal that exits with 1 and
  // one that does not exist give different messages.
  const Case cases[] = {
      {"no agentId", Json::object(), {}, "invalid_input: agentId is required"},
      {"blank agentId", m.payload(" \t"), {}, "invalid_input: agentId is required"},
      {"leading blank", m.payload(" codex-cli"), {}, "unsupported_agent: Unknown terminal client"},
      {"other family", m.payload("workbuddy"), {}, "unsupported_agent: Unknown terminal client"},
      {"kimi missing", m.payload("kimi-code"), {}, "agent_not_found: Install kimi first"},
      {"codex missing", m.payload("codex-cli"), {}, "agent_not_found: Install codex first"},
      {"terminal fails", m.payload("claude-cli"), {failing}, "launch_failed: Terminal could not be opened"},
      {"terminal missing", m.payload("claude-cli"), {(m.fakes / "absent").string()}, "launch_failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so a failing terminal does not carry over into the next
    // case.
    platform::Paths paths = m.paths;
    if (!c.terminal.empty()) paths.terminal = c.terminal;
    ScopedPaths scoped(paths);
    auto answer = config::launch(c.payload);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // An empty terminal list means "use the fixture's terminal" in the table above, so the case of
  // no terminal at all has to be built by hand.
  platform::Paths none = m.paths;
  none.terminal.clear();
  ScopedPaths scoped(none);
  auto answer = config::launch(m.payload("claude-cli"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "launch_failed: No terminal application is configured on this system");
}

TEST(Download, OpensTheVendorPageUnlessAskedNotTo) {
  struct Case {
    const char* agent;
    Json open;  // null: no "open" key
    bool opened;
    std::string path;
  };
  // Only the JSON value false stops the page from opening. The string "false", the number 0 and a
  // payload without the key all still open it.
  const Case cases[] = {
      {"codex-cli", nullptr, true, "/codex/cli/"},
      {"kimi-code", true, true, "/code/docs/en/kimi-code-cli/guides/getting-started"},
      {"claude-cli", "false", true, "/docs/en/setup"},
      {"codex-desktop", 0, true, "/codex"},
      {"claude-desktop", false, false, "/download"},
  };
  for (const auto& c : cases) {
    // A new Machine for each case starts with no launcher log, so the comparison below sees this
    // case's opening alone.
    Machine m;
    ScopedPaths scoped(m.paths);
    Json payload = m.payload(c.agent);
    if (!c.open.is_null()) payload["open"] = c.open;
    auto answer = config::download(payload);
    ASSERT_TRUE(answer) << answer.error();
    const std::string url = (*answer)["url"].get<std::string>();
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with(c.path)) << url;
    EXPECT_EQ(url.find('/', 8), url.size() - c.path.size()) << "the host is followed by the fixed path: " << url;
    EXPECT_EQ(*answer, (Json{{"agentId", c.agent}, {"url", url}, {"opened", c.opened}}));
    // When nothing was opened the log reads as empty text.
    EXPECT_EQ(read_file(m.launcher_log), c.opened ? url + "\n" : "") << c.agent;
  }
}

TEST(Download, Errors) {
  Machine m;
  // The launcher fails throughout this test. The table cases still expect their own errors, which
  // shows that they are refused before any opening is tried.
  m.paths.launcher = write_tool(m.fakes, "bad-open", "exit 2");
  ScopedPaths scoped(m.paths);
  struct Case {
    Json payload;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"agentId", ""}}, "invalid_input: agentId is required"},
      {m.payload(" codex-cli"), "unsupported_agent: No official download URL is configured"},
      {m.payload("deepseek-harness"), "unsupported_agent: No official download URL is configured"},
  };
  for (const auto& c : cases) {
    auto answer = config::download(c.payload);
    ASSERT_FALSE(answer) << c.payload.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  // A known agent gets as far as the launcher, and its exit status of 2 turns into
  // download_failed.
  auto failed = config::download(m.payload("codex-cli"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("download_failed: ")) << failed.error();
}

TEST(AgentCheck, FromTheDetectionRecord) {
  struct Case {
    Json record;
    bool ok;
    std::string message;
  };
  // cliInstalled without available means a client that is there but does not run, which has its
  // own message. Flags count only as real booleans: the string "true" for available does not make
  // the check pass. An empty record reads as not detected.
  const Case cases[] = {
      {Json{{"available", true}, {"cliInstalled", true}}, true, "Agent executable detected"},
      {Json{{"available", false}, {"cliInstalled", true}}, false, "cli_unavailable: CLI failed to start or returned an error"},
      {Json{{"available", "true"}, {"cliInstalled", false}}, false, "Agent executable was not detected"},
      {Json::object(), false, "Agent executable was not detected"},
  };
  for (const auto& c : cases) {
    // The whole object is compared, so this check must not gain extra members such as the path or
    // variable that other checks carry.
    const Json check = config::agent_check(c.record).to_json();
    EXPECT_EQ(check, (Json{{"id", "agent"}, {"ok", c.ok}, {"message", c.message}})) << c.record.dump();
  }
}

TEST(Diagnose, AConnectedClientWithoutOverridesPasses) {
  Machine m;
  // The version in the detection record, 2.1.300, is cut out of this output line.
  write_tool(m.tools, "claude", "echo '2.1.300 (Claude Code)'");
  ScopedPaths scoped(m.paths);
  // Variables set in the shell that runs the tests would add environment checks and break the
  // comparison with exactly three entries.
  ScopedEnv env(no_client_variables());
  m.write("settings.json", Json{{"env", {{"ANTHROPIC_BASE_URL", config::api_origin()}, {"ANTHROPIC_AUTH_TOKEN", "k"}}}}.dump());
  auto answer = config::diagnose(m.payload("claude-cli"));
  ASSERT_TRUE(answer) << answer.error();
  const std::string config_path = (m.home / "settings.json").string();
  EXPECT_EQ((*answer)["checks"],
            (Json{{{"id", "agent"}, {"ok", true}, {"message", "Agent executable detected"}},
                  {{"id", "config"}, {"ok", true}, {"message", "Configuration file exists"}, {"path", config_path}},
                  {{"id", "zeptu"}, {"ok", true}, {"message", "Zeptu configuration is active"}}}));
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["agentId"], "claude-cli");
  EXPECT_EQ((*answer)["home"], m.home.string());
  EXPECT_EQ((*answer)["detection"]["connected"], true);
  EXPECT_EQ((*answer)["detection"]["version"], "2.1.300");
}

TEST(Diagnose, SetVariablesAreReportedWithoutTheirValues) {
  Machine m;
  ScopedPaths scoped(m.paths);
  auto vars = no_client_variables();
  // A variable that is set but empty is reported all the same, while CODEX_API_KEY is not among
  // the variables looked at and must add no check.
  vars["OPENAI_API_KEY"] = "";
  vars["ANTHROPIC_AUTH_TOKEN"] = "secret-in-env";
  vars["CODEX_API_KEY"] = "not-looked-at";
  ScopedEnv env(vars);
  auto answer = config::diagnose(m.payload("kimi-code"));
  ASSERT_TRUE(answer) << answer.error();
  const Json& checks = (*answer)["checks"];
  // Three fixed checks, agent, config and zeptu, plus one for each of the two reported variables.
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0]["message"], "Agent executable was not detected");
  EXPECT_EQ(checks[1], (Json{{"id", "config"}, {"ok", false}, {"message", "Configuration file is missing"},
                             {"path", (m.home / "config.toml").string()}}));
  EXPECT_EQ(checks[2]["message"], "Zeptu configuration is not active");
  const std::string message = "A process environment variable may override the saved configuration";
  // OPENAI_API_KEY comes before ANTHROPIC_AUTH_TOKEN, so the order is not alphabetical.
  EXPECT_EQ(checks[3], (Json{{"id", "environment"}, {"ok", false}, {"message", message}, {"variable", "OPENAI_API_KEY"}}));
  EXPECT_EQ(checks[4], (Json{{"id", "environment"}, {"ok", false}, {"message", message}, {"variable", "ANTHROPIC_AUTH_TOKEN"}}));
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ(answer->dump().find("secret-in-env"), std::string::npos);
}

TEST(Diagnose, DetectionErrorsPassThrough) {
  Machine m;
  ScopedPaths scoped(m.paths);
  // A folder in the place of the settings file makes detection fail. diagnose must then return an
  // error instead of a list with a failed config check.
  fs::create_directories(m.home / "settings.json");
  auto folder = config::diagnose(m.payload("claude-cli"));
  ASSERT_FALSE(folder);
  auto unknown = config::diagnose(m.payload("workbuddy"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("unsupported_agent: ")) << unknown.error();
}

}  // namespace
