// One whole connection road per writer of the configuration clients, through the test harness as the
// application's local command runs it: detect, connection_preview (after the installed-client guard),
// connection_apply, detect (connected, with the backup), agent_disconnect, detect (not connected), with
// every touched file back as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "config_fixture.hpp"
#include "common/process.hpp"
#include "platform/paths.hpp"
#include "local/config/catalogue.hpp"
#include "local/config/preview.hpp"
#include "local/storage/paths.hpp"
#include "local/versions/versions.hpp"
#include "local/crash/driver_session.hpp"

namespace {

using namespace config_fixture;
using crash_support::DriverSession;
using testing_support::write_bundle;
using testing_support::write_codex;

struct Road : ::testing::Test {
  Machine m;
  fs::path data = m.root / "data";
  fs::path platform_file = m.root / "platform.json";

  void SetUp() override {
    fs::create_directories(m.root / "user");
    write_platform({m.tools});
  }

  // The harness's platform file, with the clients' search folders `cli_dirs`.
  void write_platform(const std::vector<fs::path>& cli_dirs) {
    Json dirs = Json::array();
    for (const auto& dir : cli_dirs) dirs.push_back(dir.string());
    Json terminal = Json::array();
    for (const auto& part : m.paths.terminal) terminal.push_back(part);
    std::ofstream(platform_file) << Json{{"home", (m.root / "user").string()},
                                         {"searchPath", nullptr},
                                         {"cliDirs", dirs},
                                         {"applicationDirs", {m.apps.string()}},
                                         {"lsof", m.paths.lsof.string()},
                                         {"pgrep", m.paths.pgrep.string()},
                                         {"launcher", m.paths.launcher.string()},
                                         {"terminal", terminal},
                                         {"bundleReader", ""}}
                                        .dump();
  }

  // Connects the client with the payload, checks the connected detection, disconnects and checks that
  // the files are as before. Answers the preview.
  Json round_trip(const Json& payload, const std::vector<std::string>& files, const fs::path& home) {
    std::map<std::string, std::optional<std::string>> before;
    for (const auto& f : files) before[f] = fs::exists(home / f) ? std::optional(read_file(home / f)) : std::nullopt;
    DriverSession driver(data, platform_file);
    const Json ids{{"agentId", payload["agentId"]}, {"home", payload["home"]}};

    const Json first = DriverSession::ok(driver.ask("detect", ids));
    EXPECT_EQ(first["connected"], false) << first.dump();
    EXPECT_EQ(first["restoreBackupId"], nullptr);

    const Json preview = DriverSession::ok(driver.ask("connection_preview", payload));
    EXPECT_EQ(preview.dump().find(payload["apiKey"].get<std::string>()), std::string::npos) << "the key is hidden";
    const Json applied = DriverSession::ok(driver.ask("connection_apply", {{"planId", preview["planId"]}}));
    const std::string backup = applied["backupId"].get<std::string>();
    DriverSession::ok(driver.ask("connection_cancel", {{"planId", preview["planId"]}}));

    const Json connected = DriverSession::ok(driver.ask("detect", ids));
    EXPECT_EQ(connected["connected"], true) << connected.dump();
    EXPECT_EQ(connected["restoreBackupId"], backup);
    EXPECT_EQ(connected["configuredModel"].is_string(), true);

    Json disconnect = ids;
    disconnect["backupId"] = backup;
    const Json undone = DriverSession::ok(driver.ask("agent_disconnect", disconnect));
    EXPECT_EQ(undone["restored"], true) << undone.dump();
    const Json after = DriverSession::ok(driver.ask("detect", ids));
    EXPECT_EQ(after["connected"], false) << after.dump();
    for (const auto& f : files) {
      const auto now = fs::exists(home / f) ? std::optional(read_file(home / f)) : std::nullopt;
      EXPECT_EQ(now, before[f]) << f;
    }
    EXPECT_EQ(driver.finish(), 0);
    return preview;
  }

  void real_codex_road(const fs::path& client);

  // Connects the Codex command-line client to two gateway models with the driver.
  void connect_codex_to_two_models(const std::string& api_key) {
    DriverSession driver(data, platform_file);
    const Json preview = DriverSession::ok(driver.ask(
        "connection_preview",
        m.payload("codex-cli", {{"model", "gateway-a"}, {"models", {"gateway-a", "gateway-b"}}, {"apiKey", api_key}})));
    DriverSession::ok(driver.ask("connection_apply", {{"planId", preview["planId"]}}));
    EXPECT_EQ(driver.finish(), 0);
  }
};

TEST_F(Road, ClaudeCode) {
  write_tool(m.tools, "claude", "echo '2.1.300 (Claude Code)'");
  m.write("settings.json", R"({"theme":"dark","env":{"ANTHROPIC_API_KEY":"old"}})");
  const Json preview = round_trip(m.payload("claude-cli", {{"model", "claude-sonnet-4"}, {"apiKey", "sk-road-1"}}),
                                  {"settings.json"}, m.home);
  EXPECT_EQ(preview["changes"].size(), 1u);
}

TEST_F(Road, KimiCode) {
  write_tool(m.tools, "kimi", "echo 'kimi, version 1.52.0'");
  m.write("config.toml", "# mine\ndefault_model = \"own\"\n\n[models.own]\nprovider = \"moon\"\n");
  round_trip(m.payload("kimi-code", {{"model", "kimi-k2"}, {"models", {"kimi-k2", "glm-4.6"}}, {"apiKey", "sk-road-2"}}),
             {"config.toml"}, m.home);
}

TEST_F(Road, CodexApiKeyRoute) {
  write_codex(m.tools, "echo 'codex-cli 0.50.0'");
  m.write("config.toml", "model = \"o3\"\n");
  m.write("auth.json", R"({"auth_mode":"chatgpt","tokens":{"access_token":"t"}})");
  const Json preview = round_trip(m.payload("codex-cli", {{"model", "gpt-5"}, {"apiKey", "sk-road-3"}}),
                                  {"config.toml", "auth.json", "zeptu-models.json"}, m.home);
  ASSERT_EQ(preview["changes"].size(), 3u);
  EXPECT_EQ(preview["changes"][2]["before"], "(credential contents hidden)");
  EXPECT_EQ(preview["changes"][2]["after"], "(API-key credentials updated; contents hidden)");
}

TEST_F(Road, CodexLoginPreservingRoute) {
  write_codex(m.tools, "echo 'codex-cli 0.50.0'");
  m.write("auth.json", R"({"tokens":{"access_token":"t"}})");
  const Json preview = round_trip(
      m.payload("codex-cli", {{"model", "gpt-5"}, {"apiKey", "sk-road-4"}, {"preserveCodexLogin", true}}),
      {"config.toml", "auth.json", "zeptu-models.json"}, m.home);
  ASSERT_EQ(preview["changes"].size(), 2u);
  EXPECT_EQ(preview["changes"][1]["before"], "(credential contents hidden)");
}

TEST_F(Road, CodexCatalogueCarriesTheConnectedClientsOwnText) {
  const std::string text = "The client's own instructions.\n\n- Edit with \"apply_patch\".\n";
  const Json listing{{"models", {{{"slug", "own"}, {"priority", 0}, {"base_instructions", text}}}}};
  write_listing_client(m.tools, listing.dump());
  connect_codex_to_two_models("sk-road-6");
  const Json catalogue = Json::parse(read_file(m.home / "zeptu-models.json"));
  ASSERT_EQ(catalogue["models"].size(), 2u);
  for (const auto& entry : catalogue["models"]) EXPECT_EQ(entry["base_instructions"], text) << entry["slug"];
}

// The longest model list with a realistic client text is written and read back by the engine's own
// reader (a repeated preview finds the catalogue unchanged); with the largest text the listing may give,
// the preview is refused and nothing is written.
TEST_F(Road, CodexCatalogueOfTheLongestListFitsTheReadBoundOrIsRefused) {
  const std::vector<std::string> models = many_models();
  const Json payload = m.payload("codex-cli", {{"model", models.front()}, {"models", models}, {"apiKey", "sk-road-8"}});
  auto listing = [](const std::string& text) {
    return Json{{"models", {{{"slug", "own"}, {"priority", 0}, {"base_instructions", text}}}}}.dump();
  };
  {
    const std::string text = instruction_text(26 * 1000);
    write_listing_client(m.tools, listing(text));
    DriverSession driver(data, platform_file);
    const Json preview = DriverSession::ok(driver.ask("connection_preview", payload));
    DriverSession::ok(driver.ask("connection_apply", {{"planId", preview["planId"]}}));
    const std::string written = read_file(m.home / "zeptu-models.json");
    EXPECT_LE(written.size(), storage::kMaxConfigBytes);
    const Json catalogue = Json::parse(written);
    ASSERT_EQ(catalogue["models"].size(), models.size());
    EXPECT_EQ(catalogue["models"][127]["base_instructions"], text);
    const Json again = DriverSession::ok(driver.ask("connection_preview", payload));
    for (const auto& change : again["changes"]) {
      EXPECT_NE(fs::path(change["path"].get<std::string>()).filename(), "zeptu-models.json") << "unchanged";
    }
    EXPECT_EQ(driver.finish(), 0);
  }
  fs::remove_all(m.home);
  fs::create_directories(m.home);
  write_listing_client(m.tools, listing(instruction_text(config::kMaxListedInstructionBytes)));
  DriverSession driver(data, platform_file);
  const auto refused = driver.ask("connection_preview", payload);
  ASSERT_TRUE(refused && refused->contains("error")) << (refused ? refused->dump().substr(0, 500) : "no answer");
  EXPECT_EQ((*refused)["error"], "invalid_model: Model catalog exceeds the configuration size limit");
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(fs::is_empty(m.home)) << "nothing is written";
}

// A Codex client whose built-in listing never ends costs its deadline once: the capabilities and the
// preview of two connects in one process run it once, and again only when its file is replaced.
TEST_F(Road, CodexListingThatHangsCostsItsDeadlineOncePerToolFile) {
  const fs::path runs = m.root / "listing-runs";
  auto write_hanging_client = [&](const std::string& version) {
    write_codex(m.tools, "if [ \"$*\" != 'debug models --bundled' ]; then echo 'codex-cli " + version +
                             "'; exit 0; fi\necho run >> '" + runs.string() + "'\nexec /bin/sleep 60");
  };
  write_hanging_client("0.60.0");
  DriverSession driver(data, platform_file);
  auto connect = [&] {
    const Json caps = DriverSession::ok(driver.ask("codex_capabilities", {{"entries", {{{"id", "gpt-5.4"}}}}}));
    EXPECT_EQ(caps["gpt-5.4"]["default"], "xhigh") << "the built-in table answers";
    const Json preview = DriverSession::ok(
        driver.ask("connection_preview", m.payload("codex-cli", {{"model", "gpt-5.4"}, {"apiKey", "sk-road-9"}})));
    DriverSession::ok(driver.ask("connection_cancel", {{"planId", preview["planId"]}}));
  };
  connect();
  connect();
  EXPECT_EQ(read_file(runs), "run\n");
  write_hanging_client("0.61.0");
  connect();
  EXPECT_EQ(read_file(runs), "run\nrun\n");
  EXPECT_EQ(driver.finish(), 0);
}

// Where a client named by the user is: a path, or a name looked up on this process's PATH.
fs::path located_client(const std::string& named) {
  if (named.find('/') != std::string::npos) return fs::absolute(named);
  const char* search = std::getenv("PATH");
  for (const auto& dir : platform::split_search_path(search ? std::optional<std::string>(search) : std::nullopt)) {
    if (fs::exists(dir / named)) return dir / named;
  }
  return fs::absolute(named);
}

// The folder of the interpreter that a launcher starting with "#!/usr/bin/env NAME" (as npm installs
// the client) finds on this process's PATH; none for a native binary or an interpreter named by path.
std::vector<fs::path> interpreter_dirs(const fs::path& client) {
  std::ifstream in(fs::canonical(client), std::ios::binary);
  std::string line(256, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(in.gcount()));
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("#!")) return {};
  std::istringstream words(line.substr(2));
  std::string word;
  if (!(words >> word) || fs::path(word).filename() != "env") return {};
  while (words >> word) {
    if (word.starts_with('-')) continue;
    const fs::path interpreter = located_client(word);
    if (fs::exists(interpreter)) return {interpreter.parent_path()};
    return {};
  }
  return {};
}

// The real-client check, for the client at `client`. Connected through the driver, the client's own
// listing of the models in effect ("debug models" in the connected home) holds the gateway models, each
// with the text that the client gives its own default model.
void Road::real_codex_road(const fs::path& client) {
  fs::create_symlink(client, m.tools / "codex");
  // The client is the only one of the tools folder, but its interpreter must be found too.
  std::vector<fs::path> dirs{m.tools};
  for (auto& dir : interpreter_dirs(client)) dirs.push_back(std::move(dir));
  write_platform(dirs);
  const auto own_listing = versions::bundled_listing(m.tools / "codex");
  ASSERT_NE(own_listing, nullptr) << "the client lists its bundled models";
  const auto own_text = config::listed_base_instructions(*own_listing);
  ASSERT_TRUE(own_text) << "the client gives its default model a usable text";

  // The client reads TOML 1.1: an inline table across lines with a comment and a trailing comma, the
  // escapes "\\x41" and "\\e", a time without seconds. The connection keeps that text.
  const std::string own =
      "[shell_environment_policy]\nset = {\n  ZEPTU_NOTE = \"1\", # note\n  ZEPTU_ESC = \"\\x41\\e\",\n}\n\n"
      "[zeptu_test_notes]\ntea = 16:30\n";
  m.write("config.toml", own);
  connect_codex_to_two_models("sk-road-7");
  EXPECT_NE(m.read("config.toml").find(own), std::string::npos) << m.read("config.toml");

  common::ProcessRequest request;
  request.program = m.tools / "codex";
  request.args = {"debug", "models"};
  request.set_env["CODEX_HOME"] = m.home.string();
  request.unset_env = {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"};
  request.deadline = std::chrono::seconds(20);
  request.max_stdout = 16 * 1024 * 1024;
  const auto run = common::run_process(request);
  ASSERT_TRUE(run && run->exited && run->exit_code == 0) << (run ? run->err : run.error());
  const Json in_effect = Json::parse(run->out);
  std::map<std::string, Json> listed;
  for (const auto& item : in_effect.at("models")) listed[item.value("slug", "")] = item.value("base_instructions", Json());
  for (const char* slug : {"gateway-a", "gateway-b"}) {
    ASSERT_TRUE(listed.contains(slug)) << slug << " in " << run->out.substr(0, 2000);
    EXPECT_EQ(listed[slug], *own_text) << slug;
  }
}

// Opt-in, for a machine with a real Codex command-line client: ZEPTU_REAL_CODEX names it (a path, or
// a name on PATH), a native binary or the launcher that npm installs.
TEST_F(Road, RealCodexClientListsTheGatewayModelsWithItsOwnInstructions) {
  const char* real = std::getenv("ZEPTU_REAL_CODEX");
  if (real == nullptr || *real == '\0') GTEST_SKIP() << "ZEPTU_REAL_CODEX names no installed Codex client";
  real_codex_road(located_client(real));
}

// The real-client check with a client laid out as npm installs one: a link in a bin folder to a script
// that starts with "#!/usr/bin/env node", which has to find node on the search path it is given.
TEST_F(Road, RealCodexCheckTakesAnNpmInstalledLauncher) {
  const fs::path node = located_client("node");
  if (!fs::exists(node)) GTEST_SKIP() << "no node on PATH";
  const fs::path package = m.root / "npm" / "lib" / "node_modules" / "codex";
  fs::create_directories(package / "bin");
  fs::create_directories(m.root / "npm" / "bin");
  const fs::path script = package / "bin" / "codex.js";
  std::ofstream(script) << R"js(#!/usr/bin/env node
// Lists its own model, or in a connected home the catalogue that the configuration names.
const fs = require('fs');
const path = require('path');
const own = { models: [{ slug: 'own', priority: 0, base_instructions: 'The own text of this client.\n' }] };
const args = process.argv.slice(2).join(' ');
if (args === 'debug models --bundled') {
  process.stdout.write(JSON.stringify(own));
} else if (args === 'debug models') {
  const home = process.env.CODEX_HOME;
  const config = fs.readFileSync(path.join(home, 'config.toml'), 'utf8');
  const named = /^model_catalog_json\s*=\s*("(?:[^"\\]|\\.)*")/m.exec(config);
  process.stdout.write(named ? fs.readFileSync(path.resolve(home, JSON.parse(named[1])), 'utf8') : JSON.stringify(own));
} else {
  console.log('codex-cli 0.60.0');
}
)js";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink("../lib/node_modules/codex/bin/codex.js", m.root / "npm" / "bin" / "codex");
  real_codex_road(m.root / "npm" / "bin" / "codex");
}

TEST_F(Road, ClaudeDesktop) {
  write_bundle(m.apps, "Claude.app", {{"CFBundleIdentifier", "com.anthropic.claudefordesktop"}, {"CFBundleExecutable", "Claude"}});
  fs::create_directories(m.root / "Claude");
  const fs::path gateway_home = m.root / "Claude-3p";
  fs::create_directories(gateway_home / "configLibrary");
  std::ofstream(gateway_home / "claude_desktop_config.json") << R"({"deploymentMode":"1p","keep":1})";
  const Json payload{{"agentId", "claude-desktop"}, {"home", (m.root / "Claude").string()},
                     {"model", "claude-sonnet-4"}, {"apiKey", "sk-road-5"}};
  const Json preview = round_trip(payload, {"claude_desktop_config.json", "configLibrary/_meta.json"}, gateway_home);
  EXPECT_EQ(preview["home"], gateway_home.string());
  EXPECT_EQ(preview["changes"].size(), 3u);
}

TEST_F(Road, TheInstalledClientGuardComesFirst) {
  DriverSession driver(data, platform_file);
  const auto answer = driver.ask("connection_preview", m.payload("kimi-code", {{"model", "m"}, {"apiKey", "k"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"error", "agent_not_found: Install the CLI before connecting"}}));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
