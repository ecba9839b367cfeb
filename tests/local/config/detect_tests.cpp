/*
 * Runs config::detect on small fixture homes and compares the JSON record it returns, or the error
 * text when it refuses. A test builds a Machine, points the platform paths at it with ScopedPaths,
 * writes the client's own configuration files below a home and then asks for detection with a
 * payload that names the client. The tables that write files make a new Machine for each row, so a
 * file left by one row cannot change the next. Unusable configuration text still gives a record
 * with nothing connected, while a file that exists but cannot be read fails the whole call.
 */
#include "local/config/detect.hpp"

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "local/config/preview.hpp"

namespace {

using namespace config_fixture;
using testing_support::ScopedPaths;
using testing_support::write_bundle;
using testing_support::write_codex;

// Claude settings and desktop profiles have to hold the bare origin, while Kimi and Codex
// configurations hold the gateway base. Both constants must stay above the Codex texts further
// down that embed kBase, because variables of one source file are initialised in order of
// declaration.
const std::string kOrigin = config::api_origin();
const std::string kBase = config::gateway_base_url();

// Uses EXPECT because ASSERT returns without a value, which a function returning Json cannot do.
// The error is read only when the check fails, since gtest evaluates the streamed part only then.
// After a failure the caller goes on with a null Json.
Json detect_ok(const Json& payload) {
  auto record = config::detect(payload);
  EXPECT_TRUE(record) << record.error();
  return record ? *record : Json();
}

TEST(Detect, RefusesMissingIdentifiersUnknownClientsAndBadHomes) {
  Machine m;
  ScopedPaths scoped(m.paths);
  const std::string unsupported =
      "unsupported_agent: Claude Desktop and Kimi require separately verified version-specific adapters";
  struct Case {
    Json payload;
    std::string error;
  };
  // An id of the wrong type or of blanks counts as missing, but " claude-cli" counts as unknown:
  // the id is not trimmed before it is matched. The rows without an agent or a home are built by
  // hand, as Machine::payload always fills in both.
  const Case cases[] = {
      {Json{{"home", m.home.string()}}, "invalid_input: agentId is required"},
      {m.payload("  "), "invalid_input: agentId is required"},
      {Json{{"agentId", 7}, {"home", m.home.string()}}, "invalid_input: agentId is required"},
      {m.payload("workbuddy"), unsupported},
      {m.payload(" claude-cli"), unsupported},
      {Json{{"agentId", "claude-cli"}}, "invalid_input: home is required"},
  };
  for (const auto& c : cases) {
    auto record = config::detect(c.payload);
    // Stops before error() is read from a detection that unexpectedly succeeded.
    ASSERT_FALSE(record) << c.payload.dump();
    EXPECT_EQ(record.error(), c.error) << c.payload.dump();
  }
}

TEST(Detect, ClaudeCodeRecordHasTheFamilyKeysOnly) {
  Machine m;
  ScopedPaths scoped(m.paths);
  const Json record = detect_ok(m.payload("claude-cli"));
  // The arrays are compared in order, so the expected list is alphabetical, as items() yields the
  // keys. A new key in the record must be added here in its sorted place. The two Codex login keys
  // that CodexRoutes reads must not appear for this client.
  Json keys = Json::array();
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Json{"agentId", "available", "cliInstalled", "configExists", "configPath", "configuredEffort",
                        "configuredModel", "configuredModelLabel", "connected", "desktopInstalled", "home",
                        "incompatibleModel", "installPath", "supported", "version", "versionKind", "versionSource",
                        "versionStatus", "versionTarget"}));
  // Machine resolves its root with canonical, so the expected strings hold no symbolic links from
  // the system's temporary folder.
  EXPECT_EQ(record["home"], m.home.string());
  EXPECT_EQ(record["configPath"], (m.home / "settings.json").string());
  EXPECT_EQ(record["configExists"], false);
  EXPECT_EQ(record["connected"], false);
  EXPECT_EQ(record["configuredModel"], nullptr);
  // No tool was written to the fixture's tools folder, so the client counts as not installed, yet
  // detection still succeeds.
  EXPECT_EQ(record["installPath"], nullptr);
  EXPECT_EQ(record["available"], false);
  EXPECT_EQ(record["versionStatus"], "not_installed");
  EXPECT_EQ(record["versionTarget"], "cli");
}

TEST(Detect, ClaudeCodeSettings) {
  struct Case {
    const char* name;
    std::string settings;
    bool connected;
    // Null means that no usable model was found, which differs from an empty string: a configured
    // "" is reported as "".
    Json model;
  };
  // Puts the given variables under "env", where Claude Code settings keep them, and answers the
  // file's text.
  auto env = [](Json e) { return Json{{"env", std::move(e)}}.dump(); };
  // A blank or non-string token does not block the connection when a usable API key stands beside
  // it. The base URL must equal the origin exactly, so one trailing slash is enough to disconnect.
  // The model is read on its own and does not depend on the connection. Malformed text and a
  // top-level array still count as an existing file.
  const Case cases[] = {
      {"token", env({{"ANTHROPIC_BASE_URL", kOrigin}, {"ANTHROPIC_AUTH_TOKEN", "k"}, {"ANTHROPIC_MODEL", "m"}}), true, "m"},
      {"blank token, api key",
       env({{"ANTHROPIC_BASE_URL", kOrigin}, {"ANTHROPIC_AUTH_TOKEN", " "}, {"ANTHROPIC_API_KEY", "k"}}), true, nullptr},
      {"token not a string, api key",
       env({{"ANTHROPIC_BASE_URL", kOrigin}, {"ANTHROPIC_AUTH_TOKEN", 5}, {"ANTHROPIC_API_KEY", "k"}}), true, nullptr},
      {"no credential", env({{"ANTHROPIC_BASE_URL", kOrigin}, {"ANTHROPIC_API_KEY", "\t"}}), false, nullptr},
      {"origin with a slash", env({{"ANTHROPIC_BASE_URL", kOrigin + "/"}, {"ANTHROPIC_AUTH_TOKEN", "k"}}), false, nullptr},
      {"elsewhere keeps its model", env({{"ANTHROPIC_BASE_URL", "https://example.com"}, {"ANTHROPIC_MODEL", ""}}), false, ""},
      {"model not a string", env({{"ANTHROPIC_MODEL", 3}}), false, nullptr},
      {"malformed", "{\"env\": {", false, nullptr},
      {"not an object", "[1]", false, nullptr},
  };
  for (const auto& c : cases) {
    Machine m;
    ScopedPaths scoped(m.paths);
    m.write("settings.json", c.settings);
    const Json record = detect_ok(m.payload("claude-cli"));
    EXPECT_EQ(record["connected"], c.connected) << c.name;
    EXPECT_EQ(record["configuredModel"], c.model) << c.name;
    EXPECT_EQ(record["configExists"], true) << c.name;
    EXPECT_EQ(record["configuredEffort"], nullptr) << c.name;
  }
}

TEST(Detect, KimiConfiguration) {
  // The connection runs through three links: default_model names an entry of models, that entry
  // names the provider, and the provider's table holds the base URL and the key. Most rows break
  // one link and leave the others whole.
  const std::string connected = "default_model = \"zeptu_m\"\n[providers.zeptu]\ntype = \"openai_responses\"\nbase_url = \"" +
                                kBase + "\"\napi_key = \"k\"\n[models.zeptu_m]\nprovider = \"zeptu\"\nmodel = \"m\"\n";
  // Changes the first match only. If `from` does not occur, find gives npos and
  // std::string::replace throws std::out_of_range, so a mistyped row cannot pass by testing the
  // unchanged text.
  auto replace = [&](std::string from, std::string to) {
    std::string text = connected;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool connected;
    Json model;
  };
  // The default model is reported as written, even when no entry has that name ("other"). The byte
  // 0xFF never occurs in UTF-8, and such a file is dropped as a whole just like broken TOML, so
  // the model is null too.
  const Case cases[] = {
      {"connected", connected, true, "zeptu_m"},
      {"inline tables", "default_model = \"a\"\nproviders = { zeptu = { base_url = \"" + kBase +
                            "\", api_key = \"k\" } }\nmodels = { a = { provider = \"zeptu\" } }\n",
       true, "a"},
      {"other provider for the default", replace("provider = \"zeptu\"", "provider = \"moon\""), false, "zeptu_m"},
      {"default entry missing", replace("default_model = \"zeptu_m\"", "default_model = \"other\""), false, "other"},
      {"base without /v1", replace(kBase, kOrigin), false, "zeptu_m"},
      {"blank key", replace("api_key = \"k\"", "api_key = \"  \""), false, "zeptu_m"},
      {"not TOML", "default_model = \n", false, nullptr},
      {"not UTF-8", "default_model = \"\xff\"\n", false, nullptr},
  };
  for (const auto& c : cases) {
    Machine m;
    ScopedPaths scoped(m.paths);
    m.write("config.toml", c.text);
    const Json record = detect_ok(m.payload("kimi-code"));
    EXPECT_EQ(record["connected"], c.connected) << c.name;
    EXPECT_EQ(record["configuredModel"], c.model) << c.name;
  }
}

// A Codex home: the API-key route written by a connection.
const std::string kCodexApiKeyRoute =
    "model = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"openai\"\nopenai_base_url = \"" + kBase + "\"\n";
// The auth.json that completes the API-key route: config.toml names the endpoint and this file
// holds the key.
const std::string kApiKeyAuth = R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})";
// This route keeps its token in config.toml, so auth.json can go on holding a ChatGPT login. The
// provider table has to stay last in the text, because CodexRoutes appends "extra = 1" and relies
// on it landing inside that table.
const std::string kManagedRoute = "model = \"gpt-5\"\nmodel_provider = \"zeptu_connect\"\n\n[model_providers.zeptu_connect]\n"
                                  "name = \"Zeptu Connect\"\nbase_url = \"" + kBase +
                                  "\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"sk-1\"\n"
                                  "requires_openai_auth = true\n";
const std::string kChatgptAuth = R"({"tokens":{"access_token":"t"}})";

TEST(Detect, CodexRoutes) {
  struct Case {
    const char* name;
    std::string config;
    // None means that no auth.json is written, which is a valid state and not an error.
    std::optional<std::string> auth;
    bool connected;
    bool preserve;
    bool login;
  };
  // The login flag follows auth.json alone and can be true while nothing is connected. The managed
  // route needs its provider table unedited, and a base URL in the active profile disconnects it
  // even when the URL is the gateway's own. "profile = ..." is put in front of the route because a
  // root key in TOML must come before the first table header.
  const Case cases[] = {
      {"api-key route", kCodexApiKeyRoute, kApiKeyAuth, true, false, false},
      {"api-key route without auth_mode", kCodexApiKeyRoute, R"({"OPENAI_API_KEY":"sk-1"})", true, false, false},
      {"api-key route, auth missing", kCodexApiKeyRoute, std::nullopt, false, false, false},
      {"api-key route, ChatGPT auth", kCodexApiKeyRoute, R"({"auth_mode":"chatgpt","OPENAI_API_KEY":"sk","tokens":{"access_token":"t"}})",
       false, false, true},
      {"api-key route, blank key", kCodexApiKeyRoute, R"({"OPENAI_API_KEY":" "})", false, false, false},
      {"forced ChatGPT login", kCodexApiKeyRoute + "forced_login_method = \"chatgpt\"\n", kApiKeyAuth, false, false, false},
      {"other provider", "model_provider = \"azure\"\nopenai_base_url = \"" + kBase + "\"\n", kApiKeyAuth, false, false, false},
      {"base url elsewhere", "openai_base_url = \"https://example.com/v1\"\n", kApiKeyAuth, false, false, false},
      {"managed route", kManagedRoute, kChatgptAuth, true, true, true},
      {"managed route, profile sets a base url",
       "profile = \"p\"\n" + kManagedRoute + "\n[profiles.p]\nopenai_base_url = \"" + kBase + "\"\n", kChatgptAuth, false,
       false, true},
      {"managed route, provider edited", kManagedRoute + "extra = 1\n", kChatgptAuth, false, false, true},
      {"profile overrides the provider", "profile = \"p\"\n" + kCodexApiKeyRoute + "\n[profiles.p]\nmodel_provider = \"x\"\n",
       kApiKeyAuth, false, false, false},
  };
  for (const auto& c : cases) {
    Machine m;
    ScopedPaths scoped(m.paths);
    m.write("config.toml", c.config);
    if (c.auth) m.write("auth.json", *c.auth);
    // Both Codex clients read the same files of one home, so they must give the same answer.
    for (const char* agent : {"codex-cli", "codex-desktop"}) {
      const Json record = detect_ok(m.payload(agent));
      EXPECT_EQ(record["connected"], c.connected) << c.name << " " << agent;
      EXPECT_EQ(record["preserveCodexLogin"], c.preserve) << c.name << " " << agent;
      EXPECT_EQ(record["codexLoginAvailable"], c.login) << c.name << " " << agent;
      // The expected model is derived from the row's text: the two rows without a model line,
      // "other provider" and "base url elsewhere", expect null. Profile p sets no model in its
      // rows, so the root's "gpt-5" still counts there.
      EXPECT_EQ(record["configuredModel"], c.config.find("model = \"gpt-5\"") != std::string::npos ? Json("gpt-5") : Json())
          << c.name;
    }
  }
}

TEST(Detect, CodexEffectiveModelAndEffortFollowTheActiveProfile) {
  Machine m;
  ScopedPaths scoped(m.paths);
  // Both keys stand at the root and in the profile with different values, so the record shows
  // which one was read.
  m.write("config.toml", "profile = \"fast\"\nmodel = \"root\"\nmodel_reasoning_effort = \"high\"\n[profiles.fast]\n"
                         "model = \"quick\"\nmodel_reasoning_effort = 3\n");
  const Json record = detect_ok(m.payload("codex-cli"));
  EXPECT_EQ(record["configuredModel"], "quick");
  EXPECT_EQ(record["configuredEffort"], nullptr);  // the profile's key decides, even when it is no string
}

TEST(Detect, AnAuthFileOverTheReadBoundFailsTheDetection) {
  Machine m;
  ScopedPaths scoped(m.paths);
  // The forced ChatGPT login already rules out a connection, as a row of CodexRoutes shows, so the
  // failure proves that auth.json is read even then.
  m.write("config.toml", kCodexApiKeyRoute + "forced_login_method = \"chatgpt\"\n");
  // 5 MiB of spaces is no valid JSON either, but the size is reported as an error instead of the
  // file passing as malformed.
  m.write("auth.json", std::string(5 * 1024 * 1024, ' '));
  auto record = config::detect(m.payload("codex-cli"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "invalid_config: Config exceeds 4 MiB limit");
}

TEST(Detect, FilesThatExistButCannotBeReadFailTheDetection) {
  Machine m;
  ScopedPaths scoped(m.paths);
  m.write("elsewhere.json", "{}");
  // The target is a valid file in the same home, so the refusal can only come from settings.json
  // being a link.
  fs::create_symlink(m.home / "elsewhere.json", m.home / "settings.json");
  auto linked = config::detect(m.payload("claude-cli"));
  ASSERT_FALSE(linked);
  EXPECT_FALSE(linked.error().empty());
  // The API-key route reads auth.json for the connection too, before the login flag.
  m.write("config.toml", kCodexApiKeyRoute);
  // A folder in the file's place exists but cannot be read as a file. A missing auth.json, by
  // contrast, lets detection succeed.
  fs::create_directories(m.home / "auth.json");
  auto folder = config::detect(m.payload("codex-cli"));
  ASSERT_FALSE(folder);
}

// A Claude desktop home in gateway mode with the given profile selected in its library.
void write_claude_desktop(const Machine& m, const Json& profile, const std::string& id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  m.write("claude_desktop_config.json", R"({"deploymentMode":"3p"})");
  // The profile is found through appliedId, which is also its file name. The entries stay empty,
  // and the selection works without them.
  m.write("configLibrary/_meta.json", Json{{"appliedId", id}, {"entries", Json::array()}}.dump());
  m.write("configLibrary/" + id + ".json", profile.dump());
}

TEST(Detect, ClaudeDesktopProfiles) {
  // The smallest profile that counts as connected; "discovery left on" uses it unchanged.
  const Json gateway{{"inferenceProvider", "gateway"}, {"inferenceGatewayBaseUrl", kOrigin}, {"inferenceGatewayApiKey", "k"}};
  // Copies the gateway profile and adds or replaces the given keys, so a row states just its
  // difference.
  auto with = [&](Json extra) {
    Json p = gateway;
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  struct Case {
    const char* name;
    Json profile;
    bool connected;
    Json model;
    Json label;
    // The rejected model's name, or null.
    Json incompatible;
  };
  // The first model is reported even when a later one spoils the connection: "claude-opus-4" with
  // "gpt-4o" gives the first as model and the second as incompatible. With another provider the
  // same list names no incompatible model. A label is trimmed, and the name stands in where there
  // is none. An empty list disconnects, whereas a list left out does not.
  const Case cases[] = {
      {"one model with a label",
       with({{"inferenceModels", {{{"name", "claude-sonnet-4"}, {"labelOverride", " Sonnet "}}}}}), true,
       "claude-sonnet-4", "Sonnet", nullptr},
      {"string items", with({{"inferenceModels", {"claude-opus-4", "claude-haiku"}}}), true, "claude-opus-4",
       "claude-opus-4", nullptr},
      {"an accepted and a rejected model", with({{"inferenceModels", {"claude-opus-4", "gpt-4o"}}}), false,
       "claude-opus-4", "claude-opus-4", "gpt-4o"},
      {"another provider", Json{{"inferenceProvider", "bedrock"}, {"inferenceModels", {"claude-opus-4", "gpt-4o"}}}, false,
       "claude-opus-4", "claude-opus-4", nullptr},
      {"an unnamed item", with({{"inferenceModels", {"claude-opus-4", Json{{"id", 1}}}}}), false, "claude-opus-4",
       "claude-opus-4", nullptr},
      {"empty model list", with({{"inferenceModels", Json::array()}}), false, nullptr, nullptr, nullptr},
      {"discovery off", with({{"modelDiscoveryEnabled", false}}), false, nullptr, nullptr, nullptr},
      {"discovery left on", gateway, true, nullptr, nullptr, nullptr},
      {"origin with a path", with({{"inferenceGatewayBaseUrl", kOrigin + "/v1"}}), false, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Machine m;
    ScopedPaths scoped(m.paths);
    write_claude_desktop(m, c.profile);
    const Json record = detect_ok(m.payload("claude-desktop"));
    EXPECT_EQ(record["connected"], c.connected) << c.name;
    EXPECT_EQ(record["configuredModel"], c.model) << c.name;
    EXPECT_EQ(record["configuredModelLabel"], c.label) << c.name;
    EXPECT_EQ(record["incompatibleModel"], c.incompatible) << c.name;
  }
}

TEST(Detect, ClaudeDesktopNeedsTheGatewayModeAndAValidSelection) {
  const Json profile{{"inferenceProvider", "gateway"}, {"inferenceGatewayBaseUrl", kOrigin}, {"inferenceGatewayApiKey", "k"}};
  Machine m;
  ScopedPaths scoped(m.paths);
  write_claude_desktop(m, profile);
  EXPECT_EQ(detect_ok(m.payload("claude-desktop"))["connected"], true);
  // Only the mode changes in the same home, so it alone turns the connection off.
  m.write("claude_desktop_config.json", R"({"deploymentMode":"1p"})");
  EXPECT_EQ(detect_ok(m.payload("claude-desktop"))["connected"], false);

  Machine upper;
  ScopedPaths scoped_upper(upper.paths);
  // The profile's file name carries the same capitals, so the file can be found; the spelling of
  // the id is what makes the selection invalid.
  write_claude_desktop(upper, profile, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(detect_ok(upper.payload("claude-desktop"))["connected"], false);
}

TEST(Detect, ClaudeDesktopUsesTheThirdPartySiblingOfClaude) {
  Machine m;
  ScopedPaths scoped(m.paths);
  // Claude-3p is not created, so the sibling is answered even though it does not exist yet.
  fs::create_directories(m.root / "Claude");
  const Json record = detect_ok(Json{{"agentId", "claude-desktop"}, {"home", (m.root / "Claude").string()}});
  EXPECT_EQ(record["home"], (m.root / "Claude-3p").string());
  EXPECT_EQ(record["configPath"], (m.root / "Claude-3p" / "claude_desktop_config.json").string());
}

TEST(Detect, InstallationAndVersion) {
  Machine m;
  // A tool that is found but fails is installed without being available, and its path is still
  // reported.
  write_tool(m.tools, "claude", "echo 'broken' >&2; exit 3");
  write_tool(m.tools, "kimi", "echo 'kimi, version 1.52.0'");
  write_codex(m.tools, "echo 'codex-cli 0.50.0'");
  write_bundle(m.apps, "ChatGPT.app",
               {{"CFBundleIdentifier", "com.openai.codex"}, {"CFBundleExecutable", "ChatGPT"}, {"CFBundleShortVersionString", "1.2.3"}});
  ScopedPaths scoped(m.paths);

  const Json claude = detect_ok(m.payload("claude-cli"));
  EXPECT_EQ(claude["cliInstalled"], true);
  EXPECT_EQ(claude["available"], false);
  EXPECT_EQ(claude["versionStatus"], "command_failed");
  EXPECT_EQ(claude["installPath"], (m.tools / "claude").string());

  const Json kimi = detect_ok(m.payload("kimi-code"));
  EXPECT_EQ(kimi["available"], true);
  EXPECT_EQ(kimi["version"], "1.52.0");
  EXPECT_EQ(kimi["desktopInstalled"], false);

  // A codex tool and a desktop bundle are both present, and each client id reports only its own
  // kind. The version here is the bundle's 1.2.3, not the tool's 0.50.0; the codex-cli record
  // below shows the reverse.
  const Json desktop = detect_ok(m.payload("codex-desktop"));
  EXPECT_EQ(desktop["desktopInstalled"], true);
  EXPECT_EQ(desktop["cliInstalled"], false);
  EXPECT_EQ(desktop["available"], true);
  EXPECT_EQ(desktop["installPath"], (m.apps / "ChatGPT.app").string());
  EXPECT_EQ(desktop["versionTarget"], "desktop");
  EXPECT_EQ(desktop["version"], "1.2.3");

  const Json cli = detect_ok(m.payload("codex-cli"));
  EXPECT_EQ(cli["cliInstalled"], true);
  EXPECT_EQ(cli["desktopInstalled"], false);
  EXPECT_EQ(cli["installPath"], (m.tools / "codex").string());
  EXPECT_EQ(cli["version"], "0.50.0");
}

}  // namespace
