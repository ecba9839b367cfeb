// Harness detection and download on fixture homes: profile patches and credential files written by the
// test, a fake "dsh" command and a fake application bundle, and a launcher that records its arguments.
#include "local/dsh_config/detect.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/fake_clients.hpp"
#include "support/temp_dir.hpp"
#include "zeptu/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::read_file;
using testing_support::ScopedPaths;
using testing_support::TempDir;

// Taken from the build settings, because a route counts as connected only if its base URL belongs
// to the origin this build uses.
const std::string kOrigin = zeptu::build::api_origin;

// Makes a profile patch with one provider route. The models text is spliced in right after
// "models:", so it has to bring its own line break and ten-space indent, or be " []" for an empty
// list. The result ends with a line break so that callers can append: "- id: ..." starts another
// item, while a line indented by two spaces, such as "  disabled: true", still belongs to the
// llm-pi-ai item.
std::string route_patch(const std::string& api = "openai-completions", const std::string& base = kOrigin + "/v1",
                        const std::string& models = "\n          - id: deepseek-v4\n            name: DeepSeek V4") {
  return "- id: llm-pi-ai\n"
         "  config:\n"
         "    providers:\n"
         "      zeptu:\n"
         "        displayName: Zeptu\n"
         "        apiKeyEnv: ZEPTU_DSH_API_KEY\n"
         "        api: " + api + "\n"
         "        baseURL: " + base + "\n"
         "        models:" + models + "\n";
}
// The name under refs has to equal the apiKeyEnv of route_patch; that name is the link between a
// route and its stored key.
const std::string kStoredKey = "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-test\nrecords: {}\n";

// Member order matters. root needs dir, the other directories need root, and all of them are set
// before the constructor body uses them. paths comes last and so is destroyed first, while the
// directory behind it still exists.
class HarnessDetect : public ::testing::Test {
 protected:
  HarnessDetect() {
    fs::create_directories(home);
    platform::Paths p = testing_support::fixture_paths({bin}, {apps});
    // The launcher gets a directory of its own, outside bin and apps, so a test can wipe those two
    // without losing it.
    p.launcher = testing_support::write_recording_tool(root / "launcher-bin", "launcher", root / "launched.log");
    paths.emplace(std::move(p));
  }
  // Replaces the file if it exists. Binary mode keeps the bytes exact, which the case with invalid
  // UTF-8 relies on. The temporary stream is closed at the end of the statement, so the contents
  // are on disk before detection reads them.
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((home / relative).parent_path());
    std::ofstream(home / relative, std::ios::binary) << bytes;
  }
  // The body is the whole behaviour of the fake command: what it prints supplies the version, and
  // its exit status decides whether it counts as working.
  void install_command(const std::string& body = "echo 'dsh 0.9.1'") const {
    testing_support::write_tool(bin, "dsh", body);
  }
  void install_application(const std::string& version = "1.2.0") const {
    std::map<std::string, std::string> plist{{"CFBundleIdentifier", "com.deepseek.dsh"}, {"CFBundleExecutable", "Harness"}};
    // An empty argument leaves the key out of the property list; it does not write an empty
    // version.
    if (!version.empty()) plist["CFBundleShortVersionString"] = version;
    testing_support::write_bundle(apps, "DeepSeek Harness.app", plist);
  }
  // ASSERT macros work only in functions that return void, so a failure is recorded with EXPECT
  // and a null record is returned.
  Json detect() const {
    auto record = dsh_config::detect(Json{{"home", home.string()}});
    EXPECT_TRUE(record) << record.error();
    return record ? *record : Json(nullptr);
  }

  TempDir dir;
  // Links in the temporary path are resolved once here, so the path strings the tests expect
  // contain none.
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "dsh";
  const fs::path bin = root / "bin";
  const fs::path apps = root / "Applications";
  // Optional because the paths can be put in force only after the constructor body has written the
  // launcher.
  std::optional<ScopedPaths> paths;
};

// The record is compared whole, so a key that is added, dropped or renamed fails here. With no
// profile at all, the desktop one is reported as configPath although the file does not exist, and
// the lack of an installation is not a warning.
TEST_F(HarnessDetect, EmptyHomeShowsTheDesktopProfile) {
  const Json record = detect();
  const Json expected{{"agentId", "deepseek-harness"},
                      {"available", false},
                      {"cliInstalled", false},
                      {"configExists", false},
                      {"configPath", (home / "profiles/desktop/cordis.patch.yml").string()},
                      {"configuredModel", nullptr},
                      {"configuredModelLabel", nullptr},
                      {"configuredProtocol", nullptr},
                      {"connected", false},
                      {"desktopInstalled", false},
                      {"home", home.string()},
                      {"installPath", nullptr},
                      {"supported", true},
                      {"version", nullptr},
                      {"versionKind", nullptr},
                      {"versionSource", nullptr},
                      {"versionStatus", "not_installed"},
                      {"versionTarget", "cli"},
                      {"warnings", Json::array()}};
  EXPECT_EQ(record, expected);

  auto no_home = dsh_config::detect(Json{{"home", "relative/dsh"}});
  ASSERT_FALSE(no_home);
  // Either code is accepted: the test requires a refusal of the relative home, not a particular
  // check to make it.
  EXPECT_TRUE(no_home.error().starts_with("unsafe_path: ") || no_home.error().starts_with("invalid_input: ")) << no_home.error();
}

// Both profiles exist. The web one holds the route and the desktop one is an empty list, so the
// web path is reported.
TEST_F(HarnessDetect, ConnectedWebProfile) {
  write("profiles/web/cordis.patch.yml", route_patch());
  write("profiles/desktop/cordis.patch.yml", "[]\n");
  write(".credentials.yaml", kStoredKey);
  const Json record = detect();
  EXPECT_EQ(record["configPath"], (home / "profiles/web/cordis.patch.yml").string());
  EXPECT_EQ(record["configExists"], true);
  EXPECT_EQ(record["connected"], true);
  EXPECT_EQ(record["configuredModel"], "deepseek-v4");
  EXPECT_EQ(record["configuredModelLabel"], "DeepSeek V4");
  EXPECT_EQ(record["configuredProtocol"], "openai-completions");
  EXPECT_EQ(record["warnings"], Json::array());
}

// Each case spoils one condition of an otherwise connected web profile. Something merely absent,
// disabled or belonging to another tool gives no warning; a conflict, a foreign credential version
// or unreadable bytes give one. An empty model list still reports the protocol, because the route
// itself is recognised and only the model is missing.
TEST_F(HarnessDetect, WhatKeepsAProfileFromCountingAsConnected) {
  struct Case {
    const char* name;
    std::string web;
    std::string credentials;
    // Empty means that no home-level file is written, which differs from writing an empty one.
    std::string home_patch;
    Json model;
    Json protocol;
    Json warnings;
  };
  const Json none = Json::array();
  const Case cases[] = {
      {"no stored key", route_patch(), "version: 1\nrefs: {}\n", "", nullptr, nullptr, none},
      {"blank stored key", route_patch(), "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: '  '\n", "", nullptr, nullptr, none},
      {"no model entries", route_patch("openai-completions", kOrigin + "/v1", " []"), kStoredKey, "", nullptr,
       "openai-completions", none},
      {"a route of another tool", route_patch("openai-completions", "https://elsewhere/v1"), kStoredKey, "", nullptr,
       nullptr, none},
      {"credentials disabled", route_patch() + "- id: credentials\n  disabled: true\n", kStoredKey, "", nullptr, nullptr,
       none},
      {"route item disabled", route_patch() + "  disabled: true\n", kStoredKey, "", nullptr, nullptr, none},
      {"home-level patch overrides the route", route_patch(), kStoredKey, "- id: llm-pi-ai\n  config: {}\n", nullptr,
       nullptr, Json::array({"dsh_config_conflict: The home-level cordis.patch.yml overrides llm-pi-ai"})},
      {"credential file of another version", route_patch(), "version: 2\n", "", nullptr, nullptr,
       Json::array({"invalid_config: Open DeepSeek Harness to migrate the credential file before connecting"})},
      {"profile not UTF-8", "- id: x\xff\n", kStoredKey, "", nullptr, nullptr,
       Json::array({"invalid_config: DeepSeek Harness configuration must be UTF-8"})},
      {"two route items", route_patch() + route_patch(), kStoredKey, "", nullptr, nullptr,
       Json::array({"dsh_config_conflict: Duplicate llm-pi-ai patch"})},
  };
  for (const auto& c : cases) {
    // Without this, the home-level patch of the seventh case would remain and override the route
    // in the three cases after it. write() makes the home again.
    fs::remove_all(home);
    write("profiles/web/cordis.patch.yml", c.web);
    write(".credentials.yaml", c.credentials);
    if (!c.home_patch.empty()) write("cordis.patch.yml", c.home_patch);
    const Json record = detect();
    EXPECT_EQ(record["connected"], false) << c.name;
    EXPECT_EQ(record["configuredModel"], c.model) << c.name;
    EXPECT_EQ(record["configuredProtocol"], c.protocol) << c.name;
    EXPECT_EQ(record["warnings"], c.warnings) << c.name;
  }
}

// This protocol goes with the origin itself, whereas the openai-completions route carries the /v1
// suffix. With no web profile present, the desktop one is found and counts just the same.
TEST_F(HarnessDetect, AnthropicRouteWithTheBareOrigin) {
  write("profiles/desktop/cordis.patch.yml", route_patch("anthropic-messages", kOrigin));
  write(".credentials.yaml", kStoredKey);
  const Json record = detect();
  EXPECT_EQ(record["configPath"], (home / "profiles/desktop/cordis.patch.yml").string());
  EXPECT_EQ(record["connected"], true);
  EXPECT_EQ(record["configuredProtocol"], "anthropic-messages");
}

// Two choices are made separately. installPath prefers the application whenever it is there. The
// version comes from the application if it gives one, otherwise from the command if there is one.
// So an application without a version beside "dsh 0.9.1" yields version 0.9.1 and target "cli",
// but the application's path.
TEST_F(HarnessDetect, VersionAndAvailability) {
  struct Case {
    const char* name;
    bool application;
    std::string app_version;  // empty: the bundle gives none
    const char* command;      // body of the fake tool, or null for none
    // True when the application is installed or the command runs. "echo hello" exits with 0 and is
    // available without a version; "exit 4" on its own is not available.
    bool available;
    Json version;
    const char* target;
    const char* install;  // "app", "cli" or null
  };
  const Case cases[] = {
      {"only the command", false, "", "echo 'dsh 0.9.1'", true, "0.9.1", "cli", "cli"},
      {"only the command, failing", false, "", "exit 4", false, nullptr, "cli", "cli"},
      {"only the command, printing nothing useful", false, "", "echo hello", true, nullptr, "cli", "cli"},
      {"only the application", true, "1.2.0", nullptr, true, "1.2.0", "desktop", "app"},
      {"the application without a version", true, "", nullptr, true, nullptr, "desktop", "app"},
      {"both, the application's version known", true, "1.2.0", "echo 'dsh 0.9.1'", true, "1.2.0", "desktop", "app"},
      {"both, the application's version unknown", true, "", "echo 'dsh 0.9.1'", true, "0.9.1", "cli", "app"},
      {"both, the command failing", true, "", "exit 4", true, nullptr, "cli", "app"},
  };
  for (const auto& c : cases) {
    // Both directories are emptied so that a tool or bundle of the previous case is not detected
    // again.
    fs::remove_all(bin);
    fs::remove_all(apps);
    fs::create_directories(bin);
    fs::create_directories(apps);
    if (c.application) install_application(c.app_version);
    if (c.command) install_command(c.command);
    const Json record = detect();
    EXPECT_EQ(record["available"], c.available) << c.name;
    EXPECT_EQ(record["version"], c.version) << c.name;
    EXPECT_EQ(record["versionTarget"], c.target) << c.name;
    // Presence alone decides this field: the command that exits with 4 is still installed.
    EXPECT_EQ(record["cliInstalled"], c.command != nullptr) << c.name;
    EXPECT_EQ(record["desktopInstalled"], c.application) << c.name;
    // The table holds only a tag, because the full paths depend on the temporary directory of this
    // run.
    const Json install = c.install == nullptr             ? Json(nullptr)
                         : std::string(c.install) == "app" ? Json((apps / "DeepSeek Harness.app").string())
                                                           : Json((bin / "dsh").string());
    EXPECT_EQ(record["installPath"], install) << c.name;
  }
}

// Only the JSON boolean false suppresses the opening. The string "false" is not a boolean, so the
// page is opened. The answer carries the address in both cases, which lets a caller show it
// without opening it.
TEST_F(HarnessDetect, DownloadOpensTheVendorPageUnlessOpenIsFalse) {
  const std::string url(dsh_config::kDownloadUrl);
  EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/harness/")) << url;
  auto skipped = dsh_config::download(Json{{"open", false}});
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, (Json{{"agentId", "deepseek-harness"}, {"opened", false}, {"url", url}}));
  // An empty log shows that the launcher was not run for the skipped call, so the single line
  // expected further down belongs to the second call alone.
  EXPECT_EQ(read_file(root / "launched.log"), "");
  auto opened = dsh_config::download(Json{{"open", "false"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (Json{{"agentId", "deepseek-harness"}, {"opened", true}, {"url", url}}));
  EXPECT_EQ(read_file(root / "launched.log"), url + "\n");

  platform::Paths broken = testing_support::fixture_paths({}, {});
  broken.launcher = testing_support::write_tool(root / "broken-bin", "launcher", "echo nope >&2; exit 2");
  // Takes the place of the fixture's paths until the end of the test and is destroyed before them.
  // No client directories are given, since a download needs no installed client.
  ScopedPaths scoped(std::move(broken));
  auto failed = dsh_config::download(Json::object());
  ASSERT_FALSE(failed);
  // Only the code is fixed, so the detail after it may change freely.
  EXPECT_TRUE(failed.error().starts_with("download_failed: ")) << failed.error();
}

}  // namespace
